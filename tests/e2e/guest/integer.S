# Integer operations run through translated code: each function computes v0 from a0 (and a1, or
# an immediate) with one instruction and returns. The test compares every result with its own
# reference arithmetic over a table of edge values.
#include "func.inc"

func main
        jr      $ra
        nop

# v0 = op(a0, a1)
        .macro  rr op
        func \op
        \op     $v0, $a0, $a1
        jr      $ra
        nop
        .endm

# v0 = op(a0, constant); the symbol is op_constant, "m" standing for a minus sign.
        .macro  rc op, value, tag
        func \op\()_\tag
        \op     $v0, $a0, \value
        jr      $ra
        nop
        .endm

        rc sll, 0, 0
        rc sll, 1, 1
        rc sll, 31, 31
        rc srl, 0, 0
        rc srl, 1, 1
        rc srl, 31, 31
        rc sra, 0, 0
        rc sra, 1, 1
        rc sra, 31, 31
        rc dsll, 0, 0
        rc dsll, 31, 31
        rc dsll32, 0, 0
        rc dsll32, 31, 31
        rc dsrl, 0, 0
        rc dsrl, 31, 31
        rc dsrl32, 0, 0
        rc dsrl32, 31, 31
        rc dsra, 0, 0
        rc dsra, 31, 31
        rc dsra32, 0, 0
        rc dsra32, 31, 31

        rr sllv
        rr srlv
        rr srav
        rr dsllv
        rr dsrlv
        rr dsrav

        rr add
        rr addu
        rr sub
        rr subu
        rr dadd
        rr daddu
        rr dsub
        rr dsubu
        rr and
        rr or
        rr xor
        rr nor
        rr slt
        rr sltu

        rc addi, 0, 0
        rc addi, 1, 1
        rc addi, 32767, 32767
        rc addi, -1, m1
        rc addi, -32768, m32768
        rc addiu, 0, 0
        rc addiu, 1, 1
        rc addiu, 32767, 32767
        rc addiu, -1, m1
        rc addiu, -32768, m32768
        rc daddi, 0, 0
        rc daddi, 32767, 32767
        rc daddi, -1, m1
        rc daddi, -32768, m32768
        rc daddiu, 0, 0
        rc daddiu, 32767, 32767
        rc daddiu, -1, m1
        rc daddiu, -32768, m32768
        rc slti, 0, 0
        rc slti, 32767, 32767
        rc slti, -1, m1
        rc slti, -32768, m32768
        rc sltiu, 0, 0
        rc sltiu, 32767, 32767
        rc sltiu, -1, m1
        rc sltiu, -32768, m32768
        rc andi, 0, 0
        rc andi, 0x8000, 32768
        rc andi, 0xFFFF, 65535
        rc ori, 0, 0
        rc ori, 0x8000, 32768
        rc ori, 0xFFFF, 65535
        rc xori, 0x1234, 4660
        rc xori, 0xFFFF, 65535

        .macro  lui_ value
        func lui_\value
        lui     $v0, \value
        jr      $ra
        nop
        .endm
        lui_ 0
        lui_ 4660
        lui_ 32767
        lui_ 32768
        lui_ 65535

# v0 = a2, then the conditional move from a0 under a1.
        .macro  move_if op
        func \op
        move    $v0, $a2
        \op     $v0, $a0, $a1
        jr      $ra
        nop
        .endm
        move_if movz
        move_if movn

# With rt = r0, MOVZ always moves and MOVN never does.
func movz_r0
        move    $v0, $a2
        movz    $v0, $a0, $zero
        jr      $ra
        nop
func movn_r0
        move    $v0, $a2
        movn    $v0, $a0, $zero
        jr      $ra
        nop

# Register 0 as an operand reads as zero.
func neg
        subu    $v0, $zero, $a0
        jr      $ra
        nop
func dneg
        dsubu   $v0, $zero, $a0
        jr      $ra
        nop
func ones
        nor     $v0, $zero, $zero
        jr      $ra
        nop

# Register 0 as a destination keeps zero: v0 = a0 + r0 after writes to r0 of every form.
func to_r0
        addu    $zero, $a0, $a1
        daddu   $zero, $a0, $a1
        sll     $zero, $a0, 3
        lui     $zero, 0x1234
        ori     $zero, $a0, 0x55
        movz    $zero, $a0, $zero
        movn    $zero, $a0, $a0
        daddu   $v0, $a0, $zero
        jr      $ra
        nop

# Operations without an effect on the registers: v0 = a0.
func no_effect
        sync
        pref    0, 0($a0)
        cache   0x18, 0($a0)
        nop
        jr      $ra
        move    $v0, $a0
