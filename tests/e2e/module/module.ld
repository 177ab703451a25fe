/* The SNR2 module's one section at address 0, so that its addresses are module offsets. */
OUTPUT_FORMAT("elf32-tradlittlemips")
OUTPUT_ARCH(mips)
SECTIONS
{
    .module 0 : { *(.module) }
    /DISCARD/ : { *(.MIPS.abiflags) *(.reginfo) *(.MIPS.options) *(.pdr) *(.gnu.attributes) *(.text) *(.data) *(.bss) }
}
