// The arrival entry (one handling per message at a time, with its step journal and done
// mark), the take-up of open arrivals at each pick-up, what the account's other computers
// left, and the intake that serves taken-up arrivals.
#include <algorithm>

#include "approve/queue.h"
#include "base/format.h"
#include "listen/intake.h"
#include "listen/pipeline.h"
#include "store/store.h"

namespace kvn::listen {

namespace {

// Removes a message from `handling` when its handling ends, however it ends.
class HandlingMark {
 public:
  // The mark only holds references, so the mutex and the set must outlive it; the caller has
  // already inserted `key` under the same mutex.
  HandlingMark(std::mutex& mu, std::set<std::string>& set, std::string key)
      : mu_(mu), set_(set), key_(std::move(key)) {}
  // Erasing here frees the key on every way out of HandleArrival, an early return or an exception
  // from handleMsg included, so the next take-up can reach the message.
  ~HandlingMark() {
    std::lock_guard lk(mu_);
    set_.erase(key_);
  }
  // One handling has one mark. A copy's destructor would free the key while the original still
  // handles the message.
  HandlingMark(const HandlingMark&) = delete;
  HandlingMark& operator=(const HandlingMark&) = delete;

 private:
  std::mutex& mu_;
  std::set<std::string>& set_;
  std::string key_;
};

// Whether the steps hold a placement that began and has no record: its orders may be out
// without a record, and only a resumption can record them.
bool unrecordedPlacing(const std::map<std::string, std::string>& steps) {
  // Example: with "signal/1/placing" and no "signal/1/recorded", the prefix is "signal/1" and the
  // result is true. A pair with both steps counts as recorded.
  for (const auto& [name, value] : steps) {
    constexpr std::string_view kTail = "/placing";
    if (!name.starts_with("signal/") || !name.ends_with(kTail)) continue;
    std::string prefix = name.substr(0, name.size() - kTail.size());
    if (!steps.contains(prefix + "/recorded")) return true;
  }
  return false;
}

}  // namespace

void Pipeline::HandleArrival(const Context& ctx, const std::string& L, std::string_view text,
                             TimePoint posted, MessageRef ref, const std::string& peer) {
  auto sigs = emitters().sigs;
  // With no peer or no store there is no journal, so the message is handled directly, with no
  // duplicate guard and no done mark.
  if (peer.empty() || !sigs) {
    handleMsg(Job{ctx, nullptr, ""}, L, text, posted, ref);
    return;
  }
  // TakeUpArrivals builds the same key to skip messages a task already holds.
  std::string key = handlingKey(peer, ref.ID);
  {
    std::lock_guard lk(handling_mu_);
    // insert returns false for a key already present, so a second arrival of the same message
    // returns without handling it.
    if (!handling_.insert(key).second) return;  // another task is handling it
  }
  HandlingMark mark(handling_mu_, handling_, key);
  log::Logger& lg = logger();
  // A failed read is only logged; the handling goes on with whatever steps the call returned.
  auto [steps, st] = sigs->ArrivalSteps(Context::Background(), peer, ref.ID);
  if (!st.ok()) {
    lg.Log(log::Level::kError, "cannot read the steps a message went through",
           {{"source", L}, {"msg_id", ref.ID}, {"error", st.error().Text()}});
  }
  // The run goes to handleMsg inside the job, which sets its cut and open flags; they are read
  // once it returns.
  auto run = std::make_shared<arrivalRun>();
  run->sigs = sigs;
  run->log = &lg;
  run->peer = peer;
  run->msgID = ref.ID;
  run->before = std::move(steps);
  Job job{ctx, run, ""};
  handleMsg(job, L, text, posted, ref);
  // A run cut by the ending app gets no done mark, so the arrival stays open for the next start.
  if (run->cut.load()) {
    lg.Log(log::Level::kInfo,
           "handling stopped: the app is ending; the message is taken up again at the next start",
           {{"source", L}, {"msg_id", ref.ID}});
    return;
  }
  if (run->open.load()) {
    lg.Log(log::Level::kWarn, "handling not finished: the message is taken up again",
           {{"source", L}, {"msg_id", ref.ID}});
    return;
  }
  // The done mark is written only when the run was neither cut nor left open; a failed write is
  // only logged.
  if (Status done = sigs->ArrivalDone(Context::Background(), peer, ref.ID, clock_.Now());
      !done.ok()) {
    lg.Log(log::Level::kError, "cannot write down that a message was dealt with",
           {{"source", L}, {"msg_id", ref.ID}, {"error", done.error().Text()}});
  }
}

void Pipeline::TakeUpArrivals(const Context& ctx,
                              const std::function<void(const store::Arrival&)>& hand) {
  auto sigs = emitters().sigs;
  if (!sigs || ctx.Done()) return;
  log::Logger& lg = logger();
  // At most 500 open arrivals are read per pick-up.
  auto [open, st] = sigs->TakeUpArrivals(Context::Background(), 500);
  if (!st.ok()) {
    lg.Log(log::Level::kError, "cannot read the messages left from before",
           {{"error", st.error().Text()}});
    return;
  }
  for (const auto& a : open) {
    // When the context ends mid-list, the remaining arrivals are left as they are.
    if (ctx.Done()) return;
    {
      std::lock_guard lk(handling_mu_);
      // An arrival that a running HandleArrival holds is skipped, so two tasks never handle one
      // message at once.
      if (handling_.contains(handlingKey(a.Peer, a.MsgID))) continue;
    }
    // Tries counts earlier starts. Tries 2 is handed again and logged as try 3; at Tries 3 the
    // arrival goes on to the placement check below.
    if (a.Tries < 3) {
      lg.Log(log::Level::kInfo, "a message left from before is taken up again",
             {{"source", a.Source},
              {"msg_id", a.MsgID},
              {"posted", FormatRFC3339(a.Posted)},
              {"try", a.Tries + 1}});
      hand(a);
      continue;
    }
    // A placement that began and has no record is never given up: taking it back places
    // nothing, and giving it up would leave its orders without a record.
    auto [steps, read] = sigs->ArrivalSteps(Context::Background(), a.Peer, a.MsgID);
    // A failed read counts as no unrecorded placement, so the arrival is given up.
    if (read.ok() && unrecordedPlacing(steps)) {
      lg.Log(log::Level::kWarn,
             "a message left from before is taken up again: a placement it began has no record yet",
             {{"source", a.Source},
              {"msg_id", a.MsgID},
              {"posted", FormatRFC3339(a.Posted)},
              {"try", a.Tries + 1}});
      hand(a);
      continue;
    }
    lg.Log(log::Level::kError, "a message could not be dealt with in three starts: given up",
           {{"source", a.Source}, {"msg_id", a.MsgID}, {"posted", FormatRFC3339(a.Posted)}});
    if (sink_) {
      sink_->Error("arrivals", Error(Format("message %d of %s given up after %d starts", a.MsgID,
                                            a.Source, a.Tries)));
    }
    (void)sigs->ArrivalDone(Context::Background(), a.Peer, a.MsgID, clock_.Now());
  }
}

// Returns the number of arrivals merged and the number of approvals adopted. Unreadable or failed
// entries are logged and left out of both counts.
std::pair<int, int> Pipeline::TakeFromAccount(const std::vector<std::string>& arrivals,
                                              const std::vector<api::ApprovalState>& approvals) {
  auto sigs = emitters().sigs;
  if (!sigs) return {0, 0};
  log::Logger& lg = logger();
  int merged = 0, adopted = 0;
  for (const auto& raw : arrivals) {
    auto shape = store::ArrivalShapeFromJSON(raw);
    if (!shape.ok()) {
      lg.Log(log::Level::kWarn, "a message the account's other computer left could not be read",
             {{"error", shape.error().Text()}});
      continue;
    }
    if (Status st = sigs->MergeArrival(Context::Background(), *shape); !st.ok()) {
      lg.Log(log::Level::kError, "cannot take a message the account's other computer left",
             {{"msg_id", shape->MsgID}, {"error", st.error().Text()}});
      continue;
    }
    ++merged;
  }
  for (const auto& a : approvals) {
    // Any state other than "waiting" drops the signal from the local queue.
    if (a.state != "waiting") {
      queue_.Drop(a.signal_id);
      continue;
    }
    auto p = approve::PendingFromJSON(a.pending);
    if (!p.ok()) {
      lg.Log(log::Level::kWarn,
             "a signal waiting on the account's other computer could not be read",
             {{"signal", a.signal_id}, {"error", p.error().Text()}});
      continue;
    }
    if (queue_.Adopt(std::move(*p))) ++adopted;
  }
  return {merged, adopted};
}

// --- the intake ---

MessageRef CaughtUpRef(const store::Arrival& a, TimePoint now) {
  // Received and Connected both get `now`, and CaughtUp marks the message as taken up rather than
  // live. ID, ReplyTo and Topic come from the stored arrival.
  MessageRef ref;
  ref.ID = a.MsgID;
  ref.ReplyTo = a.ReplyTo;
  ref.Received = now;
  ref.CaughtUp = true;
  ref.Connected = now;
  ref.Topic = a.Topic;
  return ref;
}

// Workers are clamped to 1..64 and capacity to 1..10000, so Workers 0 gives 1. opt.Clock is
// dereferenced and must be set.
Intake::Intake(Handler handler, Options opt)
    : handler_(std::move(handler)),
      workers_(std::clamp(opt.Workers, 1, 64)),
      capacity_(std::clamp<std::size_t>(opt.Capacity, 1, 10000)),
      limit_(opt.Limit),
      clock_(*opt.Clock),
      log_(opt.Log ? *opt.Log : log::Default()),
      root_(Context::Background()) {
  // Each handling's timeout context derives from root_, so cancel_ in Stop ends them all.
  auto [ctx, cancel] = WithCancel(Context::Background());
  root_ = ctx;
  cancel_ = cancel;
}

Intake::Handler Intake::For(Pipeline& p, std::function<TimePoint()> now) {
  // The Pipeline is captured by reference and must outlive the intake; `now` is called once per
  // arrival.
  return [&p, now = std::move(now)](const Context& ctx, const store::Arrival& a) {
    p.HandleArrival(ctx, a.Source, a.Text, a.Posted, CaughtUpRef(a, now()), a.Peer);
  };
}

// Stop joins the workers, so the handler is not called after destruction.
Intake::~Intake() {
  Stop();
}

bool Intake::Offer(const store::Arrival& a) {
  bool start = false;
  {
    std::lock_guard lk(mu_);
    // A refused arrival returns false.
    if (stopped_ || queue_.size() >= capacity_) {
      log_.Log(log::Level::kWarn, "a message left from before waits for the next pick-up",
               {{"source", a.Source}, {"msg_id", a.MsgID}});
      return false;
    }
    queue_.push_back(a);
    // A worker more while fewer run than could be busy.
    if (started_ < workers_ && started_ < static_cast<int>(queue_.size()) + running_) {
      ++started_;
      start = true;
    }
  }
  cv_.notify_one();
  if (start) tasks_.Go("arrivals", [this] { work(); });
  return true;
}

void Intake::work() {
  for (;;) {
    store::Arrival a;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return stopped_ || !queue_.empty(); });
      if (stopped_) return;
      a = std::move(queue_.front());
      queue_.pop_front();
      // running_ rises under the same lock as the pop, so Drain never sees an empty queue with
      // zero running while an arrival is between them.
      ++running_;
    }
    try {
      // Each handling gets a timeout of limit_ under root_.
      auto [ctx, done] = WithTimeout(root_, clock_, limit_);
      handler_(ctx, a);
      done();
    } catch (const std::exception& e) {
      log_.Log(log::Level::kError, "the handling of a message failed",
               {{"source", a.Source}, {"msg_id", a.MsgID}, {"error", e.what()}});
    } catch (...) {
      log_.Log(log::Level::kError, "the handling of a message failed",
               {{"source", a.Source}, {"msg_id", a.MsgID}});
    }
    {
      std::lock_guard lk(mu_);
      --running_;
    }
    // This wakes Drain to re-check its condition.
    idle_cv_.notify_all();
  }
}

void Intake::Stop() {
  {
    std::lock_guard lk(mu_);
    stopped_ = true;
    // Queued arrivals are dropped without being handled.
    queue_.clear();
  }
  // The context is cancelled after the lock is released. Join then waits for running handlers to
  // see it and return.
  cancel_();
  cv_.notify_all();
  idle_cv_.notify_all();
  tasks_.Join();
}

void Intake::Drain() {
  std::unique_lock lk(mu_);
  // Returns only once nothing is queued and no worker is inside the handler.
  idle_cv_.wait(lk, [&] { return queue_.empty() && running_ == 0; });
}

}  // namespace kvn::listen
