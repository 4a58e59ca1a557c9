#include "report/reporter.h"

#include "base/log.h"
#include "platform/host.h"
#include "platform/stack.h"

namespace kvn::report {

std::string CutText(std::string_view text, std::size_t max) {
  if (text.size() <= max) return std::string(text);
  std::size_t end = max;
  // Step back over continuation bytes (10xxxxxx) to the start of the cut character.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

namespace {

std::string crashText(std::exception_ptr crash) {
  try {
    std::rethrow_exception(crash);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s;
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

Reporter::Reporter(std::shared_ptr<api::Client> client, std::string version, const Clock& clock,
                   TaskGroup& tasks, std::size_t queue_size)
    : client_(std::move(client)),
      version_(std::move(version)),
      os_(platform::Platform()),
      clock_(clock),
      tasks_(tasks),
      queue_size_(queue_size) {}

void Reporter::Run(const Context& ctx) {
  while (true) {
    api::ErrorReport r;
    {
      std::unique_lock lk(queue_mu_);
      Result<bool> ready =
          clock_.Wait(ctx, lk, queue_cv_, std::nullopt, [this] { return !queue_.empty(); });
      if (!ready.ok()) return;
      r = std::move(queue_.front());
      queue_.pop_front();
    }
    auto [limited, cancel] = WithTimeout(ctx, clock_, kSendLimit);
    Status s = client_->ReportError(limited, r);
    cancel();
    if (!s.ok()) {
      log::Debug("error report not delivered",
                 {{"component", r.component}, {"error", s.error().Text()}});
    }
  }
}

void Reporter::Error(std::string_view component, const std::optional<kvn::Error>& err) {
  if (!err) return;
  enqueue(component, err->Text(), "");
}

void Reporter::Recover(std::string_view component, std::exception_ptr crash) {
  if (!crash) return;
  std::string what = crashText(crash);
  std::string stack = platform::ThrowStack();
  if (stack.empty()) stack = platform::StackTrace();
  log::Error("panic recovered", {{"component", component}, {"panic", what}});
  enqueue(component, "panic: " + what, stack);
}

void Reporter::Go(std::string name, std::function<void()> body) {
  tasks_.Go(name, [this, name, body = std::move(body)] {
    try {
      body();
    } catch (...) {
      Recover(name, std::current_exception());
    }
  });
}

void Reporter::enqueue(std::string_view component, std::string_view message,
                       std::string_view stack) {
  std::string key = std::string(component) + "|" + std::string(message);
  {
    std::lock_guard lk(mu_);
    TimePoint now = clock_.Now();
    if (auto it = last_sent_.find(key); it != last_sent_.end() && now - it->second < kRepeatQuiet) {
      return;
    }
    last_sent_[key] = now;
    if (last_sent_.size() > kMaxKeys) {
      last_sent_.clear();
      last_sent_[key] = now;
    }
  }
  api::ErrorReport r;
  r.component = std::string(component);
  r.message = CutText(message, kMessageCut);
  r.stack = CutText(stack, kStackCut);
  r.app_version = version_;
  if (LogTail) r.log = CutText(LogTail(), kLogCut);
  r.os = os_;
  {
    std::lock_guard lk(queue_mu_);
    // A full queue drops the report; its key stays, so it is not reported again this hour.
    if (queue_.size() >= queue_size_) return;
    queue_.push_back(std::move(r));
  }
  queue_cv_.notify_one();
}

}  // namespace kvn::report
