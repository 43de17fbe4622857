// Entry of the demo kernel. The loader calls it like a function, without arguments, on its
// own stack; the kernel takes a stack of its own and never returns. The virtual counter is
// read first: under QEMU's -icount it tells how many instructions ran before the entry.
// Then every interrupt is masked before anything else: the firmware's timer still ticks
// through the firmware's vectors.
        .section .text.start, "ax"
        .global _start
_start:
        isb
        mrs     x0, cntvct_el0
        msr     daifset, #0xf
        adrp    x1, demo_stack_top
        add     x1, x1, :lo12:demo_stack_top
        mov     sp, x1
        bl      kernel_main
        b       power_off

        .bss
        .balign 16
demo_stack:
        .skip   16384
demo_stack_top:
