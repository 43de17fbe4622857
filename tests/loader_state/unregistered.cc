// A global the boot would write, defined without its record, beside one with it.
#include "libc/loader_state.h"

unsigned long registered_count;
LOADER_STATE(registered_count);

unsigned long forgotten_count;
