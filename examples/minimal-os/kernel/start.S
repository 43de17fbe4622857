// The loader calls the kernel's entry like a function, without arguments, on the stack the
// firmware gave it. The kernel masks every interrupt first, as the firmware's timer may
// still be running behind the firmware's vectors, and takes a stack of its own: the
// firmware's memory is not among the memory descriptors, so nothing tells the kernel it may
// keep using it.
        .section .text.start, "ax"
        .global _start
_start:
        msr     daifset, #0xf
        adrp    x0, kernel_stack_top
        add     x0, x0, :lo12:kernel_stack_top
        mov     sp, x0
        bl      kernel_main

        .bss
        .balign 16
        .skip   16384
kernel_stack_top:
