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

TaskGroup::TaskGroup() : st_(std::make_shared<State>()) {}

TaskGroup::~TaskGroup() {
  Join();
  // Only the caller's own entry can be left: let its thread end on its own. The task keeps
  // the state alive until then.
  std::lock_guard g(st_->mu);
  for (Entry& e : st_->threads) {
    if (e.thread.joinable()) e.thread.detach();
  }
}

void TaskGroup::takeEndedLocked(std::list<Entry>& out) {
  const auto self = std::this_thread::get_id();
  for (auto it = st_->threads.begin(); it != st_->threads.end();) {
    auto next = std::next(it);
    // A done task has only its last statements left; joining it waits for no real work.
    if (it->done && it->thread.get_id() != self) out.splice(out.end(), st_->threads, it);
    it = next;
  }
}

void TaskGroup::Go(std::string name, std::function<void()> fn) {
  std::list<Entry> ended;
  {
    std::lock_guard g(st_->mu);
    takeEndedLocked(ended);
    ++st_->running;
    auto& entry = st_->threads.emplace_back();
    Entry* e = &entry;
    entry.thread =
        std::jthread([st = st_, e, name = std::move(name), fn = std::move(fn)]() mutable {
          {
            // The captured state goes before the task counts as ended, on this thread and
            // outside the lock: its destructor may call back into the group.
            std::function<void()> run = std::move(fn);
            RunGuarded(name, run);
          }
          std::lock_guard g2(st->mu);
          --st->running;
          e->done = true;
        });
  }
  for (Entry& e : ended) e.thread.join();
}

void TaskGroup::Join() {
  const auto self = std::this_thread::get_id();
  while (true) {
    std::list<Entry> batch;
    {
      std::lock_guard g(st_->mu);
      for (auto it = st_->threads.begin(); it != st_->threads.end();) {
        auto next = std::next(it);
        if (it->thread.get_id() != self) batch.splice(batch.end(), st_->threads, it);
        it = next;
      }
    }
    if (batch.empty()) return;
    for (Entry& e : batch) {
      if (e.thread.joinable()) e.thread.join();
    }
  }
}

int TaskGroup::Running() const {
  std::lock_guard g(st_->mu);
  return st_->running;
}

TaskGroup& ProcessTasks() {
  static TaskGroup* group = new TaskGroup();  // never destroyed: tasks may outlive main
  return *group;
}

void Go(std::string name, std::function<void()> fn) {
  ProcessTasks().Go(std::move(name), std::move(fn));
}

}  // namespace kvn
