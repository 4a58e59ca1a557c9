#include "base/task.h"

#include <exception>

#include "base/log.h"

namespace kvn {
namespace {
std::mutex hook_mu;
PanicHook& Hook() {
  static PanicHook hook;
  return hook;
}
}  // namespace

void SetPanicHook(PanicHook hook) {
  std::lock_guard g(hook_mu);
  Hook() = std::move(hook);
}

bool RunGuarded(std::string_view name, const std::function<void()>& fn) {
  std::string what;
  try {
    fn();
    return true;
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown exception";
  }
  log::Error("panic", {{"task", name}, {"error", what}});
  PanicHook hook;
  {
    std::lock_guard g(hook_mu);
    hook = Hook();
  }
  if (hook) RunGuarded("panic-hook", [&] { hook(name, what); });
  return false;
}

void TaskGroup::reapLocked() {
  for (auto it = threads_.begin(); it != threads_.end();) {
    // A done task has only its last statements left; joining it waits for no real work.
    if (it->done && it->thread.get_id() != std::this_thread::get_id()) {
      it->thread.join();
      it = threads_.erase(it);
    } else {
      ++it;
    }
  }
}

void TaskGroup::Go(std::string name, std::function<void()> fn) {
  std::lock_guard g(mu_);
  reapLocked();
  ++running_;
  auto& entry = threads_.emplace_back();
  Entry* e = &entry;  // list nodes never move
  entry.thread = std::jthread([this, e, name = std::move(name), fn = std::move(fn)] {
    RunGuarded(name, fn);
    std::lock_guard g2(mu_);
    --running_;
    e->done = true;
  });
}

void TaskGroup::Join() {
  while (true) {
    std::list<Entry> batch;
    {
      std::lock_guard g(mu_);
      if (threads_.empty()) return;
      batch.swap(threads_);
    }
    for (auto& e : batch) {
      if (!e.thread.joinable()) continue;
      if (e.thread.get_id() != std::this_thread::get_id())
        e.thread.join();
      else
        e.thread.detach();
    }
  }
}

int TaskGroup::Running() const {
  std::lock_guard g(mu_);
  return running_;
}

TaskGroup& ProcessTasks() {
  static TaskGroup* group = new TaskGroup();  // never destroyed: tasks may outlive main
  return *group;
}

void Go(std::string name, std::function<void()> fn) {
  ProcessTasks().Go(std::move(name), std::move(fn));
}

}  // namespace kvn
