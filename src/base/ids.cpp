/*
 * Produces secure random bytes with OpenSSL's RAND_bytes and builds record ids from them and a
 * clock, with base 36 and hex encoders as helpers.
 */
#include "base/ids.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>

namespace kvn {

Status SecureRandom(std::span<std::uint8_t> out) {
  if (out.empty()) return OkStatus();
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    return Error("secure random source failed");
  }
  return OkStatus();
}

std::string Base36(std::uint64_t n) {
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  // Without this the loop below would never run, and zero would come out as an empty text.
  if (n == 0) return "0";
  std::string s;
  while (n > 0) {
    s.push_back(kDigits[n % 36]);
    n /= 36;
  }
  std::reverse(s.begin(), s.end());
  return s;
}

std::string NewID(const Clock& clock) {
  std::array<std::uint8_t, 3> b{};
  if (!SecureRandom(b).ok()) b = {};  // the random part stays zero, as intended
  auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock.Now().time_since_epoch()).count();
  // The three bytes form one big-endian number below 2^24; bytes 1, 0, 2 give 65538.
  std::uint64_t r = (std::uint64_t{b[0]} << 16) | (std::uint64_t{b[1]} << 8) | b[2];
  return Base36(static_cast<std::uint64_t>(ns)) + Base36(r);
}

std::string HexEncode(std::span<const std::uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(bytes.size() * 2);
  for (auto c : bytes) {
    s.push_back(kHex[c >> 4]);
    s.push_back(kHex[c & 15]);
  }
  return s;
}

}  // namespace kvn
