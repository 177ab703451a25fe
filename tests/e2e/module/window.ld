/* The captured window: code at 0x00A00000, padded to a whole 16 KiB page as a capture is. */
OUTPUT_FORMAT("elf32-tradlittlemips")
OUTPUT_ARCH(mips)
SECTIONS
{
    .window 0x00A00000 : { *(.window) . = ALIGN(0x4000); }
    /DISCARD/ : { *(.MIPS.abiflags) *(.reginfo) *(.MIPS.options) *(.pdr) *(.gnu.attributes) *(.text) *(.data) *(.bss) }
}
