/*
 * Implements FlagSet. Each definer stores a Flag in a map sorted by name and returns a pointer to
 * a heap value owned by that Flag; Parse writes through the map while callers read through the
 * pointer. Parse walks args from the front, splits "name=value", looks the name up and converts
 * the value by kind in set. The first word that is not a flag, and everything after it, become
 * Args. PrintUsage walks the map in name order, and ParseOrExit turns a parse result into an exit
 * code.
 */
#include "app/flags.h"

#include <charconv>
#include <optional>

#include "base/format.h"

namespace kvn::app {

// operator[] inserts a new entry or reuses an existing one, so defining the same name twice
// overwrites that entry's kind, usage and default.
FlagSet::Flag& FlagSet::define(std::string name, Kind kind, std::string usage, std::string def) {
  Flag& f = flags_[std::move(name)];
  f.kind = kind;
  f.usage = std::move(usage);
  f.def = std::move(def);
  return f;
}

std::string* FlagSet::String(std::string name, std::string def, std::string usage) {
  // def is copied into define as the usage default and only then moved into the value.
  Flag& f = define(std::move(name), Kind::kString, std::move(usage), def);
  f.s = std::make_unique<std::string>(std::move(def));
  return f.s.get();
}

bool* FlagSet::Bool(std::string name, bool def, std::string usage) {
  // The default text "true" or "false" is what PrintUsage compares against to hide zero defaults.
  Flag& f = define(std::move(name), Kind::kBool, std::move(usage), def ? "true" : "false");
  f.b = std::make_unique<bool>(def);
  return f.b.get();
}

std::int64_t* FlagSet::Int(std::string name, std::int64_t def, std::string usage) {
  Flag& f = define(std::move(name), Kind::kInt, std::move(usage), std::to_string(def));
  f.i = std::make_unique<std::int64_t>(def);
  return f.i.get();
}

namespace {

// Go's boolean texts.
std::optional<bool> readBool(std::string_view v) {
  // Only these twelve texts are accepted; anything else, including "yes" or the empty text, yields
  // nullopt.
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (v == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (v == f) return false;
  }
  return std::nullopt;
}

}  // namespace

Status FlagSet::set(const std::string& name, Flag& f, std::string_view value) {
  switch (f.kind) {
    case Kind::kString:
      *f.s = std::string(value);
      return OkStatus();
    case Kind::kBool: {
      std::optional<bool> b = readBool(value);
      if (!b) return Errorf("invalid boolean value %q for -%s: parse error", value, name);
      *f.b = *b;
      return OkStatus();
    }
    case Kind::kInt: {
      std::int64_t v = 0;
      const char* end = value.data() + value.size();
      auto [p, ec] = std::from_chars(value.data(), end, v);
      // Empty and out-of-range values are checked first so that each gets its own reason.
      // "99999999999999999999" exceeds the int64 range and reads "value out of range"; a leading
      // "-" is accepted, so "-4" parses.
      if (value.empty() || ec == std::errc::result_out_of_range) {
        return Errorf("invalid value %q for flag -%s: %s", value, name,
                      value.empty() ? "parse error" : "value out of range");
      }
      // A value with trailing characters, such as "3x", stops from_chars at 'x', so p != end and
      // the result is a parse error.
      if (ec != std::errc() || p != end)
        return Errorf("invalid value %q for flag -%s: parse error", value, name);
      *f.i = v;
      return OkStatus();
    }
  }
  return OkStatus();
}

Status FlagSet::Parse(const std::vector<std::string>& args) {
  // Cleared first, so a failed parse leaves no remaining words from an earlier call.
  rest_.clear();
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A plain word or "-" alone ends the flags without being consumed.
    if (a.size() < 2 || a[0] != '-') break;  // not a flag, "-" alone included
    // "--name" is read exactly like "-name".
    std::size_t dashes = a[1] == '-' ? 2 : 1;
    if (dashes == 2 && a.size() == 2) {  // "--" ends the flags
      ++i;
      break;
    }
    std::string body = a.substr(dashes);
    // "---keep" leaves "-keep" as its body and "-=x" leaves "=x"; both are refused as bad syntax.
    if (body.empty() || body[0] == '-' || body[0] == '=') return Errorf("bad flag syntax: %s", a);
    std::string name = body;
    std::optional<std::string> value;
    // The split is at the first '=', so "-source=a=b" sets the value "a=b".
    if (auto eq = body.find('='); eq != std::string::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // The lookup comes first, so -h and -help ask for the usage only when no flag of that name
      // is defined.
      if (name == "h" || name == "help") return ErrHelp;
      return Errorf("flag provided but not defined: -%s", name);
    }
    Flag& f = it->second;
    if (f.kind == Kind::kBool) {
      // A boolean never consumes the next word; a bare "-keep" means "true".
      KVN_RETURN_IF_ERROR(set(name, f, value.value_or("true")));
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) return Errorf("flag needs an argument: -%s", name);
      // The next word is taken whatever it looks like, so "-source -keep" sets source to "-keep".
      value = args[++i];
    }
    Status s = set(name, f, *value);
    if (!s.ok()) return s;
  }
  // At this point i indexes the first word that is not a flag, or the word just past "--".
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return OkStatus();
}

void FlagSet::PrintUsage(std::ostream& os) const {
  os << "Usage of " << name_ << ":\n";
  for (const auto& [name, f] : flags_) {
    os << "  -" << name;
    if (f.kind == Kind::kString) os << " string";
    if (f.kind == Kind::kInt) os << " int";
    os << "\n    \t" << f.usage;
    // Zero defaults (empty, "false", "0") get no suffix. A string default is quoted, for example
    // (default "x"); other defaults are printed bare, for example (default 20).
    bool zero = f.def.empty() || f.def == "false" || f.def == "0";
    if (!zero)
      os << (f.kind == Kind::kString ? Format(" (default %q)", f.def) : " (default " + f.def + ")");
    os << "\n";
  }
}

int ParseOrExit(FlagSet& fs, const std::vector<std::string>& args, std::ostream& err) {
  Status s = fs.Parse(args);
  // -1 tells the caller to go on with the command.
  if (s.ok()) return -1;
  if (Is(s.error(), ErrHelp)) {
    fs.PrintUsage(err);
    return 0;
  }
  err << s.error().Text() << "\n";
  fs.PrintUsage(err);
  return 2;
}

}  // namespace kvn::app
