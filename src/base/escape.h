// Escaping for URLs and forms, as Go's net/url does it. Pure functions.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kvn {

// url.QueryEscape: A-Z a-z 0-9 - _ . ~ stay, a space becomes "+", every other byte "%XX"
// (upper-case hex).
std::string QueryEscape(std::string_view s);

// url.Values.Encode: key=value pairs joined by "&", each side query-escaped, the keys in
// alphabetical order (the values of one key keep their order).
std::string EncodeForm(std::vector<std::pair<std::string, std::string>> pairs);

}  // namespace kvn
