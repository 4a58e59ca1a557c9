// kvn_sim_expert: the simulated expert advisor as a program. It connects to a profile's
// bridge with the expert's chart inputs, greets, pushes its account, answers requests from
// a paper account and walks a gentle price path so that stops and targets get hit.
//
//   kvn_sim_expert -port 47812 -token <32 hex> [-transport pipe|socket] [-host 127.0.0.1]
//                  [-owner N] [-profile N] [-magic N] [-push-seconds 5] [-account 51234]
//                  [-server SimMarkets-Demo] [-version 1.24] [-margin-mode hedging|netting]
//                  [-script FILE]
//
// A script (see Script in testing/sim_expert/sim_expert.h) sets the account, the symbols,
// scripted misbehaviour and a price path walked one quote a second (again from its start
// when it ends); without one, three symbols swing gently. It connects again 2 seconds
// after its connection ends, as the real expert does, and runs until it is interrupted.
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "base/log.h"
#include "base/numbers.h"
#include "testing/sim_expert/sim_expert.h"

namespace {

volatile std::sig_atomic_t stop = 0;
void onSignal(int) {
  stop = 1;
}

int usage() {
  std::fprintf(stderr,
               "usage: kvn_sim_expert -port N -token HEX [-transport pipe|socket] [-host H] "
               "[-owner N] [-profile N] [-magic N] [-push-seconds N] [-account A] [-server S] "
               "[-version V] [-margin-mode M] [-script FILE]\n");
  return 2;
}

kvn::wire::SymbolSpec sym(std::string name, int digits, double point, double tick_value,
                          double margin) {
  kvn::wire::SymbolSpec s;
  s.Symbol = std::move(name);
  s.Digits = digits;
  s.Point = point;
  s.TickSize = point;
  s.TickValue = tick_value;
  s.LotStep = 0.01;
  s.MinLot = 0.01;
  s.MaxLot = 100;
  s.MarginPerLot = margin;
  s.StopsLevel = 10;
  s.TradeMode = "full";
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  kvn::sim::Inputs in;
  kvn::sim::Identity id;
  std::string script_path;
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    if (i + 1 >= argc) return usage();
    std::string v = argv[++i];
    auto number = [&](std::int64_t& out) {
      auto n = kvn::ParseInt(v);
      if (!n.ok()) return false;
      out = *n;
      return true;
    };
    std::int64_t n = 0;
    if (flag == "-port" && number(n) && n >= 1 && n <= 65535) {
      in.InpPort = static_cast<int>(n);
    } else if (flag == "-token") {
      in.InpToken = v;
    } else if (flag == "-transport" && (v == "pipe" || v == "socket")) {
      in.InpTransport = v;
    } else if (flag == "-host") {
      in.InpHost = v;
    } else if (flag == "-owner") {
      in.InpOwner = v;
    } else if (flag == "-profile") {
      in.InpProfile = v;
    } else if (flag == "-magic" && number(n)) {
      in.InpMagic = n;
    } else if (flag == "-push-seconds" && number(n) && n >= 1 && n <= 86400) {
      in.InpAccountPushSeconds = static_cast<int>(n);
    } else if (flag == "-account") {
      id.Account = v;
    } else if (flag == "-server") {
      id.Server = v;
    } else if (flag == "-version") {
      id.Bridge = v;
    } else if (flag == "-margin-mode") {
      id.MarginMode = v;
    } else if (flag == "-script") {
      script_path = v;
    } else {
      return usage();
    }
  }
  if (in.InpPort <= 0) return usage();
  if (in.InpAccountPushSeconds == 0) in.InpAccountPushSeconds = 5;

  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);

  std::optional<kvn::sim::Script> script;
  if (!script_path.empty()) {
    std::ifstream f(script_path);
    std::stringstream text;
    text << f.rdbuf();
    if (!f) {
      std::fprintf(stderr, "kvn_sim_expert: cannot read %s\n", script_path.c_str());
      return 1;
    }
    auto parsed = kvn::sim::ParseScript(text.str());
    if (!parsed.ok()) {
      std::fprintf(stderr, "kvn_sim_expert: %s: %s\n", script_path.c_str(),
                   parsed.error().Text().c_str());
      return 1;
    }
    script = std::move(*parsed);
  }

  const kvn::Clock& clock = kvn::SystemClock::Instance();
  kvn::sim::SimExpert expert(in, id, clock);
  if (script && !script->symbols.empty()) {
    expert.ApplyScript(*script);
  } else {
    expert.AddSymbol(sym("EURUSD", 5, 0.00001, 1, 1100), 1.10000, 1.10012, "Euro vs US Dollar");
    expert.AddSymbol(sym("XAUUSD", 2, 0.01, 1, 2400), 2400.00, 2400.25, "Gold vs US Dollar");
    expert.AddSymbol(sym("US30", 1, 0.1, 0.1, 400), 39000.0, 39001.5, "Dow Jones 30");
    if (script) expert.ApplyScript(*script);
  }
  expert.StartPushing();
  if (auto st = expert.Connect(); !st.ok()) {
    kvn::log::Warn("cannot reach the bridge yet", {{"error", st.error()}});
  }
  expert.StartReconnecting();

  double step = 0;
  size_t at = 0;
  while (!stop) {
    (void)clock.SleepFor(kvn::Context::Background(), std::chrono::seconds(1));
    if (script && !script->path.empty()) {
      const auto& [symbol, quote] = script->path[at++ % script->path.size()];
      expert.Quote(symbol, quote.first, quote.second);
      continue;
    }
    // A slow swing of a few pips around the first prices, quoted on each symbol's price
    // grid as a broker quotes.
    step += 1;
    double swing = std::sin(step / 20) * 0.0015;
    auto on_grid = [](double price, double scale) { return std::round(price * scale) / scale; };
    expert.Quote("EURUSD", on_grid(1.10000 + swing, 1e5), on_grid(1.10012 + swing, 1e5));
    expert.Quote("XAUUSD", on_grid(2400.00 + swing * 4000, 100),
                 on_grid(2400.25 + swing * 4000, 100));
    expert.Quote("US30", on_grid(39000.0 + swing * 40000, 10),
                 on_grid(39001.5 + swing * 40000, 10));
  }
  expert.Disconnect();
  return 0;
}
