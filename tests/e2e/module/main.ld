/* The module test's main program: its code alone at 0x00100000, so that the probe's address is
   fixed. */
OUTPUT_FORMAT("elf32-tradlittlemips")
OUTPUT_ARCH(mips)
ENTRY(probed)
PHDRS { text PT_LOAD FLAGS(5); }
SECTIONS
{
    .text 0x00100000 : { *(.text) } :text
    /DISCARD/ : { *(.MIPS.abiflags) *(.reginfo) *(.MIPS.options) *(.pdr) *(.gnu.attributes) *(.data) *(.bss) }
}
