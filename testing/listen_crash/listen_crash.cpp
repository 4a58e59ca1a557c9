// The crash test's child: one profile's listening pipeline over the journal in a folder and
// the bridge on a port, as the supervisor builds it. Each start takes up what the previous
// one left open, then hands in every message of the burst that is not yet in the inbox, as
// live messages, four at a time. It ends with 0 once no arrival is left open. Its error
// reports are appended to "<folder>.reports".
//
//   kvn_testing_listen_crash <folder> <port> <token> <messages>
//
// Message k reads "buy XAUUSD sl 1990 tp T1,T2,T3" with take-profits that no other message
// has (2100 + 3k, +1, +2), so that every ORDER line the expert received names its message.
#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bridge/server.h"
#include "config/config.h"
#include "executor/executor.h"
#include "listen/intake.h"
#include "listen/pipeline.h"
#include "parse/mock.h"
#include "store/store.h"
#include "testing/trade_settings/trade_settings.h"

namespace {

using namespace kvn;

class Link final : public listen::Terminal {
 public:
  explicit Link(bridge::Server& s) : s_(s) {}
  bool Connected() override { return s_.Connected(); }
  bool Live() override { return s_.Live(); }

 private:
  bridge::Server& s_;
};

// The error reports, one line each ("<area>: <text>"), appended to a file beside the
// journal, so that the test can tell a message given up from one lost.
class FileSink final : public listen::ErrorSink {
 public:
  explicit FileSink(std::string path) : path_(std::move(path)) {}
  void Error(std::string_view area, const kvn::Error& err) override {
    std::lock_guard lk(mu_);
    if (FILE* f = std::fopen(path_.c_str(), "a")) {
      std::fprintf(f, "%.*s: %s\n", static_cast<int>(area.size()), area.data(), err.Text().c_str());
      std::fclose(f);
    }
  }

 private:
  std::mutex mu_;
  std::string path_;
};

config::Config settings() {
  config::Config c = testcfg::FixedLots({testcfg::GoldRoom()});
  c.server.parse_mode = "mock";
  c.risk.max_signal_age_minutes = 30;
  c.risk.dedupe_minutes = 0;
  c.risk.max_concurrent_signals = 0;
  return c;
}

std::string text(int k) {
  int t = 2100 + 3 * k;
  return "buy XAUUSD sl 1990 tp " + std::to_string(t) + "," + std::to_string(t + 1) + "," +
         std::to_string(t + 2);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s <folder> <port> <token> <messages>\n", argv[0]);
    return 2;
  }
  const std::string folder = argv[1];
  const std::string port = argv[2];
  const std::string token = argv[3];
  const int messages = std::stoi(argv[4]);
  const Context bg = Context::Background();

  auto opened = store::SignalStore::OpenSignals(bg, folder);
  if (!opened.ok()) {
    std::fprintf(stderr, "journal: %s\n", opened.error().Text().c_str());
    return 3;
  }
  std::shared_ptr<store::SignalStore> sigs(std::move(*opened));
  auto listening = bridge::Server::Listen("127.0.0.1:" + port);
  if (!listening.ok()) {
    std::fprintf(stderr, "bridge: %s\n", listening.error().Text().c_str());
    return 4;
  }
  std::unique_ptr<bridge::Server> server = std::move(*listening);
  server->SetToken(token);

  config::Config cfg = settings();
  executor::Build eb;
  eb.Term = server.get();
  eb.Config = cfg;
  eb.Hooks.SignalOf = [&](std::uint64_t t) { return sigs->SignalForPosition(bg, t); };
  executor::Executor ex(std::move(eb));
  server->OnEvent([&](const wire::Msg& m) { ex.HandleEvent(m); });

  Link link(*server);
  FileSink reports(folder + ".reports");
  listen::Pipeline::Build pb;
  pb.Term = &link;
  pb.Sink = &reports;
  pb.Exec = &ex;
  listen::Pipeline p(pb);
  p.SetConfig(cfg);
  p.SetSignalStore(sigs);
  p.SetParser(std::make_shared<parse::Mock>());

  // The expert first: the test links it once the bridge listens.
  for (int i = 0; i < 1000 && !server->Live(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!server->Live()) {
    std::fprintf(stderr, "no expert\n");
    return 5;
  }

  auto now = [] { return SystemClock::Instance().Now(); };
  auto takeUp = [&] {
    listen::Intake intake(listen::Intake::For(p, now), {});
    p.TakeUpArrivals(bg, [&](const store::Arrival& a) { intake.Offer(a); });
    intake.Drain();
  };
  takeUp();

  // The burst: what the inbox does not hold yet comes in live.
  std::atomic<int> next{1};
  std::vector<std::thread> burst;
  for (int w = 0; w < 4; ++w) {
    burst.emplace_back([&] {
      for (int k = next++; k <= messages; k = next++) {
        if (sigs->HasArrival(bg, "ch1", k)) continue;
        store::Arrival a;
        a.Peer = "ch1";
        a.MsgID = k;
        a.Source = "listener-1";
        a.Text = text(k);
        a.Posted = a.Received = now();
        if (!sigs->KeepArrival(bg, a).ok()) continue;
        listen::MessageRef ref;
        ref.ID = k;
        ref.Received = a.Received;
        p.HandleArrival(bg, "listener-1", a.Text, a.Posted, ref, "ch1");
      }
    });
  }
  for (auto& t : burst) t.join();

  // Whatever is still open (a record that could not be written) is taken up again.
  for (int round = 0; round < 3; ++round) takeUp();
  server->OnEvent(nullptr);
  return 0;
}
