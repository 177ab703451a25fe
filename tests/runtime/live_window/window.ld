/* The live test's window: code at 0x00A00000, padded to 1 KiB, the smallest image a live build
   takes. */
OUTPUT_FORMAT("elf32-tradlittlemips")
OUTPUT_ARCH(mips)
SECTIONS
{
    .window 0x00A00000 : { *(.window) . = ALIGN(0x400); }
    /DISCARD/ : { *(.MIPS.abiflags) *(.reginfo) *(.MIPS.options) *(.pdr) *(.gnu.attributes) *(.text) *(.data) *(.bss) }
}
