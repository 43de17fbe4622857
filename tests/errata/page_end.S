// An application whose code has an ADRP at page offset 0xff8 heading the load and store
// sequence of Cortex-A53 erratum 843419: linked as the loader images are, none is left.
	.text
	.globl efi_main
	.p2align 12
efi_main:
	.rept 1022
	nop
	.endr
	adrp x0, value
	str x1, [x2]
	ldr x3, [x0, #:lo12:value]
	mov x0, #0
	ret

	.data
	.p2align 3
value:
	.quad 0
