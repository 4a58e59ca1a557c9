// TOML reading and writing of the configuration records: one generic walker over the
// field tables. toml++ parses; our own emitter writes, because toml++'s writer sorts keys.

#include "config/toml_io.h"
#include "base/json_depth.h"

#include <algorithm>
#include <cmath>
#include <set>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "base/format.h"
#include "config/codec_util.h"
#include "config/fields.h"

namespace kvn::config {

using fields::IsOptional;
using fields::IsVector;
using fields::kEmbed;
using fields::kOmitEmpty;
using fields::Record;

namespace {

// The type a field descriptor points at: rec.*(f.member) reads or writes a member of this type.
template <class M>
using FieldMember = typename std::remove_cvref_t<M>::Member;

// Dotted path of a key under its parent, for error texts and the unused-key list; a key that is
// not bare is quoted first, so "a b" under "server" gives server."a b", and an empty parent gives
// the key alone.
std::string joinPath(const std::string& parent, std::string_view key) {
  std::string k = TomlKey(key);
  return parent.empty() ? k : parent + "." + k;
}

// Names the kind of a parsed node for the "found" half of a wrong-type error; any node type not
// listed reads as "nothing".
const char* tomlTypeName(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::string:
      return "text";
    case toml::node_type::integer:
      return "an integer";
    case toml::node_type::floating_point:
      return "a float";
    case toml::node_type::boolean:
      return "a boolean";
    case toml::node_type::date:
      return "a date";
    case toml::node_type::time:
      return "a time of day";
    case toml::node_type::date_time:
      return "a date-time";
    case toml::node_type::array:
      return "an array";
    case toml::node_type::table:
      return "a table";
    default:
      return "nothing";
  }
}

// Names what a field of type M expects: an optional names its inner type, a vector of anything but
// text is "an array of tables", and a record or a text map is "a table".
template <class M>
constexpr const char* wantName() {
  if constexpr (std::is_same_v<M, std::string>) {
    return "text";
  } else if constexpr (std::is_same_v<M, bool>) {
    return "a boolean";
  } else if constexpr (std::is_same_v<M, std::int64_t>) {
    return "an integer";
  } else if constexpr (std::is_same_v<M, double>) {
    return "a number";
  } else if constexpr (std::is_same_v<M, Time>) {
    return "an offset date-time";
  } else if constexpr (std::is_same_v<M, std::vector<std::string>>) {
    return "an array of text";
  } else if constexpr (IsOptional<M>::value) {
    return wantName<typename M::value_type>();
  } else if constexpr (IsVector<M>::value) {
    return "an array of tables";
  } else {
    return "a table";
  }
}

// ---------------------------------------------------------------------------------------
// Reading

struct UnusedKey {
  std::uint32_t line;
  std::uint32_t column;
  std::string path;
};

class Reader {
 public:
  // Every key no field claimed, with its position; filled in walk order, then sorted and
  // de-duplicated by ReadToml.
  std::vector<UnusedKey> unused;

  template <class M>
  Status Read(const toml::node& n, M& out, const std::string& path);

  template <Record R>
  Status ReadTable(const toml::table& t, R& rec, const std::string& path) {
    std::set<std::string, std::less<>> used;
    KVN_RETURN_IF_ERROR(readFields(t, rec, path, used));
    for (auto&& [k, v] : t) {
      if (used.contains(k.str())) continue;
      reportUnused(k, v, joinPath(path, k.str()));
    }
    return OkStatus();
  }

 private:
  template <Record R>
  Status readFields(const toml::table& t, R& rec, const std::string& path,
                    std::set<std::string, std::less<>>& used) {
    Status st;
    // A failed field leaves st set and every later field is skipped, so the first error is the one
    // returned.
    fields::ForEachField<R>([&](const auto& f) {
      if (!st.ok()) return;
      using M = FieldMember<decltype(f)>;
      if constexpr (Record<M>) {
        // An embedded record reads its fields from this same table and path, sharing used, so its
        // keys count as used here.
        if (f.Has(kEmbed)) {
          st = readFields(t, rec.*(f.member), path, used);
          return;
        }
      }
      // A field without a TOML name is never read; a key absent from the table leaves the field's
      // present value as it is.
      if (f.toml.empty()) return;
      const toml::node* n = t.get(f.toml);
      if (n == nullptr) return;
      used.emplace(f.toml);
      st = Read(*n, rec.*(f.member), joinPath(path, f.toml));
    });
    return st;
  }

  void reportUnused(const toml::key& k, const toml::node& v, const std::string& path) {
    // Records the key's position for sorting, then every key beneath it, so an unknown table
    // reports its own path and each of its keys, such as "extra" and "extra.a".
    unused.push_back({k.source().begin.line, k.source().begin.column, path});
    reportChildren(v, path);
  }

  void reportChildren(const toml::node& v, const std::string& path) {
    if (const toml::table* t = v.as_table()) {
      for (auto&& [ck, cv] : *t) reportUnused(ck, cv, joinPath(path, ck.str()));
    } else if (const toml::array* a = v.as_array()) {
      for (const toml::node& e : *a) {
        // Tables inside an array are reported under the array's path without an index, so their
        // keys repeat a path that ReadToml keeps once.
        if (e.is_table()) reportChildren(e, path);
      }
    }
  }

  template <class M>
  static Status wrongType(const toml::node& n, const std::string& path) {
    return Error::Wrapping(Format("%s (line %d): expected %s, found %s", path,
                                  n.source().begin.line, wantName<M>(), tomlTypeName(n)),
                           ErrWrongType);
  }
};

// Reads one node into out by the member's type; each branch checks the node's kind before reading.
template <class M>
Status Reader::Read(const toml::node& n, M& out, const std::string& path) {
  if constexpr (std::is_same_v<M, std::string>) {
    const auto* v = n.as_string();
    if (v == nullptr) return wrongType<M>(n, path);
    out = v->get();
  } else if constexpr (std::is_same_v<M, bool>) {
    const auto* v = n.as_boolean();
    if (v == nullptr) return wrongType<M>(n, path);
    out = v->get();
  } else if constexpr (std::is_same_v<M, std::int64_t>) {
    const auto* v = n.as_integer();
    if (v == nullptr) return wrongType<M>(n, path);
    out = v->get();
  } else if constexpr (std::is_same_v<M, double>) {
    if (const auto* i = n.as_integer()) {
      out = static_cast<double>(i->get());
      return OkStatus();
    }
    const auto* v = n.as_floating_point();
    if (v == nullptr) return wrongType<M>(n, path);
    // TOML allows inf and nan; a float field refuses them with ErrNotFinite, and an integer is
    // accepted first, so rate = 2 reads as 2.0.
    if (!std::isfinite(v->get())) {
      return Error::Wrapping(
          Format("%s (line %d): %v is not a finite number", path, n.source().begin.line, v->get()),
          ErrNotFinite);
    }
    out = v->get();
  } else if constexpr (std::is_same_v<M, Time>) {
    const auto* v = n.as_date_time();
    if (v == nullptr) return wrongType<M>(n, path);
    const toml::date_time& dt = v->get();
    auto t = codec::TimeFromCivil(dt.date.year, dt.date.month, dt.date.day, dt.time.hour,
                                  dt.time.minute, dt.time.second, dt.time.nanosecond,
                                  dt.offset ? dt.offset->minutes : 0);
    if (!t) {
      return Error::Wrapping(Format("%s (line %d): time out of range", path, n.source().begin.line),
                             ErrBadTime);
    }
    out = *t;
  } else if constexpr (std::is_same_v<M, std::vector<std::string>>) {
    const toml::array* a = n.as_array();
    if (a == nullptr) return wrongType<M>(n, path);
    std::vector<std::string> list;
    list.reserve(a->size());
    for (const toml::node& e : *a) {
      const auto* s = e.as_string();
      // A non-text element is reported with its own line and kind but with the list's path.
      if (s == nullptr) return wrongType<M>(e, path);
      list.push_back(s->get());
    }
    out = std::move(list);
  } else if constexpr (std::is_same_v<M, std::map<std::string, std::string>>) {
    const toml::table* t = n.as_table();
    if (t == nullptr) return wrongType<M>(n, path);
    // Entries are added to whatever the map already holds; a non-text value reports the path of
    // its own key.
    for (auto&& [k, v] : *t) {
      const auto* s = v.as_string();
      if (s == nullptr) return wrongType<std::string>(v, joinPath(path, k.str()));
      out[std::string(k.str())] = s->get();
    }
  } else if constexpr (IsOptional<M>::value) {
    // An absent optional starts from a default value; a present one is read over, so keys missing
    // from the table keep its values.
    if (!out) out.emplace();
    return Read(n, *out, path);
  } else if constexpr (IsVector<M>::value) {
    using E = typename M::value_type;
    static_assert(Record<E>);
    const toml::array* a = n.as_array();
    if (a == nullptr) return wrongType<M>(n, path);
    // An array no longer than out keeps the leading elements and drops the rest; a longer one
    // replaces every element with E{}. Each element is then read over what it holds.
    if (out.size() >= a->size()) {
      out.resize(a->size());
    } else {
      out.assign(a->size(), E{});
    }
    for (std::size_t i = 0; i < a->size(); ++i) {
      const toml::table* t = (*a)[i].as_table();
      if (t == nullptr) return wrongType<M>((*a)[i], path);
      KVN_RETURN_IF_ERROR(ReadTable(*t, out[i], path));
    }
  } else {
    static_assert(Record<M>);
    const toml::table* t = n.as_table();
    if (t == nullptr) return wrongType<M>(n, path);
    return ReadTable(*t, out, path);
  }
  return OkStatus();
}

// ---------------------------------------------------------------------------------------
// Writing

template <class M>
constexpr bool isTableKind() {
  // Kinds written under a header of their own: records, optional records, vectors of records and
  // text maps; every other kind is a key = value line of the enclosing table.
  if constexpr (IsOptional<M>::value) {
    return Record<typename M::value_type>;
  } else if constexpr (IsVector<M>::value) {
    return Record<typename M::value_type>;
  } else {
    return Record<M> || std::is_same_v<M, std::map<std::string, std::string>>;
  }
}

template <class M>
bool isZero(const M& v) {
  // What counts as empty for leaving a field out: false, 0, the zero Time, an absent optional, an
  // empty text, list or map; a record never is, and an optional holding 0 is not.
  if constexpr (std::is_same_v<M, bool>) {
    return !v;
  } else if constexpr (std::is_same_v<M, std::int64_t> || std::is_same_v<M, double>) {
    return v == 0;
  } else if constexpr (std::is_same_v<M, Time>) {
    return v == Time{};
  } else if constexpr (IsOptional<M>::value) {
    return !v.has_value();
  } else if constexpr (Record<M>) {
    return false;
  } else {
    return v.empty();  // text, lists, maps
  }
}

class Writer {
 public:
  std::string out;

  template <Record R>
  Status WriteTable(const R& rec, const std::string& path, bool array_element) {
    if (!path.empty()) {
      if (!out.empty()) out += "\n";
      out += array_element ? "[[" + path + "]]\n" : "[" + path + "]\n";
    }
    // Plain keys come first because in TOML every key after a header belongs to that header's
    // table; writing a sub-table first would move the remaining keys into it.
    KVN_RETURN_IF_ERROR(writePlain(rec, path));
    return writeTables(rec, path);
  }

 private:
  template <Record R>
  Status writePlain(const R& rec, const std::string& path) {
    Status st;
    fields::ForEachField<R>([&](const auto& f) {
      if (!st.ok()) return;
      using M = FieldMember<decltype(f)>;
      const M& v = rec.*(f.member);
      if constexpr (Record<M>) {
        if (f.Has(kEmbed)) st = writePlain(v, path);
      } else if constexpr (!isTableKind<M>()) {
        // A field without a TOML name is skipped; a zero value is left out only when the field is
        // marked kOmitEmpty or is optional, so a plain 0 or false is still written.
        if (f.toml.empty() || (isZero(v) && (f.Has(kOmitEmpty) || IsOptional<M>::value))) return;
        auto text = value(v, joinPath(path, f.toml));
        if (!text.ok()) {
          st = text.error();
          return;
        }
        out += TomlKey(f.toml) + " = " + *text + "\n";
      }
    });
    return st;
  }

  template <Record R>
  Status writeTables(const R& rec, const std::string& path) {
    Status st;
    fields::ForEachField<R>([&](const auto& f) {
      if (!st.ok()) return;
      using M = FieldMember<decltype(f)>;
      const M& v = rec.*(f.member);
      if constexpr (Record<M>) {
        if (f.Has(kEmbed)) {
          st = writeTables(v, path);
          return;
        }
      }
      if constexpr (isTableKind<M>()) {
        if (f.toml.empty()) return;
        std::string sub = joinPath(path, f.toml);
        if constexpr (IsOptional<M>::value) {
          if (v) st = WriteTable(*v, sub, false);
        } else if constexpr (IsVector<M>::value) {
          for (const auto& e : v) {
            if (!st.ok()) return;
            // Each element becomes its own [[sub]] block, so the array of tables reads back in the
            // same order.
            st = WriteTable(e, sub, true);
          }
        } else if constexpr (Record<M>) {
          st = WriteTable(v, sub, false);
        } else {  // map of text to text
          // A text map is written as its own table, keys in the map's sorted order and values as
          // quoted text; its header is written even when it has no entries.
          if (!out.empty()) out += "\n";
          out += "[" + sub + "]\n";
          for (const auto& [k, s] : v) out += TomlKey(k) + " = " + TomlString(s) + "\n";
        }
      }
    });
    return st;
  }

  template <class M>
  static Result<std::string> value(const M& v, const std::string& path) {
    if constexpr (std::is_same_v<M, std::string>) {
      return TomlString(v);
    } else if constexpr (std::is_same_v<M, bool>) {
      return std::string(v ? "true" : "false");
    } else if constexpr (std::is_same_v<M, std::int64_t>) {
      return Format("%d", v);
    } else if constexpr (std::is_same_v<M, double>) {
      if (!std::isfinite(v)) {
        // NaN and infinities are refused with ErrUnwritable, naming the field's path, as the
        // reader refuses them.
        return Error::Wrapping(Format("%s: %v is not a finite number", path, v), ErrUnwritable);
      }
      // 5 formats as "5" and gains ".0" below, while 1e+06 and 0.25 stay as they are.
      std::string s = FormatNumber(v);
      // A TOML float needs a point or an exponent, else it reads back as an integer.
      if (s.find_first_of(".eE") == std::string::npos) s += ".0";
      return s;
    } else if constexpr (std::is_same_v<M, Time>) {
      return codec::FormatTime(v);
    } else if constexpr (std::is_same_v<M, std::vector<std::string>>) {
      std::string s = "[";
      for (std::size_t i = 0; i < v.size(); ++i) {
        if (i > 0) s += ", ";
        s += TomlString(v[i]);
      }
      return s + "]";
    } else {
      static_assert(IsOptional<M>::value);
      return value(*v, path);
    }
  }
};

}  // namespace

std::string TomlKey(std::string_view key) {
  // A key of only ASCII letters, digits, '_' and '-' is bare; any other, including the empty key,
  // is quoted, so "" becomes a pair of quotes.
  bool bare = !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
  return bare ? std::string(key) : TomlString(key);
}

std::string TomlString(std::string_view s) {
  // The text passes through codec::ValidUTF8 before escaping; bytes from 0x80 up are copied
  // unchanged.
  std::string valid = codec::ValidUTF8(s);
  std::string out = "\"";
  for (char ch : valid) {
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{:04X}", static_cast<int>(c));
        } else {
          out.push_back(ch);
        }
    }
  }
  return out + "\"";
}

template <class T>
Status ReadToml(std::string_view text, T& out, std::vector<std::string>* unused) {
  toml::table root;
  // toml++ and the readers below recurse once per part of a dotted key.
  if (TomlKeysTooDeep(text)) {
    return Error::Wrapping(Format("a key has more than %d dotted parts", kMaxKeyParts), ErrSyntax);
  }
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error& e) {
    return Error::Wrapping(Format("line %d, column %d: %s", e.source().begin.line,
                                  e.source().begin.column, e.description()),
                           ErrSyntax);
  }
  Reader rd;
  KVN_RETURN_IF_ERROR(rd.ReadTable(root, out, ""));
  if (unused != nullptr) {
    // Keys are put in file order, line then column; stable_sort keeps walk order for equal
    // positions, and only the first occurrence of each path is kept. unused is filled only after a
    // successful read.
    std::stable_sort(rd.unused.begin(), rd.unused.end(), [](const auto& a, const auto& b) {
      return a.line != b.line ? a.line < b.line : a.column < b.column;
    });
    unused->clear();
    std::set<std::string, std::less<>> seen;
    for (auto& u : rd.unused) {
      if (seen.insert(u.path).second) unused->push_back(std::move(u.path));
    }
  }
  return OkStatus();
}

template <class T>
Result<std::string> WriteToml(const T& rec) {
  Writer w;
  KVN_RETURN_IF_ERROR(w.WriteTable(rec, "", false));
  return std::move(w.out);
}

// The templates are defined in this file, so each record type read or written elsewhere must be
// instantiated here; a type left out fails to link.
#define KVN_CONFIG_TOML(T)                                                      \
  template Status ReadToml<T>(std::string_view, T&, std::vector<std::string>*); \
  template Result<std::string> WriteToml<T>(const T&);

KVN_CONFIG_TOML(Config)
KVN_CONFIG_TOML(App)
KVN_CONFIG_TOML(Server)
KVN_CONFIG_TOML(Bridge)
KVN_CONFIG_TOML(Remote)
KVN_CONFIG_TOML(Profile)
KVN_CONFIG_TOML(Shared)
KVN_CONFIG_TOML(Risk)
KVN_CONFIG_TOML(Symbols)
KVN_CONFIG_TOML(Source)
KVN_CONFIG_TOML(RiskOverride)
KVN_CONFIG_TOML(MT5Account)
KVN_CONFIG_TOML(AccountHold)

#undef KVN_CONFIG_TOML

}  // namespace kvn::config
