// Unicode text helpers for reading message text: case mapping and white space as the
// message readers need them. Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kvn::signal {

// Every character mapped to its lower (upper) case by the Unicode simple case mapping.
// Bytes that are not valid UTF-8 are kept as they are.
std::string UnicodeLower(std::string_view s);
std::string UnicodeUpper(std::string_view s);

// The text split at runs of Unicode white space; no empty words. The words point into `s`.
std::vector<std::string_view> SplitWords(std::string_view s);

// The longest prefix of `s` of at most `max_bytes` bytes that does not end inside a UTF-8
// character (a character whose bytes are incomplete at the end is left out).
std::string_view CutAtCharBoundary(std::string_view s, std::size_t max_bytes);

}  // namespace kvn::signal
