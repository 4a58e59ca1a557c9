// Validation findings of the settings checks: one Problem per finding, and the error that
// carries all findings of one check (a typed kvn::Error with a ValidationError detail).
//
// Every settings check (profile risk rules, listener rules, listener limits, the whole
// configuration) reports through these records; the window words each Problem for the
// user from its Kind and arguments, while Text is the English wording for logs.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/error.h"

namespace kvn::config {

// A message argument: a number or a text.
using ProblemArg = std::variant<double, std::string>;

struct Problem {
  std::string Path{};   // dotted path of the setting ("risk.max_daily_loss"), or empty
  std::string Kind{};   // catalog key is "cfg." + Kind; empty for an English-only problem
  std::string Other{};  // a second setting the message names, usually empty
  std::vector<ProblemArg> Args{};  // further arguments after the label(s)
  std::string Where{};             // display name of the listener, empty for profile settings
  std::string Profile{};           // profile name, set for profiles other than the active one
  std::string Text{};              // the complete English text, always set

  const std::string& String() const { return Text; }
  friend bool operator==(const Problem&, const Problem&) = default;
};

struct ValidationError {
  std::vector<std::string> Problems;  // Text of each item, same order
  std::vector<Problem> Items;         // in the order found
};

// The error of a failed check: "config invalid:\n  - A\n  - B", carrying a
// ValidationError detail (reach it with As<ValidationError>(err)). nullopt when `items` is
// empty: a check that finds nothing reports no error.
std::optional<Error> MakeValidationError(std::vector<Problem> items);

// The English catalog texts of the problem kinds ("range" -> "%[1]s must be between …"),
// and of the two wrappers "in_listener" and "in_profile"; nullptr for an unknown kind.
const char* ProblemKindText(std::string_view kind);

// The English wording of a problem whose labels are `path_label` and `other_label`
// (the setting's English label, or its path), wrapped for its listener and profile.
std::string EnglishText(const Problem& p, std::string_view path_label,
                        std::string_view other_label);

}  // namespace kvn::config
