// Small helpers shared by the TOML and JSON forms of the configuration: times and text.
// Internal to the config module.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "config/config.h"

namespace kvn::config::codec {

// A civil UTC offset date-time as a Time. 0001-01-01T00:00:00 at any zero offset is the
// zero Time. nullopt when the fields are out of range or the instant lies outside what a
// Time holds (about 1677-09-21 to 2262-04-11).
std::optional<Time> TimeFromCivil(int year, int month, int day, int hour, int minute, int second,
                                  std::int64_t nanos, int offset_minutes);

// RFC 3339 text ("2026-01-05T09:00:00.5+02:00", "…Z"; "t"/"z" and a space separator
// accepted). Error: ErrBadTime wrapped with the text.
Result<Time> ParseRFC3339(std::string_view s);

// The written form of a time: "0001-01-01T00:00:00Z" for the zero Time, else RFC 3339 in
// UTC with the fraction cut after its last non-zero digit.
std::string FormatTime(Time t);

// `s` with every byte sequence that is not valid UTF-8 replaced by U+FFFD.
std::string ValidUTF8(std::string_view s);

}  // namespace kvn::config::codec
