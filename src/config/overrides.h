// Listener overrides and their upkeep, base symbols and take-profit shares.
//
// A listener's override (RiskOverride, config.h) holds three kinds of keys:
//  - own values, laid over the profile's risk by Risk::With / Source::Rules;
//  - own caps, counted over the listener's own trades beside the profile's limits
//    (Source::Caps): max_daily_trades, max_daily_loss, daily_profit_target,
//    max_open_positions, max_positions_per_symbol, max_concurrent_signals, max_total_lots,
//    max_lots_per_symbol, cooldown_seconds;
//  - own loss counting, max_daily_loss_counts (read by the daily-line bookkeeping).
// With lays an own value over the profile's key when it is set; the text choices
// sizing_mode, fixed_lots_for, multi_tp, trail_stop_mode, opposite_signals, runner.unit,
// followups.exits and followups.manage only when set to a text that is not empty, while
// tp_shares and trading_hours also replace with the empty text and trading_days also with
// an empty list (copied). Keys the override has no key for always keep the profile's value.
//
// Everything here works on values and is safe from any thread, except tidy and
// Source::foldLegacyOverrides, which change the record they are given (run them while
// loading, reading JSON or repairing, on records no other thread reads).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "config/config.h"

namespace kvn::config {

// Has/Without on a listener's optional override: false / nullopt when it is absent.
bool Has(const std::optional<RiskOverride>& o, std::string_view path);
std::optional<RiskOverride> Without(const std::optional<RiskOverride>& o,
                                    std::span<const std::string> paths);

// Drops empty values in place: sizing_mode, fixed_lots_for, multi_tp, trail_stop_mode,
// opposite_signals and max_daily_loss_counts set to "" become unset; runner.unit "" too,
// and a runner with nothing set becomes absent; followups.exits/manage "" too, and
// followups with nothing set becomes absent; an override with no key left becomes absent.
// tp_shares and trading_hours set to "", and trading_days set to [], stay set.
void tidy(std::optional<RiskOverride>& o);

// The 28 three-letter codes that BaseSymbol knows as halves of a pair (USD, EUR, …, XAU,
// XAG, XPT, XPD, BTC, ETH, LTC, XRP), upper case.
bool IsCurrencyCode(std::string_view code);

// The base symbol of an instrument name: trimmed, upper-cased, cut at its first "." unless
// the text begins with one, and cut to six characters when 7 to 10 characters long with
// both halves of the first six being currency codes ("eurusd.pro " → "EURUSD",
// "EURUSDm" → "EURUSD", "GOLD.x" → "GOLD", ".x" → ".X").
std::string BaseSymbol(std::string_view name);

// Errors of ParseTPShares.
inline const Error ErrTooManyShares = Error::Fixed("at most 10 shares");
// Carried by `"<part>" is not a positive number`.
inline const Error ErrShareNotPositive = Error::Fixed("share is not a positive number");

// Reads the text of `tp_shares`: blank gives an empty list; otherwise up to 10
// comma-separated positive finite numbers, in order, unscaled. Errors (plain English, for
// callers to put into their own messages): "at most 10 shares" (ErrTooManyShares) and
// "%q is not a positive number" with the first bad trimmed part (ErrShareNotPositive).
Result<std::vector<double>> ParseTPShares(std::string_view text);

}  // namespace kvn::config
