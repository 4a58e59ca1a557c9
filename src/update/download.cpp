// Download: fetching, resuming, checking and staging an offered build.

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "base/numbers.h"
#include "live/http.h"
#include "platform/program.h"
#include "update/update.h"

namespace kvn::update {

namespace fs = std::filesystem;

namespace {

// The download is written without the run bit; the staged build gets it after its checks.
constexpr std::uint32_t kPartMode = 0644;
constexpr std::uint32_t kProgramMode = 0755;
// Bytes gathered before they are appended to the download.
constexpr std::size_t kWriteChunk = 256 * 1024;
// Progress without a usable total: a report every this many bytes.
constexpr std::int64_t kProgressStep = 256 * 1024;

bool gatewayError(int status) {
  return status == 502 || status == 503 || status == 504 || (status >= 520 && status <= 527);
}

// Ends a download that received nothing for kStallLimit: a thread of its own waits on the
// clock until the last arrival plus the limit, and then only cancels the download's context.
class StallTimer {
 public:
  StallTimer(const Clock& clock, std::function<void()> cancel)
      : clock_(clock), cancel_(std::move(cancel)), deadline_(clock.Now() + kStallLimit) {
    thread_ = std::thread([this] { run(); });
  }
  ~StallTimer() { Stop(); }

  // Every read that brought at least one byte.
  void Rearm() {
    std::lock_guard g(mu_);
    deadline_ = clock_.Now() + kStallLimit;
  }
  void Stop() {
    {
      std::lock_guard g(mu_);
      done_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  bool Fired() const {
    std::lock_guard g(mu_);
    return fired_;
  }

 private:
  void run() {
    std::unique_lock lk(mu_);
    while (!done_) {
      auto r = clock_.Wait(Context::Background(), lk, cv_, deadline_, [this] { return done_; });
      if (!r.ok() || *r) return;
      if (clock_.Now() >= deadline_) {
        fired_ = true;
        lk.unlock();
        cancel_();
        return;
      }
    }
  }

  const Clock& clock_;
  std::function<void()> cancel_;
  mutable std::mutex mu_;  // guards deadline_, done_ and fired_
  std::condition_variable_any cv_;
  TimePoint deadline_;
  bool done_ = false;
  bool fired_ = false;
  std::thread thread_;
};

// The Progress reports of one answer: at least a fiftieth of the total apart (every
// kProgressStep when the total is unknown or below 50 bytes), and a last one at the end.
class ProgressReports {
 public:
  ProgressReports(const std::function<void(std::int64_t, std::int64_t)>& fn, std::int64_t offset,
                  std::int64_t length)
      : fn_(fn), done_(offset), reported_(offset) {
    total_ = length > 0 ? length + offset : length;
    step_ = total_ >= 50 ? total_ / 50 : kProgressStep;
  }
  void Add(std::int64_t n) {
    done_ += n;
    if (fn_ && done_ - reported_ >= step_) report();
  }
  void End() {
    if (fn_ && done_ > reported_) report();
  }

 private:
  void report() {
    reported_ = done_;
    fn_(done_, total_);
  }
  const std::function<void(std::int64_t, std::int64_t)>& fn_;
  std::int64_t done_;
  std::int64_t reported_;
  std::int64_t total_ = 0;
  std::int64_t step_ = kProgressStep;
};

std::string canonical(const VersionNumbers& v) {
  return Format("%d.%d.%d", v.major, v.minor, v.patch);
}

}  // namespace

Status renameWhenFree(const Context& ctx, const Clock& clock, platform::FileSystem& fsys,
                      const fs::path& from, const fs::path& to) {
  Status last;
  for (int i = 0; i < kRenameTries; ++i) {
    last = fsys.Rename(from, to);
    if (last.ok()) return last;
    if (i + 1 == kRenameTries || !clock.SleepFor(ctx, kRenamePause).ok()) break;
  }
  return last;
}

Result<fs::path> Updater::programFile() const {
  if (!program_.empty()) return program_;
  return platform::OwnProgramFile();
}

Result<fs::path> Updater::Download(const Context& parent, const Available& a) {
  // 1. The files. The name carries the version as read, so no text of the server's reaches
  // the path.
  KVN_ASSIGN_OR_RETURN(VersionNumbers version, parseVersion(a.Version), "server latest version");
  KVN_ASSIGN_OR_RETURN(fs::path exe, programFile(), "staging update");
  const fs::path dir = exe.parent_path();
  const std::string base = exe.filename().string();
  const fs::path part = exe.string() + ".v" + canonical(version) + ".part";
  const fs::path staged = exe.string() + ".new";
  if (auto names = fs_->List(dir); names.ok()) {
    for (const std::string& n : *names) {
      if (n.size() >= base.size() + 7 && n.starts_with(base + ".v") && n.ends_with(".part") &&
          n != part.filename().string()) {
        (void)fs_->Remove(dir / n);  // another version's download is abandoned
      }
    }
  }

  // 2. The limits: 2 hours for the whole download, and a context the stall timer can end.
  auto [limited, end_limit] = WithTimeout(parent, *clock_, kDownloadLimit);
  auto [ctx, cancel] = WithCancel(limited);
  struct EndAll {
    std::function<void()> a, b;
    ~EndAll() {
      b();
      a();
    }
  } end_all{end_limit, cancel};

  // 3. Where to resume.
  std::int64_t offset = 0;
  if (auto st = fs_->Stat(part); st.ok() && st->size > 0) {
    offset = static_cast<std::int64_t>(std::min<std::uint64_t>(st->size, kMaxBinary + 1));
  }

  // 4.-9. Request, with at most kMaxRequests tries on gateway errors.
  std::optional<Error> open_error;   // opening the download failed
  std::optional<Error> write_error;  // appending to it failed
  std::optional<Error> body_error;   // reading the answer failed
  std::int64_t written = 0;          // bytes of this answer on disk
  std::string pending;               // bytes of this answer not yet on disk
  std::unique_ptr<StallTimer> timer;
  std::unique_ptr<ProgressReports> progress;
  std::int64_t room = 0;  // bytes this answer may still bring
  auto flush = [&]() {
    if (pending.empty() || write_error) return;
    if (Status st = fs_->AppendFile(part, pending, kPartMode); !st.ok()) {
      write_error = st.error();
      return;
    }
    written += static_cast<std::int64_t>(pending.size());
    pending.clear();
  };

  live::HttpHead head;
  for (int requests = 1;; ++requests) {
    live::HttpRequest req;
    req.url = a.BinaryURL;
    req.follow = true;  // the request carries no credential; the signature decides
    if (offset > 0) req.headers.emplace_back("Range", Format("bytes=%d-", offset));
    const bool last_try = requests >= kMaxRequests;
    auto on_head = [&](const live::HttpHead& h) {
      if (gatewayError(h.status) && !last_try) return false;
      if (h.status != 200 && h.status != 206) return false;
      // 6. Open the download: from its start for a whole answer, appending for a range.
      Status st = h.status == 200 ? fs_->WriteFile(part, "", kPartMode, false)
                                  : fs_->AppendFile(part, "", kPartMode);
      if (st.ok()) st = fs_->Chmod(part, kPartMode);
      if (!st.ok()) {
        open_error = st.error();
        return false;
      }
      if (h.status == 200) offset = 0;
      room = kMaxBinary + 1 - offset;
      std::int64_t length = -1;
      if (auto cl = h.Header("Content-Length")) {
        if (auto n = ParseInt(*cl); n.ok() && *n >= 0) length = *n;
      }
      // 7. The stall timer, 8. the progress reports.
      timer = std::make_unique<StallTimer>(*clock_, cancel);
      progress = std::make_unique<ProgressReports>(Progress, offset, length);
      return true;
    };
    auto on_body = [&](std::string_view chunk) {
      if (!chunk.empty() && timer) timer->Rearm();
      const auto take = static_cast<std::size_t>(
          std::clamp<std::int64_t>(room, 0, static_cast<std::int64_t>(chunk.size())));
      pending.append(chunk.substr(0, take));
      room -= static_cast<std::int64_t>(take);
      if (pending.size() >= kWriteChunk) flush();
      if (write_error) return false;
      if (progress) progress->Add(static_cast<std::int64_t>(take));
      return take == chunk.size();  // at the limit: the rest is not read
    };
    auto done = http_->Do(ctx, req, on_head, on_body, {}, &body_error);
    if (!done.ok()) return Wrap(done.error(), "downloading update");
    head = *done;
    if (!gatewayError(head.status) || last_try) break;
    // A gateway error: the answer is closed; ask again after a pause.
    if (Status st = clock_->SleepFor(ctx, kRetryPause); !st.ok()) {
      return Wrap(st.error(), "downloading update");
    }
  }

  // 5. By status.
  switch (head.status) {
    case 200:
    case 206:
      break;
    case 404:
    case 410:
      (void)fs_->Remove(part);
      return ErrNotServed;
    case 416:
      (void)fs_->Remove(part);
      return Error(
          "downloading update: the partial download does not match the build, starting over");
    default:
      return Errorf("downloading update: HTTP %d", head.status);
  }
  if (open_error) return Wrap(*open_error, "staging update");

  // 9. The end of the body: what is kept stays for the next try.
  flush();
  const bool stalled = timer && (timer->Stop(), timer->Fired());
  if (progress) progress->End();
  std::optional<Error> failed;
  if (stalled) {
    failed = ErrStalled;
  } else if (auto e = limited.Err()) {
    failed = *e;
  } else if (body_error) {
    failed = *body_error;
  } else if (write_error) {
    failed = *write_error;
  }
  if (failed) {
    return Errorf("downloading update (%d bytes kept, it resumes from there): %w", offset + written,
                  *failed);
  }

  // 10.-12. Size and signature, over the whole file as it lies on disk.
  KVN_ASSIGN_OR_RETURN(std::string content, fs_->ReadFile(part), "staging update");
  if (static_cast<std::int64_t>(content.size()) > kMaxBinary) {
    (void)fs_->Remove(part);
    return Error("downloaded binary is implausibly large");
  }
  if (!verify(content, a.Signature)) {
    (void)fs_->Remove(part);
    return ErrSignature;
  }

  // 13. Staged under its fixed name, and only now runnable.
  if (Status st = renameWhenFree(parent, *clock_, *fs_, part, staged); !st.ok()) {
    return Errorf("staging update: %w (%w)", st.error(), ErrInUse);
  }
  if (Status st = fs_->Chmod(staged, kProgramMode); !st.ok()) {
    (void)fs_->Remove(staged);
    return Wrap(st.error(), "staging update");
  }
  return staged;
}

}  // namespace kvn::update
