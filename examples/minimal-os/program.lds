/* The root pager and the root task: one loadable segment at LINK_ADDRESS (given with
   --defsym), the entry first. The firmware's identity mapping, under which they run, does
   not tell code from data, so one segment serves both. */
ENTRY(_start)

PHDRS
{
  program PT_LOAD FLAGS(7);
}

SECTIONS
{
  . = LINK_ADDRESS;
  .text : { *(.text.start) *(.text .text.*) } :program
  .rodata : { *(.rodata .rodata.*) } :program
  .data : { *(.data .data.*) *(.bss .bss.*) *(COMMON) } :program
  /DISCARD/ : { *(.note*) *(.comment) *(.eh_frame*) }
}
