#pragma once
#include "memory/list.h"
