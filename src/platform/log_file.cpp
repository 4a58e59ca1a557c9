/*
 * Appends log records to one file while counting the bytes written; once the count passes kLogCut
 * the file is renamed to its ".old" name and a fresh one started. Open seeds the count from the
 * existing size, Write rotates under the mutex, Last joins the older and current files, and Close
 * or a failed reopen empties the path, which turns Write and Last into no-ops.
 */
#include "platform/log_file.h"

namespace kvn::platform {
namespace {
std::filesystem::path Older(const std::filesystem::path& p) {
  return p.string() + ".old";
}
}  // namespace

std::shared_ptr<LogFile> LogFile::Open(const std::filesystem::path& dir, FileSystem& fsys) {
  auto path = dir / "korvane.log";
  std::uint64_t count = 0;
  if (auto st = fsys.Stat(path); st.ok()) {
    if (st->size > kLogCut) {
      (void)fsys.Rename(path, Older(path));  // a failed rename is ignored
    } else {
      count = st->size;
    }
  }
  // Appending nothing creates the file when missing and shows that it can be opened.
  if (!fsys.AppendFile(path, "", kFileMode).ok()) return nullptr;
  return std::shared_ptr<LogFile>(new LogFile(fsys, path, count));
}

void LogFile::Write(std::string_view record) {
  std::lock_guard g(mu_);
  if (path_.empty()) return;
  if (count_ > kLogCut) {
    count_ = 0;
    (void)fsys_.Rename(path_, Older(path_));  // a failed rename is ignored
    if (!fsys_.AppendFile(path_, "", kFileMode).ok()) {
      path_.clear();  // given up for the rest of the process
      return;
    }
  }
  if (fsys_.AppendFile(path_, record, kFileMode).ok()) count_ += record.size();
}

std::string LogFile::Last(std::size_t n) {
  std::filesystem::path p;
  {
    std::lock_guard g(mu_);
    p = path_;
  }
  if (p.empty()) return {};
  auto cur = fsys_.ReadFile(p);
  if (!cur.ok()) return {};
  std::string all = std::move(*cur);
  // The older file is read and put in front only when the current one alone is shorter than n.
  if (all.size() < n) {
    if (auto old = fsys_.ReadFile(Older(p)); old.ok()) all = *old + all;
  }
  if (all.size() > n) {
    all = all.substr(all.size() - n);
    // Drops the partial first line after the cut; without any newline the whole cut tail is kept.
    if (auto nl = all.find('\n'); nl != std::string::npos) all = all.substr(nl + 1);
  }
  return all;
}

void LogFile::Close() {
  std::lock_guard g(mu_);
  path_.clear();
}

std::filesystem::path LogFile::Path() {
  std::lock_guard g(mu_);
  return path_;
}

}  // namespace kvn::platform
