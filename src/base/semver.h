// Version texts "v1.2.3": reading and comparing them.
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace kvn {

// White space trimmed, one leading "v" dropped, split at "." into at most three parts
// (a further dot stays in the third, which then fails to read), each a whole decimal
// number. Missing parts are 0. nullopt when malformed.
std::optional<std::array<long long, 3>> ParseSemver(std::string_view v);

// <0, 0, >0 as a is older than, equal to or newer than b. Both malformed: 0; only a: -1;
// only b: 1.
int CompareVersions(std::string_view a, std::string_view b);

// Whether `own` is older than `minimum`.
inline bool OlderVersion(std::string_view own, std::string_view minimum) {
  return CompareVersions(own, minimum) < 0;
}

}  // namespace kvn
