// Test support of the sweep, reconciliation and restoring tests (not part of the library): an
// executor over the fake terminal whose telling hooks write one line each into `told`, and
// whose asking hooks answer from a small journal kept by the test, which the telling hooks
// keep up to date as the supervisor's journal would (a fill marks the leg filled, a close
// closes it).
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/log.h"
#include "executor/executor.h"
#include "executor/test_peers.h"

namespace kvn::executor::testpeer {

inline wire::Msg Line(const char* kind, std::map<std::string, std::string> fields) {
  wire::Msg m;
  m.Kind = kind;
  for (auto& [k, v] : fields) m.Set(k, v);
  return m;
}

// Settings whose listener rests its entries as waiting limits.
inline config::Config Waiting(std::int64_t ttl, std::string escalation, double deviation = 0) {
  config::Config cfg = Settings();
  cfg.sources[0].entry_mode = "limit";
  cfg.sources[0].limit_ttl_minutes = ttl;
  cfg.sources[0].limit_escalation = std::move(escalation);
  cfg.sources[0].max_entry_deviation = deviation;
  cfg.sources[0].max_entry_deviation_unit = "pips";
  return cfg;
}

class Told : public OverFake {
 protected:
  std::mutex mu;
  std::vector<std::string> told;  // guarded by mu
  // The journal: owners of tickets, open legs, exit legs, straddle keys by group. Guarded
  // by mu; the test sets them before it drives the executor.
  std::map<std::uint64_t, std::pair<std::string, std::string>> owners;
  std::vector<OpenLeg> openLegs;
  bool withOpenLegs = true;
  std::map<std::uint64_t, std::pair<std::string, std::uint64_t>> exitLegs;
  std::map<std::string, std::string> straddles;
  log::Logger logger;
  std::shared_ptr<log::MemorySink> logged = std::make_shared<log::MemorySink>();

  void SetUp() override {
    OverFake::SetUp();
    logger.SetLevel(log::Level::kDebug);
    logger.SetSinks({logged});
    build(Settings());
  }

  void build(config::Config cfg) {
    Hooks h;
    h.SignalOf = [this](std::uint64_t t) {
      std::lock_guard g(mu);
      auto it = owners.find(t);
      return it == owners.end() ? std::pair<std::string, std::string>{} : it->second;
    };
    if (withOpenLegs) {
      h.OpenLegs = [this] {
        std::lock_guard g(mu);
        return openLegs;
      };
    }
    h.ExitOf = [this](std::uint64_t t) -> std::optional<std::pair<std::string, std::uint64_t>> {
      std::lock_guard g(mu);
      auto it = exitLegs.find(t);
      if (it == exitLegs.end()) return std::nullopt;
      return it->second;
    };
    h.StraddleOf = [this](const std::string& group) {
      std::lock_guard g(mu);
      auto it = straddles.find(group);
      return it == straddles.end() ? std::string() : it->second;
    };
    h.OnFill = [this](const std::string& g, std::uint64_t o, std::uint64_t p, double price) {
      std::lock_guard lk(mu);
      for (auto& l : openLegs) {
        if (l.Position == o) {
          l.Unfilled = false;
          l.Position = p;
        }
      }
      told.push_back(Format("fill %s %d %d %v", g, o, p, price));
    };
    h.OnEscalated = [this](const std::string& g, std::uint64_t o, double price, Duration waited) {
      std::lock_guard lk(mu);
      told.push_back(Format("escalated %s %d %v %d", g, o, price,
                            std::chrono::duration_cast<std::chrono::minutes>(waited).count()));
    };
    h.OnCancel = [this](const std::string& g, std::uint64_t o, const std::string& why) {
      std::lock_guard lk(mu);
      told.push_back(Format("cancel %s %d %s", g, o, why));
    };
    h.OnClose = [this](const std::string& g, std::uint64_t p, const std::string& symbol,
                       double profit, double, const std::string& reason, TimePoint at) {
      std::lock_guard lk(mu);
      std::erase_if(openLegs, [p](const OpenLeg& l) { return l.Position == p; });
      told.push_back(Format("close %s %d %s %v %s%s", g, p, symbol, profit, reason,
                            at == TimePoint{} ? "" : " at " + FormatRFC3339(at)));
    };
    h.OnLevel = [this](const std::string& g, std::uint64_t p, const std::string& role,
                       const std::string&, double profit, double, double) {
      std::lock_guard lk(mu);
      told.push_back(Format("level %s %d %s %v", g, p, role, profit));
    };
    h.OnExits = [this](const std::string& g, const std::vector<Placement>& placed) {
      std::lock_guard lk(mu);
      for (const auto& p : placed) {
        told.push_back(Format("exit %s %s %v for %d", g, p.Role, p.Price, p.Position));
      }
    };
    h.OnExitsFailed = [this](const std::string& g, const std::string&, const std::string&,
                             const Error& err) {
      std::lock_guard lk(mu);
      told.push_back(Format("exits failed %s: %v", g, err));
    };
    h.OnLadderMove = [this](const std::string& g, std::uint64_t p, double sl,
                            const std::optional<Error>& err) {
      std::lock_guard lk(mu);
      told.push_back(Format("ladder %s %d %v%s", g, p, sl, err ? " " + err->Text() : ""));
    };
    h.OnExposed = [this](const std::string& g, std::string_view what, std::uint64_t t,
                         const std::string& symbol, const Error& err) {
      std::lock_guard lk(mu);
      told.push_back(Format("exposed %s %s %d %s: %v", g, what, t, symbol, err));
    };
    Build b;
    b.Term = &term;
    b.Clock = &clock;
    b.Config = std::move(cfg);
    b.Hooks = std::move(h);
    b.Log = &logger;
    ex = std::make_unique<Executor>(std::move(b));
  }

  // What was told since the last call, in order (tasks drained first).
  std::vector<std::string> take() {
    ex->Wait();
    std::lock_guard g(mu);
    return std::exchange(told, {});
  }
  // Hands the terminal's queued events to the executor and drains the tasks they start.
  void pump() {
    term.Pump([&](const wire::Msg& m) { ex->HandleEvent(m); });
    ex->Wait();
  }
  // Drops the queued events, as a link that lost them.
  void lose() {
    term.Pump([](const wire::Msg&) {});
  }
  Executor::SweepResult sweep() {
    auto r = ex->SweepLimits(Context::Background());
    ex->Wait();
    return r;
  }
  // Places a waiting limit of listener-1 (the settings must rest entries) and returns its
  // ticket, with the events pumped and the terminal's log cleared.
  std::uint64_t rest(const std::string& id, const std::string& side, double entry,
                     std::vector<double> tps = {}) {
    bool buy = side == "buy";
    if (tps.empty()) tps = {buy ? entry + 20 : entry - 20};
    signal::Signal s = Call(side, "XAUUSD", entry, buy ? entry - 10 : entry + 10, tps);
    s.ID = id;
    Handled h = ex->Handle(Context::Background(), s);
    EXPECT_TRUE(h.Err.ok()) << h.Err.error().Text();
    EXPECT_FALSE(h.Outcome.Placed.empty()) << risk::Join(nullptr, h.Outcome.Decision.Reasons);
    if (h.Outcome.Placed.empty()) return 0;
    EXPECT_EQ(h.Outcome.Placed[0].Type, "limit");
    pump();
    term.ClearLog();
    return h.Outcome.Placed[0].Ticket;
  }
  // The trade server's clock now, in Unix seconds.
  std::int64_t serverNow() { return term.Account()->ServerTime; }
};

}  // namespace kvn::executor::testpeer
