// The program's log destination and its crash record.
//
// Owns: the process's log file ("korvane.log" in the data folder, rotated into
// "korvane.log.old" past 5 MiB, platform/log_file.h) and "crash.json", the record of the
// last failed command or fault of the main task.
//
// Every record goes to standard error and to the log file, as two independent sinks of the
// process logger: a record the file refuses (a full disk) still reaches standard error,
// and a failure of standard error is never reported. The file is opened once, at the
// first call of Open (the first logger built, or the error line of a failed command).
//
// Threads: any thread; the log file has its own lock (held while a record is written), the
// writer's state one more (held only to open or swap the file).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/log.h"
#include "base/result.h"
#include "platform/fs.h"
#include "platform/log_file.h"

namespace kvn::app {

// Finds (and makes) the data folder.
using DataDirFn = std::function<Result<std::filesystem::path>()>;

inline constexpr std::size_t kLogTailBytes = 32768;      // the crash record's log
inline constexpr std::size_t kSupportLogBytes = 524288;  // the support page's log
inline constexpr std::string_view kCrashFile = "crash.json";

// A sink writing whole records to a stream; the stream's failures are ignored.
class StreamSink final : public log::Sink {
 public:
  explicit StreamSink(std::ostream& os) : os_(os) {}
  void Write(std::string_view record) override;

 private:
  std::mutex mu_;
  std::ostream& os_;
};

class LogWriter {
 public:
  // `err` is the standard error stream; `logger` the process logger whose sinks it sets.
  LogWriter(DataDirFn data_dir, platform::FileSystem& fs, std::ostream& err, log::Logger& logger);

  // On the first call: opens the log file in the data folder (no file when the folder
  // cannot be found or the file cannot be opened) and points the logger at standard error
  // and the file. Later calls do nothing.
  void Open();

  // Writes `text` and a line end, as it stands (not a key=value record), to the log file
  // and to standard error; opens the file first when it is not open.
  void BareLine(std::string_view text);

  // The end of the log of at most n bytes (the older file first), from a line start; empty
  // when no file is open.
  std::string LastOfLog(std::size_t n);
  std::string LogTail() { return LastOfLog(kLogTailBytes); }
  std::string SupportLog() { return LastOfLog(kSupportLogBytes); }

  // Stops writing to the file; records reach standard error only.
  void Close();

 private:
  DataDirFn data_dir_;
  platform::FileSystem& fs_;
  std::shared_ptr<StreamSink> err_;
  log::Logger& logger_;
  std::mutex mu_;  // guards opened_ and file_
  bool opened_ = false;
  std::shared_ptr<platform::LogFile> file_;
};

// The content of "crash.json": {"component", "message", "stack", "log", "app_version",
// "os", "at"}, every key always present, "at" in RFC 3339.
struct CrashRecord {
  std::string Component;  // the command word, or "main"
  std::string Message;    // the error's text, or "panic: " and the fault
  std::string Stack;      // empty for a failed command
  std::string Log;        // the last 32 KiB of the log
  std::string AppVersion;
  std::string OS;
  TimePoint At{};
};

// The system and processor the program was built for, as "linux/amd64".
std::string_view BuildOS();

// Writes the crash record into the data folder, in place, owner-only, replacing an older
// one. Silent: no data folder or a failed write writes nothing.
void RecordCrash(const DataDirFn& data_dir, platform::FileSystem& fs, const Clock& clock,
                 LogWriter& log, std::string_view component, std::string_view message,
                 std::string_view stack);

// The stored crash record, and removes the file whatever it holds; nullopt when there is
// none or it does not decode.
std::optional<CrashRecord> TakePendingCrash(const DataDirFn& data_dir, platform::FileSystem& fs);

}  // namespace kvn::app
