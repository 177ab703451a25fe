// Loads and stores: one call of the ps2/memory.hpp functions each, which choose between the inline
// fast path, the slow path and the write watch when the code runs. Addresses are computed in 32 bits
// and wrap; only the quadword forms align (the low four address bits are ignored by the console),
// and every other unaligned access is carried out byte-exact. A load into register 0 still reads,
// since a device register may act on the read.
#include <fmt/format.h>

#include "recomp/codegen/generator.hpp"

namespace recomp {

std::string Generator::address(const Insn &i) const { return "(" + w(rs_of(i)) + imm(i) + ")"; }

namespace {

// The whole-register loads: the function of ps2/memory.hpp and the line, filled with rt and the
// address. Byte and halfword loads sign- or zero-extend; LW sign-extends through set32.
struct Load {
    Op op;
    const char *load;
    const char *format;
};
constexpr Load kLoads[] = {
    {Op::Lb, "ld8", "c.r[{}].sd[0] = static_cast<std::int8_t>(ld8({}));"},
    {Op::Lbu, "ld8", "c.r[{}].d[0] = ld8({});"},
    {Op::Lh, "ld16", "c.r[{}].sd[0] = static_cast<std::int16_t>(ld16({}));"},
    {Op::Lhu, "ld16", "c.r[{}].d[0] = ld16({});"},
    {Op::Lw, "ld32", "set32(c.r[{}], ld32({}));"},
    {Op::Lwu, "ld32", "c.r[{}].d[0] = ld32({});"},
    {Op::Ld, "ld64", "c.r[{}].d[0] = ld64({});"},
};

}  // namespace

bool Generator::lower_memory(const Insn &i) {
    const unsigned rt = rt_of(i);
    // Most instructions that come here are not memory accesses: the address text only when needed.
    const auto a = [&] { return address(i); };
    for (const Load &load : kLoads) {
        if (load.op != i.op) continue;
        if (rt == 0) {
            line(fmt::format("(void){}({});", load.load, a()));
        } else {
            line(fmt::format(fmt::runtime(load.format), rt, a()));
        }
        return true;
    }
    switch (i.op) {
        case Op::Lq:
            if (rt == 0) {
                line(fmt::format("{{ Reg128 scratch; ld128({} & ~15u, scratch); }}", a()));
            } else {
                line(fmt::format("ld128({} & ~15u, {});", a(), reg(rt)));
            }
            return true;
        // The partial loads merge into the register they write, so into register 0 they do nothing.
        case Op::Lwl:
            if (rt != 0) line(fmt::format("lwl({}, {});", reg(rt), a()));
            return true;
        case Op::Lwr:
            if (rt != 0) line(fmt::format("lwr({}, {});", reg(rt), a()));
            return true;
        case Op::Ldl:
            if (rt != 0) line(fmt::format("ldl({}, {});", reg(rt), a()));
            return true;
        case Op::Ldr:
            if (rt != 0) line(fmt::format("ldr({}, {});", reg(rt), a()));
            return true;

        case Op::Sb: line(fmt::format("st8({}, static_cast<std::uint8_t>({}));", a(), w(rt))); return true;
        case Op::Sh: line(fmt::format("st16({}, static_cast<std::uint16_t>({}));", a(), w(rt))); return true;
        case Op::Sw: line(fmt::format("st32({}, {});", a(), w(rt))); return true;
        case Op::Sd: line(fmt::format("st64({}, {});", a(), d(rt))); return true;
        case Op::Sq: line(fmt::format("st128({} & ~15u, {});", a(), reg(rt))); return true;
        case Op::Swl: line(fmt::format("swl({}, {});", reg(rt), a())); return true;
        case Op::Swr: line(fmt::format("swr({}, {});", reg(rt), a())); return true;
        case Op::Sdl: line(fmt::format("sdl({}, {});", reg(rt), a())); return true;
        case Op::Sdr: line(fmt::format("sdr({}, {});", reg(rt), a())); return true;

        // The coprocessor forms: FPU register 0 is an ordinary register; VU0's vf0 is a constant, so
        // a load into it goes to a scratch register.
        case Op::Lwc1: line(fmt::format("{} = ld32({});", f(rt), a())); return true;
        case Op::Swc1: line(fmt::format("st32({}, {});", a(), f(rt))); return true;
        case Op::Lqc2:
            if (rt == 0) {
                line(fmt::format("{{ Reg128 scratch; ld128({} & ~15u, scratch); }}", a()));
            } else {
                line(fmt::format("ld128({} & ~15u, {});", a(), vf(rt)));
            }
            return true;
        case Op::Sqc2: line(fmt::format("st128({} & ~15u, {});", a(), vf(rt))); return true;

        default: return false;
    }
}

}  // namespace recomp
