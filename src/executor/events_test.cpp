// Expert events: fills, closes counted into the day, straddles, and the end-to-end road from a
// message read by the keyword reader through the real bridge to the simulated expert's fills.
#include <gtest/gtest.h>

#include "bridge/server.h"
#include "executor/executor.h"
#include "executor/test_peers.h"
#include "parse/mock.h"

namespace kvn::executor {
namespace {

using testpeer::Call;

// Builds a bridge message with every field set as a string, as the fields would arrive.
wire::Msg line(const char* kind, std::map<std::string, std::string> fields) {
  wire::Msg m;
  m.Kind = kind;
  for (auto& [k, v] : fields) m.Set(k, v);
  return m;
}

class Events : public testpeer::OverFake {
 protected:
  // Each hook firing is appended as one formatted line, in order.
  std::vector<std::string> told;

  void SetUp() override {
    OverFake::SetUp();
    build(testpeer::Settings());
  }
  void build(config::Config cfg) {
    Hooks h;
    h.OnFill = [this](const std::string& g, std::uint64_t o, std::uint64_t p, double) {
      told.push_back(Format("fill %s %d %d", g, o, p));
    };
    h.OnCancel = [this](const std::string& g, std::uint64_t o, const std::string& why) {
      told.push_back(Format("cancel %s %d %s", g, o, why));
    };
    h.OnClose = [this](const std::string& g, std::uint64_t p, const std::string&, double profit,
                       double, const std::string& reason, TimePoint) {
      told.push_back(Format("close %s %d %v %s", g, p, profit, reason));
    };
    OverFake::build(std::move(cfg), std::move(h));
  }
  // Delivers the terminal's queued events, then joins the executor's tasks so their effects are in
  // place before the next step. Events that those tasks cause wait for the next pump.
  void pump() {
    term.Pump([&](const wire::Msg& m) { ex->HandleEvent(m); });
    ex->Wait();
  }
};

TEST_F(Events, AFillWithoutAPositionDoesNothing) {
  // A position of 0 is refused.
  ex->HandleEvent(line("FILLED", {{"order", "7"}, {"position", "0"}, {"price", "1"}}));
  // "x" parses to no ticket.
  ex->HandleEvent(line("FILLED", {{"order", "x"}, {"position", "7"}}));
  // An unknown kind is ignored.
  ex->HandleEvent(line("NOISE", {}));
  EXPECT_TRUE(told.empty());
}

TEST_F(Events, ClosesOfThisProfileCountOnceAndForeignOnesNot) {
  signal::Signal s = Call("buy", "XAUUSD", {}, 1990, {2010});
  s.ID = "sig-e";
  Handled h = ex->Handle(Context::Background(), s);
  ASSERT_TRUE(h.Err.ok());
  // On the fake terminal the entry's position ticket equals its order ticket, as the expected fill
  // line below shows.
  std::uint64_t mine = h.Outcome.Placed.at(0).Ticket;
  pump();
  std::string ticket = std::to_string(mine);
  wire::Msg closed =
      line("CLOSED",
           {{"position", ticket}, {"symbol", "XAUUSD"}, {"profit", "-12.5"}, {"reason", "sl"}});
  ex->HandleEvent(closed);
  // The second telling is not counted again, because countedToday_ already holds the ticket.
  ex->HandleEvent(closed);  // the same close told again
  // No signal of this profile owns ticket 999, so its close is not counted.
  ex->HandleEvent(line("CLOSED", {{"position", "999"}, {"symbol", "XAUUSD"}, {"profit", "-40"}}));
  EXPECT_EQ(ex->Day().Net, -12.5);
  // The day lost is 12.5 under either way of counting, since the one counted close lost 12.5.
  EXPECT_EQ(std::get<2>(ex->Snapshot()), 12.5);
  EXPECT_EQ(told.front(), "fill sig-e " + ticket + " " + ticket);
  EXPECT_EQ(told.at(1), "close sig-e " + ticket + " -12.5 sl");
}

TEST_F(Events, AStopFillCancelsTheSameMessagesOtherSideAsOco) {
  config::Config cfg = testpeer::Settings();
  cfg.sources[0].stop_orders = true;
  cfg.sources[0].entry_mode = "limit";
  build(cfg);
  // The shared message id 42 ties the buy stop above the price and the sell stop below it into one
  // straddle.
  signal::Signal up = Call("buy", "XAUUSD", 2010, 2000, {2030});
  up.Stop = true;
  up.MsgID = 42;
  up.ID = "sig-up";
  signal::Signal down = Call("sell", "XAUUSD", 1990, 2000, {1970});
  down.Stop = true;
  down.MsgID = 42;
  down.ID = "sig-down";
  Handled a = ex->Handle(Context::Background(), up);
  Handled b = ex->Handle(Context::Background(), down);
  ASSERT_TRUE(a.Err.ok() && b.Err.ok());
  ASSERT_EQ(a.Outcome.Placed.at(0).Type, "stop") << risk::Join(nullptr, a.Outcome.Decision.Reasons);
  ASSERT_EQ(b.Outcome.Placed.at(0).Type, "stop") << risk::Join(nullptr, b.Outcome.Decision.Reasons);
  // An ask of 2011 crosses the buy stop at 2010.
  term.Quote("XAUUSD", 2010.5, 2011);  // the buy stop fills
  pump();                              // the fill starts the cancel of the sell stop
  pump();                              // its CANCELED event
  std::uint64_t sell = b.Outcome.Placed[0].Ticket;
  // The reason is "oco" because the cancel came from the filled other side.
  EXPECT_EQ(told.back(), Format("cancel sig-down %d oco", sell));
  EXPECT_TRUE(term.OpenOrders().empty());
  // The other side of the entered straddle is refused from now on.
  Handled again = ex->Handle(Context::Background(), down);
  EXPECT_EQ(again.Outcome.Decision.Reasons.at(0).Key, "reason.straddle_other_side");
}

TEST(EndToEnd, AMessageReadByTheKeywordReaderIsFilledByTheSimulatedExpert) {
  ManualClock clock;
  auto peer = testpeer::MakeSim(clock);
  peer->AddSymbol(testpeer::Gold(), 2000, 2000.5);
  std::vector<std::string> fills;
  std::mutex mu;
  Hooks hooks;
  hooks.OnFill = [&](const std::string& g, std::uint64_t o, std::uint64_t p, double price) {
    std::lock_guard lk(mu);
    fills.push_back(Format("%s %d %d %v", g, o, p, price));
  };
  testpeer::ExecutorOver ex(*peer, clock, testpeer::Settings(), hooks);
  parse::Mock reader;
  // The keyword reader turns this text into one signal with two take-profits.
  auto read =
      reader.Parse(Context::Background(), "listener-1", "BUY GOLD now sl 1990 tp 2010,2020");
  ASSERT_TRUE(read.ok()) << read.error().Text();
  ASSERT_EQ(read->size(), 1u);
  signal::Signal s = (*read)[0];
  s.ID = "sig-e2e";
  Handled h = ex->Handle(Context::Background(), s);
  ASSERT_TRUE(h.Err.ok()) << h.Err.error().Text();
  // One position is opened per take-profit, which gives two placements.
  ASSERT_EQ(h.Outcome.Placed.size(), 2u) << risk::Join(nullptr, h.Outcome.Decision.Reasons);
  // Waits for the simulated expert's two fill events and hands them to the executor on this
  // thread.
  for (const auto& e : peer->Events(2)) ex->HandleEvent(e);
  std::lock_guard lk(mu);
  ASSERT_EQ(fills.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    std::uint64_t t = h.Outcome.Placed[i].Ticket;
    // Each fill's position equals its order, and each filled at the ask of 2000.5.
    EXPECT_EQ(fills[i], Format("sig-e2e %d %d 2000.5", t, t));
  }
  EXPECT_EQ(peer->Positions().size(), 2u);
}

}  // namespace
}  // namespace kvn::executor
