// The signal journal of one profile: `signals.db` in the profile's folder.
//
// Owns: the database file and its connections (one writer, a small pool of readers, every
// one in WAL mode with foreign keys on, synchronous NORMAL and the busy time), the schema
// and its migrations, the one-time import of the older line-per-record files, and every
// read and write of the journal's tables: signals and legs, the activity log, the arrivals
// inbox and its steps, dry runs, held approvals and the day tables.
//
// Called by: the supervisor (opens it, sets the hooks, binds the executor's callbacks to
// the read-outs, closes it), the listening pipeline (records, arrivals and steps), the
// executor's hooks (leg updates), the window (lists, stories, dry runs), the approval queue
// (as its Keeper) and the `history` command.
//
// Threads and locks: any thread may call any operation. `wmu_` admits one write at a time;
// each write is one "BEGIN IMMEDIATE" transaction on the writer connection, which only a
// holder of `wmu_` touches. No write copies the write-ahead log back into the database:
// a commit that leaves kCheckpointPages or more in it wakes the checkpoint task, which
// copies it on a connection of its own without blocking writers or readers (`cmu_` guards
// the task's flags and is held only to set or take them). Readers lease a connection of their own from the pool (`pmu_`
// guards the pool, held only to lease and return) and never take `wmu_`. `hmu_` guards the
// hooks and is held only to copy them. Hooks run on the caller's thread after the write has
// committed and every lock is released; a hook may call back into the store. A hook that
// throws is logged and the operation goes on.
//
// Contexts: every operation takes a Context. A write or read that waits for the write lock,
// for a pooled connection or for another program's lock on the file gives up when the
// context is done (ErrCanceled / ErrDeadlineExceeded, wrapped) and, when another program
// holds the file, after the busy time with ErrJournalBusy. A statement that runs while the
// context ends is interrupted. The Keeper operations (which the approval queue calls without
// a context) run under a deadline of their own: the busy time plus ten seconds.
//
// Errors: writes return the database's error (a SqliteError detail with its code); the
// read-outs report none (a failed read gives an empty or partial answer, as each says).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "approve/queue.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "base/task.h"
#include "platform/fs.h"
#include "store/records.h"

struct sqlite3;

namespace kvn::store {

// Another program holds the journal's write lock for longer than the busy time.
inline const Error ErrJournalBusy =
    Error::Fixed("the signal journal is held by another program (its write lock stayed taken)");
// An operation after Close.
inline const Error ErrClosed = Error::Fixed("signal journal closed");

// The newest schema version.
inline constexpr int kSchemaVersion = 14;

// The journal's database file in a profile's folder.
inline constexpr std::string_view kJournalFile = "signals.db";

// Whether `folder` holds a journal that OpenSignals would open or take in: the database
// file, or one of the older line files. Looks at the names only; creates nothing.
bool JournalIn(const std::filesystem::path& folder, platform::FileSystem& fs);

// The journal's time text: UTC, nine decimals, "Z" (30 characters); the zero TimePoint is
// "0001-01-01T00:00:00.000000000Z". Comparing two such texts compares the times.
std::string TimeText(TimePoint t);
// Reads any RFC 3339 text back (any number of decimals, any zone); none when it does not
// parse. "0001-01-01T00:00:00Z" reads as the zero TimePoint.
std::optional<TimePoint> ParseTimeText(std::string_view s);

// A record id: base-36 Unix nanoseconds of the system clock, then base 36 of three secure
// random bytes.
std::string NewID();

struct Options {
  const Clock* clock = nullptr;                              // the store's "now"; system clock
  std::chrono::milliseconds busy = std::chrono::seconds(5);  // the busy time, 1 ms .. 60 s
  int readers = 4;                                           // pooled read connections, 1 .. 16
  platform::FileSystem* fs = nullptr;                        // the real file system
};

// Hooks the supervisor sets right after opening. Unset hooks are skipped.
struct Hooks {
  // A signal's record or legs changed.
  std::function<void(const std::string& signal_id)> OnChange{};
  // A new activity record was stored (not for test records).
  std::function<void(const std::string& uid, const std::string& signal_id)> OnEvent{};
  // A step of an arrival was stored, an arrival was done or taken up.
  std::function<void(const std::string& peer, std::int64_t msg_id)> OnArrival{};
  // A held approval was added (with its JSON) or removed (empty data).
  std::function<void(const std::string& signal_id, bool added, std::string_view data)> OnApproval{};
};

class Conn;
class Tx;
struct Arg;

class SignalStore final : public approve::Keeper {
 public:
  // Creates `folder` (0700; an existing one is tightened to 0700), opens `signals.db` in it
  // (0600, its -wal and -shm files too), migrates it, imports the older line files into an
  // empty journal and ends the dry runs an earlier process left running. Any failure after
  // the database was opened closes it before the error is returned.
  static Result<std::unique_ptr<SignalStore>> OpenSignals(const Context& ctx,
                                                          const std::filesystem::path& folder,
                                                          Options opt = {});
  ~SignalStore() override;
  SignalStore(const SignalStore&) = delete;
  SignalStore& operator=(const SignalStore&) = delete;

  void SetHooks(Hooks h);
  Status Close();
  // The checkpoints the checkpoint task has run (for tests).
  std::int64_t Checkpoints() const;
  // The write-ahead log's length in pages from which the checkpoint task copies it back.
  static constexpr int kCheckpointPages = 1000;
  const std::filesystem::path& Path() const { return path_; }

  // --- signals and legs ---
  Status RecordSignal(const Context& ctx, Signal s);
  bool Empty(const Context& ctx);
  Status Import(const Context& ctx, const std::vector<Signal>& records);
  Result<std::vector<std::string>> ImportMissing(const Context& ctx,
                                                 const std::vector<Signal>& records);
  bool AppendLegs(const Context& ctx, const std::string& id, const std::vector<Leg>& legs);
  bool SetGroupTrail(const Context& ctx, const std::string& id, double level);
  bool MarkReported(const Context& ctx, const std::string& id, const std::string& ticket,
                    std::int64_t ticket_id);
  // The record with its legs as a JSON object text (the "signal.changed" payload).
  std::optional<std::string> SyncPayload(const Context& ctx, const std::string& id);
  Result<std::int64_t> DeleteTests(const Context& ctx, const std::string& source);

  bool MarkFilled(const Context& ctx, const std::string& id, std::uint64_t ticket,
                  std::uint64_t position, double price);
  void MarkLaddered(const Context& ctx, const std::string& id, std::uint64_t number, double sl);
  void MarkClosedAt(const Context& ctx, const std::string& id, std::uint64_t number, double price,
                    double profit, const std::string& reason, TimePoint at);
  void MarkClosed(const Context& ctx, const std::string& id, std::uint64_t number, double price,
                  double profit, const std::string& reason);
  bool MarkLevel(const Context& ctx, const std::string& id, std::uint64_t position,
                 const std::string& role, double price, double profit);
  bool MarkPartial(const Context& ctx, const std::string& id, std::uint64_t ticket, double price,
                   double profit);
  void MarkCanceled(const Context& ctx, const std::string& id, std::uint64_t ticket,
                    const std::string& reason);

  std::int64_t LeaveAccount(const Context& ctx);
  std::int64_t MendFutureCloses(const Context& ctx);
  std::optional<RunnerLeg> RunnerLegByPosition(const Context& ctx, std::uint64_t number);
  std::vector<OpenLeg> OpenLegs(const Context& ctx);
  // The record with its legs; none when absent or on a failed read.
  std::optional<Signal> LoadSignal(const Context& ctx, const std::string& id);

  // --- activity ---
  Status Log(const Context& ctx, SignalLog l);
  std::pair<std::vector<SignalLog>, std::int64_t> ActivityPage(const Context& ctx,
                                                               const ActivityQuery& q,
                                                               std::int64_t page,
                                                               std::int64_t per_page);
  std::vector<SignalLog> ActivityList(const Context& ctx, const ActivityQuery& q);
  struct StoryResult {
    ::kvn::store::Signal Signal{};
    ::kvn::store::Outcome Outcome{};
    std::vector<SignalLog> Logs{};
  };
  std::optional<StoryResult> Story(const Context& ctx, const std::string& id);
  // The stored JSON object text of a record.
  std::optional<std::string> EventPayload(const Context& ctx, const std::string& uid);
  std::pair<std::vector<EventLine>, std::vector<std::string>> Since(const Context& ctx,
                                                                    TimePoint from,
                                                                    std::int64_t limit);
  Status ImportEvents(const Context& ctx, const std::vector<SignalLog>& logs);
  bool EventsEmpty(const Context& ctx);
  std::optional<TimePoint> OldestEvent(const Context& ctx);
  Result<std::int64_t> TrimEvents(const Context& ctx, TimePoint before);
  Result<std::int64_t> TrimMessages(const Context& ctx, TimePoint before);

  // --- lists and pages ---
  std::pair<std::vector<SignalView>, std::int64_t> SignalsPage(const Context& ctx,
                                                               const SignalQuery& q);
  std::vector<SignalView> Signals(const Context& ctx, TimePoint from, TimePoint to,
                                  std::int64_t limit);
  std::vector<SignalView> LiveSignals(const Context& ctx, const std::string& source);
  std::vector<SignalView> SignalsByMessage(const Context& ctx, const std::string& source,
                                           std::int64_t msg_id);
  std::optional<Signal> MessageNote(const Context& ctx, const std::string& source,
                                    std::int64_t msg_id);

  // --- figures ---
  std::pair<std::string, std::string> SignalForPosition(const Context& ctx, std::uint64_t number);
  std::optional<std::pair<std::string, std::uint64_t>> ExitLeg(const Context& ctx,
                                                               std::uint64_t ticket);
  std::pair<double, double> SourceNetSince(const Context& ctx, const std::string& source,
                                           TimePoint since);
  double NetSince(const Context& ctx, TimePoint since);
  Activity ActivitySince(const Context& ctx, TimePoint since);
  Stats StatsIn(const Context& ctx, TimePoint from, TimePoint to);
  std::map<std::string, SourceStats> SourceStatsIn(const Context& ctx, TimePoint from,
                                                   TimePoint to);
  std::vector<ClosedLeg> ClosedLegs(const Context& ctx, TimePoint since);
  std::vector<RestingLimit> RestingLimits(const Context& ctx, TimePoint before);
  std::vector<RestingLimit> RestingExits(const Context& ctx);
  std::vector<Signal> OpenTrades(const Context& ctx);
  double DayOpen(const Context& ctx, const std::string& day, double equity);
  double DayLine(const Context& ctx, const std::string& day, const std::string& line,
                 double result);
  Status SeedDay(const Context& ctx, const std::string& day, double equity, double loss,
                 double profit);
  // Signals with a side and fills of entry legs in [from, to) (to zero: open-ended).
  std::pair<std::int64_t, std::int64_t> DayCounts(const Context& ctx, TimePoint from, TimePoint to);
  // The same on a stopped profile's folder, opened read-only; (0, 0) without a journal.
  static std::pair<std::int64_t, std::int64_t> DayCountsIn(const Context& ctx,
                                                           const std::filesystem::path& folder,
                                                           TimePoint from, TimePoint to);

  // --- arrivals ---
  Result<bool> KeepArrival(const Context& ctx, const Arrival& a);
  bool HasArrival(const Context& ctx, const std::string& peer, std::int64_t msg_id);
  Status ArrivalStep(const Context& ctx, const std::string& peer, std::int64_t msg_id,
                     const std::string& step, const std::string& data);
  std::pair<std::map<std::string, std::string>, Status> ArrivalSteps(const Context& ctx,
                                                                     const std::string& peer,
                                                                     std::int64_t msg_id);
  std::pair<ArrivalShape, bool> ArrivalSnapshot(const Context& ctx, const std::string& peer,
                                                std::int64_t msg_id);
  // Takes in a shape another computer of the account left. The shape must come through
  // ArrivalShapeFromJSON (or pass the same checks); one that does not fails with
  // "arrival shape: ..." and nothing is stored.
  Status MergeArrival(const Context& ctx, const ArrivalShape& shape);
  Status ArrivalDone(const Context& ctx, const std::string& peer, std::int64_t msg_id,
                     TimePoint at);
  std::pair<std::vector<Arrival>, Status> TakeUpArrivals(const Context& ctx, std::int64_t limit);
  Status TrimArrivals(const Context& ctx, TimePoint before);

  // --- dry runs ---
  Status CreateDryRun(const Context& ctx, const DryRun& d);
  Status SetDryRunServerID(const Context& ctx, const std::string& id, std::int64_t server_id);
  Status FinishDryRun(const Context& ctx, const DryRun& d);
  Status DeleteDryRun(const Context& ctx, const std::string& id);
  std::pair<std::vector<DryRun>, Status> DryRuns(const Context& ctx, const std::string& source,
                                                 std::int64_t limit);
  Result<std::optional<DryRun>> DryRunByID(const Context& ctx, const std::string& id);
  Status EndInterruptedDryRuns(const Context& ctx);

  // --- approvals (approve::Keeper) ---
  Result<std::map<std::int64_t, std::string>> Approvals() override;
  Status SaveApproval(std::int64_t id, std::string_view json) override;
  void RemoveApproval(std::int64_t id) override;
  Result<std::map<std::int64_t, std::string>> Approvals(const Context& ctx);
  Status SaveApproval(const Context& ctx, std::int64_t id, std::string_view json);
  void RemoveApproval(const Context& ctx, std::int64_t id);

 private:
  SignalStore(std::filesystem::path path, Options opt);
  Status openConns(const Context& ctx);
  Status importJSONL(const Context& ctx, const std::filesystem::path& folder);

  // Runs fn in one write transaction under wmu_.
  Status write(const Context& ctx, const std::function<Status(Tx&)>& fn);
  // Runs fn on a leased reader, inside a read transaction when `txn`.
  Status read(const Context& ctx, bool txn, const std::function<Status(Tx&)>& fn);

  // The leg update mechanism (see the leg operations).
  bool updateLeg(const Context& ctx, const std::string& id,
                 const std::function<bool(const Leg&)>& match,
                 const std::function<void(Leg&)>& change);
  void closeLevels(const Context& ctx, const std::string& id, std::uint64_t number, TimePoint at);
  std::vector<SignalView> views(const Context& ctx, const std::string& tail,
                                const std::vector<Arg>& args);
  Context keeperContext(std::function<void()>& cancel) const;

  // Whether a count query reads 0 (false when it fails).
  bool countIsZero(const Context& ctx, std::string_view sql);
  Hooks hooks() const;
  void fireChange(const std::string& id);
  void fireEvent(const std::string& uid, const std::string& signal_id);
  void fireArrival(const std::string& peer, std::int64_t msg_id);
  void fireApproval(const std::string& id, bool added, std::string_view data);
  TimePoint now() const { return clock_->Now(); }

  const std::filesystem::path path_;
  const Clock* clock_;
  const std::chrono::milliseconds busy_;
  const int max_readers_;
  platform::FileSystem* fs_;

  mutable std::mutex hmu_;  // guards hooks_
  Hooks hooks_;

  std::mutex wmu_;                   // the write lock
  std::condition_variable_any wcv_;  // signalled when the write lock is released
  bool writing_ = false;             // guarded by wmu_: a write holds the lock
  std::unique_ptr<Conn> writer_;     // used only by the holder of the write lock

  std::mutex pmu_;  // guards the pool
  std::condition_variable_any pcv_;
  std::vector<std::unique_ptr<Conn>> idle_;  // guarded by pmu_
  int open_readers_ = 0;                     // guarded by pmu_
  bool closed_ = false;                      // guarded by pmu_ and wmu_ (both taken to set)

  // The checkpoint task. walHook runs inside the writer's commits.
  static int walHook(void* self, sqlite3* db, const char* name, int pages);
  void checkpointLoop();
  void stopCheckpoints();
  mutable std::mutex cmu_;
  std::condition_variable ccv_;
  bool checkpointDue_ = false;          // guarded by cmu_
  bool checkpointStop_ = false;         // guarded by cmu_
  std::int64_t checkpoints_ = 0;        // guarded by cmu_
  std::unique_ptr<Conn> checkpointer_;  // used only by the checkpoint task
  TaskGroup tasks_;
};

}  // namespace kvn::store
