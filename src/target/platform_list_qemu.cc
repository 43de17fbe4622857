/*
 * Builds the loader for one board, QEMU's `virt`, and names it.
 */
#include "boards/qemu_virt/platform_qemu_virt.h"

Platform_arm* platform_list[] = {&platform_qemu_virt};
unsigned const platform_list_size = sizeof(platform_list) / sizeof(platform_list[0]);

extern char const loader_platform_name[] = "qemu-virt";
