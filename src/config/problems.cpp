/*
 * Builds the single error of a failed settings check and words a Problem in English from a fixed
 * table of format strings. MakeValidationError joins every item's Text into one message and keeps
 * the items as a ValidationError detail. EnglishText looks up the Kind's format, fills it with the
 * labels and arguments, then wraps the result for its listener and its profile using two entries
 * of the same table.
 */
#include "config/problems.h"

#include <array>
#include <utility>

#include "base/format.h"

namespace kvn::config {

// `items` is taken by value so that, once their texts are copied, the items can be moved into the
// detail.
std::optional<Error> MakeValidationError(std::vector<Problem> items) {
  if (items.empty()) return std::nullopt;
  ValidationError ve;
  // For two items with texts "A" and "B" this gives "config invalid:\n  - A\n  - B".
  std::string text = "config invalid:";
  for (const auto& p : items) {
    ve.Problems.push_back(p.Text);
    text += "\n  - " + p.Text;
  }
  ve.Items = std::move(items);
  return Error::Typed(std::move(text), std::move(ve));
}

namespace {
// Formats use positional markers: %[n]s for text and %[n]v for a value. The 17 in the array type
// is the entry count, so it must be raised when an entry is added.
constexpr std::array<std::pair<std::string_view, const char*>, 17> kKinds{{
    {"range", "%[1]s must be between %[2]v and %[3]v."},
    {"above_zero_to", "%[1]s must be more than 0 and at most %[2]v."},
    {"positive", "%[1]s must be more than 0."},
    {"not_negative", "%[1]s cannot be below 0."},
    {"at_most_percent", "%[1]s is a percent here, so it can be at most %[2]v."},
    {"invalid", "%[1]s has a value this version of the app does not know: pick one from the list."},
    {"hours", "%[1]s must be written like 09:00-17:00."},
    {"no_days", "%[1]s needs at least one day."},
    {"smaller_than",
     "%[1]s must be smaller than %[2]s, or the first move would give the trade back."},
    {"needed_on", "%[1]s must be more than 0 while %[2]s is on."},
    {"required", "%[1]s cannot be empty."},
    {"detail", "%[1]s: %[2]s"},
    {"own_over",
     "Listener \u201c%[2]s\u201d has its own \u201c%[1]s\u201d set to %[3]s, and the profile's is "
     "%[4]s. A "
     "listener's own limit cannot be higher than the profile's. Either open that listener and "
     "lower its "
     "\u201c%[1]s\u201d to %[4]s or less (or remove it), or set the profile's \u201c%[1]s\u201d to "
     "at least "
     "%[3]s."},
    {"own_zero",
     "Listener \u201c%[2]s\u201d: its own \u201c%[1]s\u201d must be above 0. Remove it to have no "
     "limit of its own."},
    {"own_percent",
     "Listener \u201c%[2]s\u201d: its own \u201c%[1]s\u201d is a percent, like the profile's, so "
     "it can be at most 100."},
    {"in_listener", "Listener %[1]s: %[2]s"},
    {"in_profile", "Profile %[1]s: %[2]s"},
}};
}  // namespace

// A linear search over the table; nullptr when no entry matches.
const char* ProblemKindText(std::string_view kind) {
  for (const auto& [k, t] : kKinds) {
    if (k == kind) return t;
  }
  return nullptr;
}

std::string EnglishText(const Problem& p, std::string_view path_label,
                        std::string_view other_label) {
  const char* fmt = ProblemKindText(p.Kind);
  // A problem with no Kind, or with a Kind missing from the table, falls back to its stored Text,
  // without any wrapping.
  if (p.Kind.empty() || fmt == nullptr) return p.Text;
  std::vector<FormatArg> args;
  // The path label is always %[1]. The other label is %[2] only when Other is set, and Args
  // follow. So "range" takes its bounds as %[2] and %[3], while "smaller_than" takes the second
  // setting's label as %[2].
  args.emplace_back(path_label);
  if (!p.Other.empty()) args.emplace_back(other_label);
  for (const auto& a : p.Args) {
    if (const double* d = std::get_if<double>(&a))
      args.emplace_back(*d);
    else
      args.emplace_back(std::get<std::string>(a));
  }
  std::string msg = FormatArgs(fmt, std::span<const FormatArg>(args));
  // The listener wrap is applied first and the profile wrap second. A problem with both reads
  // "Profile P: Listener L: …".
  if (!p.Where.empty()) msg = Format(ProblemKindText("in_listener"), p.Where, msg);
  if (!p.Profile.empty()) msg = Format(ProblemKindText("in_profile"), p.Profile, msg);
  return msg;
}

}  // namespace kvn::config
