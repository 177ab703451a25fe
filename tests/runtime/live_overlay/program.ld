/* The live_overlay program: laid out as every guest test program (code at 0x00100000, one
   writable segment), and an executable segment without file bytes at 0x01F00000, 16 KiB: the
   overlay window, which the ahead-of-time build sees as empty. */
OUTPUT_FORMAT("elf32-tradlittlemips")
OUTPUT_ARCH(mips)
ENTRY(_start)

PHDRS
{
    text PT_LOAD FLAGS(5);    /* R X */
    data PT_LOAD FLAGS(6);    /* R W */
    window PT_LOAD FLAGS(5);  /* R X, no file bytes */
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

    . = 0x01F00000;
    .window (NOLOAD) : ALIGN(0x4000) { overlay_window = .; . += 0x4000; } :window

    /DISCARD/ : {
        *(.MIPS.abiflags) *(.reginfo) *(.MIPS.options) *(.pdr) *(.mdebug.*) *(.gnu.attributes)
        *(.comment) *(.note .note.*) *(.eh_frame .eh_frame_hdr)
    }
}
