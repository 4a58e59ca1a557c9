// Background tasks. Every thread the program starts goes through a TaskGroup: the task
// gets a name, whatever escapes it (an exception, a "panic" in the system's words) is
// caught, logged at error level and handed to the panic hook (the error reporter sets it),
// and the group can be joined, so tests can drain everything a component started.
//
// Thread-safe. A group's destructor joins its tasks.
//
// What a task may call on its own group: Go (start further tasks), Running, Join (it
// waits for every other task of the group, never for the caller itself) and even the
// group's destructor (it joins every other task; the caller's own task then ends on its
// own, its bookkeeping kept alive by the task). The state a task's function captured is
// destroyed on the task's own thread before the task counts as ended, never under the
// group's lock, so a destructor that calls back into the group (Running, Go) is safe. Two
// tasks that Join the same group wait for each other: let one task at most join.
#pragma once

#include <functional>
#include <list>
#include <memory>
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
  TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup();

  // Starts fn on a thread of its own. Threads of tasks that have ended are joined here
  // (outside the lock), so a long-lived group that starts many short tasks does not pile
  // them up.
  void Go(std::string name, std::function<void()> fn);
  // Waits for every task started so far but the caller's own (tasks may start further
  // tasks; those are joined too).
  void Join();
  // The number of tasks that have not finished.
  int Running() const;

 private:
  struct Entry {
    std::jthread thread;
    bool done = false;  // set by the task itself as it ends; guarded by State::mu
  };
  // Shared by the group and each of its running tasks, so that a task whose group was
  // destroyed from inside it still finds its entry and lock.
  struct State {
    std::mutex mu;             // guards threads and running
    std::list<Entry> threads;  // list nodes never move
    int running = 0;
  };
  // Moves the entries of tasks that have ended (not the caller's own) into `out`, to be
  // joined after the lock is released. Called with State::mu held.
  void takeEndedLocked(std::list<Entry>& out);

  std::shared_ptr<State> st_;
};

// The process-wide group for tasks that live as long as the program.
TaskGroup& ProcessTasks();
// Shorthand for ProcessTasks().Go(...).
void Go(std::string name, std::function<void()> fn);

// Runs fn, catching what escapes it as a panic of `name`. Returns false after a panic.
bool RunGuarded(std::string_view name, const std::function<void()>& fn);

}  // namespace kvn
