// What every client derived from one base client shares: the api module's own .cpp
// files only.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "api/client.h"
#include "api/transport.h"

namespace kvn::api {

template <class F>
using HookRef = std::atomic<std::shared_ptr<const std::function<F>>>;

template <class F>
void setHook(HookRef<F>& ref, std::function<F> fn) {
  ref.store(fn ? std::make_shared<const std::function<F>>(std::move(fn)) : nullptr);
}

struct Client::Shared {
  std::string base;
  std::string version;
  const Clock* clock = nullptr;
  TaskGroup* tasks = nullptr;
  platform::FileSystem* fs = nullptr;
  std::filesystem::path data_dir;
  std::unique_ptr<Transport> transport;

  // token box
  mutable std::mutex token_mu;  // guards token
  std::string token;

  // clock box
  std::atomic<std::int64_t> offset_ns{0};
  std::atomic<bool> known{false};
  std::atomic<std::int32_t> wrong{0};
  std::atomic<std::int64_t> shown{0};
  HookRef<void()> on_clock;

  std::atomic<std::shared_ptr<const std::string>> lang;

  // answer box
  HookRef<void(const Error&)> on_bad;
  HookRef<void()> on_trouble;

  // the batch bell: the current waiting signal, absent until somebody waits
  struct Signal {
    std::mutex mu;  // guards fired
    std::condition_variable_any cv;
    bool fired = false;
  };
  std::mutex bell_mu;  // guards waiting
  std::shared_ptr<Signal> waiting;

  std::shared_ptr<Signal> next() {
    std::lock_guard lk(bell_mu);
    if (!waiting) waiting = std::make_shared<Signal>();
    return waiting;
  }
  void ring() {
    std::shared_ptr<Signal> s;
    {
      std::lock_guard lk(bell_mu);
      s = std::move(waiting);
      waiting.reset();
    }
    if (!s) return;
    std::lock_guard lk(s->mu);
    s->fired = true;
    s->cv.notify_all();
  }
};

}  // namespace kvn::api
