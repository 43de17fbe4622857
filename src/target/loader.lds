/* Layout of the loader's PE image. crt0's PE header describes two sections, code from
 * its entry page up to _data and data from _data to _edata, with file offsets equal to
 * their addresses; the appended boot modules go behind _edata. */
OUTPUT_FORMAT("elf64-littleaarch64")
OUTPUT_ARCH(aarch64)
ENTRY(_start)
SECTIONS
{
  .text 0 : {
    *(.text.head)
    *(.text .text.* .gnu.linkonce.t.*)
    *(.rodata .rodata.* .srodata)
    . = ALIGN(16);
  }
  .dynamic : { *(.dynamic) }
  .data : ALIGN(4096) {
    _data = .;
    *(.data .data.* .sdata .data1)
    *(.got .got.plt)
    /* Only the image tool reads it, in the built file. */
    KEEP(*(.loader_identity))
    /* Nothing in the firmware runs constructors: the entry function walks these tables. */
    . = ALIGN(8);
    __preinit_array_start = .;
    KEEP(*(.preinit_array))
    __preinit_array_end = .;
    __init_array_start = .;
    KEEP(*(SORT_BY_INIT_PRIORITY(.init_array.*)))
    KEEP(*(.init_array))
    __init_array_end = .;
    __ctors_start = .;
    KEEP(*(SORT_BY_INIT_PRIORITY(.ctors.*)))
    KEEP(*(.ctors))
    __ctors_end = .;
    /* The firmware loads no separate zero-initialised section, so it lives in .data. */
    . = ALIGN(16);
    _bss = .;
    *(.sbss .scommon .dynbss .bss .bss.* COMMON)
    . = ALIGN(16);
    _bss_end = .;
  }
  .rela.dyn : { *(.rela.dyn .rela.plt .rela.got .rela.data .rela.data.* .rela.*) }
  . = ALIGN(4096);
  _edata = .;
  _data_size = . - _data;
  .dynsym : { *(.dynsym) }
  .dynstr : { *(.dynstr) }
  /DISCARD/ : {
    *(.eh_frame .eh_frame_hdr .note.GNU-stack .interp .comment .note.gnu.build-id)
    /* The records of the boot's globals serve only processes that boot many times. */
    *(loader_state)
  }
}
