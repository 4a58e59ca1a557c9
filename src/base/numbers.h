// Reading numbers from outside text (configuration, protocol lines, messages, JSON).
//
// Every reader refuses "nan", "inf" and "infinity" in any letter case and any result that
// is not finite: such a value would pass every limit check and break sorting.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kvn {

// A decimal floating-point number: optional sign, digits with an optional point, an
// optional exponent. Leading and trailing white space is not allowed.
// Errors: `strconv.ParseFloat: parsing "<s>": invalid syntax` (also for NaN/Inf) and
// `... value out of range`.
Result<double> ParseFloat(std::string_view s);

// A decimal integer with an optional sign. Errors as ParseFloat's, with ParseInt.
Result<std::int64_t> ParseInt(std::string_view s);

// Whether a value read some other way (e.g. JSON) is a finite number.
bool IsFinite(double v);

// Text trimmed of ASCII white space at both ends.
std::string_view TrimSpace(std::string_view s);
// ASCII lower and upper case.
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace kvn
