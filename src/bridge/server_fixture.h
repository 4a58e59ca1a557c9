// The bridge tests' fixture: a server on a free loopback port and a temporary pipe folder,
// driven by a manual clock, with simulated experts and raw connections to talk to it.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bridge/server.h"
#include "testing/sim_expert/sim_expert.h"

namespace kvn::bridge {

using std::chrono::seconds;
using Mode = sim::Behaviour::Mode;

constexpr char kToken[] = "0123456789abcdef0123456789abcdef";

// A temporary folder removed at the end of the test.
struct TempDir {
  TempDir() {
    char tmpl[] = "/tmp/kvn-bridge-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::filesystem::path path;
};

inline SymbolSpec eurusd() {
  SymbolSpec s;
  s.Symbol = "EURUSD";
  s.Digits = 5;
  s.Point = 0.00001;
  s.TickSize = 0.00001;
  s.TickValue = 1;
  s.LotStep = 0.01;
  s.MinLot = 0.01;
  s.MaxLot = 100;
  s.MarginPerLot = 1000;
  return s;
}

class BridgeServer : public ::testing::Test {
 protected:
  void SetUp() override {
    Server::Options o;
    o.clock = &clock;
    auto s = Server::Listen("127.0.0.1:0", o);
    ASSERT_TRUE(s.ok()) << s.error().Text();
    server = std::move(*s);
    server->SetToken(kToken);
    server->OnLink([&] {
      std::lock_guard g(mu);
      ++links;
      cv.notify_all();
    });
    ASSERT_FALSE(server->PipeError().has_value()) << server->PipeError()->Text();
  }

  std::unique_ptr<sim::SimExpert> expert(std::string transport = "socket", sim::Identity id = {},
                                         std::string token = kToken) {
    sim::Inputs in;
    in.InpTransport = std::move(transport);
    in.InpPort = server->Port();
    in.InpToken = std::move(token);
    auto e = std::make_unique<sim::SimExpert>(in, id, clock);
    e->AddSymbol(eurusd(), 1.1, 1.10012, "Euro vs US Dollar");
    return e;
  }

  // An expert that connected and was welcomed.
  std::unique_ptr<sim::SimExpert> linked(sim::Identity id = {}) {
    int before = linkCount();
    auto e = expert("socket", id);
    EXPECT_TRUE(e->Connect().ok());
    auto g = e->AwaitGreeting();
    EXPECT_TRUE(g && g->Kind == "WELCOME");
    EXPECT_TRUE(await([&] { return links > before; }));  // adopted after WELCOME is written
    return e;
  }

  void TearDown() override {
    {
      std::lock_guard g(mu);
      release = true;
    }
    cv.notify_all();
    server.reset();
  }

  int linkCount() {
    std::lock_guard g(mu);
    return links;
  }

  // Waits (in real time, for the server's tasks) until pred holds under mu.
  bool await(const std::function<bool()>& pred) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, seconds(10), pred);
  }
  // Waits (in real time) until pred holds, polling; pred takes the server's own locks.
  static bool awaitReal(const std::function<bool()>& pred) {
    auto until = std::chrono::steady_clock::now() + seconds(10);
    while (!pred()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
  }

  // A connection over the pipe (whose buffers hold little) that greeted, read its WELCOME
  // and now reads nothing more.
  std::unique_ptr<platform::Stream> stalledExpert() {
    int before = linkCount();
    auto c = platform::DialPipe(PipeName(server->Port()));
    EXPECT_TRUE(c.ok());
    if (!c.ok()) return nullptr;
    EXPECT_TRUE(
        (*c)->Write(std::string("HELLO|bridge=1.30|token=") + kToken + "|version=1\n").ok());
    std::string got;
    char buf[256];
    while (got.find('\n') == std::string::npos) {
      auto n = (*c)->Read(buf);
      if (!n.ok() || *n == 0) break;
      got.append(buf, *n);
    }
    EXPECT_EQ(got.rfind("WELCOME", 0), 0u) << got;
    EXPECT_TRUE(await([&] { return links > before; }));
    return std::move(*c);
  }

  TempDir dir;
  platform::ScopedPipeFolder pipes{dir.path};
  ManualClock clock;
  // What the callbacks saw; declared before the server, which calls them until it ends.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;  // lets blocked callbacks return
  int links = 0;         // link callbacks
  std::vector<double> balances;
  std::vector<std::string> orders;
  std::unique_ptr<Server> server;
};

}  // namespace kvn::bridge
