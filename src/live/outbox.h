// kvn::live: the live outbox and its uploader. Every event that the live feed keeps is
// first written to `live.db` in the data folder; the uploader drains it to the vendor's
// service in batches, and only entries the service confirmed are deleted, so events
// survive a lost connection, a refused upload and a restart. At most 50,000 entries are
// kept; beyond that the oldest are let go.
//
// Owns: the database connection, the last sequence number given out, the running count of
// stored entries, the one-slot wake signal and the `paused_at` bookmark of the live feed.
//
// Callers: the program entry opens the outbox once (Open), records a pause, starts the
// uploader as the task "live-uploader" and closes it when `run` ends; the live feed calls
// Add on the publisher's thread (any thread) and Paused/Resume.
//
// Concurrency: `mu_` makes the choice of a sequence number and its insert one step and
// guards every statement on the single connection and the running count, so `last_` never
// runs ahead of the table. The wake signal has its own mutex; waking never blocks the
// adder. No callback runs under either.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "base/sqlite.h"
#include "events/events.h"

namespace kvn::live {

// The most entries kept.
inline constexpr std::int64_t kMaxEntries = 50000;

// One stored entry as read back.
struct Kept {
  std::int64_t Seq = 0;
  std::string Profile;
  std::string Type;
  std::string At;
  std::string Data;  // the stored JSON, unparsed
};

class Outbox {
 public:
  // Opens (creating when missing) the outbox database at `path` (WAL, busy timeout 5000 ms,
  // synchronous NORMAL), its two tables, and reads the last sequence number and the count.
  // Sequence numbers follow `clock` in microseconds.
  static Result<std::unique_ptr<Outbox>> Open(const std::filesystem::path& path,
                                              const Clock& clock = SystemClock::Instance());
  ~Outbox();
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // Closes the database; later calls fail.
  Status Close();

  // Stores the event's Profile, Type, At (UTC text) and the JSON of its Data (not its
  // Subject) under the next sequence number: the larger of last + 1 and now in whole
  // microseconds. Then lets the oldest entries go beyond kMaxEntries (logged as a warning
  // with `dropped`) and wakes the uploader. Gives the insert's error (the event is lost).
  Status Add(const events::Event& e);

  // Records the moment from which the feed stopped keeping events; an earlier recorded
  // moment stays. Errors are ignored.
  void Paused(TimePoint at);
  // Takes the recorded pause out: its time and true, or false when none is recorded, the
  // read fails or the stored text does not parse (the row is gone either way).
  std::pair<TimePoint, bool> Resume();

  // Up to `limit` entries, oldest first.
  Result<std::vector<Kept>> Pending(std::int64_t limit);
  // Deletes every entry up to and including `seq`.
  Status confirm(std::int64_t seq);

  // The number of stored entries (kept as a running count, not counted per add) and of
  // entries let go since open.
  std::int64_t Count() const;
  std::int64_t Dropped() const;

  // Waits for a wake-up (true, and the signal is taken), for `until` on the clock (false)
  // or for ctx's end (its error).
  Result<bool> AwaitWake(const Context& ctx, std::optional<TimePoint> until);

  const Clock& clock() const { return clock_; }

 private:
  Outbox(sqlite::Db db, const Clock& clock) : db_(std::move(db)), clock_(clock) {}
  void trim();

  mutable std::mutex mu_;  // guards db_, open_, last_, count_, dropped_
  sqlite::Db db_;
  bool open_ = true;
  std::int64_t last_ = 0;
  std::int64_t count_ = 0;
  std::int64_t dropped_ = 0;
  const Clock& clock_;

  std::mutex wake_mu_;  // guards wake_
  std::condition_variable_any wake_cv_;
  bool wake_ = false;
};

}  // namespace kvn::live
