/* IOP test code: everything from KESTREL_IOP_BASE (set by the link command) in one piece, code
   first, so that a raw copy of the file at the base address is the program. The MIPS ABI notes
   are dropped, so that every byte of the copy is the program's own. */
OUTPUT_FORMAT("elf32-tradlittlemips")
OUTPUT_ARCH(mips)
ENTRY(KESTREL_IOP_BASE)

SECTIONS
{
    . = KESTREL_IOP_BASE;
    .text : { *(.text.start) *(.text .text.*) }
    . = ALIGN(16);
    .rodata : { *(.rodata .rodata.*) }
    .data : { *(.data .data.*) }
    .bss : {
        . = ALIGN(4);
        _bss_start = .;
        *(.bss .bss.* COMMON)
        . = ALIGN(4);
        _bss_end = .;
    }
    _end = .;

    /DISCARD/ : {
        *(.MIPS.abiflags) *(.reginfo) *(.MIPS.options) *(.pdr) *(.mdebug.*) *(.gnu.attributes)
        *(.comment) *(.note .note.*) *(.eh_frame .eh_frame_hdr)
    }
}
