/* The demo kernel at a fixed address in the QEMU board's loader RAM. The info pages and the
   options records are loaded with the data and marked by segments of their own. */
ENTRY(_start)

PHDRS
{
  text PT_LOAD FLAGS(5);
  data PT_LOAD FLAGS(6);
  kip 16 FLAGS(6);
  options 17 FLAGS(6);
}

SECTIONS
{
  . = 0x48200000;
  .text : { *(.text.start) *(.text .text.*) } :text
  .rodata : { *(.rodata .rodata.*) } :text

  . = ALIGN(4096);
  .kip : { demo_kip_start = .; KEEP(*(.kip)) demo_kip_end = .; } :data :kip
  .kernel_options : {
    demo_options_start = .;
    KEEP(*(.kernel_options))
    demo_options_end = .;
  } :data :options
  .data : { *(.data .data.*) } :data
  .bss : { *(.bss .bss.*) *(COMMON) } :data

  /DISCARD/ : { *(.note*) *(.comment) *(.eh_frame*) }
}
