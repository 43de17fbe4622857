/* Layout of the loader's image, linked at 0 and turned into a PE file section by section:
 * the PE headers take the first page; code, read-only data, the ELF relocations, data,
 * the base relocation directory and the zero-initialised data each start a page, so that
 * the firmware can give each its own protection. The zero-initialised data comes last and
 * takes no bytes in the file; the image tool places the boot modules behind it. */
OUTPUT_FORMAT("elf64-littleaarch64")
OUTPUT_ARCH(aarch64)
ENTRY(_start)
SECTIONS
{
  .text 0x1000 : {
    /* The load address: where the firmware put the headers, a page below the code. */
    ImageBase = . - 0x1000;
    *(.text.head)
    *(.text .text.* .gnu.linkonce.t.*)
  }
  .rodata : ALIGN(4096) { *(.rodata .rodata.* .srodata) }
  .rela : ALIGN(4096) { *(.rela.dyn .rela.plt .rela.got .rela.data .rela.data.* .rela.*) }
  .data : ALIGN(4096) {
    /* Only the entry reads it, to find the relocations. */
    *(.dynamic)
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
  }
  .reloc : ALIGN(4096) { KEEP(*(.reloc)) }
  .bss (NOLOAD) : ALIGN(4096) {
    _bss = .;
    *(.sbss .scommon .dynbss .bss .bss.* COMMON)
    . = ALIGN(16);
    _bss_end = .;
  }
  .dynsym : { *(.dynsym) }
  .hash : { *(.hash) }
  .gnu.hash : { *(.gnu.hash) }
  .dynstr : { *(.dynstr) }
  /DISCARD/ : {
    *(.eh_frame .eh_frame_hdr .note.GNU-stack .interp .comment .note.gnu.build-id)
    /* The records of the boot's globals serve only processes that boot many times. */
    *(loader_state)
  }
}
