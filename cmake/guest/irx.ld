/* IOP modules (IRX) of our own: everything linked at address 0 in one load segment, so that a
   relocation's offset is its offset from the module's start, and the module record in a segment of
   type 0x70000080 that is not loaded. Link with -q so that the relocations stay in the file.

   The record: a word the loader does not read, then the entry (_start), the gp value, the sizes of
   text (with read-only data), data and bss, a 16-bit version, and from +26 the module's name (the
   section .iopmod.name that IRX_MODULE of irx.h makes). */
OUTPUT_FORMAT("elf32-tradlittlemips")
OUTPUT_ARCH(mips)
ENTRY(_start)

PHDRS
{
    iopmod 0x70000080;
    module PT_LOAD;
}

SECTIONS
{
    . = 0;
    .text : { *(.text.start) *(.text .text.*) } :module
    .rodata : { *(.rodata .rodata.*) } :module
    _text_end = .;
    . = ALIGN(16);
    .data : { *(.data .data.*) } :module
    .bss : {
        . = ALIGN(4);
        _bss_start = .;
        *(.bss .bss.* COMMON)
        . = ALIGN(4);
        _bss_end = .;
    } :module
    _end = .;
    _gp = ADDR(.data) + 0x7FF0;

    .iopmod 0 (INFO) : {
        LONG(0xFFFFFFFF)
        LONG(_start)
        LONG(_gp)
        LONG(_text_end)
        LONG(SIZEOF(.data))
        LONG(SIZEOF(.bss))
        SHORT(0x0101)
        KEEP(*(.iopmod.name))
    } :iopmod

    /DISCARD/ : {
        *(.MIPS.abiflags) *(.reginfo) *(.MIPS.options) *(.pdr) *(.mdebug.*) *(.gnu.attributes)
        *(.comment) *(.note .note.*) *(.eh_frame .eh_frame_hdr)
    }
}
