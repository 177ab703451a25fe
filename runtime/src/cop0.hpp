// COP0 register numbers and Status bits, shared by the COP0 entry points, the performance
// counters and the EE kernel.
#pragma once

#include "ps2/cpu.hpp"

namespace ps2::cop0 {

inline constexpr u32 kCount = 9;
inline constexpr u32 kStatus = 12;
inline constexpr u32 kEpc = 14;
inline constexpr u32 kPrid = 15;
inline constexpr u32 kPccr = 25;
inline constexpr u32 kErrorEpc = 30;

inline constexpr u32 kStatusIe = 1u << 0;
inline constexpr u32 kStatusExl = 1u << 1;
inline constexpr u32 kStatusErl = 1u << 2;
inline constexpr u32 kStatusEie = 1u << 16;
// Interrupts are deliverable when IE and EIE are set and EXL and ERL are clear.
inline constexpr u32 kStatusDeliverMask = kStatusEie | kStatusErl | kStatusExl | kStatusIe;
inline constexpr u32 kStatusDeliverable = kStatusEie | kStatusIe;

// The processor revision of the EE, as PRId reads.
inline constexpr u32 kPridValue = 0x2E20;

}  // namespace ps2::cop0
