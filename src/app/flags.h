// Command-line flags in the single-dash style of the program's commands:
//
//   -name value   -name=value   --name value   --name=value
//   -keep         -keep=true    -keep=false        (booleans take no separate value)
//   --                                            ends the flags
//
// Parsing stops at the first word that is not a flag (a word not beginning with "-", or
// "-" alone); that word and everything after it are the command's remaining arguments.
// "-h" and "-help", unless defined, ask for the usage.
//
// Plain values, no state beyond the set itself; not shared between threads.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace kvn::app {

// Parse asks for the usage ("-h" or "-help").
inline const Error ErrHelp = Error::Fixed("flag: help requested");

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  // Define a flag; the returned pointer stays valid as long as the set.
  std::string* String(std::string name, std::string def, std::string usage);
  bool* Bool(std::string name, bool def, std::string usage);
  std::int64_t* Int(std::string name, std::int64_t def, std::string usage);

  // Reads the flags at the front of `args`. Errors: ErrHelp; "flag provided but not
  // defined: -%s"; "flag needs an argument: -%s"; "invalid value %q for flag -%s: %s";
  // "invalid boolean value %q for -%s: %s"; "bad flag syntax: %s".
  Status Parse(const std::vector<std::string>& args);

  // The words after the flags.
  const std::vector<std::string>& Args() const { return rest_; }

  // "Usage of <name>:" and one entry per flag, sorted by name:
  //   "  -n int\n    \tnumber of events to show (default 20)\n"
  void PrintUsage(std::ostream& os) const;

  const std::string& Name() const { return name_; }

 private:
  enum class Kind { kString, kBool, kInt };
  struct Flag {
    Kind kind;
    std::string usage;
    std::string def;  // the default as text
    std::unique_ptr<std::string> s;
    std::unique_ptr<bool> b;
    std::unique_ptr<std::int64_t> i;
  };
  Flag& define(std::string name, Kind kind, std::string usage, std::string def);
  Status set(const std::string& name, Flag& f, std::string_view value);

  std::string name_;
  std::map<std::string, Flag> flags_;
  std::vector<std::string> rest_;
};

// Parses `args` into `fs`. On a parse error: the error and the usage go to `err` and the
// answer is 2; on ErrHelp: the usage goes to `err` and the answer is 0. Otherwise -1: go
// on with the command.
int ParseOrExit(FlagSet& fs, const std::vector<std::string>& args, std::ostream& err);

}  // namespace kvn::app
