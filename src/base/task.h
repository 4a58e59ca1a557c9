// Background tasks. Every thread the program starts goes through a TaskGroup: the task
// gets a name, whatever escapes it (an exception, a "panic" in the system's words) is
// caught, logged at error level and handed to the panic hook (the error reporter sets it),
// and the group can be joined, so tests can drain everything a component started.
//
// Thread-safe. A group's destructor joins its tasks.
#pragma once

#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace kvn {

// Called with the task's name and the escaped exception's text.
using PanicHook = std::function<void(std::string_view task, std::string_view what)>;

// Sets the process-wide hook called after a task's panic has been logged.
void SetPanicHook(PanicHook hook);

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { Join(); }

  // Starts fn on a thread of its own. Threads of tasks that have ended are joined here, so
  // a long-lived group that starts many short tasks does not pile them up.
  void Go(std::string name, std::function<void()> fn);
  // Waits for every task started so far (tasks may start further tasks; those are joined
  // too). Must not be called from one of the group's own tasks.
  void Join();
  // The number of tasks that have not finished.
  int Running() const;

 private:
  struct Entry {
    std::jthread thread;
    bool done = false;  // set by the task itself as it ends; guarded by mu_
  };
  // Joins the threads of tasks that have ended. Called with mu_ held.
  void reapLocked();

  mutable std::mutex mu_;  // guards threads_ and running_
  std::list<Entry> threads_;
  int running_ = 0;
};

// The process-wide group for tasks that live as long as the program.
TaskGroup& ProcessTasks();
// Shorthand for ProcessTasks().Go(...).
void Go(std::string name, std::function<void()> fn);

// Runs fn, catching what escapes it as a panic of `name`. Returns false after a panic.
bool RunGuarded(std::string_view name, const std::function<void()>& fn);

}  // namespace kvn
