/*
 * Runs one typed signal through a bare executor, against the expert connected to the active
 * profile's bridge. The flags, the text, the config and the source are checked before the token is
 * made and the server listens, so usage and source errors leave nothing behind. Once the expert
 * connects, the mock reader turns the text into signals. Each signal is executed, its decision,
 * reasons and placements are printed, and its non-market orders are looked up at the broker and
 * cancelled unless -keep is given.
 */
#include "app/test_signal.h"

#include <set>

#include "app/history.h"
#include "app/token.h"
#include "app/validate.h"
#include "bridge/server.h"
#include "config/load.h"
#include "config/profiles.h"
#include "executor/executor.h"
#include "parse/mock.h"
#include "risk/reason.h"

namespace kvn::app {

namespace {

constexpr std::string_view kUsage =
    "usage: korvane test-signal [-source id] \"long GOLD sl 2390 tp 2410\"";

}  // namespace

Status CmdTestSignal(const std::vector<std::string>& args, Env& env) {
  CommandFlags f = Flags("test-signal");
  std::string* source =
      f.set->String("source", "", "source id from the config (defaults to the only one)");
  bool* keep = f.set->Bool(
      "keep", false,
      "leave the orders it rests at the broker (by default it lists them, then removes them)");
  KVN_RETURN_IF_ERROR(ParseFlags(*f.set, args, env));
  KVN_ASSIGN_OR_RETURN(std::filesystem::path path, ConfigPath(*f.config, env));
  std::string text;
  // Leftover arguments are joined by single spaces: {"buy", "GOLD"} gives "buy GOLD". Empty text
  // is the usage error, returned before any file is read.
  for (const std::string& a : f.set->Args()) text += (text.empty() ? "" : " ") + a;
  if (text.empty()) return Error(std::string(kUsage));

  config::Loaded loaded = config::Load(path, env.fs, env.data_dir());
  if (!loaded.status.ok()) return loaded.status.error();
  const config::Config& cfg = loaded.config;
  const i18n::T t = Translator(cfg);

  std::string listener = *source;
  // An empty -source falls back to the config's source only when there is exactly one; zero or
  // several sources is an error.
  if (listener.empty()) {
    if (cfg.sources.size() != 1)
      return Error("test-signal: -source is required when the config has multiple sources");
    listener = cfg.sources[0].id;
  }

  const Context ctx = env.interrupt ? env.interrupt() : Context::Background();
  const config::Profile profile = config::ActiveProfile(cfg);
  KVN_ASSIGN_OR_RETURN(std::string token, BridgeTokenForProfile(env.data_dir, env.fs, profile.key));

  // The active profile's own address: its expert is set up for that port, not the base one.
  const std::string addr = config::ListenFor(cfg, profile);
  bridge::Server::Options opts;
  opts.clock = &env.clock;
  KVN_ASSIGN_OR_RETURN(std::unique_ptr<bridge::Server> server, bridge::Server::Listen(addr, opts));
  // Declared right after Listen, so every later return, including errors and an interrupt, closes
  // the server.
  struct Closer {
    bridge::Server& s;
    ~Closer() { (void)s.Close(); }  // closed on every way out; nothing to report then
  } closer{*server};
  server->SetToken(token);

  env.out << t.S("bridge.waiting", server->Addr()) << "\n";
  env.out.flush();
  const TimePoint began = env.clock.Now();
  // Polls on env.clock rather than wall time, so a fake clock can run out kExpertWait; SleepFor
  // returns the context's error when interrupted.
  while (!server->Connected()) {
    if (env.clock.Now() - began >= kExpertWait) {
      return Error("no EA connected — is MT5 running with KorvaneBridge attached?");
    }
    KVN_RETURN_IF_ERROR(env.clock.SleepFor(ctx, kExpertPoll));
  }
  // Hello may be absent; the account and broker then print as empty strings.
  const std::optional<bridge::Hello> hello = server->Hello();
  env.out << t.S("bridge.connected", hello ? hello->Account : "", hello ? hello->Broker : "")
          << "\n";

  parse::Mock reader;
  KVN_ASSIGN_OR_RETURN(std::vector<signal::Signal> signals, reader.Parse(ctx, listener, text));
  if (signals.empty()) return Errorf("mock grammar found no signal in %q", text);

  executor::Build b;
  b.Term = server.get();
  b.Clock = &env.clock;
  b.Config = cfg;
  executor::Executor exec(std::move(b));

  // Waits at most 150 × 100 ms = 15 s for the account, then goes on without it.
  for (int i = 0; i < 150 && !server->Account(); ++i) {
    KVN_RETURN_IF_ERROR(env.clock.SleepFor(ctx, std::chrono::milliseconds(100)));
  }

  // Whole seconds since the epoch on env.clock, shared by every signal from this text.
  const std::int64_t msg_id =
      std::chrono::duration_cast<std::chrono::seconds>(env.clock.Now().time_since_epoch()).count();
  for (signal::Signal& s : signals) {
    s.ReadWording(text);
    s.MsgID = msg_id;
    executor::Handled h = exec.HandleLifting(ctx, s, executor::Lift{});
    const executor::Outcome& o = h.Outcome;
    // The decision, reasons and placements are printed before the error check, so orders placed
    // before a failure still show.
    env.out << Format("decision: %s", o.Decision.Action) << "\n";
    for (const std::string& r : risk::Texts(&t, o.Decision.Reasons)) env.out << "  - " << r << "\n";
    for (const executor::Placement& p : o.Placed) {
      env.out << Format("placed: #%d %s %.2f lots @ %s tp %s", p.Ticket, p.Type, p.Lots,
                        FigureText(p.Price), FigureText(p.TP))
              << "\n";
    }
    if (!h.Err.ok()) return Errorf("execution: %w", h.Err.error());
    if (!o.Placed.empty()) {
      env.out << t.S("trade.placed", s.Side.Text(), s.Symbol, static_cast<int>(o.Placed.size()))
              << "\n";
    }
    // Only non-market placements can rest; a signal with none skips the broker query.
    std::set<std::uint64_t> resting;
    for (const executor::Placement& p : o.Placed) {
      if (p.Type != "market") resting.insert(p.Ticket);
    }
    if (resting.empty()) continue;
    KVN_ASSIGN_OR_RETURN(std::vector<wire::Order> orders, server->Orders(ctx), "orders");
    for (const wire::Order& ord : orders) {
      // Orders at the broker that this signal did not place are neither listed nor touched.
      if (!resting.contains(ord.Ticket)) continue;
      env.out << Format("resting: #%d %s %s %.2f lots @ %s", ord.Ticket, ord.Kind, ord.Side,
                        ord.Lots, FigureText(ord.Price))
              << "\n";
      if (*keep) continue;
      // A failed cancel ends the command; orders already removed stay removed.
      if (Status c = server->CancelOrder(ctx, ord.Ticket); !c.ok()) {
        return Errorf("cancel #%d: %w", ord.Ticket, c.error());
      }
      env.out << Format("removed: #%d", ord.Ticket) << "\n";
    }
  }
  return OkStatus();
}

}  // namespace kvn::app
