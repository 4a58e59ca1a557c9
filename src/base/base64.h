// Base64 in its two alphabets: the standard one ("+" and "/", padded) and the URL-safe one
// ("-" and "_", without padding). Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace kvn {

// Standard Base64 with "=" padding.
std::string Base64Encode(std::span<const std::uint8_t> in);
std::string Base64Encode(std::string_view in);
// URL-safe Base64 without padding.
std::string Base64URLEncode(std::span<const std::uint8_t> in);
std::string Base64URLEncode(std::string_view in);

// Decodes standard Base64 with its padding; line ends are skipped. A character outside the
// alphabet, a wrong padding or a cut last group fails with "illegal base64 data at input
// byte %d" (the offset of the first bad character).
Result<std::vector<std::uint8_t>> Base64Decode(std::string_view in);

}  // namespace kvn
