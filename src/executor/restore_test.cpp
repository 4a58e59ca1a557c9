// Restoring the books at start: a signal placed live, the executor built again and given the
// held record the journal keeps of it, the restored books compared with the live ones, and
// the events that follow behaving as in the live run; and the held signals that rebuild no
// ladder group.
#include <gtest/gtest.h>

#include "executor/executor.h"
#include "executor/sweep_fixture.h"
#include "executor/test_peers.h"

namespace kvn::executor {
namespace {

using namespace std::chrono_literals;
using testpeer::Call;
using Held = Executor::Held;
using HeldLeg = Executor::HeldLeg;

// A ladder group as text, to compare a restored group with the live one.
std::string describe(const std::optional<Executor::LadderGroup>& g) {
  if (!g) return "no group";
  std::string out =
      Format("buy=%t entry=%v pip=%v mode=%s pips=%d cushion=%d from=%d ladder=", g->buy, g->entry,
             g->pipSize, g->trailMode, g->trailPips, g->cushion, g->fromTP);
  for (double r : g->ladder) out += Format("%v,", r);
  out += " touch=";
  for (double r : g->touch) out += Format("%v,", r);
  out += Format(" reached=%d legs=", g->reached);
  for (const auto& [k, l] : g->legs) {
    out += Format("[%d pos=%d tp=%v sl=%v closed=%t exit=%t]", k, l.position, l.tp, l.sl, l.closed,
                  l.exit);
  }
  return out;
}

// The held record the journal keeps of a signal placed with `settings`: its placements as
// legs (market entries filled at their price), the exits waiting for the entry's fill.
Held heldOf(const signal::Signal& s, const Outcome& out, const config::Risk& settings) {
  Held h;
  h.Signal = out.Group;
  h.Source = s.SourceID;
  h.Symbol = out.Symbol;
  h.Buy = s.Side.IsBuy();
  h.Entry = s.Entry.value_or(0);
  h.Pip = out.Pip;
  h.TrailMode = settings.trail_stop_mode;
  h.TrailPips = settings.trail_stop_pips;
  h.TrailCushion = settings.trail_cushion_pips;
  h.TrailFrom = settings.trail_from_tp;
  for (double tp : s.TPs) h.TPs.push_back(tp);
  for (const auto& p : out.Placed) {
    bool market = p.Type == risk::kMarket;
    HeldLeg l;
    l.Type = p.Type;
    l.Ticket = p.Ticket;
    l.Position = market ? p.Ticket : p.Position;
    l.Role = p.Role;
    l.Entry = market ? 0 : p.Price;
    l.SL = p.SL;
    l.TP = p.TP;
    l.Fill = market ? p.Price : 0;
    l.Filled = market;
    h.Legs.push_back(l);
  }
  h.Waiting = out.Waiting;
  return h;
}

using Restoring = testpeer::Told;

TEST_F(Restoring, LevelsComeBackWithTheirKeysAndALevelReachedMovesTheStop) {
  config::Config cfg = testpeer::Settings();
  cfg.risk.multi_tp = "partial";
  build(cfg);
  signal::Signal s = Call("buy", "XAUUSD", {}, 1990, {2010, 2020, 2030});
  s.ID = "sig-lv";
  Handled h = ex->Handle(Context::Background(), s);
  ASSERT_TRUE(h.Err.ok()) << h.Err.error().Text();
  ASSERT_EQ(h.Outcome.Placed.size(), 3u) << risk::Join(nullptr, h.Outcome.Decision.Reasons);
  std::uint64_t p = h.Outcome.Placed[0].Ticket;
  pump();
  std::string live = describe(ex->GroupOf("sig-lv"));
  auto liveLevels = ex->LevelsOf(p);
  EXPECT_EQ(liveLevels, (std::map<std::string, std::uint64_t>{
                            {"tp1", (std::uint64_t{1} << 62) | (p << 8) | 0},
                            {"tp2", (std::uint64_t{1} << 62) | (p << 8) | 1}}));
  Held held = heldOf(s, h.Outcome, cfg.risk);
  take();

  build(cfg);  // the next start
  ex->Restore({held});
  EXPECT_EQ(describe(ex->GroupOf("sig-lv")), live);
  EXPECT_EQ(ex->LevelsOf(p), liveLevels);
  term.ClearLog();
  term.Quote("XAUUSD", 2010.5, 2011);  // tp1
  auto events = term.QueuedEvents();
  pump();
  auto mods = term.Log("MODIFY");
  ASSERT_EQ(mods.size(), 1u);
  EXPECT_EQ(mods[0].Args.at("sl"), "2000.5");
  EXPECT_EQ(take(), (std::vector<std::string>{Format("level  %d tp1 10", p),
                                              Format("ladder sig-lv %d 2000.5", p)}));
  // The same level told again moves nothing.
  for (const auto& e : events) ex->HandleEvent(e);
  EXPECT_EQ(take(), std::vector<std::string>{Format("level  %d tp1 10", p)});
  // The position closes with tp2 still waiting: its level leg goes, and the group with it.
  term.Quote("XAUUSD", 2000, 2000.5);
  pump();
  EXPECT_FALSE(ex->GroupOf("sig-lv").has_value());
  EXPECT_TRUE(ex->LevelsOf(p).empty());
}

TEST_F(Restoring, AWaitingEntryComesBackWithItsExitPlanAndPlacesItOnTheFill) {
  term.SetNetting(true);
  config::Config cfg = testpeer::Waiting(30, "none");
  build(cfg);
  signal::Signal s = Call("buy", "XAUUSD", 1995, 1985, {2010, 2020});
  s.ID = "sig-we";
  Handled h = ex->Handle(Context::Background(), s);
  ASSERT_TRUE(h.Err.ok()) << h.Err.error().Text();
  ASSERT_EQ(h.Outcome.Placed.size(), 1u) << risk::Join(nullptr, h.Outcome.Decision.Reasons);
  std::uint64_t t = h.Outcome.Placed[0].Ticket;
  std::string live = describe(ex->GroupOf("sig-we"));
  auto waiting = ex->WaitingExitsOf(t);
  ASSERT_EQ(waiting.size(), 1u);
  Held held = heldOf(s, h.Outcome, cfg.risk);

  build(cfg);
  ex->Restore({held});
  EXPECT_EQ(describe(ex->GroupOf("sig-we")), live);
  EXPECT_EQ(ex->WaitingExitsOf(t), waiting);
  term.ClearLog();
  term.Quote("XAUUSD", 1994.5, 1995);  // the entry fills
  pump();
  auto orders = term.Log("ORDER");
  ASSERT_EQ(orders.size(), 1u);
  EXPECT_EQ(orders[0].Args.at("comment"), "kvn:sig-we:tp1");
  EXPECT_EQ(orders[0].Args.at("side"), "sell");
  EXPECT_EQ(orders[0].Args.at("entry"), "2010");
  ASSERT_EQ(term.OpenOrders().size(), 1u);
  std::uint64_t exit = term.OpenOrders()[0].Ticket;
  EXPECT_EQ(take(), (std::vector<std::string>{Format("fill  %d %d 1995", t, t),
                                              Format("exit sig-we tp1 2010 for %d", t)}));
  auto g = ex->GroupOf("sig-we");
  ASSERT_TRUE(g.has_value());
  ASSERT_TRUE(g->legs.count(exit));
  EXPECT_TRUE(g->legs.at(exit).exit);
  EXPECT_EQ(g->ladder, (std::vector<double>{2010, 2020}));
}

TEST_F(Restoring, HeldSignalsThatRebuildNoGroup) {
  HeldLeg a{"market", 7001, 7001, "tp1", 0, 1990, 2010, 2000.5, true, false};
  HeldLeg b{"market", 7002, 7002, "tp2", 0, 1990, 2020, 2000.5, true, false};
  auto held = [&](std::string mode, double pip, std::vector<HeldLeg> legs,
                  std::vector<double> tps) {
    Held h;
    h.Signal = "sig-n";
    h.Source = "listener-1";
    h.Symbol = "XAUUSD";
    h.Buy = true;
    h.Pip = pip;
    h.TrailMode = std::move(mode);
    h.TrailPips = 20;
    h.TPs = std::move(tps);
    h.Legs = std::move(legs);
    return h;
  };
  struct Row {
    const char* name;
    Held h;
  };
  const Row rows[] = {
      {"trail mode off", held("off", 0.1, {a, b}, {2010, 2020, 2030})},
      {"pips behind the target without a pip size", held("tp_minus_pips", 0, {a, b}, {2010, 2020})},
      {"one leg and no untaken target", held("behind_tp", 0.1, {a}, {2010})},
      {"no legs", held("behind_tp", 0.1, {}, {2010, 2020})},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    build(testpeer::Settings());
    ex->Restore({r.h});
    EXPECT_EQ(describe(ex->GroupOf("sig-n")), "no group");
  }
  // The group's trailing stop comes back on the filled legs still open, with or without a
  // ladder group.
  {
    build(testpeer::Settings());
    HeldLeg closed = b, waiting{"limit", 7003, 0, "tp3", 1985, 1980, 2030, 0, false, false};
    closed.Closed = true;
    Held h = held("off", 0.1, {a, closed, waiting}, {2010, 2020, 2030});
    h.GroupTrail = 15;
    ex->Restore({h});
    auto trail = ex->GroupTrailOf(7001);
    ASSERT_TRUE(trail.has_value());
    EXPECT_EQ(trail->signal, "sig-n");
    EXPECT_EQ(trail->pips, 15);
    EXPECT_FALSE(ex->GroupTrailOf(7002).has_value());
    EXPECT_FALSE(ex->GroupTrailOf(7003).has_value());
    EXPECT_FALSE(ex->GroupTrailOf(0).has_value());
  }
  // A held record whose legs all closed leaves a group of the same id in place.
  build(testpeer::Settings());
  ex->Restore({held("behind_tp", 0.1, {a, b}, {2010, 2020})});
  std::string before = describe(ex->GroupOf("sig-n"));
  ASSERT_NE(before, "no group");
  HeldLeg ca = a, cb = b;
  ca.Closed = cb.Closed = true;
  ex->Restore({held("behind_tp", 0.1, {ca, cb}, {2010, 2020})});
  EXPECT_EQ(describe(ex->GroupOf("sig-n")), before);
}

}  // namespace
}  // namespace kvn::executor
