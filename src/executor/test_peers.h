// Test support of the executor's tests (not part of the library): the two terminals a test
// runs against (the fake terminal in memory, or the real bridge over loopback with the
// simulated expert behind it), symbol details, settings and a fixture that builds an
// executor over either.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "config/config.h"
#include "executor/executor.h"
#include "testing/fake_terminal/fake_terminal.h"
#include "wire/msg.h"

namespace kvn::executor::testpeer {

// A terminal behind the executor, with the few controls the tests need.
class Peer {
 public:
  virtual ~Peer() = default;
  virtual bridge::Terminal& Term() = 0;
  virtual void AddSymbol(const wire::SymbolSpec& spec, double bid, double ask) = 0;
  virtual void Quote(const std::string& symbol, double bid, double ask) = 0;
  virtual void SetBars(const std::string& symbol, std::vector<wire::Bar> bars) = 0;
  // The requests received since the last ClearLog, with their fields, in order; the line's
  // own bookkeeping (id, acct) left out.
  virtual std::vector<wire::Msg> Requests() = 0;
  virtual void ClearLog() = 0;
  // Every later request of `kind` is refused with a TradeError.
  virtual void Refuse(const std::string& kind, std::int64_t code, const std::string& msg) = 0;
  virtual std::vector<wire::Position> Positions() = 0;
  virtual std::vector<wire::Order> Orders() = 0;
  // Hands the expert's events that arrived so far to `sink`, in order; waits up to a few
  // real seconds until at least `at_least` arrived.
  virtual std::vector<wire::Msg> Events(int at_least) = 0;
  virtual const char* Name() const = 0;

  // The kinds of Requests(), in order, leaving out account reads.
  std::vector<std::string> Kinds();
  // The requests of one kind.
  std::vector<wire::Msg> Of(const std::string& kind);
};

std::unique_ptr<Peer> MakeFake(ManualClock& clock);
std::unique_ptr<Peer> MakeSim(ManualClock& clock);
using PeerMaker = std::unique_ptr<Peer> (*)(ManualClock&);

// XAUUSD: 2 digits, point 0.01, a tick of 0.01 worth 1 per lot, lots 0.01 to 100.
wire::SymbolSpec Gold(std::string name = "XAUUSD");
// EURUSD: 5 digits, point 0.00001, a tick worth 1 per lot.
wire::SymbolSpec Eurusd(std::string name = "EURUSD");

// A telegram listener that trades at market.
config::Source Listener(std::string id = "listener-1", std::string name = "Gold room");
// The code defaults with fixed lots of 0.01 per take-profit, trading on, every day allowed.
config::Config Settings(std::vector<config::Source> sources = {Listener()});

// A buy (or sell) of `symbol` with a stop and take-profits, from listener-1.
signal::Signal Call(std::string side, std::string symbol, std::optional<double> entry,
                    std::optional<double> sl, std::vector<double> tps);

// An executor over one peer, built with the settings and hooks a test gives.
class ExecutorOver {
 public:
  ExecutorOver(Peer& peer, ManualClock& clock, config::Config cfg = Settings(), Hooks hooks = {});
  Executor& operator*() { return *ex; }
  Executor* operator->() { return ex.get(); }
  std::unique_ptr<Executor> ex;
};

// A fixture: the fake terminal with a known account and XAUUSD at 2000 / 2000.5, and an
// executor over it that build() makes again with other settings or hooks.
class OverFake : public ::testing::Test {
 protected:
  ManualClock clock;
  fake::FakeTerminal term{clock};
  std::unique_ptr<Executor> ex;

  void SetUp() override {
    term.PushAccount();
    term.AddSymbol(Gold(), 2000, 2000.5);
    build(Settings());
  }
  void build(config::Config cfg, Hooks hooks = {}) {
    Build b;
    b.Term = &term;
    b.Clock = &clock;
    b.Config = std::move(cfg);
    b.Hooks = std::move(hooks);
    ex = std::make_unique<Executor>(std::move(b));
  }
};

}  // namespace kvn::executor::testpeer
