// sysmem, loadcore and intrman: thin exports over the kernel's allocator, library registry and
// interrupt table. sysmem also has Kprintf, the kernel's printf onto the IOP console.
#include <string>

#include "iop/hw.hpp"
#include "iop/libs.hpp"

namespace ps2::iop::kernel {

namespace {

constexpr u32 kNameOffset = 12;
constexpr u32 kNameBytes = 8;

}  // namespace

namespace sysmem {

void alloc_sys_memory(Cpu &c) { answer(c, static_cast<s32>(alloc(c.r[kA1], static_cast<s32>(c.r[kA0]), c.r[kA2]))); }

void free_sys_memory(Cpu &c) {
    free(c.r[kA0]);
    answer(c, 0);
}

void query_mem_size(Cpu &c) { answer(c, static_cast<s32>(kRamBytes)); }
void query_max_free_mem_size(Cpu &c) { answer(c, static_cast<s32>(free_max())); }
void query_total_free_mem_size(Cpu &c) { answer(c, static_cast<s32>(free_total())); }
void query_block_top_address(Cpu &c) { answer(c, static_cast<s32>(c.r[kA0])); }
void query_block_size(Cpu &c) { answer(c, 0); }

void kprintf(Cpu &c) {
    print(format(c, c.r[kA0], 1));
    answer(c, 0);
}

}  // namespace sysmem

namespace loadcore {

void no_effect(Cpu &c) { answer(c, 0); }

void register_library_entries(Cpu &c) {
    const u32 table = c.r[kA0];
    // Up to 8 bytes; an 8-character name has no zero. Read round the end of RAM like any string.
    register_library(guest_string(table + kNameOffset, kNameBytes), table);
    answer(c, 0);
}

}  // namespace loadcore

namespace intrman {

void register_intr_handler(Cpu &c) {
    register_interrupt(c.r[kA0], c.r[kA2], c.r[kA3], c.r[kA1]);
    answer(c, 0);
}

void release_intr_handler(Cpu &c) {
    release_interrupt(c.r[kA0]);
    answer(c, 0);
}

void enable_intr(Cpu &c) {
    enable_interrupt(c.r[kA0], true);
    answer(c, 0);
}

void disable_intr(Cpu &c) {
    enable_interrupt(c.r[kA0], false);
    if (c.r[kA1] != 0) write32(c.r[kA1], c.r[kA0]);
    answer(c, 0);
}

void cpu_disable_intr(Cpu &c) {
    interrupt_state(true);
    answer(c, 0);
}

void cpu_enable_intr(Cpu &c) {
    interrupt_state(false);
    answer(c, 0);
}

void cpu_suspend_intr(Cpu &c) {
    const bool was = interrupts_suspended();
    if (c.r[kA0] != 0) write32(c.r[kA0], was ? 0 : 1);
    interrupt_state(true);
    answer(c, was ? kErrAlreadySuspended : 0);
}

void cpu_resume_intr(Cpu &c) {
    interrupt_state(c.r[kA0] == 0);
    answer(c, 0);
}

void query_intr_context(Cpu &c) { answer(c, in_interrupt() ? 1 : 0); }

}  // namespace intrman

}  // namespace ps2::iop::kernel
