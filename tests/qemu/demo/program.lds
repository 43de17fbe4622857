/* Pager0 and root task: one loadable segment at DEMO_LOAD_ADDRESS (given with --defsym). */
ENTRY(_start)

PHDRS
{
  text PT_LOAD FLAGS(5);
}

SECTIONS
{
  . = DEMO_LOAD_ADDRESS;
  .text : { *(.text.start) *(.text .text.*) } :text
  /DISCARD/ : { *(.note*) *(.comment) *(.eh_frame*) }
}
