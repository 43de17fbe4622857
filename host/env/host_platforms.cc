#include "libc/loader_state.h"
#include "platform/platform_arm.h"

// The host chooses its platforms at run time (bootsim's --platform, tests); unused
// entries stay null and are skipped like the board's.
Platform_arm* platform_list[8];
LOADER_STATE(platform_list);
unsigned const platform_list_size = sizeof(platform_list) / sizeof(platform_list[0]);
