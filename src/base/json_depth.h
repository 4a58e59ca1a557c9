// Bounding the nesting of JSON text (and of dotted keys, JSON or TOML) from outside (the website,
// the vendor, another computer, files in the data folder) before a parser builds a tree of it. The
// JSON library parses, copies, compares and writes trees recursively, with stack in proportion to
// the depth: 11 KB of nested arrays overflow the stack inside the parser itself, before any check
// on the tree could run. Every reader of outside JSON asks JsonTooDeep first.
//
// Pure functions: safe from any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace kvn {

// The deepest nesting of arrays and objects that outside JSON may have. The program's own
// records nest a handful of levels; signal notes allow 64.
inline constexpr std::size_t kMaxJsonDepth = 128;

// True when `text` opens more than `limit` arrays and objects inside one another, brackets
// inside strings not counted. One pass, no allocation; text that is not JSON at all is left
// for the parser to refuse.
bool JsonTooDeep(std::string_view text, std::size_t limit = kMaxJsonDepth);

// The most parts a dotted key from outside may have ("risk.runner.max_hours" has three).
// Each part nests the tree built from the key one level deeper, so dotted depth is bounded
// the same as bracket depth.
inline constexpr std::size_t kMaxKeyParts = kMaxJsonDepth;

// True when the dotted key `key` has more than `limit` parts.
bool KeyTooDeep(std::string_view key, std::size_t limit = kMaxKeyParts);

// True when a TOML document has a key (of a key/value pair, a table header or an inline
// table) of more than `limit` dotted parts, dots inside quoted keys and strings not
// counted. One pass; a document that is not TOML is left for the parser to refuse. toml++
// and the readers of its tree recurse once per part.
bool TomlKeysTooDeep(std::string_view text, std::size_t limit = kMaxKeyParts);

}  // namespace kvn
