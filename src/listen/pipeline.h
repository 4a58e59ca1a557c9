// The listening pipeline of one profile (kvn::listen): decides what each chat message
// becomes (nothing, a record, an approval, an order or a follow-up action), places or parks
// its signals through the executor, records every outcome, and keeps doing so exactly once
// across restarts through the arrival's step journal.
//
// Owns: the profile's listeners as last configured, the away tallies, the approval queue,
// the set of messages being handled now (`handling_`) and the placement slot (one
// placement at a time from its step "placing" to its step "recorded"). Nothing on disk of
// its own: records, activity lines, steps and done marks go to the profile's signal store.
//
// Callers: the profile supervisor builds it (Build, then the setters), hands it every
// delivered chat message (HandleArrival), the open arrivals at each pick-up
// (TakeFromAccount, TakeUpArrivals through an Intake), the passed-over messages
// (NoteMessage) and the housekeeping (ExpireApprovals); the window approves and declines
// (Execute, Decline); a developer's injection and the command line use Handle/HandleAt.
//
// Threads and locks. Every public operation may be called from any thread; several
// messages are handled at once. `mu_` guards the fields marked below and is held only to
// copy or set them, never across reading, judging, placing, store writes, notices or
// callbacks. `handling_mu_` guards `handling_` only. `place_mu_` guards `placing_`, the
// placement slot: a placement (and a resumption that asks the terminal what a cut-short
// placement got out) takes the slot before its step "placing" and gives it back after its
// record, so that what a resumption finds on the terminal cannot be another signal's
// orders in flight; the slot is waited for on the clock and the handling's context, and a
// placement holds it for at most the placing limit (90 s). The fields of Build are fixed
// and read without a lock.
//
// Store writes of the pipeline (records, activity lines, steps, done marks) run on their own
// context, not the handling's, so that an ending app still writes down what already
// happened; reading and waiting for the terminal use the handling's context.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/service.h"
#include "approve/queue.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/result.h"
#include "config/config.h"
#include "executor/executor.h"
#include "i18n/translator.h"
#include "notify/notify.h"
#include "parse/parser.h"
#include "risk/records.h"
#include "signal/signal.h"
#include "store/records.h"

namespace kvn::store {
class SignalStore;
}

namespace kvn::listen {

// What the caller knows of one message besides its listener, text and posting time.
struct MessageRef {
  std::int64_t ID = 0;       // the chat message id
  std::int64_t ReplyTo = 0;  // the message it answers; 0 for none
  TimePoint Received{};      // when the app received it; zero: now by the pipeline's clock
  bool CaughtUp = false;     // came in by catching up after a gap, not as a live push
  TimePoint Connected{};     // when the listening that brought it started (logged only)
  std::int64_t Topic = 0;    // the forum topic id; 0 for none
  std::string TopicTitle{};  // the forum topic's title
  bool Anyway = false;       // the user asked to read it anyway
};

// Where and when a message came from, as the records of a message (not a signal) carry it.
struct messageOrigin {
  TimePoint Posted{};  // zero when unknown
  TimePoint Received{};
  std::int64_t TopicID = 0;
  std::string Topic{};
  std::int64_t MsgID = 0;
};

// The pipeline's view of the terminal link (the bridge server implements it).
class Terminal {
 public:
  virtual ~Terminal() = default;
  // An expert is linked and has introduced itself.
  virtual bool Connected() = 0;
  // The linked terminal is logged into a broker account, not held for another account and
  // not offline.
  virtual bool Live() = 0;
};

// The error reporter (areas "approvals", "parse", "arrivals").
class ErrorSink {
 public:
  virtual ~ErrorSink() = default;
  virtual void Error(std::string_view area, const kvn::Error& err) = 0;
};

// ---------------------------------------------------------------------------------------
// The step journal of one arrival (steps.cpp)

// The current arrival of a handling. Made by HandleArrival; shared (read-only) by every
// copy of the handling's Job.
struct arrivalRun {
  std::shared_ptr<store::SignalStore> sigs;
  log::Logger* log = nullptr;
  std::string peer;
  std::int64_t msgID = 0;
  // Every step of the arrival as stored when the handling began (full name → value).
  std::map<std::string, std::string> before;
  // Set when the app's ending cut the handling short: the arrival stays open.
  mutable std::atomic<bool> cut{false};
  // Set when the handling must be taken up again (see keepOpen): the arrival stays open.
  mutable std::atomic<bool> open{false};
};

// The context of one handling, passed down by value: the cancellation and deadline, the
// arrival run (none: no journal; steps are neither written nor found) and the prefix of
// step names in this part of the handling ("" at the top, then "signal/0/" and so on).
struct Job {
  Context ctx = Context::Background();
  std::shared_ptr<const arrivalRun> run;
  std::string part;
};

// Writes the step prefix + name (a failed write is logged; the handling goes on).
void step(const Job& job, std::string_view name, std::string_view value);
// `step` with the value as JSON text.
void stepJSON(const Job& job, std::string_view name, const nlohmann::json& value);
// The value of prefix + name as stored when the handling began.
std::optional<std::string> stepDone(const Job& job, std::string_view name);
// The steps stored when the handling began whose full names begin with prefix + name,
// keyed by the rest of the name.
std::map<std::string, std::string> stepsUnder(const Job& job, std::string_view name);
// A copy of the job whose prefix gains name + "/".
Job within(const Job& job, std::string_view name);
// Marks the handling cut short by the app's ending: the arrival stays open.
void cutShort(const Job& job);
// Marks the arrival to be left open for the next take-up: a record that had to be written
// was not, MetaTrader could not say what a cut-short placement got out, or the reading
// found the vendor session expired.
void keepOpen(const Job& job);
// The context was cancelled (the app is ending), not merely out of time.
bool ending(const Context& ctx);

// The step values (steps.cpp). JSON forms as the journal keeps them.
struct readResult {
  std::vector<signal::Signal> signals;
  std::optional<parse::Followup> followup;
  std::optional<signal::Note> why;
};
struct parkStep {
  std::string ID;
  std::string DupeOf;
  bool Exact = false;
  std::int64_t Late = 0;
  std::string Why;
  bool Held = false;
};
struct placingStep {
  std::string ID;
  TimePoint At{};
};
struct legStep {
  executor::Placement Placement;
  std::int64_t Of = 0;
};
std::string EncodeRead(const readResult& r);
std::optional<readResult> DecodeRead(std::string_view text);
std::string EncodePark(const parkStep& p);
std::optional<parkStep> DecodePark(std::string_view text);
std::string EncodePlacing(const placingStep& p);
std::optional<placingStep> DecodePlacing(std::string_view text);
std::string EncodeLeg(const legStep& l);
std::optional<legStep> DecodeLeg(std::string_view text);

// ---------------------------------------------------------------------------------------
// Small functions of the package

// The reading's retry rules.
std::optional<Duration> throttled(const Error& err);
bool transientParseError(const Error& err);
// The user's wording of a trade error: the hint for a known trade server code, else the
// known-error wording, else the error's own text.
std::string TradeHint(const i18n::T& t, const Error& err);
std::string TradeErrorMsg(const i18n::T& t, const Error& err);
// The text cut to its first `n` characters (code points) followed by "…" when longer.
std::string cutText(std::string_view text, std::size_t n);
// The text cut to at most `n` bytes, never inside a character, followed by "…" when longer
// (log texts).
std::string cutBytes(std::string_view text, std::size_t n);
// ASCII letters in capitals ("buy" → "BUY").
std::string upperText(std::string_view s);
// The price rounded to `digits` decimals, half away from zero; unchanged below 1 digit.
double priceAt(std::int64_t digits, double price);
// A moment in local time as "14:05" on the reference's local day, else "2024-03-07 14:05".
std::string clockText(TimePoint moment, TimePoint reference);

// The messages being handled now: "peer:msg_id".
std::string handlingKey(std::string_view peer, std::int64_t msg_id);

class Pipeline {
 public:
  // What is fixed at building.
  struct Build {
    Terminal* Term = nullptr;
    executor::Executor* Exec = nullptr;                  // none: the symbol-list checks are skipped
    log::Logger* Log = nullptr;                          // none: the process logger
    ErrorSink* Sink = nullptr;                           // none: nothing is reported
    const kvn::Clock* Clock = &SystemClock::Instance();  // waits and "now" of the steps
    Duration LiveWait = std::chrono::seconds(60);
    Duration PlaceLimit = std::chrono::seconds(90);
  };

  explicit Pipeline(Build b);
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;
  ~Pipeline();

  // --- setters and getters (each takes mu_ for its field) ---
  void SetConfig(const config::Config& cfg);
  // Binds the approval queue to the store (failure reported under "approvals") and expires
  // what ran out.
  void SetSignalStore(std::shared_ptr<store::SignalStore> sigs);
  void SetNotices(notify::Poster poster);
  void SetMissed(std::function<void(const std::string& listener, const std::string& cause)> fn);
  void SetClock(std::function<TimePoint()> now);
  void SetTranslator(i18n::T t);
  void SetParser(std::shared_ptr<parse::Parser> parser);
  void SetAccountHold(std::string key);
  void SetReclaimed(std::function<void(const std::string& signal_id)> fn);
  bool TradingEnabled() const;
  std::string AccountHold() const;
  approve::Queue& Queue() { return queue_; }

  // --- message entries ---
  void HandleMsg(const Context& ctx, const std::string& listener, std::string_view text,
                 TimePoint posted, MessageRef ref);
  void Handle(const Context& ctx, const std::string& listener, std::string_view text);
  void HandleAt(const Context& ctx, const std::string& listener, std::string_view text,
                TimePoint posted);

  // --- arrivals (arrivals.cpp) ---
  // The entry of every chat message kept in the arrivals inbox: one task per message at a
  // time, with the arrival's step journal; marks it done unless the handling was cut short
  // or must be taken up again.
  void HandleArrival(const Context& ctx, const std::string& listener, std::string_view text,
                     TimePoint posted, MessageRef ref, const std::string& peer);
  // Takes up to 500 open arrivals and hands each to `hand` (which must return at once), or
  // gives it up after three starts.
  void TakeUpArrivals(const Context& ctx, const std::function<void(const store::Arrival&)>& hand);
  // Merges what the account's other computers left: (arrivals merged, approvals adopted).
  std::pair<int, int> TakeFromAccount(const std::vector<std::string>& arrivals,
                                      const std::vector<api::ApprovalState>& approvals);

  // --- approvals and placing on request (judge.cpp) ---
  // Whether a placement on the user's request may go ahead now; the error's text is the
  // user's message.
  Status door();
  std::pair<executor::Outcome, Status> Execute(const Context& ctx, signal::Signal sig,
                                               const executor::Lift& lift);
  void ExpireApprovals();
  void Decline(const approve::Pending& p);
  void settleApproval(const std::string& word, const std::string& reason_key,
                      const approve::Pending& p);

  // --- the message journal (signals.cpp) ---
  void NoteMessage(const std::string& listener, std::int64_t msg_id, std::string_view text,
                   TimePoint posted, const std::string& why);

  // ---------------------------------------------------------------------------------------
  // Follow-ups (followup.cpp)
  //
  // A message read without a signal but with a follow-up instruction (HandleMsg), tied to
  // the listener's recorded signals and applied through the executor, with its steps under
  // "followup/" of the job's prefix. What it uses of the pipeline: emitters(), inboxFor(),
  // AccountHold(), waitLive(), term_ (Connected), exec_, and, copied under mu_, sources_,
  // order_ and risk_.
  void handleFollowup(const Job& job, const std::string& listener, std::string_view text,
                      const parse::Followup& f, const MessageRef& ref);
  // ---------------------------------------------------------------------------------------

  // The signal store, translator and parse mode, read under mu_.
  struct Emitters {
    std::shared_ptr<store::SignalStore> sigs;
    std::shared_ptr<const i18n::T> t;
    std::string parseMode;
  };
  Emitters emitters() const;
  notify::Poster inbox() const;
  notify::Poster inboxFor(const std::string& listener) const;

  // Waits until the terminal is live: at once, then every 250 ms, for at most the live
  // wait; false when the time ran out or the context ended first.
  bool waitLive(const Context& ctx);

 private:
  friend struct PipelineProbe;  // the module's tests reach the records directly

  // --- message handling (pipeline.cpp) ---
  void handleMsg(const Job& job, const std::string& listener, std::string_view text,
                 TimePoint posted, const MessageRef& ref);
  config::Source route(const Context& ctx, const std::vector<config::Source>& readers,
                       const signal::Signal& sig);
  bool hasLive(const std::string& listener);
  Result<std::vector<signal::Signal>> parseWithRetry(const Context& ctx, parse::Parser& parser,
                                                     const std::string& listener,
                                                     std::string_view text);

  // --- judgement and placement (judge.cpp) ---
  void handleSignal(const Job& job, const std::string& listener, signal::Signal& sig,
                    const i18n::T& t, bool trading, std::int64_t late, const config::Source& src,
                    bool anyway);
  executor::Outcome watchVerdict(const Context& ctx, const signal::Signal& sig);
  void tellMissed(const std::string& listener, const std::string& cause);
  // Waits for the placement slot; false when the context ended first.
  bool takePlacing(const Context& ctx);
  void givePlacing();

  // --- resumption (resume.cpp) ---
  // Records the outcome and then writes "recorded"; a record that could not be written
  // posts an urgent notice and leaves the arrival open. Whether it was written.
  bool recordSignal(const Job& job, const std::string& word, const std::optional<Error>& err,
                    const std::string& dupe_of, bool exact, const signal::Signal& sig,
                    const executor::Outcome& out);
  approve::Pending park(const Job& job, signal::Signal& sig, parkStep p);
  void reclaim(const Job& job, const std::string& listener, signal::Signal& sig, const i18n::T& t,
               std::int64_t late, const std::string& id, TimePoint at);

  // --- records (signals.cpp) ---
  // Records a judged signal with its lines and notice; whether the record was written.
  bool emitSignal(const std::string& word, const std::optional<Error>& err,
                  const std::string& dupe_of, bool exact, signal::Signal sig,
                  const executor::Outcome& out);
  void notifyOutcome(const std::string& listener, const i18n::T& t, const std::string& word,
                     const std::string& symbol, bool anyway, const std::string& side,
                     const std::vector<executor::Placement>& placed,
                     const std::vector<std::string>& reasons,
                     const std::vector<std::string>& reasons_en, const std::optional<Error>& err,
                     const std::string& id, bool require_sl);
  std::vector<std::string> reasonsOf(const i18n::T& t, const std::vector<risk::Reason>& reasons,
                                     const signal::Signal& sig) const;
  void emitParseFailed(const std::string& listener, std::string_view text, const Error& err,
                       const messageOrigin& origin);
  void emitUnusable(const std::string& listener, std::string_view text, const std::string& what,
                    const messageOrigin& origin);
  void emitStale(const std::string& listener, std::string_view text, Duration max_age,
                 const messageOrigin& origin);
  void emitNote(const std::string& listener, std::string_view text, const std::string& word,
                const messageOrigin& origin, const std::vector<i18n::Line>& lines);
  void journal(const std::vector<i18n::Line>& lines, store::Signal base,
               const messageOrigin& origin);
  void noteAway(const std::string& listener, TimePoint posted, TimePoint now);

  log::Logger& logger() const { return *log_; }

  // --- fixed at building ---
  Terminal* const term_;
  executor::Executor* const exec_;
  log::Logger* const log_;
  ErrorSink* const sink_;
  const kvn::Clock& clock_;
  const Duration liveWait_;
  const Duration placeLimit_;
  approve::Queue queue_;

  // --- guarded by mu_ ---
  mutable std::mutex mu_;
  std::map<std::string, config::Source> sources_;
  std::vector<config::Source> order_;
  std::string parseMode_;
  bool tradingEnabled_ = false;
  std::string accountHold_;
  Duration maxAge_ = std::chrono::minutes(5);
  config::Risk risk_;
  struct awayTally {
    std::string id;
    std::int64_t n = 0;
    TimePoint from{}, to{}, seen{};
  };
  std::map<std::string, awayTally> away_;
  std::function<TimePoint()> now_;
  std::shared_ptr<parse::Parser> parser_;
  std::shared_ptr<store::SignalStore> sigs_;
  std::shared_ptr<const i18n::T> t_;
  notify::Poster notices_;
  std::function<void(const std::string&, const std::string&)> missed_;
  std::function<void(const std::string&)> reclaimed_;

  // --- guarded by handling_mu_ ---
  std::mutex handling_mu_;
  std::set<std::string> handling_;

  // --- guarded by place_mu_ ---
  std::mutex place_mu_;
  std::condition_variable_any place_cv_;
  bool placing_ = false;
};

}  // namespace kvn::listen
