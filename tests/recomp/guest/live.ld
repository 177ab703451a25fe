/* The live generator's test images: the program at 0x01EF8000, the 16 KiB window at 0x01F00000. */
OUTPUT_FORMAT("elf32-tradlittlemips")
OUTPUT_ARCH(mips)
ENTRY(main_start)
PHDRS { program PT_LOAD FLAGS(5); window PT_LOAD FLAGS(4); }
SECTIONS
{
    window_branch_target = 0x01F00080;
    .text 0x01EF8000 : { *(.text) } :program
    .window 0x01F00000 : { *(.window) } :window
    /DISCARD/ : { *(.MIPS.abiflags) *(.reginfo) *(.MIPS.options) *(.pdr) *(.gnu.attributes) *(.data) *(.bss) }
}
