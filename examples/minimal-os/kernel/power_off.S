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
