// The simulated expert linked to a bridge server over loopback, as the benchmarks that place
// orders start it: the server listens on a free port with the token, the expert connects,
// greets and pushes its account. A benchmark's rig derives from it and builds its own parts on
// the server; they end before the expert and the server do.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "bridge/server.h"
#include "testing/sim_expert/sim_expert.h"

namespace kvn::benchrig {

class LinkedExpert {
 public:
  // Starts the server and the expert with one symbol quoted at bid/ask; false when a step
  // failed (the rig is then not ready and the benchmark says so).
  bool StartLinked(const std::string& token, const wire::SymbolSpec& symbol, double bid,
                   double ask) {
    auto s = bridge::Server::Listen("127.0.0.1:0");
    if (!s.ok()) return false;
    server = std::move(*s);
    server->SetToken(token);
    server->OnLink([this] {
      std::lock_guard g(mu_);
      ++links_;
      cv_.notify_all();
    });
    sim::Inputs in;
    in.InpPort = server->Port();
    in.InpToken = token;
    expert = std::make_unique<sim::SimExpert>(in, sim::Identity{});
    expert->AddSymbol(symbol, bid, ask);
    if (!expert->Connect().ok()) return false;
    {
      std::unique_lock lk(mu_);
      if (!cv_.wait_for(lk, std::chrono::seconds(10), [&] { return links_ > 0; })) return false;
    }
    return expert->PushAccount().ok();
  }

  // Closes every open position, outside the timing, so the expert's answers stay small.
  void Flatten() {
    auto ctx = Context::Background();
    auto ps = server->Positions(ctx);
    if (!ps.ok()) return;
    for (const auto& p : *ps) (void)server->ClosePosition(ctx, p.Ticket);  // best effort
  }

  std::unique_ptr<bridge::Server> server;
  std::unique_ptr<sim::SimExpert> expert;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int links_ = 0;
};

}  // namespace kvn::benchrig
