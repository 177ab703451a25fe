/* The loader fixture: code at 0x00100000, data with its .bss tail at 0x00180000, and a scratchpad
   segment at 0x70001000 with its own zero-filled tail. */
OUTPUT_FORMAT("elf32-tradlittlemips")
OUTPUT_ARCH(mips)
ENTRY(_start)

PHDRS
{
    text PT_LOAD FLAGS(5);
    data PT_LOAD FLAGS(6);
    spad PT_LOAD FLAGS(6);
}

SECTIONS
{
    .text 0x00100000 : { *(.text) } :text
    .data 0x00180000 : { *(.data) } :data
    .bss : { _bss_start = .; *(.bss) _bss_end = .; } :data
    .spad 0x70001000 : { *(.spad) } :spad
    .spadbss : { _spadbss_start = .; *(.spadbss) _spadbss_end = .; } :spad

    /DISCARD/ : {
        *(.MIPS.abiflags) *(.reginfo) *(.MIPS.options) *(.pdr) *(.mdebug.*) *(.gnu.attributes)
        *(.comment) *(.note .note.*)
    }
}
