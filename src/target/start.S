// The firmware's entry into the loader. The image is linked at 0 and runs wherever the
// firmware placed it: before any C++ code reads a pointer, the ELF relocations kept in the
// image adjust every stored address to that place.
//
// UEFI calls the entry with the image handle in x0 and the system table in x1, and takes
// an EFI_STATUS back in x0.

	.section .text.head, "ax", %progbits
	.globl _start
	.type _start, %function
	.hidden ImageBase
_start:
	stp	x29, x30, [sp, #-32]!
	mov	x29, sp
	stp	x0, x1, [sp, #16]
	mov	x2, x0
	mov	x3, x1
	adrp	x0, ImageBase
	add	x0, x0, :lo12:ImageBase
	adrp	x1, _DYNAMIC
	add	x1, x1, :lo12:_DYNAMIC
	bl	_relocate
	// A status other than EFI_SUCCESS goes back to the firmware as it is.
	cbnz	x0, 1f
	ldp	x0, x1, [sp, #16]
	bl	efi_main
1:	ldp	x29, x30, [sp], #32
	ret
	.size _start, . - _start

// The base relocation directory: one block for page 0 whose two entries are padding. It
// tells the firmware that the image may be loaded at any address and leaves nothing for
// the firmware to patch; the start above adjusts the image itself.
	.section .reloc, "a", %progbits
	.p2align 2
	.long	0
	.long	12
	.short	0, 0
