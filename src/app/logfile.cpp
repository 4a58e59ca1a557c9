/*
 * Sends the process's log records to standard error and a log file, and keeps a crash record in
 * the data folder. StreamSink writes whole records to a stream under its own lock. LogWriter opens
 * the log file once, on the first Open or BareLine, points the logger at both sinks, and Close
 * later drops the file so only standard error remains. RecordCrash stores a JSON record that
 * includes the log's tail, and TakePendingCrash removes that file before decoding it, so a stored
 * record is offered at most once.
 */
#include "app/logfile.h"

#include <nlohmann/json.hpp>

#include "app/commands.h"
#include "signal/signal.h"

namespace kvn::app {

void StreamSink::Write(std::string_view record) {
  // The lock keeps records written from different threads from interleaving; each record is
  // flushed at once.
  std::lock_guard lk(mu_);
  os_.write(record.data(), static_cast<std::streamsize>(record.size()));
  os_.flush();
  // Clearing the error state also lets later records be tried again after a failed write.
  os_.clear();  // a failure of the stream is never reported
}

LogWriter::LogWriter(DataDirFn data_dir, platform::FileSystem& fs, std::ostream& err,
                     log::Logger& logger)
    : data_dir_(std::move(data_dir)),
      fs_(fs),
      err_(std::make_shared<StreamSink>(err)),
      logger_(logger) {}

void LogWriter::Open() {
  std::shared_ptr<platform::LogFile> file;
  {
    std::lock_guard lk(mu_);
    if (opened_) return;
    // Set before the open is tried, so a missing data folder or a failed open is not retried on
    // later calls.
    opened_ = true;
    if (Result<std::filesystem::path> dir = data_dir_(); dir.ok()) {
      file_ = platform::LogFile::Open(*dir, fs_);
    }
    // The file is copied out and the logger's sinks are set after mu_ is released.
    file = file_;
  }
  std::vector<std::shared_ptr<log::Sink>> sinks{err_};
  if (file) sinks.push_back(file);
  logger_.SetSinks(std::move(sinks));
}

void LogWriter::BareLine(std::string_view text) {
  // Makes sure the file, if it can be opened, gets the line too.
  Open();
  std::string line(text);
  line += "\n";
  std::shared_ptr<platform::LogFile> file;
  {
    std::lock_guard lk(mu_);
    file = file_;
  }
  // The line goes to both destinations directly, bypassing the logger's record format.
  if (file) file->Write(line);
  err_->Write(line);
}

std::string LogWriter::LastOfLog(std::size_t n) {
  std::shared_ptr<platform::LogFile> file;
  {
    std::lock_guard lk(mu_);
    file = file_;
  }
  // LastOfLog does not open the file: it is empty before the first Open and after Close.
  return file ? file->Last(n) : std::string();
}

void LogWriter::Close() {
  std::shared_ptr<platform::LogFile> file;
  {
    std::lock_guard lk(mu_);
    // The file is taken out under the lock and closed outside it; opened_ stays true, so Open
    // never reopens it.
    file = std::move(file_);
    file_.reset();
  }
  if (file) file->Close();
  // The logger is pointed back at standard error alone, so no record goes to the closed file.
  logger_.SetSinks({err_});
}

std::string_view BuildOS() {
  return KVN_BUILD_OS;
}

void RecordCrash(const DataDirFn& data_dir, platform::FileSystem& fs, const Clock& clock,
                 LogWriter& log, std::string_view component, std::string_view message,
                 std::string_view stack) {
  Result<std::filesystem::path> dir = data_dir();
  if (!dir.ok()) return;
  nlohmann::ordered_json j;
  j["component"] = component;
  j["message"] = message;
  j["stack"] = stack;
  // Up to 32768 bytes of the log's end are read before the record is written.
  j["log"] = log.LogTail();
  j["app_version"] = Version();
  j["os"] = BuildOS();
  j["at"] = FormatRFC3339(clock.Now());
  // The replace handler swaps invalid UTF-8 in the message, stack or log for a replacement
  // character instead of throwing.
  std::string text = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  (void)platform::WriteOwnerOnly(fs, *dir / kCrashFile, text);  // silent by design
}

std::optional<CrashRecord> TakePendingCrash(const DataDirFn& data_dir, platform::FileSystem& fs) {
  Result<std::filesystem::path> dir = data_dir();
  if (!dir.ok()) return std::nullopt;
  const std::filesystem::path p = *dir / kCrashFile;
  Result<std::string> raw = fs.ReadFile(p);
  if (!raw.ok()) return std::nullopt;
  (void)fs.Remove(p);  // gone whatever follows
  // A missing or non-string "component" or "message" throws and yields nullopt; the other keys
  // default to empty.
  try {
    nlohmann::json j = nlohmann::json::parse(*raw);
    CrashRecord r;
    r.Component = j.at("component").get<std::string>();
    r.Message = j.at("message").get<std::string>();
    r.Stack = j.value("stack", "");
    r.Log = j.value("log", "");
    r.AppVersion = j.value("app_version", "");
    r.OS = j.value("os", "");
    // An absent or empty "at" leaves At at its default, but an "at" that does not parse discards
    // the whole record.
    if (std::string at = j.value("at", ""); !at.empty()) {
      Result<TimePoint> t = signal::ParseTime(at);
      if (!t.ok()) return std::nullopt;
      r.At = *t;
    }
    return r;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

}  // namespace kvn::app
