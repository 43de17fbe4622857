/*
 * Both start as zero and are filled in during startup.
 */
#include "boot/kernel_options.h"

uint32_t kernel_option_flags;
uint8_t kernel_uart_config[28];
