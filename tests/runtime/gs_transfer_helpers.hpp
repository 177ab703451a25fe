// Register values and transfers as a game sends them, for the GS transfer and service tests.
#pragma once

#include <vector>

#include "gs.hpp"

namespace gs_helpers {

using ps2::u32;
using ps2::u64;
using ps2::u8;

inline u64 blitbuf(u32 sbp, u32 sbw, u32 spsm, u32 dbp, u32 dbw, u32 dpsm) {
    return sbp | u64{sbw} << 16 | u64{spsm} << 24 | u64{dbp} << 32 | u64{dbw} << 48 | u64{dpsm} << 56;
}
inline u64 trxpos(u32 ssax, u32 ssay, u32 dsax, u32 dsay) {
    return ssax | u64{ssay} << 16 | u64{dsax} << 32 | u64{dsay} << 48;
}
inline u64 trxreg(u32 rrw, u32 rrh) { return rrw | u64{rrh} << 32; }
inline u64 tex0(u32 psm, u32 cpsm, u32 cbp, u32 csa, u32 csm, u32 cld) {
    return u64{psm} << 20 | u64{cbp} << 37 | u64{cpsm} << 51 | u64{csm} << 55 | u64{csa} << 56 | u64{cld} << 61;
}

// The three transfer registers, written on the GS thread's side.
inline void set_blit(u64 bitbltbuf, u64 pos, u64 reg) {
    ps2::gs::write(ps2::gs::kBitbltbuf, bitbltbuf);
    ps2::gs::write(ps2::gs::kTrxpos, pos);
    ps2::gs::write(ps2::gs::kTrxreg, reg);
}

// A host-to-local transfer of these bytes, padded to whole quadwords.
inline void upload(std::vector<u8> data) {
    ps2::gs::write(ps2::gs::kTrxdir, 0);
    data.resize((data.size() + 15) / 16 * 16);
    ps2::gs::write_image(data.data(), static_cast<u32>(data.size() / 16));
}

// A local-to-host transfer read in whole quadwords; the first `bytes` bytes.
inline std::vector<u8> download(std::size_t bytes) {
    ps2::gs::write(ps2::gs::kTrxdir, 1);
    std::vector<u8> out((bytes + 15) / 16 * 16);
    ps2::gs::read_image(out.data(), static_cast<u32>(out.size() / 16));
    out.resize(bytes);
    return out;
}

}  // namespace gs_helpers
