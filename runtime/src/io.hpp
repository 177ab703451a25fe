// The IOP's open files: descriptors over the disc image (device "cdrom") and the one built-in
// memory file rom0:ROMVER. ioman's exports (registered by kernel::install_io) and the built-in
// file servers reach the files through these functions. Files are read-only; no guest path ever
// reaches the host's file system. Emulation thread only.
#pragma once

#include <cstdint>
#include <string>

#include "ps2/cpu.hpp"

namespace ps2::state {
class Stream;
}

namespace ps2::iop::io {

inline constexpr s32 kNoSuchFile = -2;
inline constexpr s32 kBadDescriptor = -9;
inline constexpr s32 kTooManyFiles = -24;
inline constexpr s32 kReadOnly = -30;
inline constexpr s32 kFirstDescriptor = 3;
inline constexpr s32 kLastDescriptor = 63;

// The device a path names: the text before its first ':', lower-cased, trailing digits removed
// ("cdrom0:\A.BIN" gives "cdrom"); empty without a ':'.
std::string device_of(const std::string &path);
// A descriptor (3-63), kNoSuchFile for a missing file or a device not served, kTooManyFiles.
s32 open(const std::string &path, u32 flags);
s32 close(s32 fd);
// Copies up to size bytes at the file's position into dst: the count, 0 at the end, or kBadDescriptor.
s32 read(s32 fd, void *dst, u32 size);
// Descriptors 1 and 2 are the IOP console (the text up to the first zero byte); the answer is n.
// An open file answers kReadOnly and stores nothing; any other descriptor kBadDescriptor.
s32 write(s32 fd, const void *data, u32 n);
// The new position, clamped to the file; kBadDescriptor for an unknown descriptor.
s64 seek(s32 fd, s64 offset, s32 whence);
// A file (mode 0x17) or directory (0x27) of device "cdrom" and its size.
bool stat(const std::string &path, u32 &mode, u32 &size);
// Forgets every descriptor and every added driver.
void reset();
// The "iopio" section: the open descriptors.
void state(state::Stream &s);

}  // namespace ps2::iop::io
