#pragma once
#include <stdint.h>

[[noreturn]] void startup(char const* cmdline);
