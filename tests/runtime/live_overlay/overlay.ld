/* The overlay alone, for the address OVERLAY_BASE (given with --defsym): its entry first, then the
   rest of its code and its read-only data (the switch's jump table), all in one section that
   objcopy turns into bytes. It may have no writable data. */
OUTPUT_FORMAT("elf32-tradlittlemips")
OUTPUT_ARCH(mips)
ENTRY(overlay_entry)

SECTIONS
{
    . = OVERLAY_BASE;
    .overlay : { KEEP(*(.text.entry)) *(.text .text.*) *(.rodata .rodata.*) }
    .data : { *(.data .data.* .sdata .sdata.* .bss .bss.* .sbss .sbss.* COMMON) }
    ASSERT(SIZEOF(.data) == 0, "the overlay may have no writable data")

    /DISCARD/ : {
        *(.MIPS.abiflags) *(.reginfo) *(.MIPS.options) *(.pdr) *(.mdebug.*) *(.gnu.attributes)
        *(.comment) *(.note .note.*) *(.eh_frame .eh_frame_hdr)
    }
}
