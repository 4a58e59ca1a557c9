/*
 * Drains the outbox in the background: Run waits for a wake or a deadline, lets entries settle,
 * then calls flush. flush reads pending entries in batches, maps each to a Wire with its profile
 * id, sends them under a time limit and confirms what the service acknowledged. A failed flush
 * sets a growing wait from Backoff; a success resets it.
 */
#include "live/uploader.h"

#include <algorithm>

#include "base/log.h"

namespace kvn::live {

namespace {

constexpr int kBatch = 200;
constexpr Duration kSettle = std::chrono::milliseconds(150);
constexpr Duration kIdle = std::chrono::seconds(30);
constexpr Duration kSendLimit = std::chrono::seconds(20);
constexpr Duration kFirstBackoff = std::chrono::seconds(1);
constexpr Duration kLongestBackoff = std::chrono::seconds(60);

}  // namespace

// Examples: 0 gives 1 s, 1 s gives 2 s, 32 s gives 60 s rather than 64, and 60 s stays 60 s.
Duration Backoff(Duration previous) {
  // Doubling is bounded before it can overflow: the previous wait is at most a minute.
  return std::clamp(2 * std::min(previous, kLongestBackoff), kFirstBackoff, kLongestBackoff);
}

Status Uploader::flush(const Context& ctx, int batch) {
  const Clock& clock = Out->clock();
  while (true) {
    KVN_ASSIGN_OR_RETURN(std::vector<Kept> kept, Out->Pending(batch));
    if (kept.empty()) return OkStatus();
    std::vector<Wire> wires;
    wires.reserve(kept.size());
    for (Kept& k : kept) {
      // Without a ProfileID hook every entry goes out with profile 0.
      std::int64_t profile = ProfileID ? ProfileID(k.Profile) : 0;
      wires.push_back(Wire{k.Seq, profile, std::move(k.Type), std::move(k.At), std::move(k.Data)});
    }
    auto [limited, cancel] = WithTimeout(ctx, clock, kSendLimit);
    Result<std::int64_t> ack =
        Send ? Send(limited, wires) : Result<std::int64_t>(Error("live: no sender"));
    // Releases the timeout right after Send returns, whether it succeeded or not.
    cancel();
    if (!ack.ok()) return ack.error();
    // An acknowledgement below the first sequence sent means none of this batch was taken, so
    // nothing is confirmed and the entries stay.
    if (*ack < wires.front().seq) return ErrNoneConfirmed;
    // Entries added after this pass read them may have numbers up to what the service
    // claims: only what was sent can have been taken.
    KVN_RETURN_IF_ERROR(Out->confirm(std::min(*ack, wires.back().seq)));
    // A short batch means the outbox held no more when read; a full one may leave more, so the
    // loop runs again.
    if (static_cast<int>(wires.size()) < batch) return OkStatus();
  }
}

void Uploader::Run(const Context& ctx) {
  const Clock& clock = Out->clock();
  const int batch = Batch > 0 ? Batch : kBatch;
  const Duration settle = Settle > Duration(0) ? Settle : kSettle;
  const Duration idle = Idle > Duration(0) ? Idle : kIdle;
  Duration delay{0};
  bool failing = false;
  while (true) {
    // A backing-off run waits at most `delay`, otherwise at most `idle`; an error from the wait
    // ends the task.
    Result<bool> woke = Out->AwaitWake(ctx, clock.Now() + (delay > Duration(0) ? delay : idle));
    if (!woke.ok()) return;
    // The settle pause lets a burst of new entries gather into one pass.
    if (!clock.SleepFor(ctx, settle).ok()) return;
    Status s = flush(ctx, batch);
    if (!s.ok()) {
      // A failure caused by the run context ending stops the task without logging.
      if (ctx.Done()) return;
      // `failing` still holds the previous pass's outcome, so only the first failure in a row is
      // logged.
      if (!failing) {
        log::Warn("live: the server did not take events; they wait here",
                  {{"error", s.error().Text()}});
      }
      delay = Backoff(delay);
    } else {
      if (failing) log::Info("live: the server takes events again");
      delay = Duration(0);
    }
    failing = !s.ok();
  }
}

}  // namespace kvn::live
