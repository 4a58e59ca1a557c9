// The TOML form of the configuration records, driven by the field tables (fields.h).
//
// Reading decodes over the values already in the record:
//  - a key present in the text replaces the value; an absent key keeps it;
//  - a table merges into the record (an absent optional record is created first);
//  - a map table merges into the map (its keys are added or replaced);
//  - an array of tables reuses the list's elements when the list already holds at least as
//    many elements as the array (it is cut to the array's length), and otherwise starts a
//    fresh list of empty records;
//  - a list of text is replaced whole;
//  - a number key also takes a TOML integer; an integer key refuses a float; nan, inf and
//    floats out of range are refused.
// Keys that match no field are reported as dotted TOML keys ("app.colour",
// "profile.source.\"odd key\""), each once, in the order in which they stand in the file;
// the keys inside an unknown table are reported after it.
//
// Writing puts every key with a TOML form in field order: first the plain keys of a table,
// then its sub-tables and arrays of tables. Keys marked omitted-when-empty are left out when
// zero; absent optional values are always left out. Keys that need it are quoted
// ("EURUSD.m"). Numbers are written so that they read back exactly and stay floats.
//
// All functions are pure and may be called from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "config/config.h"

namespace kvn::config {

// Reads `text` over `out` (any configuration record; normally Config). On success, when
// `unused` is given, it receives the unused keys. Errors (with the text's line):
//   ErrSyntax     the text is not TOML ("line 3, column 7: …");
//   ErrWrongType  a value of the wrong type ("app.autostart (line 4): expected a boolean,
//                 found text");
//   ErrNotFinite  a number key holding nan or inf;
//   ErrBadTime    a time outside what a Time holds.
// On a decoding error `out` holds what was decoded before it (partly decoded).
template <class T>
Status ReadToml(std::string_view text, T& out, std::vector<std::string>* unused = nullptr);

// The TOML text of `rec`. Error ErrUnwritable (with the dotted key) for a number that is
// not finite: such a file would not read back.
template <class T>
Result<std::string> WriteToml(const T& rec);

// A TOML key as written: bare when it is made only of A-Z a-z 0-9 _ -, else a quoted
// basic string.
std::string TomlKey(std::string_view key);
// A TOML basic string with the escapes TOML requires (invalid UTF-8 becomes U+FFFD).
std::string TomlString(std::string_view s);

}  // namespace kvn::config
