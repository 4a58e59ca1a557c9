// The guided set-up questions of the settings description.
//
// The description (schema.h) carries one questionnaire that sets up a profile and one that
// sets up a listener. Each question offers options; an option sets settings to fixed
// values, may ask the user to type a few values and may suggest answers to later
// questions. The window's guided set-up goes through a questionnaire in order, keeping the
// option chosen for each question shown so far: a question is asked when Shown holds for
// the choices so far, its answer (or its default) becomes an option through Option, the
// option's "set" values are written, and each of its inputs goes through Value and is
// written at its path; an error of Value stops the set-up and is shown to the user. The
// listener guide first clears the listener's own values that OwnPaths names.
//
// The records are read as part of the Schema (ReadSchema). JSON values that the program
// hands on without reading (a "set" value, an input's default) are kept as raw JSON text.
//
// Everything here works on values and may be called from any thread.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace kvn::config {

// A JSON value kept as its JSON text ("3", "\"split\"", "[1,2]"); empty for none.
using RawJSON = std::string;

// A condition on an earlier answer: the option chosen for question Q is one of In (an
// empty text in In matches a question that was not asked).
struct GuideWhen {
  std::string Q;                // "q"
  std::vector<std::string> In;  // "in"

  friend bool operator==(const GuideWhen&, const GuideWhen&) = default;
};

// A value the user types when choosing an option.
struct GuideInput {
  std::string ID;                    // "id": error texts name it
  std::string Path;                  // "path": where the value goes
  std::string Type;                  // "int", "num", "hours", "select", "shares", "symbols"
  RawJSON Default;                   // "default": used when the user typed none
  std::optional<double> Min;         // "min", inclusive, for "int" and "num"
  std::optional<double> Max;         // "max", inclusive, for "int" and "num"
  std::vector<std::string> Options;  // "options": allowed values of "select"
  std::string Example;               // "example", carried for the window

  // The accepted value to write at Path, as JSON text, from what the user typed (JSON
  // text; nullopt, empty or "null" for nothing typed, which takes Default). By Type:
  //   "int"     a number within Min..Max with no fractional part -> the whole number;
  //             "<id>: <v> is not an allowed number" when not a number, outside the
  //             bounds or beyond what a 64-bit integer holds, "<id>: <v> is not a whole
  //             number" for a fraction;
  //   "num"     a number within Min..Max -> the number; "<id>: <v> is not an allowed
  //             number";
  //   "hours"   hh:mm-hh:mm (00-23, 00-59, two digits each, nothing around it) -> the
  //             text; "<id>: <q> is not a from-to time range";
  //   "select"  one of Options -> the text; "<id>: <q> is not one of [a b c]";
  //   "shares"  a text ParseTPShares accepts -> the text trimmed of blanks;
  //             "<id>: <reader's error>";
  //   "symbols" a list -> its non-empty texts trimmed and upper-cased (other elements
  //             dropped); "<id>: a list of symbols is expected";
  //   other     "<id>: unknown input type <q of Type>".
  // A value of another kind than "hours", "select" or "shares" need counts as the empty
  // text. <v> prints a number in its shortest form, a text unchanged, a list as its
  // elements separated by blanks in square brackets; <q> is a text quoted. Typed text that
  // is not JSON gives "<id>: <v of the text> is not a value".
  Result<RawJSON> Value(std::optional<std::string_view> typed) const;

  friend bool operator==(const GuideInput&, const GuideInput&) = default;
};

struct GuideOption {
  std::string ID;                                // "id"
  std::map<std::string, RawJSON> Set;            // "set": setting path -> value
  std::vector<GuideInput> Inputs;                // "inputs"
  std::map<std::string, std::string> Preselect;  // "preselect": question id -> option id
  std::string Example;                           // "example"

  friend bool operator==(const GuideOption&, const GuideOption&) = default;
};

struct GuideQuestion {
  std::string ID;                    // "id"; its wording lives in the window's own texts
  bool Basic = false;                // "basic": part of the short guide
  std::string Section;               // "section": the settings group it belongs to
  std::vector<GuideWhen> When;       // "when": all must hold for it to be asked
  std::string Default;               // "default": option id taken without an answer
  std::vector<GuideOption> Options;  // "options"

  // True when every condition holds for `chosen` (question id -> option id; a question
  // not asked is missing, which reads as the empty text). No conditions: true.
  bool Shown(const std::map<std::string, std::string>& chosen) const;

  // The option whose id is exactly `answer`; else the one whose id is Default; else an
  // empty option (no id, sets nothing, no inputs).
  GuideOption Option(std::string_view answer) const;

  friend bool operator==(const GuideQuestion&, const GuideQuestion&) = default;
};

// The schema's "guide": the two questionnaires, each in asking order.
struct Guide {
  std::vector<GuideQuestion> Profile;   // "profile"
  std::vector<GuideQuestion> Listener;  // "listener"

  friend bool operator==(const Guide&, const Guide&) = default;
};

// The listener own-value paths that `questions` can set, sorted in byte order without
// duplicates: every "set" key and every input path that begins with "override.", with
// that prefix removed.
std::vector<std::string> OwnPaths(std::span<const GuideQuestion> questions);

}  // namespace kvn::config
