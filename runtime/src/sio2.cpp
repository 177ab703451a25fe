// The SIO2 port: registers, DMA channels 11 and 12, the packet step and the controller protocol.
// The memory card's protocol and file are in memory_card.cpp.
#include "sio2.hpp"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <deque>
#include <stdexcept>
#include <string>

#include "iop/hw.hpp"
#include "os/os.hpp"
#include "state.hpp"
#include "vblank.hpp"

namespace ps2::iop::sio2 {

namespace {

// The window starts with sixteen 32-bit packet entries at +0x00, followed from +0x40 by four pairs
// of g_ctrl1 and g_ctrl2 words.
constexpr u32 kBase = 0x1F808200;
constexpr u32 kFifoIn = 0x1F808260;
constexpr u32 kFifoOut = 0x1F808264;
constexpr u32 kControl = 0x1F808268;
constexpr u32 kStatus = 0x1F80826C;
constexpr u32 kFixed = 0x1F808270;

constexpr u8 kDigital = 0x41;
constexpr u8 kAnalog = 0x73;
constexpr u8 kPressure = 0x79;
constexpr u8 kConfigId = 0xF3;

// The button bit of each of the 12 pressure reply bytes.
constexpr int kBits[12] = {5, 7, 4, 6, 12, 13, 14, 15, 10, 11, 8, 9};
// The motor map every pad gets after a state load.
constexpr u8 kLibpadMotors[6] = {0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF};
// Used only by the pad log, indexed by command - 0x40, so pad_log checks the range first.
const char *const kNames[16] = {"0x40 ?",          "0x41 query poll mask",
                                "0x42 poll",       "0x43 config mode",
                                "0x44 set mode",   "0x45 query model",
                                "0x46 query act",  "0x47 query comb",
                                "0x48 ?",          "0x49 ?",
                                "0x4A ?",          "0x4B ?",
                                "0x4C query mode", "0x4D motor mapping",
                                "0x4E ?",          "0x4F pressure mode"};

// A transfer waiting to run. arm_dma fills it, and nothing moves until control() sees bit 0 set,
// runs it and clears the record.
struct DmaArm {
    u8 armed;
    u32 address;
    u32 size;  // in 32-bit words
    u32 count;
};

// Per-pad data kept out of Pad because Pad's bytes are saved as they stand. motor_map[k] names the
// motor that poll byte 3 + k drives: 0 small, 1 large, any other value none. The rumble value is
// atomic because another thread reads it.
struct Feel {
    u8 motor_map[6];
    u8 pressure[16];
    std::atomic<u16> rumble;
};

// One entry per packet: bits 0-1 hold the port, bits 8-16 the request length and bits 18-26 the
// reply length, both in bytes. For example, 0x00240900 is port 0 with 9 bytes each way.
u32 g_send3[16];
u32 g_ctrl1[4];
u32 g_ctrl2[4];
// Number of packets finished since the last restart. It is masked with 15 wherever it selects an
// entry or a status bit, but card_packet gets it unmasked.
u32 g_index;
u32 g_stat;
std::deque<u8> g_in;
std::deque<u8> g_out;
DmaArm g_dma[2];
Pad g_pads[2];
// Whether the host has a controller plugged in. Reset and state load both copy it back into
// Pad::connected, so neither can plug or unplug a pad.
u8 g_plugged[2] = {1, 0};
Feel g_feel[2] = {{{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
                   {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
                   0},
                  {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
                   {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
                   0}};

// The pad log (PS2_PAD_LOG): the last mode logged per port (-1: none yet) and the poll counts.
int g_logged_mode[2] = {-1, -1};
unsigned long long g_polls[2];

bool valid_pad(int pad) { return pad == 0 || pad == 1; }

// The variable is read once, on the first call; unset, empty or "0" leaves the log off.
bool pad_log_on() {
    static const bool on = [] {
        const std::string v = os::env("PS2_PAD_LOG");
        return !v.empty() && v != "0";
    }();
    return on;
}

const char *mode_name(const Pad &p) {
    if (p.config) return "config mode";
    return p.id == kPressure ? "analog with pressure" : p.id == kAnalog ? "analog" : "digital";
}

u32 request_length(u32 entry) { return (entry >> 8) & 0x1FF; }
u32 reply_length(u32 entry) { return (entry >> 18) & 0x1FF; }

// Polls print a line only when the mode differs from the last one logged for the port, since they
// would otherwise flood the log. Every other command prints its own line.
void pad_log(int port, const Pad &p, u8 cmd, const std::vector<u8> &r) {
    if (cmd == 0x42) {
        ++g_polls[port];
        const int mode = p.config ? kConfigId : p.id;
        if (mode == g_logged_mode[port]) return;
        g_logged_mode[port] = mode;
        std::fprintf(stderr, "[pad] frame %llu port %d poll: pad is in %s (id %02X), %llu polls so far\n",
                     static_cast<unsigned long long>(frames_run()), port + 1, mode_name(p), mode, g_polls[port]);
        return;
    }
    std::string bytes;
    // Bytes 0 to 2 are the header, so at most the six parameter bytes 3 to 8 are shown.
    for (std::size_t i = 3; i < r.size() && i < 9; ++i) {
        char b[4];
        std::snprintf(b, sizeof b, "%02X ", r[i]);
        bytes += b;
    }
    const char *name = cmd >= 0x40 && cmd <= 0x4F ? kNames[cmd - 0x40] : "unknown";
    std::fprintf(stderr, "[pad] frame %llu port %d command %s %s-> %s%s\n",
                 static_cast<unsigned long long>(frames_run()), port + 1, name, bytes.c_str(), mode_name(p),
                 p.locked ? ", locked" : "");
}

// Answers a controller packet into R[0..m-1] (already 0xFF).
void pad_packet(int port, const std::vector<u8> &r, u8 *R, std::size_t m) {
    Pad &p = g_pads[port];
    Feel &feel = g_feel[port];
    const std::size_t n = r.size();
    // Drops bytes past the reply length the guest asked for, so the command cases can write full
    // replies without checking m.
    auto put = [&](std::size_t i, u8 v) {
        if (i < m) R[i] = v;
    };
    auto put6 = [&](const u8(&v)[6]) {
        for (int k = 0; k < 6; ++k) put(3 + k, v[k]);
    };
    auto poll_data = [&] {
        // Buttons go out inverted, 0 meaning pressed. With only Cross held (0x4000), byte 3 is
        // 0xFF and byte 4 is 0xBF.
        put(3, static_cast<u8>(~p.buttons));
        put(4, static_cast<u8>(~p.buttons >> 8));
        if (p.id != kDigital)
            for (int k = 0; k < 4; ++k) put(5 + k, p.axes[k]);
        // Byte 9 + k carries the pressure of button kBits[k], so byte 9 belongs to bit 5, Right. A
        // button that is not pressed reports 0 whatever its table value.
        if (p.id == kPressure)
            for (int k = 0; k < 12; ++k) put(9 + k, (p.buttons >> kBits[k]) & 1 ? feel.pressure[kBits[k]] : 0);
    };

    put(0, 0xFF);
    // The id is written before the command takes effect, so a change of mode first shows in the
    // header of the next reply.
    put(1, p.config ? kConfigId : p.id);
    put(2, 0x5A);
    // A packet too short to hold a command becomes command 0, which the default case answers with
    // poll data.
    const u8 cmd = n < 2 ? 0 : r[1];
    switch (cmd) {
        case 0x40: put6({0, 0, 2, 0, 0, 0x5A}); break;
        case 0x41:
            if (p.id == kDigital)
                put6({0, 0, 0, 0, 0, 0});
            else
                put6({p.mask[0], p.mask[1], p.mask[2], 0, 0, 0x5A});
            break;
        case 0x42: {
            poll_data();
            // A poll without any motor byte stops both motors.
            if (n < 4) {
                feel.rumble.store(0);
                break;
            }
            u16 small = 0, large = 0;
            // With the map {0, 1, 0xFF, ...} and poll bytes 3 and 4 of 0x01 and 0x80, small is 1
            // and large is 0x80, giving 0x8001. A motor that no map entry names stays at 0.
            for (std::size_t k = 0; k < 6 && 3 + k < n; ++k) {
                if (feel.motor_map[k] == 0) small = r[3 + k] & 1;
                if (feel.motor_map[k] == 1) large = r[3 + k];
            }
            feel.rumble.store(static_cast<u16>(large << 8 | small));
            break;
        }
        case 0x43:
            // The reply follows the mode before the change: entering config mode returns poll
            // data, leaving it returns zeros.
            if (p.config)
                put6({0, 0, 0, 0, 0, 0});
            else
                poll_data();
            if (n > 3) p.config = r[3] == 1;
            break;
        case 0x44:
            // Both the mode and the lock byte must be present, or nothing changes. Any nonzero
            // mode selects plain analog, so this also ends pressure mode.
            if (n > 4) {
                p.id = r[3] != 0 ? kAnalog : kDigital;
                p.locked = r[4] == 3;
            }
            put6({0, 0, 0, 0, 0, 0});
            break;
        case 0x45: put6({3, 2, static_cast<u8>(p.id != kDigital ? 1 : 0), 2, 1, 0}); break;
        case 0x46:
            if (n < 4 || r[3] != 0)
                put6({0, 0, 1, 1, 1, 0x14});
            else
                put6({0, 0, 1, 2, 0, 0x0A});
            break;
        case 0x47: put6({0, 0, 2, 0, 1, 0}); break;
        case 0x4C:
            if (n > 3 && r[3] == 0)
                put6({0, 0, 0, 4, 0, 0});
            else
                put6({0, 0, 0, 7, 0, 0});
            break;
        case 0x4D:
            // Only the entries the packet carries are replaced. Rumble is cleared because its
            // value was formed under the previous map; the next poll sets it again.
            for (std::size_t k = 0; k < 6 && 3 + k < n; ++k) feel.motor_map[k] = r[3 + k];
            feel.rumble.store(0);
            put6({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
            break;
        case 0x4F:
            if (n > 5) {
                p.mask[0] = r[3];
                p.mask[1] = r[4];
                p.mask[2] = r[5];
            }
            p.id = kPressure;
            put6({0, 0, 0, 0, 0, 0x5A});
            break;
        default: poll_data(); break;
    }
    // Logged after the switch so that the line shows the mode the command left behind.
    if (pad_log_on()) pad_log(port, p, cmd, r);
}

// Must run before packet_step advances g_index, because the upper bit marks the current packet:
// index 2 sets 0x40000 along with 0xC000.
void no_device() { g_stat |= (0x10000u << (g_index & 15)) | 0xC000u; }

// Runs after every byte pushed onto FIFO in and once per DMA block.
void packet_step() {
    // Until the FIFO holds the entry's request length this does nothing, so the guest must write
    // the entry before its bytes. Once enough is there, the whole FIFO becomes the request,
    // including any bytes beyond that length.
    const u32 entry = g_send3[g_index & 15];
    if (g_in.size() < request_length(entry)) return;
    const std::size_t m = reply_length(entry);
    std::vector<u8> reply(m, 0xFF);
    // The status starts afresh with the first packet; later packets only add their no-device bits.
    if (g_index == 0) g_stat = 0x1100;
    const std::vector<u8> r(g_in.begin(), g_in.end());
    const int port = static_cast<int>(entry & 3);
    if (port == 2) {
        if (!card_packet(r, reply.data(), m, g_index)) no_device();
    } else if (valid_pad(port) && g_ctrl2[port] != 0x5FFFF && g_ctrl2[port] != 0x30064 && !r.empty() &&
               g_pads[port].connected && r[0] == 0x01) {
        pad_packet(port, r, reply.data(), m);
    } else {
        no_device();
    }
    // The reply is queued even when no device answered, as m bytes of 0xFF, which keeps later
    // replies at their expected place in the FIFO.
    g_out.insert(g_out.end(), reply.begin(), reply.end());
    g_in.clear();
    ++g_index;
}

void control(u32 v) {
    // Bits 2 and 3 together empty both FIFOs and restart the packet count. The status word stays
    // until the next first packet.
    if ((v & 0xC) == 0xC) {
        g_index = 0;
        g_in.clear();
        g_out.clear();
    }
    if (!(v & 1)) return;
    DmaArm &in = g_dma[0];
    // Channel 11 runs before channel 12, since its packet steps produce the replies that channel
    // 12 copies out.
    if (in.armed) {
        g_index = 0;
        g_in.clear();
        // One packet step per block, as the guest gave them; a block of size 0 steps an empty FIFO.
        for (u32 b = 0; b < in.count; ++b) {
            const u32 bytes = in.size * 4;
            for (u32 j = 0; j < bytes; ++j) g_in.push_back(read8(in.address + b * bytes + j));
            packet_step();
        }
        in = {};
        hw::dma_done(11);
    }
    DmaArm &out = g_dma[1];
    if (out.armed) {
        // Each reply starts at its own block and leaves the rest of that block untouched: with a
        // size of 9 words, reply 1 lands at address + 36. The limit of 16 is the number of entries
        // in g_send3.
        for (u32 i = 0; i < out.count && i < 16; ++i) {
            const u32 len = reply_length(g_send3[i]);
            for (u32 j = 0; j < len && !g_out.empty(); ++j) {
                write8(out.address + i * out.size * 4 + j, g_out.front());
                g_out.pop_front();
            }
        }
        out = {};
        hw::dma_done(12);
    }
    // Raised on every start, even with no channel armed, and last, so the replies are already in
    // guest memory.
    hw::raise_interrupt(hw::kLineSio2);
}

// Stores a length followed by the bytes. On load the length is checked against what is left in the
// stream before the resize, so a damaged count cannot cause a huge allocation.
void fifo_state(state::Stream &s, std::deque<u8> &fifo) {
    u32 length = static_cast<u32>(fifo.size());
    s.value(length);
    if (s.writing) {
        for (u8 b : fifo) s.value(b);
        return;
    }
    if (length > s.available()) throw std::runtime_error("state file is truncated");
    fifo.resize(length);
    for (u8 &b : fifo) s.value(b);
}

}  // namespace

void set_buttons(int pad, u16 buttons) {
    if (valid_pad(pad)) g_pads[pad].buttons = buttons;
}

void set_axis(int pad, int axis, u8 value) {
    if (valid_pad(pad) && axis >= 0 && axis < 4) g_pads[pad].axes[axis] = value;
}

void set_pressure(int pad, int slot, u8 value) {
    if (valid_pad(pad) && slot >= 0 && slot < 16) g_feel[pad].pressure[slot] = value;
}

void set_connected(int pad, bool connected) {
    if (!valid_pad(pad)) return;
    g_plugged[pad] = connected ? 1 : 0;
    g_pads[pad].connected = connected ? 1 : 0;
}

u16 rumble(int pad) { return valid_pad(pad) ? g_feel[pad].rumble.load() : 0; }

// The mask keeps the index in range by wrapping, so port 2 reads pad 0 instead of being ignored as
// in the setters.
const Pad &pad(int port) { return g_pads[port & 1]; }
u8 pressure(int port, int button) { return g_feel[port & 1].pressure[button & 15]; }

// Reading FIFO out removes the byte, and an empty FIFO gives 0xFF. In the paired registers bit 2
// of the address picks the array: 0x1F80824C is g_ctrl2[1].
u32 read(u32 addr) {
    if (addr >= kBase && addr < kBase + 0x40) return g_send3[(addr - kBase) / 4];
    if (addr >= kBase + 0x40 && addr < kBase + 0x60) {
        const u32 i = (addr - kBase - 0x40) / 8;
        return addr & 4 ? g_ctrl2[i] : g_ctrl1[i];
    }
    switch (addr) {
        case kFifoOut: {
            if (g_out.empty()) return 0xFF;
            const u8 b = g_out.front();
            g_out.pop_front();
            return b;
        }
        case kStatus: return g_stat;
        case kFixed: return 0xF;
        default: return 0;
    }
}

void write(u32 addr, u32 value) {
    if (addr >= kBase && addr < kBase + 0x40) {
        g_send3[(addr - kBase) / 4] = value;
    } else if (addr >= kBase + 0x40 && addr < kBase + 0x60) {
        const u32 i = (addr - kBase - 0x40) / 8;
        (addr & 4 ? g_ctrl2 : g_ctrl1)[i] = value;
    } else if (addr == kFifoIn) {
        g_in.push_back(static_cast<u8>(value));
        packet_step();
    } else if (addr == kControl) {
        control(value);
    }
}

// Any channel other than 11 takes the record of channel 12.
void arm_dma(int channel, u32 address, u32 size, u32 count) {
    g_dma[channel == 11 ? 0 : 1] = {1, address, size, count};
}

// Returns the port to digital pads with centred sticks and no motors mapped. The plugged state and
// the pressure tables carry over.
void reset() {
    std::memset(g_send3, 0, sizeof g_send3);
    std::memset(g_ctrl1, 0, sizeof g_ctrl1);
    std::memset(g_ctrl2, 0, sizeof g_ctrl2);
    g_index = g_stat = 0;
    g_in.clear();
    g_out.clear();
    for (int i = 0; i < 2; ++i) {
        g_pads[i] = Pad{g_plugged[i], 0, 0, {0x80, 0x80, 0x80, 0x80}, kDigital, 0, 0, {0xFF, 0xFF, 0x03}};
        std::memset(g_feel[i].motor_map, 0xFF, sizeof g_feel[i].motor_map);
        g_feel[i].rumble.store(0);
        g_dma[i] = {};
    }
    open_card();
}

void state(state::Stream &s) {
    s.tag("sio2");
    s.bytes(g_send3, sizeof g_send3);
    s.bytes(g_ctrl1, sizeof g_ctrl1);
    s.bytes(g_ctrl2, sizeof g_ctrl2);
    s.value(g_index);
    s.value(g_stat);
    fifo_state(s, g_in);
    fifo_state(s, g_out);
    s.bytes(g_pads, sizeof g_pads);
    for (DmaArm &d : g_dma) {
        // The armed flag is stored as four bytes, the last three zero. On load it is accepted only
        // as 0 or 1.
        u8 head[4] = {d.armed, 0, 0, 0};
        s.bytes(head, sizeof head);
        s.value(d.address);
        s.value(d.size);
        s.value(d.count);
        if (!s.writing) {
            if (head[0] > 1) throw std::runtime_error("state section sio2: a DMA record's armed byte is not 0 or 1");
            d.armed = head[0];
        }
    }
    card_state(s);
    // The rest applies to loads only. Connection follows what is plugged in now, not at the time
    // of saving, and the motor map and rumble are not in the stream, so they get fixed values.
    if (s.writing) return;
    for (int i = 0; i < 2; ++i) {
        g_pads[i].connected = g_plugged[i];
        std::memcpy(g_feel[i].motor_map, kLibpadMotors, sizeof kLibpadMotors);
        g_feel[i].rumble.store(0);
    }
}

}  // namespace ps2::iop::sio2
