// The pipeline's test fixture (not part of the library): a real journal in a temporary
// folder, the fake terminal behind a real executor, a scripted reader, an in-memory notice
// centre and a manual clock, so that no test waits for real seconds.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include "base/clock.h"
#include "base/context.h"
#include "config/config.h"
#include "executor/executor.h"
#include "listen/pipeline.h"
#include "notify/notify.h"
#include "parse/parser.h"
#include "store/store.h"
#include "testing/fake_terminal/fake_terminal.h"
#include "testing/sim_expert/sim_expert.h"
#include "testing/trade_settings/trade_settings.h"

namespace kvn::listen {

// Reaches the pipeline's records directly.
struct PipelineProbe {
  static bool emitSignal(Pipeline& p, const std::string& word, const std::optional<Error>& err,
                         const signal::Signal& sig, const executor::Outcome& out) {
    return p.emitSignal(word, err, "", false, sig, out);
  }
};

// The pipeline's view of a terminal link that a test switches by hand.
class TestLink final : public Terminal {
 public:
  bool Connected() override { return connected.load(); }
  bool Live() override { return live.load(); }
  std::atomic<bool> connected{true};
  std::atomic<bool> live{true};
};

// A reader that answers from a script: each call takes the next answer (none left: no
// signal); optionally a gate holds every call until opened.
class ScriptedReader final : public parse::Parser,
                             public parse::FollowupParser,
                             public parse::WhyParser {
 public:
  struct Answer {
    Result<std::vector<signal::Signal>> got = std::vector<signal::Signal>{};
    std::optional<parse::Followup> followup;
    std::optional<signal::Note> why;
  };
  void Push(Answer a) {
    std::lock_guard lk(mu_);
    script_.push_back(std::move(a));
  }
  void Hold() {
    std::lock_guard lk(mu_);
    held_ = true;
  }
  void Open() {
    {
      std::lock_guard lk(mu_);
      held_ = false;
    }
    cv_.notify_all();
  }
  // Waits (real time, a few seconds at most) until n calls have begun.
  bool AwaitCalls(int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(10), [&] { return calls_ >= n; });
  }
  int Calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }
  Result<std::vector<signal::Signal>> Parse(const Context&, std::string_view source,
                                            std::string_view text) override {
    std::unique_lock lk(mu_);
    ++calls_;
    cv_.notify_all();
    cv_.wait(lk, [&] { return !held_; });
    Answer a;
    if (!script_.empty()) {
      a = std::move(script_.front());
      script_.pop_front();
    }
    last_ = a;
    if (a.got.ok()) {
      for (auto& s : *a.got) {
        s.SourceID = std::string(source);
        s.Raw = std::string(text);
      }
    }
    return a.got;
  }
  std::optional<parse::Followup> LastFollowup() override {
    std::lock_guard lk(mu_);
    return last_.followup;
  }
  std::optional<signal::Note> LastWhy() override {
    std::lock_guard lk(mu_);
    return last_.why;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Answer> script_;
  Answer last_;
  int calls_ = 0;
  bool held_ = false;
};

using testcfg::GoldRoom;

inline config::Config Settings(std::vector<config::Source> sources = {GoldRoom()}) {
  config::Config c = testcfg::FixedLots(std::move(sources));
  c.server.parse_mode = "mock";
  c.risk.max_signal_age_minutes = 5;
  c.risk.dedupe_minutes = 0;
  return c;
}

// A buy of GOLD with a stop and take-profits.
inline signal::Signal GoldBuy(std::vector<double> tps = {2010, 2020, 2030}, double sl = 1990) {
  signal::Signal s;
  s.Symbol = "XAUUSD";
  s.Side = signal::Side::Buy();
  s.SL = sl;
  s.TPs = signal::List<double>(std::move(tps));
  return s;
}

inline const std::string kPeer = "ch100";
inline const std::string kCall = "BUY XAUUSD now SL 1990 TP 2010 TP 2020 TP 2030";

class PipelineTest : public ::testing::Test {
 public:
  void SetUp() override {
    std::random_device rd;
    dir = std::filesystem::temp_directory_path() /
          ("kvn_listen_" + std::to_string(rd()) + std::to_string(rd()));
    term.PushAccount();
    term.AddSymbol(sim::GoldSpec(), 2000, 2000.5);
    store::Options so;
    so.clock = &clock;
    auto s = store::SignalStore::OpenSignals(Context::Background(), dir, so);
    ASSERT_TRUE(s.ok()) << s.error().Text();
    sigs = std::shared_ptr<store::SignalStore>(std::move(*s));
    build(Settings());
  }
  void TearDown() override {
    p.reset();
    ex.reset();
    if (sigs) (void)sigs->Close();  // the folder goes next
    sigs.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  void build(config::Config cfg) {
    p.reset();
    ex.reset();
    executor::Build eb;
    eb.Term = &term;
    eb.Clock = &clock;
    eb.Config = cfg;
    eb.Hooks.SignalOf = [this](std::uint64_t t) {
      return sigs->SignalForPosition(Context::Background(), t);
    };
    ex = std::make_unique<executor::Executor>(std::move(eb));
    Pipeline::Build pb;
    pb.Term = &link;
    pb.Exec = ex.get();
    pb.Clock = &clock;
    p = std::make_unique<Pipeline>(pb);
    p->SetConfig(cfg);
    p->SetSignalStore(sigs);
    p->SetNotices(hub.For("default", "Default"));
    p->SetClock([this] { return clock.Now(); });
    p->SetParser(reader);
    p->SetMissed([this](const std::string& l, const std::string& cause) {
      std::lock_guard lk(mu);
      missed.push_back(l + ":" + cause);
    });
    p->SetReclaimed([this](const std::string& id) {
      std::lock_guard lk(mu);
      reclaimed.push_back(id);
    });
  }

  // Keeps the message in the inbox (as the listener does) and hands it in.
  void arrive(std::int64_t id, std::string text = kCall, MessageRef ref = {}) {
    keep(id, text);
    ref.ID = id;
    p->HandleArrival(Context::Background(), "listener-1", text, clock.Now(), ref, kPeer);
  }
  void keep(std::int64_t id, const std::string& text = kCall) {
    store::Arrival a;
    a.Peer = kPeer;
    a.MsgID = id;
    a.Source = "listener-1";
    a.Text = text;
    a.Posted = clock.Now();
    a.Received = clock.Now();
    auto kept = sigs->KeepArrival(Context::Background(), a);
    ASSERT_TRUE(kept.ok());
  }
  std::map<std::string, std::string> steps(std::int64_t id) {
    return sigs->ArrivalSteps(Context::Background(), kPeer, id).first;
  }
  // The open arrivals (taking them up counts a try).
  std::vector<store::Arrival> open() {
    return sigs->TakeUpArrivals(Context::Background(), 500).first;
  }
  // Every record of the journal, newest first, as the store loads it.
  std::vector<store::Signal> records() {
    std::vector<std::string> ids;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2((dir / "signals.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) ==
        SQLITE_OK) {
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(db, "SELECT id FROM signals ORDER BY time DESC, rowid DESC", -1, &st,
                             nullptr) == SQLITE_OK) {
        while (sqlite3_step(st) == SQLITE_ROW) {
          ids.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
        }
      }
      sqlite3_finalize(st);
    }
    sqlite3_close(db);
    std::vector<store::Signal> out;
    for (const auto& id : ids) {
      if (auto r = sigs->LoadSignal(Context::Background(), id)) out.push_back(std::move(*r));
    }
    return out;
  }
  std::vector<notify::Notice> notices() { return hub.List().Notices; }
  // Advances the clock in quarter seconds while the handling (on its own thread) waits on
  // it, until `done`, at most `limit` of clock time.
  void runClock(std::thread& th, std::atomic<bool>& done, Duration limit) {
    TimePoint until = clock.Now() + limit;
    while (!done.load() && clock.Now() < until) {
      if (clock.AwaitWaiters(1, std::chrono::milliseconds(20))) {
        clock.Advance(std::chrono::milliseconds(250));
      }
    }
    th.join();
  }

  ManualClock clock;
  fake::FakeTerminal term{clock};
  TestLink link;
  std::filesystem::path dir;
  std::shared_ptr<store::SignalStore> sigs;
  std::unique_ptr<executor::Executor> ex;
  std::shared_ptr<ScriptedReader> reader = std::make_shared<ScriptedReader>();
  notify::Hub hub = notify::Hub::Open("", notify::Options{&clock, nullptr});
  std::unique_ptr<Pipeline> p;
  std::mutex mu;
  std::vector<std::string> missed;     // guarded by mu
  std::vector<std::string> reclaimed;  // guarded by mu
};

}  // namespace kvn::listen
