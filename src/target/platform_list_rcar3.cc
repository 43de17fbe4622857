/*
 * Builds the loader for one board, rcar3, and names it.
 */
#include "boards/rcar3/platform_rcar3.h"

Platform_arm* platform_list[] = {&platform_rcar3};
unsigned const platform_list_size = sizeof(platform_list) / sizeof(platform_list[0]);

extern char const loader_platform_name[] = "rcar3";
