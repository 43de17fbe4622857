#include "boot/startup.h"
