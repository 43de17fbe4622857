#pragma once
#include <stdint.h>

struct Module_desc;
struct vq_kernel_info_t;

// Flags the loader ORs into every node's kernel options record.
extern uint32_t kernel_option_flags;
// The serial port description copied into bytes 16 to 43 of every record.
extern uint8_t kernel_uart_config[28];
