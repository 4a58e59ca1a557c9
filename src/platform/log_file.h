// The log file: "korvane.log" in the data folder, rotated into "korvane.log.old" once it
// passes 5 MiB (one older file at most), created 0600. Opened by the program entry and
// added to the process logger beside standard error.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "base/log.h"
#include "platform/fs.h"

namespace kvn::platform {

inline constexpr std::uint64_t kLogCut = 5242880;  // 5 MiB

class LogFile final : public log::Sink {
 public:
  // Opens `dir`/"korvane.log" for appending; a file already over the cut is first moved to
  // the older file. Returns nullptr when the file cannot be opened.
  static std::shared_ptr<LogFile> Open(const std::filesystem::path& dir,
                                       FileSystem& fsys = DefaultFS());
  void Write(std::string_view record) override;
  // The end of the log of at most n bytes, starting at a line start when it was cut.
  std::string Last(std::size_t n);
  // Stops writing to the file; later records reach the other sinks only.
  void Close();
  std::filesystem::path Path();

 private:
  LogFile(FileSystem& fsys, std::filesystem::path path, std::uint64_t count)
      : fsys_(fsys), path_(std::move(path)), count_(count) {}
  FileSystem& fsys_;
  std::mutex mu_;               // guards path_ and count_
  std::filesystem::path path_;  // empty once closed or given up
  std::uint64_t count_;
};

}  // namespace kvn::platform
