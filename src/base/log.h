// The log: key=value records with the levels debug, info, warn and error.
//
//   log::Info("bridge listening", {{"profile", key}, {"port", port}});
//   -> time=2026-12-15T03:24:31.123Z level=INFO msg="bridge listening" profile=gold port=5555
//
// Records go to every sink of the process logger: standard error by default, the rotating
// "korvane.log" once the program entry opens it (platform/log_file.h), and a MemorySink in
// tests. Values print as %v prints them; a value holding white space, '"' or '=' is quoted.
// Never pass a secret (token, key, password) as a value.
//
// Thread-safe: records are written whole, one at a time.
#pragma once

#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/format.h"

namespace kvn::log {

enum class Level { kDebug = 0, kInfo = 1, kWarn = 2, kError = 3 };

// "debug", "info", "warn", "error" (any case) to a level; unknown text gives kInfo.
Level ParseLevel(std::string_view s);
std::string_view LevelName(Level l);  // "DEBUG", "INFO", "WARN", "ERROR"

struct Field {
  Field(std::string_view k, const FormatArg& v);
  std::string key;
  std::string value;
};

// Where records go. Write receives one whole record line, ending in "\n".
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Write(std::string_view record) = 0;
};

// Keeps every record in memory, for tests.
class MemorySink : public Sink {
 public:
  void Write(std::string_view record) override;
  std::vector<std::string> Records() const;
  // Whether some record contains every one of the given texts.
  bool Has(std::initializer_list<std::string_view> parts) const;
  void Clear();

 private:
  mutable std::mutex mu_;
  std::vector<std::string> records_;
};

class Logger {
 public:
  Logger();
  void SetLevel(Level l);
  Level GetLevel() const;
  // The clock of the records' times. The logger shares the clock's ownership, so a record
  // written late (during exit, by a task that outlives its owner) never reads a destroyed
  // clock; nullptr restores the system clock (never destroyed).
  void SetClock(std::shared_ptr<const Clock> clock);
  // Replaces all sinks; an empty list silences the logger.
  void SetSinks(std::vector<std::shared_ptr<Sink>> sinks);
  void AddSink(std::shared_ptr<Sink> sink);
  void RemoveSink(const std::shared_ptr<Sink>& sink);
  void Log(Level l, std::string_view msg, std::initializer_list<Field> fields);

 private:
  mutable std::mutex mu_;  // guards every member; held while a record is written
  Level level_ = Level::kInfo;
  std::shared_ptr<const Clock> clock_;
  std::vector<std::shared_ptr<Sink>> sinks_;
};

// The process logger (writes to standard error until told otherwise).
Logger& Default();

// One record line as the logger writes it, without the line end.
std::string Record(TimePoint at, Level l, std::string_view msg,
                   std::initializer_list<Field> fields);

inline void Debug(std::string_view msg, std::initializer_list<Field> f = {}) {
  Default().Log(Level::kDebug, msg, f);
}
inline void Info(std::string_view msg, std::initializer_list<Field> f = {}) {
  Default().Log(Level::kInfo, msg, f);
}
inline void Warn(std::string_view msg, std::initializer_list<Field> f = {}) {
  Default().Log(Level::kWarn, msg, f);
}
inline void Error(std::string_view msg, std::initializer_list<Field> f = {}) {
  Default().Log(Level::kError, msg, f);
}

// Standard error as a sink; failures of the stream are ignored.
std::shared_ptr<Sink> StderrSink();

// Installs a MemorySink as the only sink of the process logger for the life of the object
// (restoring standard error after), so a test can read what was logged.
class CaptureLog {
 public:
  CaptureLog();
  ~CaptureLog();
  MemorySink& sink() { return *sink_; }

 private:
  std::shared_ptr<MemorySink> sink_;
};

}  // namespace kvn::log
