/*
 * Describes the JSON form of a Followup once, in kFollowupFields, and uses that table both to
 * write and to read it. Then is a list of nested Followups; its handlers run the same table for
 * each entry, so nesting recurses through them. The depth of Then is checked before writing and
 * right after parsing, without recursion, so those handlers never walk a tree deeper than
 * kMaxThenDepth. Actions flattens one level of Then, and Unusable builds a typed error.
 */
#include <array>
#include <cstddef>
#include <utility>
#include <vector>

#include "parse/parser.h"
#include "signal/json_fields.h"

namespace kvn::parse {
namespace {

using signal::json::Field;
using signal::json::Member;
using signal::json::Value;

// Declared ahead because the table names these handlers, and their bodies use the table.
Status writeThen(const Followup& f, Value& out, bool& empty);
Status readThen(const Value& in, Followup& f, std::string_view key);

// The record's one description, in the order it is written.
const auto kFollowupFields = std::to_array<Field<Followup>>({
    Member<&Followup::Action>("Action"),
    Member<&Followup::Symbol>("Symbol"),
    Member<&Followup::Price>("Price"),
    Member<&Followup::Pips>("Pips"),
    Member<&Followup::Fraction>("Fraction"),
    Member<&Followup::Side>("Side"),
    Member<&Followup::Lots>("Lots"),
    Member<&Followup::PipPoints>("pip_points", true),
    {"Then", writeThen, readThen},
    Member<&Followup::ParseID>("ParseID"),
});

// An empty Then is reported as empty and written as null. Otherwise each entry is written with the
// full table, so its own Then comes back through this function.
Status writeThen(const Followup& f, Value& out, bool& empty) {
  empty = f.Then.empty();
  if (f.Then.empty()) {
    out = nullptr;
    return OkStatus();
  }
  out = Value::array();
  for (const auto& t : f.Then) {
    Value v;
    KVN_RETURN_IF_ERROR(signal::json::WriteFields(t, kFollowupFields, v));
    out.push_back(std::move(v));
  }
  return OkStatus();
}

Status readThen(const Value& in, Followup& f, std::string_view key) {
  if (!in.is_array()) return Errorf("json: %s: want a list", key);
  // Cleared first, so a Followup that is read into again does not keep earlier entries.
  f.Then.clear();
  for (const auto& e : in) {
    Followup t;
    KVN_RETURN_IF_ERROR(signal::json::ReadFields(e, kFollowupFields, t));
    f.Then.push_back(std::move(t));
  }
  return OkStatus();
}

// True when `root` (a Followup or its JSON form) nests Then more than kMaxThenDepth levels
// deep. Walks without recursion, so any depth is measured safely.
template <class Node, class Children>
bool thenTooDeep(const Node& root, Children children) {
  // An explicit stack of (node, depth) pairs with the root at depth 0. A node at depth
  // kMaxThenDepth+1 gives true at once, so kMaxThenDepth nested levels are still accepted. The
  // pointers stay valid because the tree is only read.
  std::vector<std::pair<const Node*, std::size_t>> todo{{&root, 0}};
  while (!todo.empty()) {
    auto [at, depth] = todo.back();
    todo.pop_back();
    if (depth > kMaxThenDepth) return true;
    // depth is copied into the callback with an init-capture, so each child pushed gets the popped
    // node's depth plus one.
    children(*at, [&, depth = depth](const Node& c) { todo.push_back({&c, depth + 1}); });
  }
  return false;
}

bool tooDeep(const Followup& f) {
  return thenTooDeep(f, [](const Followup& at, auto push) {
    for (const Followup& t : at.Then) push(t);
  });
}

bool tooDeep(const Value& v) {
  return thenTooDeep(v, [](const Value& at, auto push) {
    // Non-objects, and a Then that is missing or not a list, add no children. This only measures
    // depth; checking types is left to ReadFields.
    if (!at.is_object()) return;
    auto then = at.find("Then");
    if (then == at.end() || !then->is_array()) return;
    for (const Value& t : *then) push(t);
  });
}

}  // namespace

Status CheckThenDepth(const Followup& f) {
  if (tooDeep(f)) return Errorf("followup: Then nested more than %d levels", kMaxThenDepth);
  return OkStatus();
}

// For f with Then [a, b] the answer is [f without its Then, a, b]; a and b are copied as they are,
// so their own Then lists remain.
std::vector<Followup> Followup::Actions() const {
  std::vector<Followup> out;
  out.reserve(1 + Then.size());
  Followup self = *this;
  self.Then.clear();
  out.push_back(std::move(self));
  out.insert(out.end(), Then.begin(), Then.end());
  return out;
}

Result<std::string> FollowupToJSON(const Followup& f) {
  // The check comes first, so writeThen's recursion is bounded before any output is built.
  KVN_RETURN_IF_ERROR(CheckThenDepth(f));
  Value v;
  KVN_RETURN_IF_ERROR(signal::json::WriteFields(f, kFollowupFields, v), "followup");
  return signal::json::Dump(v);
}

Result<Followup> FollowupFromJSON(std::string_view json) {
  KVN_ASSIGN_OR_RETURN(Value v, signal::json::ParseObject(json), "followup");
  // Checked on the parsed tree before ReadFields recurses through readThen.
  if (tooDeep(v)) return Errorf("followup: Then nested more than %d levels", kMaxThenDepth);
  Followup f;
  KVN_RETURN_IF_ERROR(signal::json::ReadFields(v, kFollowupFields, f), "followup");
  return f;
}

Error Unusable(std::string what) {
  // The text is built from a copy of what before what is moved into the typed payload; the reverse
  // order would put an emptied string into the text.
  std::string text = "the parser could not tell the signal's " + what;
  return Error::Typed(std::move(text), UnusableError{std::move(what)});
}

}  // namespace kvn::parse
