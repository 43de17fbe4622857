/* The kernel at a fixed address in the loader's RAM. Its info page and its options record
   are loaded with the data, and each is marked by a program header of its own as well: type
   16 for the info pages, 17 for the options records. That is how the loader finds them. */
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
  .kip : { KEEP(*(.kip)) } :data :kip
  .kernel_options : { KEEP(*(.kernel_options)) } :data :options
  .data : { *(.data .data.*) } :data
  .bss : { *(.bss .bss.*) *(COMMON) } :data

  /DISCARD/ : { *(.note*) *(.comment) *(.eh_frame*) }
}
