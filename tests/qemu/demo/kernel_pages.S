// The demo kernel's info pages and options records, one per node, laid out byte by byte.
// Building with DEMO_HYP adds the feature that asks the loader for EL2. DEMO_STANDALONE fills
// in node 0 as a loader would (serial port, a module information block with one module), so
// that the kernel also runs on its own, loaded straight into QEMU without firmware.
#define KIP_STRINGS 768
#define KIP_DESCRIPTORS 1024

        .macro kip_page node
        .org    \node * 4096
        .word   0x4be67156                      // magic
        .org    \node * 4096 + 8
        .word   0x87014444                      // version word
        .org    \node * 4096 + 16
        .byte   KIP_STRINGS / 16
        .org    \node * 4096 + 25
        .byte   \node
        .org    \node * 4096 + 172
        .word   KIP_DESCRIPTORS
#ifdef DEMO_STANDALONE
        .if \node == 0
        .org    448
        .quad   demo_standalone_mbi
        .endif
#endif
        .org    \node * 4096 + KIP_STRINGS
        .asciz  "demo-kernel 1.0"
        .asciz  "demo:json-report"
        .asciz  "utest_opts=XXXXXXXX"
#ifdef DEMO_HYP
        .asciz  "arm:hyp"
#endif
        .byte   0
        .org    \node * 4096 + 4096
        .endm

        .macro options_record node
        .org    \node * 192
        .ascii  "CKqV"
        .word   4                               // record format version
#ifdef DEMO_STANDALONE
        .if \node == 0
        .org    36
        .quad   0x09000000                      // QEMU virt's PL011
        .endif
#endif
        .org    \node * 192 + 188
        .word   \node
        .org    \node * 192 + 192
        .endm

        // Two nodes: the pages of nodes the platform does not have stay as they are.
        .section .kip, "aw"
        kip_page 0
        kip_page 1

        .section .kernel_options, "aw"
        options_record 0
        options_record 1

#ifdef DEMO_STANDALONE
        .data
        .balign 8
demo_standalone_mbi:
        .skip   16
        .quad   demo_standalone_mbi + 48        // mods
        .word   1                               // mods_count
        .skip   20
        .quad   0                               // flags
        .quad   demo_standalone_text, demo_standalone_text_end
        .quad   demo_standalone_cmdline
demo_standalone_cmdline:
        .asciz  "standalone md5=80987042f4b1193c134536e31c42c99b"
demo_standalone_text:
        .ascii  "standalone module\n"
demo_standalone_text_end:
#endif
