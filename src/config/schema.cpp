// The settings page description: the held bytes, reading them into the schema records,
// the shape of the page, and the healing of retired choices at load time.
#include "config/schema.h"
#include "base/json_depth.h"

#include <atomic>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "config/accounts.h"
#include "config/json_io.h"

namespace kvn::config {

namespace {

using Json = nlohmann::json;

// A function-local static, so the slot exists on first use from any caller. The atomic shared_ptr
// lets HoldDescription swap the pointer while HeldDescription loads it without a lock, and a
// reader's copy keeps its bytes alive after a later swap.
std::atomic<std::shared_ptr<const std::string>>& heldSlot() {
  static std::atomic<std::shared_ptr<const std::string>> slot;
  return slot;
}

// Compact output (no indent). Non-ASCII text stays as is. Invalid UTF-8 is replaced rather than
// thrown, so dumping a parsed value cannot fail here.
std::string dump(const Json& v) {
  return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Builds "settings description: <where>: <what>" and leaves out the "<where>: " part when `where`
// is empty. For example, bad("groups[0].id", "expected a text") gives "settings description:
// groups[0].id: expected a text", wrapping ErrBadDescription.
Error bad(std::string_view where, std::string_view what) {
  std::string text = "settings description: ";
  if (!where.empty()) text += Format("%s: ", where);
  text += what;
  return Error::Wrapping(std::move(text), ErrBadDescription);
}

// Joins a member name onto an error path: ("groups", "fields") gives "groups.fields", and an empty
// `where` gives the key alone.
std::string at(std::string_view where, std::string_view key) {
  if (where.empty()) return std::string(key);
  return Format("%s.%s", where, key);
}

// Appends a list index to an error path: ("groups", 2) gives "groups[2]".
std::string at(std::string_view where, std::size_t i) {
  return Format("%s[%d]", where, i);
}

// The member `key` of object `j`, or null when it is absent (null reads as absent).
const Json* member(const Json& j, std::string_view key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  return &*it;
}

// Each reader leaves `out` as it is for an absent or null member.

Status readString(const Json& j, std::string_view key, std::string_view where, std::string& out) {
  // A present member of the wrong type is an error. An absent one leaves the record's default in
  // `out`.
  const Json* v = member(j, key);
  if (v == nullptr) return OkStatus();
  if (!v->is_string()) return bad(at(where, key), "expected a text");
  out = v->get<std::string>();
  return OkStatus();
}

Status readBool(const Json& j, std::string_view key, std::string_view where, bool& out) {
  const Json* v = member(j, key);
  if (v == nullptr) return OkStatus();
  if (!v->is_boolean()) return bad(at(where, key), "expected true or false");
  out = v->get<bool>();
  return OkStatus();
}

// Only whole numbers are taken. A floating-point value such as 3.0 matches neither branch and is
// reported, not truncated.
Status readInt(const Json& j, std::string_view key, std::string_view where, std::int64_t& out) {
  const Json* v = member(j, key);
  if (v == nullptr) return OkStatus();
  if (v->is_number_integer()) {
    out = v->get<std::int64_t>();
    return OkStatus();
  }
  if (v->is_number_unsigned() && v->get<std::uint64_t>() <= 9223372036854775807ULL) {
    out = static_cast<std::int64_t>(v->get<std::uint64_t>());
    return OkStatus();
  }
  return bad(at(where, key), "expected a whole number");
}

Status readNumber(const Json& j, std::string_view key, std::string_view where,
                  std::optional<double>& out) {
  const Json* v = member(j, key);
  if (v == nullptr) return OkStatus();
  // Integers and floats are both accepted and converted to double.
  if (!v->is_number()) return bad(at(where, key), "expected a number");
  out = v->get<double>();
  return OkStatus();
}

// The list is built aside, so `out` is replaced only when every element is valid, and then whole
// (not appended). A null element becomes an empty text: [null, "a"] gives {"", "a"}.
Status readStrings(const Json& j, std::string_view key, std::string_view where,
                   std::vector<std::string>& out) {
  const Json* v = member(j, key);
  if (v == nullptr) return OkStatus();
  if (!v->is_array()) return bad(at(where, key), "expected a list of texts");
  std::vector<std::string> list;
  for (const Json& e : *v) {
    if (e.is_null()) {
      list.emplace_back();
    } else if (e.is_string()) {
      list.push_back(e.get<std::string>());
    } else {
      return bad(at(where, key), "expected a list of texts");
    }
  }
  out = std::move(list);
  return OkStatus();
}

// Entries are merged into `out` rather than replacing it. On a non-text value the entries already
// copied stay, and the error names the key, as in "x.preselect.k".
Status readStringMap(const Json& j, std::string_view key, std::string_view where,
                     std::map<std::string, std::string>& out) {
  const Json* v = member(j, key);
  if (v == nullptr) return OkStatus();
  if (!v->is_object()) return bad(at(where, key), "expected an object of texts");
  for (const auto& [k, e] : v->items()) {
    if (!e.is_string()) return bad(at(at(where, key), k), "expected a text");
    out[k] = e.get<std::string>();
  }
  return OkStatus();
}

// Element types are not checked here. Each element is kept as its compact JSON and read as a rule
// later by readRule.
Status readRawList(const Json& j, std::string_view key, std::string_view where,
                   std::vector<RawJSON>& out) {
  const Json* v = member(j, key);
  if (v == nullptr) return OkStatus();
  if (!v->is_array()) return bad(at(where, key), "expected a list");
  out.clear();
  for (const Json& e : *v) out.push_back(dump(e));
  return OkStatus();
}

// Unlike the member readers, null is not "leave as is": it sets a single empty text under the
// empty code. An object is built in `t` first, so `out` is untouched when one of its values is not
// a text.
Status readTextValue(const Json& v, std::string_view where, Text& out) {
  if (v.is_null()) {
    out.ByLang = {{"", ""}};
    return OkStatus();
  }
  if (v.is_string()) {
    out.ByLang = {{"", v.get<std::string>()}};
    return OkStatus();
  }
  if (!v.is_object()) return bad(where, "expected a text or an object of texts");
  Text t;
  for (const auto& [lang, e] : v.items()) {
    if (!e.is_string()) return bad(where, "expected a text or an object of texts");
    t.ByLang.emplace(lang, e.get<std::string>());
  }
  out = std::move(t);
  return OkStatus();
}

// Uses find rather than member, so an explicit null reaches readTextValue and empties the text,
// while an absent key leaves `out` alone.
Status readText(const Json& j, std::string_view key, std::string_view where, Text& out) {
  auto it = j.find(key);
  if (it == j.end()) return OkStatus();
  return readTextValue(*it, at(where, key), out);
}

// Each value may be a string, null or an object of strings. out[k] is created before reading, so
// on an error that key is left with a default or partly read Text.
Status readTextMap(const Json& j, std::string_view key, std::string_view where,
                   std::map<std::string, Text>& out) {
  const Json* v = member(j, key);
  if (v == nullptr) return OkStatus();
  if (!v->is_object()) return bad(at(where, key), "expected an object of texts");
  for (const auto& [k, e] : v->items()) {
    KVN_RETURN_IF_ERROR(readTextValue(e, at(at(where, key), k), out[k]));
  }
  return OkStatus();
}

// Reads a list of records with `one`; a null element is an empty record.
template <class T, class Fn>
Status readList(const Json& j, std::string_view key, std::string_view where, std::vector<T>& out,
                Fn one) {
  // The list is sized to the array so record i matches element i. Null elements stay
  // default-constructed records. `out` is replaced only when every element reads, and errors carry
  // the index path, as in "groups[0].fields[2]".
  const Json* v = member(j, key);
  if (v == nullptr) return OkStatus();
  if (!v->is_array()) return bad(at(where, key), "expected a list");
  std::vector<T> list(v->size());
  for (std::size_t i = 0; i < v->size(); ++i) {
    const Json& e = (*v)[i];
    if (e.is_null()) continue;
    const std::string here = at(at(where, key), i);
    if (!e.is_object()) return bad(here, "expected an object");
    KVN_RETURN_IF_ERROR(one(e, here, list[i]));
  }
  out = std::move(list);
  return OkStatus();
}

Status readVariant(const Json& j, std::string_view where, SchemaVariant& v) {
  KVN_RETURN_IF_ERROR(readRawList(j, "when", where, v.When));
  KVN_RETURN_IF_ERROR(readText(j, "label", where, v.Label));
  KVN_RETURN_IF_ERROR(readString(j, "scope", where, v.Scope));
  KVN_RETURN_IF_ERROR(readTextMap(j, "help", where, v.Help));
  KVN_RETURN_IF_ERROR(readText(j, "unit", where, v.Unit));
  return OkStatus();
}

// Members are read in this order and the first failure ends the call. With two bad members, the
// one read first here is the one reported.
Status readField(const Json& j, std::string_view where, SchemaField& f) {
  KVN_RETURN_IF_ERROR(readString(j, "path", where, f.Path));
  KVN_RETURN_IF_ERROR(readString(j, "type", where, f.Type));
  KVN_RETURN_IF_ERROR(readText(j, "label", where, f.Label));
  KVN_RETURN_IF_ERROR(readStrings(j, "options", where, f.Options));
  KVN_RETURN_IF_ERROR(readTextMap(j, "optionLabels", where, f.OptionLabels));
  KVN_RETURN_IF_ERROR(readTextMap(j, "help", where, f.Help));
  KVN_RETURN_IF_ERROR(readString(j, "scope", where, f.Scope));
  KVN_RETURN_IF_ERROR(readRawList(j, "show", where, f.Show));
  KVN_RETURN_IF_ERROR(readList(j, "variants", where, f.Variants, readVariant));
  KVN_RETURN_IF_ERROR(readText(j, "header", where, f.Header));
  KVN_RETURN_IF_ERROR(readBool(j, "collapsed", where, f.Collapsed));
  KVN_RETURN_IF_ERROR(readBool(j, "override", where, f.Override));
  KVN_RETURN_IF_ERROR(readBool(j, "limit", where, f.Limit));
  KVN_RETURN_IF_ERROR(readString(j, "own_scope", where, f.OwnScope));
  KVN_RETURN_IF_ERROR(readInt(j, "rev", where, f.Rev));
  return OkStatus();
}

Status readGroup(const Json& j, std::string_view where, SchemaGroup& g) {
  KVN_RETURN_IF_ERROR(readString(j, "id", where, g.ID));
  KVN_RETURN_IF_ERROR(readList(j, "fields", where, g.Fields, readField));
  return OkStatus();
}

Status readScope(const Json& j, std::string_view where, SchemaScope& s) {
  KVN_RETURN_IF_ERROR(readText(j, "label", where, s.Label));
  KVN_RETURN_IF_ERROR(readText(j, "hint", where, s.Hint));
  return OkStatus();
}

Status readWhen(const Json& j, std::string_view where, GuideWhen& w) {
  KVN_RETURN_IF_ERROR(readString(j, "q", where, w.Q));
  KVN_RETURN_IF_ERROR(readStrings(j, "in", where, w.In));
  return OkStatus();
}

Status readInput(const Json& j, std::string_view where, GuideInput& in) {
  KVN_RETURN_IF_ERROR(readString(j, "id", where, in.ID));
  KVN_RETURN_IF_ERROR(readString(j, "path", where, in.Path));
  KVN_RETURN_IF_ERROR(readString(j, "type", where, in.Type));
  // "default" is kept as raw JSON of any type. Because find is used, an explicit null is kept as
  // the text "null" rather than treated as absent.
  if (auto it = j.find("default"); it != j.end()) in.Default = dump(*it);
  KVN_RETURN_IF_ERROR(readNumber(j, "min", where, in.Min));
  KVN_RETURN_IF_ERROR(readNumber(j, "max", where, in.Max));
  KVN_RETURN_IF_ERROR(readStrings(j, "options", where, in.Options));
  KVN_RETURN_IF_ERROR(readString(j, "example", where, in.Example));
  return OkStatus();
}

Status readOption(const Json& j, std::string_view where, GuideOption& o) {
  KVN_RETURN_IF_ERROR(readString(j, "id", where, o.ID));
  // Each path's value in "set" is kept as raw JSON without type checks, overwriting any entry
  // already in o.Set for that path.
  if (const Json* set = member(j, "set")) {
    if (!set->is_object()) return bad(at(where, "set"), "expected an object");
    for (const auto& [path, value] : set->items()) o.Set[path] = dump(value);
  }
  KVN_RETURN_IF_ERROR(readList(j, "inputs", where, o.Inputs, readInput));
  KVN_RETURN_IF_ERROR(readStringMap(j, "preselect", where, o.Preselect));
  KVN_RETURN_IF_ERROR(readString(j, "example", where, o.Example));
  return OkStatus();
}

Status readQuestion(const Json& j, std::string_view where, GuideQuestion& q) {
  KVN_RETURN_IF_ERROR(readString(j, "id", where, q.ID));
  KVN_RETURN_IF_ERROR(readBool(j, "basic", where, q.Basic));
  KVN_RETURN_IF_ERROR(readString(j, "section", where, q.Section));
  KVN_RETURN_IF_ERROR(readList(j, "when", where, q.When, readWhen));
  KVN_RETURN_IF_ERROR(readString(j, "default", where, q.Default));
  KVN_RETURN_IF_ERROR(readList(j, "options", where, q.Options, readOption));
  return OkStatus();
}

// A null document yields the default Schema without error. Any other non-object is rejected before
// members are read.
Status readSchema(const Json& j, Schema& s) {
  if (j.is_null()) return OkStatus();
  if (!j.is_object()) return bad("", "expected an object");
  KVN_RETURN_IF_ERROR(readInt(j, "version", "", s.Version));
  if (const Json* scopes = member(j, "scopes")) {
    if (!scopes->is_object()) return bad("scopes", "expected an object");
    for (const auto& [id, e] : scopes->items()) {
      const std::string here = at("scopes", id);
      // A null scope entry still registers its id, with an empty label and hint.
      if (e.is_null()) {
        s.Scopes[id] = {};
        continue;
      }
      if (!e.is_object()) return bad(here, "expected an object");
      KVN_RETURN_IF_ERROR(readScope(e, here, s.Scopes[id]));
    }
  }
  KVN_RETURN_IF_ERROR(readList(j, "groups", "", s.Groups, readGroup));
  // Listener fields sit one level down, under "listener.fields", and their errors read
  // "listener.fields[0]…".
  if (const Json* listener = member(j, "listener")) {
    if (!listener->is_object()) return bad("listener", "expected an object");
    KVN_RETURN_IF_ERROR(readList(*listener, "fields", "listener", s.ListenerFields, readField));
  }
  if (const Json* guide = member(j, "guide")) {
    if (!guide->is_object()) return bad("guide", "expected an object");
    KVN_RETURN_IF_ERROR(readList(*guide, "profile", "guide", s.Guide.Profile, readQuestion));
    KVN_RETURN_IF_ERROR(readList(*guide, "listener", "guide", s.Guide.Listener, readQuestion));
  }
  return OkStatus();
}

// Used where only success matters. The depth check runs before parsing, and both it and a parse
// exception give nullopt with no message.
std::optional<Json> parse(std::string_view bytes) {
  if (JsonTooDeep(bytes)) return std::nullopt;
  try {
    return Json::parse(bytes.begin(), bytes.end());
  } catch (const Json::exception&) {
    return std::nullopt;
  }
}

// A null clause is an empty clause. "eq" is dumped even when null, so {"eq": null} gives Eq
// "null", while a missing "eq" leaves Eq empty.
Result<SchemaClause> readClause(const Json& j, std::string_view where) {
  SchemaClause c;
  if (j.is_null()) return c;
  if (!j.is_object()) return bad(where, "expected a clause object");
  KVN_RETURN_IF_ERROR(readString(j, "path", where, c.Path));
  if (auto it = j.find("eq"); it != j.end()) c.Eq = dump(*it);
  return c;
}

// Each stored element is parsed again, and its raw text decides the form: compact dumps of arrays
// start with "[". For example, ["[{\"path\":\"a\",\"eq\":1},{\"path\":\"b\"}]",
// "{\"path\":\"c\"}"] gives two alternatives: (a == 1 and b) or (c). Errors name the place, as in
// "show[0][1]".
Result<SchemaRule> readRule(const std::vector<RawJSON>& raw, std::string_view name) {
  SchemaRule rule;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const std::string here = at(name, i);
    std::optional<Json> j = parse(raw[i]);
    if (!j) return bad(here, "invalid json");
    std::vector<SchemaClause> alt;
    if (raw[i].starts_with("[")) {
      for (std::size_t k = 0; k < j->size(); ++k) {
        KVN_ASSIGN_OR_RETURN(SchemaClause c, readClause((*j)[k], at(here, k)));
        alt.push_back(std::move(c));
      }
    } else {
      KVN_ASSIGN_OR_RETURN(SchemaClause c, readClause(*j, here));
      alt.push_back(std::move(c));
    }
    rule.push_back(std::move(alt));
  }
  return rule;
}

// The value at a dotted path of a tree; null when a step is missing or not an object.
const Json* lookup(const Json& tree, std::string_view path) {
  // Splits at each dot. For "risk.mode.x" the steps are "risk", "mode" and "x", each found in the
  // current object. The returned pointer points into `tree` and is valid only while the tree is
  // unchanged.
  const Json* cur = &tree;
  while (true) {
    const std::size_t dot = path.find('.');
    const std::string_view step = path.substr(0, dot);
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(step);
    if (it == cur->end()) return nullptr;
    cur = &*it;
    if (dot == std::string_view::npos) return cur;
    path.remove_prefix(dot + 1);
  }
}

// Writes `value` at a dotted path of a tree (removes the member when `value` is null).
// Writes nothing and gives false when a step before the last is missing or not an object.
bool writeAt(Json& tree, std::string_view path, const Json* value) {
  // Intermediate objects are never created, so a missing parent leaves the tree unchanged. Only
  // the last step is assigned or erased: writeAt(t, "risk.mode", nullptr) removes "mode" from
  // t["risk"].
  Json* cur = &tree;
  while (true) {
    if (!cur->is_object()) return false;
    const std::size_t dot = path.find('.');
    const std::string key(path.substr(0, dot));
    if (dot == std::string_view::npos) {
      if (value != nullptr) {
        (*cur)[key] = *value;
      } else {
        cur->erase(key);
      }
      return true;
    }
    auto it = cur->find(key);
    if (it == cur->end()) return false;
    cur = &*it;
    path.remove_prefix(dot + 1);
  }
}

// Turns a record into a JSON tree by writing it to text and parsing that text back. Either failure
// gives nullopt.
template <class T>
std::optional<Json> treeOf(const T& rec) {
  auto text = WriteJson(rec);
  if (!text.ok()) return std::nullopt;
  return parse(*text);
}

bool contains(const std::vector<std::string>& list, const std::string& s) {
  for (const std::string& e : list) {
    if (e == s) return true;
  }
  return false;
}

// Only non-empty texts can be retired. Numbers, booleans, objects, empty texts and missing values
// never match.
bool isRetired(const Json* v, const std::vector<std::string>& retired) {
  return v != nullptr && v->is_string() && !v->get_ref<const std::string&>().empty() &&
         contains(retired, v->get<std::string>());
}

// The same prefix ShapeOf puts before every listener path, and the one HealRetiredChoicesWith
// strips off.
constexpr std::string_view kListenerPrefix = "sources.*.";

}  // namespace

// ---------------------------------------------------------------------------------------

void HoldDescription(std::string bytes) {
  // Empty bytes store null, so HeldDescription reports nothing held and ParseSchema gives
  // ErrNoDescription.
  if (bytes.empty()) {
    heldSlot().store(nullptr);
    return;
  }
  // A new string is stored on every call. Readers still holding the previous pointer keep the old
  // bytes until they drop it.
  heldSlot().store(std::make_shared<const std::string>(std::move(bytes)));
}

std::shared_ptr<const std::string> HeldDescription() {
  return heldSlot().load();
}

// Fallback order: the requested language, then the empty code, then "en". With ByLang {"": "Hi",
// "de": ""}, In("de") skips the empty German text and gives "Hi". With only {"en": ""} it gives
// "".
std::string Text::In(std::string_view lang) const {
  if (auto it = ByLang.find(lang); it != ByLang.end() && !it->second.empty()) return it->second;
  if (auto it = ByLang.find(""); it != ByLang.end() && !it->second.empty()) return it->second;
  if (auto it = ByLang.find("en"); it != ByLang.end()) return it->second;
  return {};
}

Result<SchemaRule> SchemaField::ShowRules() const {
  return readRule(Show, "show");
}

Result<SchemaRule> SchemaVariant::Rules() const {
  return readRule(When, "when");
}

// Group fields are copied, not referenced, and keep the page order of groups and of fields within
// each group.
std::vector<SchemaField> Schema::OverrideFields() const {
  std::vector<SchemaField> out;
  for (const SchemaGroup& g : Groups) {
    for (const SchemaField& f : g.Fields) {
      if (f.Override || f.Limit) out.push_back(f);
    }
  }
  return out;
}

// Parses on its own rather than through parse() so that the error can say why: too deep, or the
// parser's message.
Result<Schema> ReadSchema(std::string_view bytes) {
  Json j;
  if (JsonTooDeep(bytes)) return bad("", "invalid json: nested too deeply");
  try {
    j = Json::parse(bytes.begin(), bytes.end());
  } catch (const Json::exception& e) {
    return bad("", Format("invalid json: %s", e.what()));
  }
  Schema s;
  KVN_RETURN_IF_ERROR(readSchema(j, s));
  return s;
}

Result<Schema> ParseSchema() {
  auto held = HeldDescription();
  // A null pointer and an empty string both count as nothing held.
  if (!held || held->empty()) return ErrNoDescription;
  return ReadSchema(*held);
}

Result<Text> ReadText(std::string_view json) {
  std::optional<Json> j = parse(json);
  if (!j) return bad("", "invalid json");
  Text t;
  KVN_RETURN_IF_ERROR(readTextValue(*j, "", t));
  return t;
}

// Group paths are written first, so listener entries can overwrite them. For example, a group
// field "risk.mode" with "override" set and a listener field of type "overrides" add
// "sources.*.override.mode" with that field's options. Fields with an empty path are skipped in
// the first pass but still feed the override pass.
Shape ShapeOf(const Schema& s) {
  Shape shape;
  for (const SchemaGroup& g : s.Groups) {
    for (const SchemaField& f : g.Fields) {
      if (!f.Path.empty()) shape[f.Path] = ShapeField{f.Options};
    }
  }
  for (const SchemaField& lf : s.ListenerFields) {
    if (lf.Type == "overrides") {
      for (const SchemaGroup& g : s.Groups) {
        for (const SchemaField& f : g.Fields) {
          if (!f.Override && !f.Limit) continue;
          std::string_view path = f.Path;
          if (path.starts_with("risk.")) path.remove_prefix(5);
          shape[std::string(kListenerPrefix) + "override." + std::string(path)] =
              ShapeField{f.Options};
        }
      }
    } else if (!lf.Path.empty()) {
      shape[std::string(kListenerPrefix) + lf.Path] = ShapeField{lf.Options};
    }
  }
  return shape;
}

std::optional<Shape> CurrentShape() {
  auto s = ParseSchema();
  if (!s.ok()) return std::nullopt;
  return ShapeOf(*s);
}

// Every path becomes an object. Empty options give {} rather than an "options" member, which
// ReadShape reads back as no options.
std::string ShapeJson(const Shape& shape) {
  Json j = Json::object();
  for (const auto& [path, f] : shape) {
    Json e = Json::object();
    if (!f.Options.empty()) e["options"] = f.Options;
    j[path] = std::move(e);
  }
  return dump(j);
}

// A null entry reads as a path with no options. A path appearing twice in the JSON leaves the
// value read last.
Result<Shape> ReadShape(std::string_view json) {
  std::optional<Json> j = parse(json);
  if (!j) return bad("", "invalid json");
  if (!j->is_object()) return bad("", "expected an object");
  Shape shape;
  for (const auto& [path, e] : j->items()) {
    ShapeField f;
    if (!e.is_null()) {
      if (!e.is_object()) return bad(path, "expected an object");
      KVN_RETURN_IF_ERROR(readStrings(e, "options", path, f.Options));
    }
    shape[path] = std::move(f);
  }
  return shape;
}

// ---------------------------------------------------------------------------------------
// Retired choices

Shared HealRetiredChoicesWith(const Shape& seen, const Shape& current, const Shared& settings) {
  // The settings are compared as JSON trees. Profile defaults come from the first profile of
  // Default(), or from defaultSettings() when it has none, and listener defaults come from a
  // restored empty Source. Any tree that cannot be built returns the settings unchanged.
  if (seen.empty()) return settings;
  std::optional<Json> own = treeOf(settings);
  if (!own) return settings;
  const Config defaults = Default();
  std::optional<Json> defaultTree =
      treeOf(defaults.profiles.empty() ? defaultSettings() : defaults.profiles.front().settings);
  std::optional<Json> listenerTree = treeOf(Restored(Source{}));
  if (!defaultTree || !listenerTree) return settings;

  bool wrote = false;
  // Only paths present in both shapes are examined. Retired choices are the seen options missing
  // now: seen {"a", "b", "c"} and now {"a", "c"} give {"b"}.
  for (const auto& [path, now] : current) {
    auto was = seen.find(path);
    if (was == seen.end()) continue;
    std::vector<std::string> retired;
    for (const std::string& o : was->second.Options) {
      if (!contains(now.Options, o)) retired.push_back(o);
    }
    if (retired.empty()) continue;

    if (path.starts_with(kListenerPrefix)) {
      // The rest is one member name: nested listener members ("override.…") never match.
      const std::string name = path.substr(kListenerPrefix.size());
      auto sources = own->find("sources");
      // Without a "sources" list there are no listener values to heal for this path.
      if (sources == own->end() || !sources->is_array()) continue;
      // The fallback is taken once per path. When the restored listener lacks the member, each
      // matching listener loses it instead.
      const Json* fallback = listenerTree->contains(name) ? &(*listenerTree)[name] : nullptr;
      for (Json& listener : *sources) {
        if (!listener.is_object()) continue;
        auto m = listener.find(name);
        if (m == listener.end() || !isRetired(&*m, retired)) continue;
        if (fallback != nullptr) {
          *m = *fallback;
        } else {
          listener.erase(m);
        }
        wrote = true;
      }
      continue;
    }

    // A profile-level value is replaced by the default at the same path. If the default tree has
    // none, lookup gives null and writeAt removes the member. If a parent is missing, writeAt
    // writes nothing and `wrote` stays unchanged.
    if (!isRetired(lookup(*own, path), retired)) continue;
    if (writeAt(*own, path, lookup(*defaultTree, path))) wrote = true;
  }
  // With nothing written the original is returned, so settings untouched by healing skip the text
  // round trip.
  if (!wrote) return settings;

  Shared healed;
  // The healed tree is read back into a Shared. If that read fails, the original settings are
  // returned.
  if (!ReadJson(dump(*own), healed).ok()) return settings;
  return healed;
}

// Checking `seen` first avoids parsing the held description when there is nothing to compare
// against.
Shared HealRetiredChoices(const Shape& seen, const Shared& settings) {
  if (seen.empty()) return settings;
  std::optional<Shape> current = CurrentShape();
  if (!current) return settings;
  return HealRetiredChoicesWith(seen, *current, settings);
}

// The current shape is parsed once and used for every profile. Each profile's settings are
// replaced by the result, which is the same settings when nothing was healed.
void healRetiredChoices(Config& cfg, const std::optional<Shape>& seen) {
  if (!seen || seen->empty()) return;
  std::optional<Shape> current = CurrentShape();
  if (!current) return;
  for (Profile& p : cfg.profiles) p.settings = HealRetiredChoicesWith(*seen, *current, p.settings);
}

}  // namespace kvn::config
