// The FPU (COP1): moves between the integer and FPU registers, the control registers, and the
// single-precision operations. Every float stays its u32 bit pattern; the arithmetic is one call of
// ps2/fpu.hpp's EE layer with FCR31 as its flag word, so the console's truncation and its flags
// (cause and sticky bits, never a trap) come from one place. LWC1 and SWC1 are loads and stores,
// and the BC1 branches are branches: neither comes here.
#include <fmt/format.h>

#include "recomp/codegen/generator.hpp"

namespace recomp {

namespace {

inline unsigned fd_of(const Insn &i) { return (i.word >> 6) & 31; }
inline unsigned fs_of(const Insn &i) { return (i.word >> 11) & 31; }
inline unsigned ft_of(const Insn &i) { return (i.word >> 16) & 31; }

// fd = fp::ee::function(FCR31, fs, ft). The multiplies pass fs first: the EE's multiplier
// shortens the product by the second operand's bits, so the order changes the last bit.
struct Named {
    Op op;
    const char *function;
};
constexpr Named kArithmetic[] = {
    {Op::AddS, "add"}, {Op::SubS, "sub"}, {Op::MulS, "mul"}, {Op::DivS, "div"}, {Op::RsqrtS, "rsqrt"},
};
// The accumulator forms: ACC = fp::ee::function(FCR31, fs, ft).
constexpr Named kToAccumulator[] = {{Op::AddaS, "add"}, {Op::SubaS, "sub"}, {Op::MulaS, "mul"}};
// fd, or ACC, = ACC plus or minus fs * ft, from the accumulator as it was before.
constexpr Named kMultiplyAdd[] = {{Op::MaddS, "madd"}, {Op::MsubS, "msub"}};
constexpr Named kMultiplyAddToAccumulator[] = {{Op::MaddaS, "madd"}, {Op::MsubaS, "msub"}};
// The compares order by fp::key, under which both zeros and every denormal are equal. None raises
// a flag; each sets or clears only the condition bit.
constexpr Named kCompares[] = {{Op::CEq, "=="}, {Op::CLt, "<"}, {Op::CLe, "<="}};

template <std::size_t N>
const char *find(const Named (&table)[N], Op op) {
    for (const Named &n : table)
        if (n.op == op) return n.function;
    return nullptr;
}

}  // namespace

bool Generator::lower_fpu(const Insn &i) {
    const unsigned fd = fd_of(i), fs = fs_of(i), ft = ft_of(i), rt = rt_of(i);
    if (const char *fn = find(kArithmetic, i.op)) {
        line(fmt::format("{} = fp::ee::{}(c.fcr31, {}, {});", f(fd), fn, f(fs), f(ft)));
        return true;
    }
    if (const char *fn = find(kToAccumulator, i.op)) {
        line(fmt::format("c.facc = fp::ee::{}(c.fcr31, {}, {});", fn, f(fs), f(ft)));
        return true;
    }
    if (const char *fn = find(kMultiplyAdd, i.op)) {
        line(fmt::format("{} = fp::ee::{}(c.fcr31, c.facc, {}, {});", f(fd), fn, f(fs), f(ft)));
        return true;
    }
    if (const char *fn = find(kMultiplyAddToAccumulator, i.op)) {
        line(fmt::format("c.facc = fp::ee::{}(c.fcr31, c.facc, {}, {});", fn, f(fs), f(ft)));
        return true;
    }
    if (const char *compare = find(kCompares, i.op)) {
        line(fmt::format("fpu_compare(c, fp::key({}) {} fp::key({}));", f(fs), compare, f(ft)));
        return true;
    }
    switch (i.op) {
        case Op::Mfc1: set_w(rt, f(fs)); return true;
        case Op::Mtc1: line(fmt::format("{} = {};", f(fs), w(rt))); return true;
        // The runtime knows which control registers exist and which FCR31 bits are writable.
        case Op::Cfc1: set_w(rt, fmt::format("cfc1(c, {}u)", fs)); return true;
        case Op::Ctc1: line(fmt::format("ctc1(c, {}u, {});", fs, w(rt))); return true;

        // SQRT.S takes its operand from ft.
        case Op::SqrtS: line(fmt::format("{} = fp::ee::sqrt(c.fcr31, {});", f(fd), f(ft))); return true;
        // Sign operations and moves work on the raw pattern: no flush, no flag.
        case Op::AbsS: line(fmt::format("{} = {} & fp::kAbs;", f(fd), f(fs))); return true;
        case Op::MovS: line(fmt::format("{} = {};", f(fd), f(fs))); return true;
        case Op::NegS: line(fmt::format("{} = {} ^ fp::kSign;", f(fd), f(fs))); return true;

        case Op::CvtWS: line(fmt::format("{} = fp::cvt_w_s({});", f(fd), f(fs))); return true;
        case Op::CvtSW: line(fmt::format("{} = fp::cvt_s_w({});", f(fd), f(fs))); return true;
        // MAX.S and MIN.S order the raw bits: -0 is below +0 and denormals keep their order.
        case Op::MaxS: line(fmt::format("{} = fp::max({}, {});", f(fd), f(fs), f(ft))); return true;
        case Op::MinS: line(fmt::format("{} = fp::min({}, {});", f(fd), f(fs), f(ft))); return true;
        case Op::CF: line("fpu_compare(c, false);"); return true;

        default: return false;
    }
}

}  // namespace recomp
