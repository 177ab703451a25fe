/* IOP modules of our own (kestrel_iop_program with IRX): the module's name, and the import and
   export tables, for C and for assembly (.S) sources.

   C:          IRX_MODULE("name");   at file scope, once per module.
   Assembly:   IRX_MODULE name

               IRX_IMPORTS library      an import table; library has at most 8 characters
               IRX_IMPORT symbol, n     a stub for export n of the library, callable as symbol
               IRX_IMPORTS_END

               IRX_EXPORTS library      an export table, for the kernel's library registration
               IRX_EXPORT symbol        the next export number's function
               IRX_EXPORTS_END

   An import table is the word 0x41E00000, a zero word, the version word, the library's name in 8
   bytes (zero-padded), then one 8-byte stub per import: jr ra, addiu zero, zero, n. The loader
   rewrites each stub's first word into a trap into the built-in function, or into a jump to the
   export of a library that another module registered. An export table has its functions' addresses
   from +20, one word per export number, ended by a zero word. */
#ifndef KESTREL_IRX_H
#define KESTREL_IRX_H

#ifdef __ASSEMBLER__

.macro IRX_MODULE name
    .pushsection .iopmod.name, "", @progbits
    .asciz "\name"
    .popsection
.endm

.macro IRX_LIBRARY_NAME library
    .ascii "\library"
    .space 8 - (. - 9999b)
.endm

.macro IRX_IMPORTS library
    .pushsection .text
    .balign 4
    .word 0x41E00000, 0, 0x0101
9999:
    IRX_LIBRARY_NAME \library
.endm

.macro IRX_IMPORT symbol, number
    .globl \symbol
    .type \symbol, @function
\symbol:
    .set push
    .set noreorder
    jr $ra
    addiu $zero, $zero, \number
    .set pop
.endm

.macro IRX_IMPORTS_END
    .word 0, 0
    .popsection
.endm

.macro IRX_EXPORTS library
    .pushsection .data
    .balign 4
    .globl \library\()_exports
\library\()_exports:
    .word 0x41C00000, 0, 0x0101
9999:
    IRX_LIBRARY_NAME \library
.endm

.macro IRX_EXPORT symbol
    .word \symbol
.endm

.macro IRX_EXPORTS_END
    .word 0
    .popsection
.endm

#else

#define IRX_MODULE(name) \
    __asm__(".pushsection .iopmod.name, \"\", @progbits\n.asciz \"" name "\"\n.popsection")

#endif

#endif
