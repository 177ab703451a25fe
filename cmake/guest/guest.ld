/* Guest test programs: code at 0x00100000, where the console's programs start, in one read-only
   executable segment; everything else in one writable segment. The ELF and program headers are not
   loaded, and the MIPS ABI notes are dropped, so that every loaded byte is the program's own. */
OUTPUT_FORMAT("elf32-tradlittlemips")
OUTPUT_ARCH(mips)
ENTRY(_start)

PHDRS
{
    text PT_LOAD FLAGS(5);  /* R X */
    data PT_LOAD FLAGS(6);  /* R W */
}

SECTIONS
{
    . = 0x00100000;
    .text : { KEEP(*(.text.start)) *(.text .text.*) } :text
    . = ALIGN(64);
    .rodata : { *(.rodata .rodata.*) } :data
    .data : { *(.data .data.*) } :data
    .bss : {
        . = ALIGN(4);
        _bss_start = .;
        *(.bss .bss.* COMMON)
        . = ALIGN(4);
        _bss_end = .;
    } :data
    _end = .;

    /DISCARD/ : {
        *(.MIPS.abiflags) *(.reginfo) *(.MIPS.options) *(.pdr) *(.mdebug.*) *(.gnu.attributes)
        *(.comment) *(.note .note.*) *(.eh_frame .eh_frame_hdr)
    }
}
