// Shared by the store's tests: a temporary profile folder, a manual clock and an open journal.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "store/store.h"

namespace kvn::store::storetest {

using namespace std::chrono_literals;

// A fresh folder under the temporary folder, removed with its contents at the end.
struct TempDir {
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kvn-store-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::filesystem::path path;
};

inline TimePoint At(const char* rfc3339) {
  return *ParseTimeText(rfc3339);
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { Open(); }

  void Open() {
    store.reset();
    Options o;
    o.clock = &clock;
    o.busy = busy;
    auto s = SignalStore::OpenSignals(ctx, folder(), o);
    ASSERT_TRUE(s.ok()) << s.error().Text();
    store = std::move(*s);
  }
  std::filesystem::path folder() const { return dir.path / "profiles" / "default"; }

  // A signal record with the given legs.
  static Signal Sig(std::string id, std::vector<Leg> legs = {}, std::string action = "open") {
    Signal s;
    s.ID = std::move(id);
    s.Source = "listener-1";
    s.Symbol = "EURUSD";
    s.Side = "buy";
    s.Action = std::move(action);
    s.Legs = std::move(legs);
    return s;
  }
  static Leg L(std::uint64_t ticket, std::string type = "market", double tp = 1.11,
               std::string role = "tp1") {
    Leg l;
    l.Ticket = ticket;
    l.Type = std::move(type);
    l.Role = std::move(role);
    l.Lots = 0.1;
    l.Entry = 1.10;
    l.SL = 1.09;
    l.TP = tp;
    return l;
  }

  TempDir dir;
  ManualClock clock{At("2026-01-05T09:00:00Z")};
  std::chrono::milliseconds busy = std::chrono::milliseconds(200);
  Context ctx = Context::Background();
  std::unique_ptr<SignalStore> store;
};

}  // namespace kvn::store::storetest
