// Reasons of the risk engine: every refusal and every note about what a step changed is a
// `Reason`, a catalog key ("reason.…") with the arguments of its text, so that one decision
// can be shown in the user's language, logged in English and stored.
//
// Owns: the Reason record and its rendering (String, Texts, Join), the test of whether a
// refusal comes from the user's own rules (RulesRefusal), the fixed table from reason keys
// to the settings behind them (Setting, SettingsTable) and the list of every key the engine
// gives with the kinds of its arguments (ReasonKeys). The English texts live in the message
// catalog (locales/en.json).
//
// Callers: the executor logs reasons with String; the pipeline renders them with Texts and
// Join, stores RulesRefusal with each skipped signal and links a refusal to its setting
// with Setting; the window renders them with Texts. Pure functions over constant tables;
// safe from any thread.
#pragma once

#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "config/config.h"
#include "i18n/translator.h"

namespace kvn::risk {

// One argument of a reason: an integer, a floating-point number, a text, or a translatable
// word (a catalog key rendered as its translation).
using ReasonArg = std::variant<std::int64_t, double, std::string, i18n::Word>;

struct Reason {
  std::string Key;              // always begins with "reason."
  std::vector<ReasonArg> Args;  // in the order the key's text expects them

  // The reason's English text.
  std::string String() const;

  friend bool operator==(const Reason&, const Reason&) = default;
};
inline std::string ToText(const Reason& r) {
  return r.String();
}

// A reason from a key and arguments: integers become int64 (the first one picks the plural
// form of the text), floating-point numbers double, texts and words stay as they are.
template <class... A>
Reason MakeReason(std::string_view key, const A&... args);

// Each reason rendered with `t` (English when t is null): the plural form by the first
// integer argument, the user's language with English as fallback, then the key itself;
// word arguments translated.
std::vector<std::string> Texts(const i18n::T* t, std::span<const Reason> reasons);
// Texts joined with "; ".
std::string Join(const i18n::T* t, std::span<const Reason> reasons);

// Whether a skipped decision's reasons come from the user's own rules, so that the signal
// may be retried once the settings change: false for an empty list, a first key outside
// "reason.", any "reason.implausible_…" key (a price most likely read wrong) and the broker
// or data problems "reason.no_tick_value", "reason.unknown_source",
// "reason.straddle_other_side" and "reason.symbol_not_at_broker"; true otherwise.
bool RulesRefusal(std::span<const Reason> reasons);

// The setting behind a list of reasons: the settings key of the first reason that has one
// ("risk.…", "listener.…" or "symbols.…"; empty when none has), and whether it is the
// listener's own setting (a "reason.source_…" or "reason.leg_cap_source_…" key, a
// "listener.…" setting, or a "risk.…" setting that the listener's override sets). A null
// listener sets nothing.
struct SettingRef {
  std::string Key;
  bool Own = false;
  friend bool operator==(const SettingRef&, const SettingRef&) = default;
};
SettingRef Setting(std::span<const Reason> reasons, const config::Source* listener);

// One row of the settings table: a reason key and the setting behind it.
struct SettingRow {
  std::string_view Reason;
  std::string_view Setting;
};
// The 64 rows, in their fixed order.
std::span<const SettingRow> SettingsTable();

// One key the engine gives, with the kinds of its arguments in order: 'i' an integer,
// 'f' a floating-point number, 's' a text (or word).
struct ReasonKey {
  std::string_view Key;
  std::string_view Args;
};
// Every key the engine gives, sorted by key.
std::span<const ReasonKey> ReasonKeys();

// ---------------------------------------------------------------------------------------

namespace internal {
template <class A>
ReasonArg toReasonArg(const A& a) {
  if constexpr (std::is_same_v<A, bool>) {
    static_assert(!std::is_same_v<A, bool>, "a reason takes no bool argument");
  } else if constexpr (std::is_integral_v<A>) {
    return static_cast<std::int64_t>(a);
  } else if constexpr (std::is_floating_point_v<A>) {
    return static_cast<double>(a);
  } else if constexpr (std::is_same_v<A, i18n::Word>) {
    return a;
  } else {
    return std::string(std::string_view(a));
  }
}
}  // namespace internal

template <class... A>
Reason MakeReason(std::string_view key, const A&... args) {
  return Reason{std::string(key), {internal::toReasonArg(args)...}};
}

}  // namespace kvn::risk
