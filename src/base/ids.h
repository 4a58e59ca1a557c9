// Secure random bytes and the journal's record ids.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/clock.h"
#include "base/result.h"

namespace kvn {

// Fills `out` from the operating system's secure random source.
Status SecureRandom(std::span<std::uint8_t> out);

// Lower-case base 36 of n, no leading zeros ("0" for zero).
std::string Base36(std::uint64_t n);

// A record id: the clock's Unix time in nanoseconds in base 36, followed directly by three
// secure random bytes read as one big-endian number, also in base 36. A failure of the
// random source leaves the bytes zero.
std::string NewID(const Clock& clock = SystemClock::Instance());

// Lower-case hex of bytes.
std::string HexEncode(std::span<const std::uint8_t> bytes);

}  // namespace kvn
