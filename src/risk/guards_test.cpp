/*
 * Table-driven tests that start from one input every guard admits, change one thing per case and
 * compare the exact Reason entryGuards returns. Each case therefore also pins which guard wins
 * when more than one could refuse. Every table runs through expectGuards, which rebuilds the
 * admitted input for each case so changes never leak between cases. Further tests call
 * implausibleLevel, PropFloors, checkProp and NewsWindow directly and trace the funded-account
 * floors and the news window with concrete numbers and clocks.
 */
#include "risk/guards.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include <functional>

#include "risk/new_york.h"
#include "risk/prop.h"

namespace kvn::risk {

// Readable failures: the key and the English text.
void PrintTo(const Reason& r, std::ostream* os) {
  *os << r.Key << " (" << r.String() << ")";
}

namespace {

namespace chr = std::chrono;

TimePoint utc(int y, int mo, int d, int h, int mi, int s = 0) {
  // Offset zero makes the civil time the broker's UTC clock.
  return FromCivil(y, mo, d, h, mi, s, chr::seconds(0));
}

// A Wednesday noon on the broker's clock.
const TimePoint kNoon = utc(2026, 7, 1, 12, 0);

// An input that every guard admits.
Input admitted() {
  // Every day is allowed, both position limits sit at 100 and opposite signals trade beside, so a
  // case trips only the guard it changes.
  Input in;
  in.Listener.id = "L1";
  in.Listener.name = "Gold room";
  in.Listener.enabled = true;
  in.Risk.trading_days = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};
  in.Risk.max_open_positions = 100;
  in.Risk.max_positions_per_symbol = 100;
  in.Risk.opposite_signals = "beside";
  in.Risk.max_daily_loss_unit = "money";
  in.Risk.daily_profit_target_unit = "money";
  in.Risk.max_daily_loss_counts = "net";
  in.Spec.Symbol = "EURUSD";
  in.Account.Balance = 10000;
  in.Account.Equity = 10000;
  in.Price = 1.1000;
  in.ServerTime = kNoon;
  // The local clock is two hours ahead of the broker's; cases that depend on the clock show which
  // one a guard reads.
  in.Now = ZonedTime{kNoon, chr::hours(2)};
  return in;
}

struct GuardCase {
  const char* name;
  std::function<void(Input&)> change;
  std::optional<Reason> want;  // none: admitted
};

// Cases that expect a refusal compare the key and every argument through Reason's equality.
void expectGuards(bool count, const std::vector<GuardCase>& cases) {
  for (const GuardCase& c : cases) {
    Input in = admitted();
    c.change(in);
    const std::optional<Reason> got = entryGuards(count, in);
    if (!c.want) {
      // The message dereferences got only when the check fails, which is when it holds a value.
      EXPECT_FALSE(got.has_value()) << c.name << ": refused with " << got->Key;
    } else {
      // A missing refusal aborts the remaining cases of the table, because ASSERT returns from
      // this function.
      ASSERT_TRUE(got.has_value()) << c.name;
      EXPECT_EQ(*got, *c.want) << c.name << ": got " << got->Key;
    }
  }
}

// Builds a listener override whose caps are set by the given callback; every other field keeps its
// default.
config::RiskOverride ownCaps(std::function<void(config::RiskOverride&)> set) {
  config::RiskOverride o;
  set(o);
  return o;
}

TEST(EntryGuards, ListenerSwitchAndTradingWindowOnTheBrokerClock) {
  expectGuards(
      true, {
                {"switched off, no name",
                 [](Input& in) {
                   // With the name empty, the label in the reason falls back to the id "L7".
                   in.Listener.enabled = false;
                   in.Listener.name = "";
                   in.Listener.id = "L7";
                 },
                 MakeReason("reason.source_disabled", "L7")},
                {"weekdays only, Saturday on the broker clock while the computer shows Friday",
                 [](Input& in) {
                   in.Risk.trading_days = {"mon", "tue", "wed", "thu", "fri"};
                   // The broker's clock is already on Saturday while the local clock, four hours
                   // behind, is still on Friday; the guard follows the broker's clock and refuses.
                   in.ServerTime = utc(2026, 7, 4, 0, 30);
                   in.Now = ZonedTime{in.ServerTime, chr::hours(-4)};
                 },
                 MakeReason("reason.outside_days", i18n::Word{"day.sat"})},
                {"22:00-06:00 at 23:30",
                 [](Input& in) {
                   in.Risk.trading_hours = "22:00-06:00";
                   in.ServerTime = utc(2026, 7, 1, 23, 30);
                 },
                 std::nullopt},
                {"22:00-06:00 at 05:00",
                 [](Input& in) {
                   in.Risk.trading_hours = "22:00-06:00";
                   // 05:00 falls in the part of the window after midnight.
                   in.ServerTime = utc(2026, 7, 1, 5, 0);
                 },
                 std::nullopt},
                {"22:00-06:00 at 12:00", [](Input& in) { in.Risk.trading_hours = "22:00-06:00"; },
                 MakeReason("reason.outside_hours", "12:00", "22:00-06:00")},
                {"09:00-17:00 at 09:00",
                 [](Input& in) {
                   in.Risk.trading_hours = "09:00-17:00";
                   in.ServerTime = utc(2026, 7, 1, 9, 0);
                 },
                 std::nullopt},
                {"09:00-17:00 at 17:00:59",
                 [](Input& in) {
                   in.Risk.trading_hours = "09:00-17:00";
                   // The seconds are dropped, so this counts as 17:00 and is inside.
                   in.ServerTime = utc(2026, 7, 1, 17, 0, 59);
                 },
                 std::nullopt},
                {"09:00-17:00 at 17:01",
                 [](Input& in) {
                   in.Risk.trading_hours = "09:00-17:00";
                   in.ServerTime = utc(2026, 7, 1, 17, 1);
                 },
                 MakeReason("reason.outside_hours", "17:01", "09:00-17:00")},
                {"12:00-12:00 at 12:00", [](Input& in) { in.Risk.trading_hours = "12:00-12:00"; },
                 std::nullopt},
                {"12:00-12:00 at 12:01",
                 [](Input& in) {
                   // A window from 12:00 to 12:00 admits only that one minute.
                   in.Risk.trading_hours = "12:00-12:00";
                   in.ServerTime = utc(2026, 7, 1, 12, 1);
                 },
                 MakeReason("reason.outside_hours", "12:01", "12:00-12:00")},
            });
}

TEST(EntryGuards, CountsPausesAndEquity) {
  expectGuards(true, {
                         {"signals per day reached",
                          [](Input& in) {
                            in.Risk.max_daily_trades = 3;
                            in.Daily.Trades = 3;
                          },
                          MakeReason("reason.daily_cap", 3)},
                         {"signals per day, anyway",
                          [](Input& in) {
                            in.Risk.max_daily_trades = 3;
                            in.Daily.Trades = 3;
                            // Anyway lifts the signals-per-day cap.
                            in.Anyway = true;
                          },
                          std::nullopt},
                         {"lowest equity", [](Input& in) { in.Risk.equity_floor = 10000.5; },
                          MakeReason("reason.equity_floor", 10000.0, 10000.5)},
                         {"pause at 59.5 s of 60",
                          [](Input& in) {
                            in.Risk.cooldown_seconds = 60;
                            // 59.5 s have passed of a 60 s pause; the fraction keeps it refused.
                            in.LastEntry = kNoon - chr::milliseconds(59500);
                          },
                          MakeReason("reason.cooldown", 59.5, 60)},
                         {"pause at exactly 60 s",
                          [](Input& in) {
                            in.Risk.cooldown_seconds = 60;
                            // Exactly 60 s is not less than the pause, so the entry is admitted.
                            in.LastEntry = kNoon - chr::seconds(60);
                          },
                          std::nullopt},
                         {"pause, anyway still refuses",
                          [](Input& in) {
                            in.Risk.cooldown_seconds = 60;
                            in.LastEntry = kNoon - chr::seconds(1);
                            // Anyway does not lift the pause.
                            in.Anyway = true;
                          },
                          MakeReason("reason.cooldown", 1.0, 60)},
                         {"signals open at once",
                          [](Input& in) {
                            in.Risk.max_concurrent_signals = 2;
                            in.Concurrent = 2;
                          },
                          MakeReason("reason.max_concurrent", 2, 2)},
                         {"signals open at once, lifted",
                          [](Input& in) {
                            in.Risk.max_concurrent_signals = 2;
                            in.Concurrent = 2;
                            in.LiftConcurrent = true;
                          },
                          std::nullopt},
                         {"open positions 3 of 3",
                          [](Input& in) {
                            in.Risk.max_open_positions = 3;
                            in.Open.Legs = 3;
                          },
                          MakeReason("reason.max_open", 3, 3)},
                         {"two on the symbol, per symbol 2",
                          [](Input& in) {
                            in.Risk.max_positions_per_symbol = 2;
                            // Two legs stay below the open-positions limit of 100, so the
                            // per-symbol limit is what refuses.
                            in.Open.Legs = 2;
                            in.Open.LegsBySymbol["EURUSD"] = 2;
                          },
                          MakeReason("reason.max_per_symbol", 2, "EURUSD", 2)},
                         {"open positions, anyway",
                          [](Input& in) {
                            in.Risk.max_open_positions = 3;
                            in.Open.Legs = 3;
                            in.Anyway = true;
                          },
                          std::nullopt},
                         {"netting account busy, even anyway",
                          [](Input& in) {
                            in.Netting = true;
                            in.Open.LegsBySymbol["EURUSD"] = 1;
                            // Netting refuses even with Anyway.
                            in.Anyway = true;
                          },
                          MakeReason("reason.netting_busy", "EURUSD")},
                     });
}

TEST(EntryGuards, DailyLines) {
  expectGuards(true, {
                         {"net loss at the line",
                          [](Input& in) {
                            in.Risk.max_daily_loss = 100;
                            in.Daily.Net = -100;
                          },
                          MakeReason("reason.daily_loss", 100.0, 100.0)},
                         {"net loss under the line",
                          [](Input& in) {
                            in.Risk.max_daily_loss = 100;
                            // 99.99 stays under the line of 100, so it is admitted.
                            in.Daily.Net = -99.99;
                          },
                          std::nullopt},
                         {"a line hit earlier stays hit",
                          [](Input& in) {
                            in.Risk.max_daily_loss = 100;
                            in.Daily.Net = 30;
                            // The net result is a profit, yet the earlier hit of 120 keeps the
                            // line breached.
                            in.Daily.LossHit = 120;
                          },
                          MakeReason("reason.daily_loss", 120.0, 100.0)},
                         {"counting losses only",
                          [](Input& in) {
                            in.Risk.max_daily_loss = 80;
                            in.Risk.max_daily_loss_counts = "losses";
                            in.Daily.Loss = -80;
                            // Counting net, +50 would give no loss; counting losses gives 80,
                            // which reaches the line.
                            in.Daily.Net = 50;
                          },
                          MakeReason("reason.daily_loss", 80.0, 80.0)},
                         {"percent without a start-of-day equity",
                          [](Input& in) {
                            in.Risk.max_daily_loss = 5;
                            in.Risk.max_daily_loss_unit = "percent";
                            // Even a huge loss is admitted: a percent line with no start-of-day
                            // equity gives no line at all.
                            in.Daily.Net = -1e6;
                          },
                          std::nullopt},
                         {"percent of the start-of-day equity",
                          [](Input& in) {
                            in.Risk.max_daily_loss = 5;
                            in.Risk.max_daily_loss_unit = "percent";
                            // 5 percent of 2000 is a line of 100, and the net loss of 100 reaches
                            // it.
                            in.Prop.StartOfDayEquity = 2000;
                            in.Daily.Net = -100;
                          },
                          MakeReason("reason.daily_loss", 100.0, 100.0)},
                         {"profit target",
                          [](Input& in) {
                            in.Risk.daily_profit_target = 200;
                            in.Daily.Net = 150;
                            // ProfitHit 210 outweighs the net 150 and passes the target of 200.
                            in.Daily.ProfitHit = 210;
                          },
                          MakeReason("reason.daily_profit", 210.0, 200.0)},
                     });
}

TEST(EntryGuards, TheListenersOwnLimitsAndLines) {
  // own wraps a cap setter into a case change that installs the override on the listener; both
  // applies two changes in order.
  auto own = [](std::function<void(config::RiskOverride&)> set) {
    return [set](Input& in) { in.Listener.override = ownCaps(set); };
  };
  auto both = [](std::function<void(Input&)> a, std::function<void(Input&)> b) {
    return [a, b](Input& in) {
      a(in);
      b(in);
    };
  };
  expectGuards(true, {
                         {"own open positions",
                          both(own([](auto& o) { o.max_open_positions = 2; }),
                               [](Input& in) { in.Open.SourceLegs = 2; }),
                          MakeReason("reason.source_max_open", "L1", 2, 2)},
                         {"own open positions, anyway",
                          both(own([](auto& o) { o.max_open_positions = 2; }),
                               [](Input& in) {
                                 in.Open.SourceLegs = 2;
                                 // Anyway discards the listener's own limits.
                                 in.Anyway = true;
                               }),
                          std::nullopt},
                         {"own signals per day",
                          both(own([](auto& o) { o.max_daily_trades = 1; }),
                               [](Input& in) { in.Daily.TradesPerSrc["L1"] = 1; }),
                          MakeReason("reason.source_daily_cap", "L1", 1)},
                         {"own pause",
                          both(own([](auto& o) { o.cooldown_seconds = 30; }),
                               [](Input& in) { in.SourceLastEntry = kNoon - chr::seconds(10); }),
                          MakeReason("reason.source_cooldown", "L1", 10.0, 30)},
                         {"own signals open at once",
                          both(own([](auto& o) { o.max_concurrent_signals = 1; }),
                               [](Input& in) { in.Open.SourceConcurrent = 1; }),
                          MakeReason("reason.source_max_concurrent", "L1", 1, 1)},
                         {"own per symbol",
                          both(own([](auto& o) { o.max_positions_per_symbol = 1; }),
                               [](Input& in) { in.Open.SourceLegsBySymbol["EURUSD"] = 1; }),
                          MakeReason("reason.source_max_per_symbol", "L1", 1, "EURUSD", 1)},
                         {"own daily loss, even anyway",
                          both(own([](auto& o) { o.max_daily_loss = 50; }),
                               [](Input& in) {
                                 in.Daily.NetPerSrc["L1"] = -60;
                                 // The listener's daily lines refuse even with Anyway.
                                 in.Anyway = true;
                               }),
                          MakeReason("reason.source_daily_loss", "L1", 60.0, 50.0)},
                         {"own daily loss counting losses",
                          both(own([](auto& o) {
                                 o.max_daily_loss = 50;
                                 o.max_daily_loss_counts = "losses";
                               }),
                               [](Input& in) {
                                 // A net profit of 10 would give no loss; counting losses gives
                                 // 50, which reaches the line.
                                 in.Daily.NetPerSrc["L1"] = 10;
                                 in.Daily.LossPerSrc["L1"] = -50;
                               }),
                          MakeReason("reason.source_daily_loss", "L1", 50.0, 50.0)},
                         {"own profit target",
                          both(own([](auto& o) { o.daily_profit_target = 100; }),
                               [](Input& in) { in.Daily.NetPerSrc["L1"] = 100; }),
                          MakeReason("reason.source_daily_profit", "L1", 100.0, 100.0)},
                     });
  // Escalation runs without the count flag: no signals-per-day limits.
  Input in = admitted();
  // Both signals-per-day caps are exceeded here, by the listener and by the profile, yet without
  // the count flag neither applies.
  in.Listener.override = ownCaps([](auto& o) { o.max_daily_trades = 1; });
  in.Daily.TradesPerSrc["L1"] = 5;
  in.Risk.max_daily_trades = 1;
  in.Daily.Trades = 5;
  EXPECT_FALSE(entryGuards(false, in).has_value());
}

TEST(EntryGuards, OppositeSignals) {
  expectGuards(true, {
                         {"ask",
                          [](Input& in) {
                            in.Risk.opposite_signals = "ask";
                            in.Opposite = 2;
                          },
                          MakeReason("reason.opposite_ask", "Gold room", 2, "EURUSD")},
                         {"ask, lifted",
                          [](Input& in) {
                            in.Risk.opposite_signals = "ask";
                            in.Opposite = 2;
                            in.LiftOpposite = true;
                          },
                          std::nullopt},
                         {"skip, lift does not apply",
                          [](Input& in) {
                            in.Risk.opposite_signals = "skip";
                            in.Opposite = 2;
                            // LiftOpposite lifts only the "ask" mode.
                            in.LiftOpposite = true;
                          },
                          MakeReason("reason.opposite_skip", "Gold room", 2, "EURUSD")},
                         {"close",
                          [](Input& in) {
                            in.Risk.opposite_signals = "close";
                            in.Opposite = 1;
                          },
                          MakeReason("reason.opposite_close", "Gold room", 1, "EURUSD")},
                         {"reverse",
                          [](Input& in) {
                            in.Risk.opposite_signals = "reverse";
                            in.Opposite = 1;
                          },
                          MakeReason("reason.opposite_reverse", "Gold room", 1, "EURUSD")},
                         {"beside", [](Input& in) { in.Opposite = 3; }, std::nullopt},
                     });
}

TEST(ImplausibleLevel, FirstLevelFarFromThePrice) {
  Input in = admitted();
  in.Signal.Entry = 2.3;
  std::optional<Reason> r = implausibleLevel(in);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->Key, "reason.implausible_entry");
  ASSERT_EQ(r->Args.size(), 3u);
  EXPECT_DOUBLE_EQ(std::get<double>(r->Args[0]), 2.3);
  // |2.3 − 1.1| / 1.1 × 100 ≈ 109.09 percent from the price.
  EXPECT_NEAR(std::get<double>(r->Args[1]), 109.0909, 1e-3);
  EXPECT_DOUBLE_EQ(std::get<double>(r->Args[2]), 1.1);

  in.Signal.Entry = 2.2;  // exactly twice the price
  EXPECT_FALSE(implausibleLevel(in).has_value());
  // 0.5 is below half of 1.1 (0.55), so the stop-loss is now reported.
  in.Signal.SL = 0.5;
  EXPECT_EQ(implausibleLevel(in)->Key, "reason.implausible_sl");
  in.Signal.SL = 1.09;
  // 1.11 passes; 11.2 is far above twice the price.
  in.Signal.TPs = {1.11, 11.2};
  EXPECT_EQ(implausibleLevel(in)->Key, "reason.implausible_tp");
  // With a price of 0 the check is off, even with the far take-profit still set.
  in.Price = 0;
  EXPECT_FALSE(implausibleLevel(in).has_value());
}

TEST(FundedAccount, Floors) {
  config::Prop p;
  p.enabled = true;
  p.unit = "percent";
  p.start_balance = 100000;
  p.max_daily_loss = 5;
  p.max_total_loss = 10;
  Floors f = PropFloors(PropState{101000, 101000}, 99000, p);
  // The expected daily floor is 101000 minus 5 percent of the 100000 start balance; the total
  // floor is 100000 minus 10 percent.
  EXPECT_DOUBLE_EQ(f.Daily, 96000);
  EXPECT_DOUBLE_EQ(f.Total, 90000);

  p.start_balance = 0;  // the current balance stands in, and moves with it
  // 10 percent of a 50000 balance gives 45000; of 60000, 54000.
  EXPECT_DOUBLE_EQ(PropFloors(PropState{}, 50000, p).Total, 45000);
  EXPECT_DOUBLE_EQ(PropFloors(PropState{}, 60000, p).Total, 54000);
  EXPECT_DOUBLE_EQ(PropFloors(PropState{}, 50000, p).Daily, 0);  // no start-of-day equity yet

  p.unit = "money";
  p.max_daily_loss = 500;
  EXPECT_DOUBLE_EQ(PropFloors(PropState{0, 0}, 50000, p).Daily, 0);
  // In money units a first state value of 20000 less the 500 daily loss gives 19500; with both
  // state values 0 there is no daily floor.
  EXPECT_DOUBLE_EQ(PropFloors(PropState{20000, 0}, 50000, p).Daily, 19500);

  // With the rules off both floors read 0.
  p.enabled = false;
  f = PropFloors(PropState{101000, 101000}, 99000, p);
  EXPECT_EQ(f.Daily, 0);
  EXPECT_EQ(f.Total, 0);
}

TEST(FundedAccount, RefusalsAtTheFloors) {
  auto funded = [](Input& in) {
    in.Risk.prop.enabled = true;
    in.Risk.prop.unit = "percent";
    in.Risk.prop.start_balance = 100000;
    in.Risk.prop.max_daily_loss = 5;
    in.Prop.StartOfDayEquity = 101000;
    in.Account.Balance = 100500;
  };
  expectGuards(true, {
                         {"equity at the daily floor",
                          [&](Input& in) {
                            funded(in);
                            // The equity sits exactly on the daily floor of 96000 (101000 − 5000),
                            // and reaching the floor refuses.
                            in.Account.Equity = 96000;
                          },
                          MakeReason("reason.prop_daily", 96000.0, 96000.0)},
                         {"equity over the daily floor",
                          [&](Input& in) {
                            funded(in);
                            in.Account.Equity = 96000.01;
                          },
                          std::nullopt},
                         {"under both floors: the daily one",
                          [&](Input& in) {
                            funded(in);
                            in.Risk.prop.max_total_loss = 3;
                            // 90000 is below both the daily floor of 96000 and the total floor of
                            // 97000; the daily refusal is reported.
                            in.Account.Equity = 90000;
                          },
                          MakeReason("reason.prop_daily", 90000.0, 96000.0)},
                         {"under the total floor",
                          [&](Input& in) {
                            funded(in);
                            in.Risk.prop.max_daily_loss = 0;
                            in.Risk.prop.max_total_loss = 3;
                            // With the daily rule at 0, only the total floor of 97000 (100000 − 3
                            // percent) applies.
                            in.Account.Equity = 97000;
                          },
                          MakeReason("reason.prop_total", 97000.0, 97000.0)},
                         {"equity not reported",
                          [&](Input& in) {
                            funded(in);
                            // Unreported equity admits, as with the plain equity floor.
                            in.Account.Equity = 0;
                          },
                          std::nullopt},
                         {"rules off",
                          [&](Input& in) {
                            funded(in);
                            in.Risk.prop.enabled = false;
                            in.Account.Equity = 1;
                          },
                          std::nullopt},
                     });
}

TEST(FundedAccount, HugeNewsWindowDoesNotOverflow) {
  config::Prop p;
  p.enabled = true;
  p.news_time = "14:30";
  // A window of the largest 64-bit minute count must still produce a start before now and an end
  // after it.
  p.news_window_min = std::numeric_limits<std::int64_t>::max();
  const ZonedTime now{FromCivil(2026, 7, 1, 9, 0, 0, chr::seconds(0)), chr::seconds(0)};
  const NewsSpan w = NewsWindow(now, p);
  EXPECT_TRUE(w.Inside);
  EXPECT_LT(w.Start.At, now.At);
  EXPECT_GT(w.End.At, now.At);
}

TEST(FundedAccount, NewsWindowOnTheLocalClock) {
  config::Prop p;
  p.enabled = true;
  p.news_time = "14:30";
  p.news_window_min = 15;
  const chr::seconds offset = chr::hours(2);
  auto local = [&](int h, int m) {
    return ZonedTime{FromCivil(2026, 7, 1, h, m, 0, offset), offset};
  };

  for (auto [h, m, inside] :
       {std::tuple{14, 15, true}, {14, 45, true}, {14, 46, false}, {14, 14, false}}) {
    EXPECT_EQ(NewsWindow(local(h, m), p).Inside, inside) << h << ":" << m;
  }
  const NewsSpan w = NewsWindow(local(14, 20), p);
  EXPECT_EQ(w.Start, local(14, 15));
  EXPECT_EQ(w.End, local(14, 45));

  Input in = admitted();
  in.Risk.prop = p;
  in.Now = local(14, 40);
  // checkProp reads the local clock: 14:40 local lies inside the 14:15–14:45 window.
  EXPECT_EQ(checkProp(in), MakeReason("reason.prop_news", "14:15", "14:45"));
  in.Now = ZonedTime{};  // no local clock: the broker's, read as UTC
  // With no local clock the broker's time, read as UTC, is used instead.
  in.ServerTime = FromCivil(2026, 7, 1, 14, 30, 0, chr::seconds(0));
  EXPECT_EQ(checkProp(in), MakeReason("reason.prop_news", "14:15", "14:45"));

  // Across midnight, through the next day's window.
  p.news_time = "00:05";
  p.news_window_min = 10;
  // At 23:58 the next day's 00:05 window, running from 23:55 to 00:15, is already open.
  const NewsSpan late = NewsWindow(local(23, 58), p);
  EXPECT_TRUE(late.Inside);
  EXPECT_EQ(late.Start, local(23, 55));
  EXPECT_EQ(late.End.At, local(23, 55).At + chr::minutes(20));

  // News times that do not parse give an empty window that is never inside.
  for (const char* bad : {"", "1430", "25:00", "14:3"}) {
    p.news_time = bad;
    EXPECT_FALSE(NewsWindow(local(14, 30), p).Inside) << bad;
    EXPECT_EQ(NewsWindow(local(14, 30), p).Start, ZonedTime{}) << bad;
  }
  p.news_time = "14:30";
  // A window of zero minutes is never inside, even at the news time itself.
  p.news_window_min = 0;
  EXPECT_FALSE(NewsWindow(local(14, 30), p).Inside);
}

}  // namespace
}  // namespace kvn::risk
