// Trading settings that tests, the pipeline's crash child and the benchmarks start from: one
// Telegram listener that trades at market, and the code defaults with trading on and fixed
// lots. Each caller sets what its own case needs on top (mode, ages, near-duplicates).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "config/config.h"

namespace kvn::testcfg {

// "Gold room", the listener of @goldroom: on, in automatic mode, at market, passed
// take-profits skipped, a better limit taken at market, no escalation, deviations in pips.
inline config::Source GoldRoom(std::string id = "listener-1", std::string name = "Gold room") {
  config::Source s;
  s.id = std::move(id);
  s.name = std::move(name);
  s.platform = "telegram";
  s.chat = "@goldroom";
  s.enabled = true;
  s.mode = "auto";
  s.entry_mode = "market";
  s.passed_tp = "skip";
  s.limit_if_better = "market";
  s.limit_escalation = "none";
  s.max_entry_deviation_unit = "pips";
  s.risk_multiplier = 1;
  return s;
}

// The code defaults with trading on, fixed lots of 0.01 per take-profit, every day and hour
// allowed, no signal age and no spread limit, and these listeners.
inline config::Config FixedLots(std::vector<config::Source> sources) {
  config::Config c;
  config::Shared d = config::codeDefaults();
  c.trading_enabled = true;
  c.risk = d.risk;
  c.risk.sizing_mode = "fixed_lots";
  c.risk.fixed_lots = 0.01;
  c.risk.fixed_lots_for = "per_tp";
  c.risk.trading_days = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};
  c.risk.trading_hours = "";
  c.risk.max_signal_age_minutes = 0;
  c.risk.max_spread_points = 0;
  c.symbols = d.symbols;
  c.sources = std::move(sources);
  return c;
}

}  // namespace kvn::testcfg
