// The loader calls the kernel's entry like a function, without arguments, on the stack the
// firmware gave it. The kernel takes a stack of its own first: the firmware's memory is not
// among the memory descriptors, so nothing tells the kernel it may keep using it.
        .section .text.start, "ax"
        .global _start
_start:
        adrp    x0, kernel_stack_top
        add     x0, x0, :lo12:kernel_stack_top
        mov     sp, x0
        bl      kernel_main

// PSCI SYSTEM_OFF. At EL1 the firmware's PSCI answers the hypervisor call, at EL2 the secure
// monitor call.
        .text
        .global power_off
power_off:
        mov     w0, #0x0008
        movk    w0, #0x8400, lsl #16
        mrs     x1, CurrentEL
        ubfx    x1, x1, #2, #2
        cmp     x1, #2
        b.hs    1f
        hvc     #0
        b       2f
1:      smc     #0
2:      wfi
        b       2b

        .bss
        .balign 16
        .skip   16384
kernel_stack_top:
