// Shared set-up of the api tests: a fake vendor service, a manual clock, a task group for
// the hooks and a temporary data folder.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <vector>

#include "api/client.h"
#include "base/ids.h"
#include "testing/fake_vendor/fake_vendor.h"

namespace kvn::api {

struct TempFolder {
  std::filesystem::path path;
  TempFolder() {
    path = std::filesystem::temp_directory_path() / ("kvn-api-" + NewID());
    std::filesystem::create_directories(path);
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(fake_.Start().ok()); }
  void TearDown() override { tasks_.Join(); }

  std::shared_ptr<Client> NewClient(std::string base = {}) {
    ClientOptions o;
    o.clock = &clock_;
    o.tasks = &tasks_;
    o.data_dir = dir_.path;
    auto c = Client::New(base.empty() ? fake_.BaseURL() : base, "1.2.3", o);
    EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().Text());
    auto client = *c;
    client->OnBadAnswer([this](const Error& e) {
      std::lock_guard lk(mu_);
      bad_.push_back(e);
    });
    client->OnTrouble([this] { ++trouble_; });
    client->OnClockChange([this] { ++clock_changes_; });
    return client;
  }

  // The hooks run on tasks of their own; wait for them before looking.
  void Drain() { tasks_.Join(); }

  std::vector<Error> Bad() {
    Drain();
    std::lock_guard lk(mu_);
    return bad_;
  }

  ManualClock clock_;
  TaskGroup tasks_;
  TempFolder dir_;
  fake_vendor::FakeVendor fake_;
  std::mutex mu_;
  std::vector<Error> bad_;
  std::atomic<int> trouble_{0};
  std::atomic<int> clock_changes_{0};
};

}  // namespace kvn::api
