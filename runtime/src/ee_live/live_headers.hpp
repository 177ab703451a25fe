// The runtime headers that live-built code compiles against, embedded as text at build time
// (runtime/CMakeLists.txt lists them); the live builds write them into their include folders and
// hash them into their library stamps.
#pragma once

namespace ps2::live {

extern const char kLiveHdrCpu[];
extern const char kLiveHdrFpu[];
extern const char kLiveHdrVu[];
extern const char kLiveHdrVuOps[];
extern const char kLiveHdrMemory[];
extern const char kLiveHdrMmi[];
extern const char kLiveHdrGenerated[];
extern const char kLiveHdrEeLiveAbi[];

}  // namespace ps2::live
