# The R5900's 64-bit registers and its unaligned loads and stores, which C compiled for the 32-bit
# ABI does not reach.
        .set    noreorder
        .set    noat
        .set    gp=64
        .text

        .macro  func name
        .globl  \name
        .type   \name, @function
\name:
        .endm

# wide_registers(const u64 in[2], u64 out[8]): A = in[0], B = in[1];
# out = {A + B, A - B, B << 36, A >> 40 (arithmetic), A >> 13 (logical), A << 17,
#        A >> 45 (arithmetic, variable), the 32-bit sum of A and B sign-extended}.
func wide_registers
        ld      $t0, 0($a0)
        ld      $t1, 8($a0)
        daddu   $t2, $t0, $t1
        sd      $t2, 0($a1)
        dsubu   $t2, $t0, $t1
        sd      $t2, 8($a1)
        dsll32  $t2, $t1, 4
        sd      $t2, 16($a1)
        dsra32  $t2, $t0, 8
        sd      $t2, 24($a1)
        dsrl    $t2, $t0, 13
        sd      $t2, 32($a1)
        li      $t3, 17
        dsllv   $t2, $t0, $t3
        sd      $t2, 40($a1)
        li      $t3, 45
        dsrav   $t2, $t0, $t3
        sd      $t2, 48($a1)
        addu    $t2, $t0, $t1
        jr      $ra
        sd      $t2, 56($a1)
        .size   wide_registers, . - wide_registers

# unaligned_words(u8 *buffer, u32 out[8]): the words at buffer + 1, + 6 and + 3; their sum stored
# at buffer + 10 and read back, and the word at + 1 stored at buffer + 29.
func unaligned_words
        lwl     $t0, 4($a0)
        lwr     $t0, 1($a0)
        sw      $t0, 0($a1)
        lwl     $t1, 9($a0)
        lwr     $t1, 6($a0)
        sw      $t1, 4($a1)
        lwl     $t2, 6($a0)
        lwr     $t2, 3($a0)
        sw      $t2, 8($a1)
        addu    $t3, $t0, $t1
        swl     $t3, 13($a0)
        swr     $t3, 10($a0)
        lwl     $t4, 13($a0)
        lwr     $t4, 10($a0)
        sw      $t4, 12($a1)
        swl     $t0, 32($a0)
        jr      $ra
        swr     $t0, 29($a0)
        .size   unaligned_words, . - unaligned_words

# unaligned_doubles(u8 *buffer, u64 out[8]): the doublewords at buffer + 3 and + 12; their sum
# stored at buffer + 21 and read back, and the one at + 3 stored at buffer + 37.
func unaligned_doubles
        ldl     $t0, 10($a0)
        ldr     $t0, 3($a0)
        sd      $t0, 0($a1)
        ldl     $t1, 19($a0)
        ldr     $t1, 12($a0)
        sd      $t1, 8($a1)
        daddu   $t2, $t0, $t1
        sdl     $t2, 28($a0)
        sdr     $t2, 21($a0)
        ldl     $t3, 28($a0)
        ldr     $t3, 21($a0)
        sd      $t3, 16($a1)
        sdl     $t0, 44($a0)
        jr      $ra
        sdr     $t0, 37($a0)
        .size   unaligned_doubles, . - unaligned_doubles
