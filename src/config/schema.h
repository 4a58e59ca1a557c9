// The settings page description, its shape, and the healing of retired choices.
//
// The vendor's website publishes the description from which the window draws its settings
// page: groups of fields with their setting paths, controls, choices, labels and help in
// several languages, the rules that show or reword a field, the listener fields and the
// guided set-up questions (setup.h). This file holds the latest description for the
// process (HoldDescription), reads it into the records below (ParseSchema) and derives its
// shape: every setting path with the choices the page offers for it (CurrentShape).
//
// When the configuration is loaded, a text choice that the page the user last acknowledged
// offered and that the current page no longer offers (a retired choice) is put back to its
// default (healRetiredChoices, HealRetiredChoices). The acknowledged shape lives in the
// marker file "schema.seen.json" (seen.h).
//
// Callers: the program entry (holds the description it kept from the last run and every
// one it fetches), the loader (heals retired choices right after reading the file and
// before migrating), the window's local API (the description, the settings news, the
// guided set-up) and the configuration checks (field labels).
//
// Threads: the held description is one process-wide pointer, replaced whole and read
// without a lock (a reader sees the old or the new bytes whole). Everything else works on
// values and may be called from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "config/config.h"
#include "config/setup.h"

namespace kvn::config {

// ---------------------------------------------------------------------------------------
// The held description

// Replaces the held description whole with `bytes` (the raw JSON of a Schema). Empty
// bytes forget it (as at start; tests use it). Atomic; any thread.
void HoldDescription(std::string bytes);

// The held description's bytes, or null while nothing is held. Lock-free; any thread.
std::shared_ptr<const std::string> HeldDescription();

// ParseSchema's failure while nothing is held; the window's description request answers
// with the same error (status 503).
inline const Error ErrNoDescription =
    Error::Fixed("the settings description has not come from the website yet");

// ---------------------------------------------------------------------------------------
// The records. Members the program does not read (group titles, …) are ignored when
// reading; the window gets the held bytes as they are.

// A text in several languages: language code -> text. A plain JSON string is kept under
// the empty code.
struct Text {
  std::map<std::string, std::string, std::less<>> ByLang;

  // The text in `lang` when not empty, else the text under the empty code when not
  // empty, else the "en" text (possibly empty).
  std::string In(std::string_view lang) const;

  friend bool operator==(const Text&, const Text&) = default;
};

// One condition of a rule: the value at Path equals Eq (raw JSON).
struct SchemaClause {
  std::string Path;
  RawJSON Eq;  // empty when the clause has no "eq"

  friend bool operator==(const SchemaClause&, const SchemaClause&) = default;
};

// A rule read into its alternatives, each a list of clauses that must all hold; the rule
// holds when any alternative holds. The window evaluates rules; the program only reads
// them.
using SchemaRule = std::vector<std::vector<SchemaClause>>;

struct SchemaScope {
  Text Label;  // "label"
  Text Hint;   // "hint"

  friend bool operator==(const SchemaScope&, const SchemaScope&) = default;
};

struct SchemaVariant {
  std::vector<RawJSON> When;         // "when": raw rule alternatives
  Text Label;                        // "label"
  std::string Scope;                 // "scope"
  std::map<std::string, Text> Help;  // "help": help kind -> text
  Text Unit;                         // "unit"

  // "when" read into alternatives (see SchemaField::ShowRules).
  Result<SchemaRule> Rules() const;

  friend bool operator==(const SchemaVariant&, const SchemaVariant&) = default;
};

struct SchemaField {
  std::string Path;                          // "path": dotted setting path
  std::string Type;                          // "type": the control ("select", "overrides", …)
  Text Label;                                // "label"
  std::vector<std::string> Options;          // "options": choices of a choice field
  std::map<std::string, Text> OptionLabels;  // "optionLabels": option -> wording
  std::map<std::string, Text> Help;          // "help": help kind -> text
  std::string Scope;                         // "scope": a scope id of Schema::Scopes
  std::vector<RawJSON> Show;                 // "show": raw rule alternatives
  std::vector<SchemaVariant> Variants;       // "variants": first whose rule holds applies
  Text Header;                               // "header": sub-header drawn before the field
  bool Collapsed = false;                    // "collapsed"
  bool Override = false;                     // "override": a listener may hold its own value
  bool Limit = false;                        // "limit": a listener may hold its own cap
  std::string OwnScope;                      // "own_scope", carried for the window
  std::int64_t Rev = 0;                      // "rev", carried for the window

  // "show" read into alternatives: an element whose raw JSON starts with "[" is a list of
  // clauses, any other element one clause (null: an empty clause). The first element that
  // cannot be read ends the call with its error. An empty "show" gives no alternatives.
  Result<SchemaRule> ShowRules() const;

  friend bool operator==(const SchemaField&, const SchemaField&) = default;
};

struct SchemaGroup {
  std::string ID;                   // "id"
  std::vector<SchemaField> Fields;  // "fields"

  friend bool operator==(const SchemaGroup&, const SchemaGroup&) = default;
};

// A shape: setting path -> the choices the page offers for it. Listener paths start with
// "sources.*.". JSON: {"<path>": {"options": [...]}}, "options" left out when empty.
struct ShapeField {
  std::vector<std::string> Options;

  friend bool operator==(const ShapeField&, const ShapeField&) = default;
};
using Shape = std::map<std::string, ShapeField>;

struct Schema {
  std::int64_t Version = 0;                   // "version"
  std::map<std::string, SchemaScope> Scopes;  // "scopes": scope id -> scope
  std::vector<SchemaGroup> Groups;            // "groups", in page order
  std::vector<SchemaField> ListenerFields;    // "listener": {"fields": [...]}
  config::Guide Guide;                        // "guide"

  // The fields of all groups with "override" or "limit" set, in page order (listener
  // fields are not included).
  std::vector<SchemaField> OverrideFields() const;

  friend bool operator==(const Schema&, const Schema&) = default;
};

// ---------------------------------------------------------------------------------------
// Reading

// The Schema read from the held description. Errors: ErrNoDescription while nothing is
// held; otherwise ReadSchema's.
Result<Schema> ParseSchema();

// The Schema read from `bytes`. Errors (all wrapping ErrBadDescription), naming the
// member: not JSON ("settings description: invalid json: …"), a member of the wrong type
// ("settings description: groups[0].fields[2].options: expected a list of texts"), a
// Text that is neither a string, null nor an object of strings
// ("… .label: expected a text or an object of texts"). null stands for an absent member.
Result<Schema> ReadSchema(std::string_view bytes);

inline const Error ErrBadDescription = Error::Fixed("settings description unreadable");

// A Text read from JSON: a string becomes a one-entry map under the empty code (null an
// empty text there); otherwise an object of strings. Any other value is an error
// (wrapping ErrBadDescription).
Result<Text> ReadText(std::string_view json);

// ---------------------------------------------------------------------------------------
// Shapes

// The shape of a schema:
//  1. every group field with a non-empty path: shape[path] = its options;
//  2. every listener field in order: of type exactly "overrides", then for every group
//     field with "override" or "limit" set, "sources.*.override." + its path with a
//     leading "risk." removed gets that field's options; any other listener field with a
//     non-empty path: "sources.*." + path gets its options;
//  3. a later entry for a path replaces an earlier one.
Shape ShapeOf(const Schema& s);

// The shape of the held description; nullopt while none can be parsed.
std::optional<Shape> CurrentShape();

// The JSON of a shape, and a shape read from JSON (ErrBadDescription-wrapped error when
// it is not an object of objects with an optional list of texts "options").
std::string ShapeJson(const Shape& shape);
Result<Shape> ReadShape(std::string_view json);

// ---------------------------------------------------------------------------------------
// Retired choices

// One profile's settings with retired choices reset. A retired choice of a path of the
// current shape is an option that `seen` lists for the path and the current shape does
// not (compared exactly). A profile-level path holding a non-empty text equal to a
// retired choice takes the value of the default configuration's profile settings at that
// path; a listener path "sources.*.<member>" does the same for each listener whose
// member holds such a text, with the member of a restored empty listener (left out when
// that has none). Listener own values ("sources.*.override.…") and values that are not
// texts are never healed. Nothing changes when `seen` is empty, when no description is
// held, or on any failure inside.
Shared HealRetiredChoices(const Shape& seen, const Shared& settings);

// The same against a given current shape (HealRetiredChoices passes CurrentShape()).
Shared HealRetiredChoicesWith(const Shape& seen, const Shape& current, const Shared& settings);

// The load step: with a seen shape, replaces the settings of every profile of `cfg` (not
// the set-aside ones) by HealRetiredChoices of them; without one, changes nothing. The
// top-level copies are not touched (the loader hoists afterwards). Never fails. Changes
// `cfg` in place and takes no lock: callers that share it hold the configuration lock.
void healRetiredChoices(Config& cfg, const std::optional<Shape>& seen);

}  // namespace kvn::config
