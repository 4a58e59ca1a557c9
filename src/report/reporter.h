// kvn::report::Reporter, the error reporter: the program's one channel for error reports
// to the vendor's service, and the starter of its named background tasks.
//
// Owns: the memory of report keys queued within the last hour (at most 1024 keys), the
// bounded queue of reports waiting to be sent (64 by default), and the guard of the tasks
// it starts (a crash is logged as "panic recovered", reported with the thrower's stack,
// and the rest of the process runs on).
//
// Callers: the program entry creates one Reporter, runs Run as a plain background task and
// hands Error (or the reporter) to the components that report; every named background
// task is started through Go.
//
// Concurrency: Error, Recover and Go may be called from any thread; they never wait.
// `mu_` guards only the check and update of the key memory; `queue_mu_` only the queue.
// Building a report and calling LogTail happen outside both. One consumer (Run) sends,
// one report at a time, outside every lock.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "api/client.h"
#include "api/service.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/task.h"

namespace kvn::report {

// The cuts of a report, in bytes (each cut ends on a character boundary).
inline constexpr std::size_t kMessageCut = 4000;
inline constexpr std::size_t kStackCut = 60000;
inline constexpr std::size_t kLogCut = 60000;
// The same component and message are reported at most once in this time.
inline constexpr auto kRepeatQuiet = std::chrono::hours(1);
// Keys remembered before the memory starts afresh.
inline constexpr std::size_t kMaxKeys = 1024;
inline constexpr std::size_t kQueueSize = 64;
// Each report is sent within this time.
inline constexpr auto kSendLimit = std::chrono::seconds(10);

// The text cut to at most `max` bytes, ending before a UTF-8 character that would not fit
// whole.
std::string CutText(std::string_view text, std::size_t max);

class Reporter {
 public:
  // Reports go through `client`'s error endpoint; `version` is sent in every report; the
  // clock gives "now" for the hourly limit and the send limit; tasks started by Go run in
  // `tasks`.
  Reporter(std::shared_ptr<api::Client> client, std::string version, const Clock& clock,
           TaskGroup& tasks, std::size_t queue_size = kQueueSize);

  // The end of the program's log (may be left empty; set before the first report).
  std::function<std::string()> LogTail;

  // Sends queued reports one at a time, in queue order, until ctx ends. A failed send is
  // logged at debug level ("error report not delivered") and not retried.
  void Run(const Context& ctx);

  // Queues a report of the error's text under the component; nothing for no error.
  void Error(std::string_view component, const std::optional<kvn::Error>& err);

  // The crash handler for a task's edge: logs "panic recovered" (component, panic) at
  // error level and queues "panic: <text>" with the stack of the throw. Nothing when
  // `crash` is null.
  void Recover(std::string_view component, std::exception_ptr crash);

  // Starts body as a background task named `name`, guarded by Recover; returns at once.
  void Go(std::string name, std::function<void()> body);

 private:
  void enqueue(std::string_view component, std::string_view message, std::string_view stack);

  std::shared_ptr<api::Client> client_;
  std::string version_;
  std::string os_;
  const Clock& clock_;
  TaskGroup& tasks_;
  std::size_t queue_size_;

  std::mutex mu_;  // guards last_sent_
  std::unordered_map<std::string, TimePoint> last_sent_;

  std::mutex queue_mu_;  // guards queue_
  std::condition_variable_any queue_cv_;
  std::deque<api::ErrorReport> queue_;
};

}  // namespace kvn::report
