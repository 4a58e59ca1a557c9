// The health file: "health" in the data folder says that this process runs, which version
// it is and, while a restart is under way, how far the restart has come. Rewritten every
// 30 seconds by the health writer (KeepHealth) and at every step of a restart; never read
// by the program itself. Also `Within`, the time limit a restart puts around one step.
//
// The file: one compact JSON object and a line end, keys in this order: "pid", "version",
// "state" ("running" or "restarting"), "step" and "to" (when not empty), "since" (while
// restarting), "step_since" (while restarting and a step has begun), "at"; times in UTC
// RFC 3339. Written to "health.<pid>" (0600) and renamed over "health".
//
// Threads: every operation may be called at once from the health writer and the restart;
// one lock guards the record's fields and is held while the file is written (a small local
// file; holding it keeps two writes from crossing).
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/logfile.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/log.h"
#include "platform/fs.h"

namespace kvn::app {

inline constexpr std::string_view kHealthFile = "health";
inline constexpr Duration kHealthEvery = std::chrono::seconds(30);

class AppHealth {
 public:
  struct Options {
    DataDirFn data_dir;
    platform::FileSystem* fs = nullptr;  // null: the real file system
    const Clock* clock = nullptr;        // null: the system clock
    int pid = 0;                         // 0: this process's id
    std::string version;                 // empty: the program's version
  };
  explicit AppHealth(Options o);

  // Where the restart's progress is logged (none until the health writer starts).
  void SetLogger(log::Logger* logger);

  // Writes the file; nothing once handed over. Failures are silent.
  void Write();
  // A restart begins now, installing `target` (empty: the same build). Writes nothing.
  void Restarting(std::string target);
  // The restart reached `step` now: writes the file and logs "the restart reached a step"
  // with "step" and the extra attributes.
  void At(std::string step, std::vector<log::Field> extra = {});
  // The restart was called off: running again; writes the file.
  void Back();
  // The restart handed over to a successor: the file is never written again.
  void HandedOver();
  // While a restart is under way: logs "the restart is under way" with "step", "for" and
  // "at_step_for" (whole seconds, as "1m30s").
  void UnderWay();

 private:
  void writeLocked();
  Options o_;
  std::mutex mu_;  // guards everything below
  log::Logger* logger_ = nullptr;
  TimePoint since_{};
  std::string step_;
  TimePoint step_since_{};
  std::string target_;
  bool handed_over_ = false;
};

// The health writer: gives `logger` to `h`, then every 30 seconds writes the file and logs
// the restart's progress, until `ctx` ends.
void KeepHealth(const Context& ctx, const Clock& clock, AppHealth& h, log::Logger& logger);

// Runs fn as a task of its own and waits until it returned or `limit` passed on `clock`,
// whichever is first; true when it returned. After a time-out fn goes on running alone.
bool Within(const Clock& clock, Duration limit, std::function<void()> fn);

// A duration as whole seconds in hours, minutes and seconds: "0s", "45s", "1m30s", "2h0m5s".
std::string DurationText(Duration d);

}  // namespace kvn::app
