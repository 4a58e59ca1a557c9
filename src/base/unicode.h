// White space as Unicode defines it, for names and symbols that people type or paste: a
// symbol copied from a web page or a chat often carries a no-break space (U+00A0), a thin
// space (U+2009) or an ideographic space (U+3000) that ASCII trimming keeps.
//
// Pure functions, safe from any thread.
#pragma once

#include <string_view>

namespace kvn {

// Whether the code point has the Unicode White_Space property: the ASCII white space
// (tab, line feed, vertical tab, form feed, carriage return, blank), U+0085, and the space,
// line and paragraph separators (U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000). Zero-width characters (U+200B, U+2060, U+FEFF) and U+180E are not white
// space.
bool IsUnicodeSpace(char32_t cp);

// `s` without leading and trailing Unicode white space; the inner text is kept as it is.
// Bytes that are not valid UTF-8 are not white space and end the trim there.
std::string_view TrimUnicodeSpace(std::string_view s);

}  // namespace kvn
