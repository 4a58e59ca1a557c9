// The pipeline, its setters and the decision chain of one message.
#include "listen/pipeline.h"

#include <cmath>

#include "api/errors.h"
#include "config/routing.h"
#include "listen/prefilter.h"
#include "store/store.h"

namespace kvn::listen {

namespace {

// Strips the six ASCII blank characters from both ends and returns a copy; a text of blanks only
// becomes empty, which is how both an empty message and an unset usual symbol are recognised.
std::string trimmed(std::string_view s) {
  auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// The listener reads its messages without the prefilter.
bool prefilterOff(const config::Source& s) {
  // The match is exact, so any other spelling leaves the prefilter on for that listener.
  return s.prefilter == "off";
}

// Puts the separator only between parts: {"EURUSD", "GOLD"} with ", " gives "EURUSD, GOLD", and an
// empty list gives an empty string; because it tests whether the output is still empty, leading
// empty parts get no separator.
std::string joined(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (const auto& s : v) {
    if (!out.empty()) out += sep;
    out += s;
  }
  return out;
}

}  // namespace

// Joins peer and message id with a colon, e.g. peer "chat" and id 42 give "chat:42", the key under
// which a message counts as being handled.
std::string handlingKey(std::string_view peer, std::int64_t msg_id) {
  return std::string(peer) + ":" + std::to_string(msg_id);
}

// Build.Clock is dereferenced, so it must not be null; the approval queue runs on the same clock,
// and the translator is English until SetTranslator replaces it.
Pipeline::Pipeline(Build b)
    : term_(b.Term),
      exec_(b.Exec),
      log_(b.Log ? b.Log : &log::Default()),
      sink_(b.Sink),
      clock_(*b.Clock),
      liveWait_(b.LiveWait),
      placeLimit_(b.PlaceLimit),
      queue_(*b.Clock),
      t_(std::make_shared<const i18n::T>(i18n::English())) {}

Pipeline::~Pipeline() = default;

// --- setters and getters ---

void Pipeline::SetConfig(const config::Config& cfg) {
  // Sources are indexed by id; with duplicate ids the later one wins in the map, while order_
  // keeps every entry in file order.
  std::map<std::string, config::Source> by_id;
  for (const auto& s : cfg.sources) by_id[s.id] = s;
  // The configuration allows 1 to 60 minutes; anything else from a file is held to that.
  auto minutes = std::clamp<std::int64_t>(cfg.risk.max_signal_age_minutes, 1, 60);
  // The map and the clamped age are built before locking, so mu_ is held only for the assignments.
  std::lock_guard lk(mu_);
  sources_ = std::move(by_id);
  order_ = cfg.sources;
  risk_ = cfg.risk;
  parseMode_ = cfg.server.parse_mode;
  tradingEnabled_ = cfg.trading_enabled;
  maxAge_ = std::chrono::minutes(minutes);
}

// The store is set under mu_ first, so that ExpireApprovals and every handling started afterwards
// see it; a null store skips binding the queue, but expiry still runs.
void Pipeline::SetSignalStore(std::shared_ptr<store::SignalStore> sigs) {
  {
    std::lock_guard lk(mu_);
    sigs_ = sigs;
  }
  if (sigs) {
    Status st = queue_.Keep(sigs);
    if (!st.ok() && sink_) sink_->Error("approvals", st.error());
  }
  // Runs after mu_ is released, since expiry may read the pipeline's fields again.
  ExpireApprovals();
}

void Pipeline::SetNotices(notify::Poster poster) {
  std::lock_guard lk(mu_);
  notices_ = std::move(poster);
}

void Pipeline::SetMissed(std::function<void(const std::string&, const std::string&)> fn) {
  std::lock_guard lk(mu_);
  missed_ = std::move(fn);
}

void Pipeline::SetClock(std::function<TimePoint()> now) {
  std::lock_guard lk(mu_);
  now_ = std::move(now);
}

void Pipeline::SetTranslator(i18n::T t) {
  // Handlings keep the shared_ptr they copied, so a handling already running goes on with the old
  // translator while new ones get this one.
  auto p = std::make_shared<const i18n::T>(std::move(t));
  std::lock_guard lk(mu_);
  t_ = std::move(p);
}

void Pipeline::SetParser(std::shared_ptr<parse::Parser> parser) {
  std::lock_guard lk(mu_);
  parser_ = std::move(parser);
}

void Pipeline::SetAccountHold(std::string key) {
  std::lock_guard lk(mu_);
  accountHold_ = std::move(key);
}

void Pipeline::SetReclaimed(std::function<void(const std::string&)> fn) {
  std::lock_guard lk(mu_);
  reclaimed_ = std::move(fn);
}

bool Pipeline::TradingEnabled() const {
  std::lock_guard lk(mu_);
  return tradingEnabled_;
}

std::string Pipeline::AccountHold() const {
  std::lock_guard lk(mu_);
  return accountHold_;
}

// --- message entries ---

void Pipeline::HandleMsg(const Context& ctx, const std::string& listener, std::string_view text,
                         TimePoint posted, MessageRef ref) {
  // A Job without an arrival run has no journal: stepDone finds nothing and step writes nothing,
  // so every check below runs as for a fresh message.
  handleMsg(Job{ctx, nullptr, ""}, listener, text, posted, ref);
}

void Pipeline::Handle(const Context& ctx, const std::string& listener, std::string_view text) {
  // The posting time is taken from the system clock at the call, so the message's age is about
  // zero and it never counts as stale.
  HandleMsg(ctx, listener, text, SystemClock::Instance().Now(), MessageRef{});
}

void Pipeline::HandleAt(const Context& ctx, const std::string& listener, std::string_view text,
                        TimePoint posted) {
  HandleMsg(ctx, listener, text, posted, MessageRef{});
}

// A chain of checks, each of which may end the handling; with a journal, each ending writes the
// step "outcome", so a later handling of the same arrival returns at once.
void Pipeline::handleMsg(const Job& job, const std::string& L, std::string_view text,
                         TimePoint posted, const MessageRef& ref) {
  const Context& ctx = job.ctx;
  log::Logger& lg = logger();
  // 1. What the handling keeps for its whole run.
  std::optional<config::Source> own;
  std::vector<config::Source> readers;
  std::shared_ptr<const i18n::T> tp;
  std::shared_ptr<parse::Parser> parser;
  bool trading = false;
  Duration max_age{};
  std::function<TimePoint()> now_fn;
  {
    // Everything the handling needs is copied here in one lock, so a SetConfig during the handling
    // does not change this message's listeners, age limit or reader.
    std::lock_guard lk(mu_);
    if (auto it = sources_.find(L); it != sources_.end()) {
      own = it->second;
      readers = config::ReadersOf(order_, ref.Topic, it->second);
    }
    tp = t_;
    parser = parser_;
    trading = tradingEnabled_;
    max_age = maxAge_;
    now_fn = now_;
  }
  const i18n::T& t = *tp;
  if (!own) {
    lg.Log(log::Level::kWarn,
           "message not read: its listener is gone (removed while the message was on its way)",
           {{"source", L}, {"msg_id", ref.ID}});
    return;
  }
  if (!own->enabled) {
    lg.Log(log::Level::kInfo, "message not read: the listener is switched off",
           {{"source", L}, {"msg_id", ref.ID}});
    return;
  }
  if (trimmed(text).empty()) {
    lg.Log(log::Level::kInfo, "message not read: it has no text",
           {{"source", L}, {"msg_id", ref.ID}});
    return;
  }
  // The receiving time comes from the caller, else from the clock given to SetClock, else from the
  // Build clock.
  TimePoint received = ref.Received != TimePoint{} ? ref.Received
                       : now_fn                    ? now_fn()
                                                   : clock_.Now();
  messageOrigin origin{posted, received, ref.Topic, ref.TopicTitle, ref.ID};

  // 6, 7. What an earlier handling of this arrival already did.
  if (stepDone(job, "outcome")) return;
  std::optional<readResult> R;
  // A stored reading marks a resumption: the filters of steps 8 to 13 are skipped and the stored
  // signals are used instead of reading again.
  if (auto v = stepDone(job, "read")) R = DecodeRead(*v);
  const bool resumed = R.has_value();

  // 8. Away: caught up after a gap, too old.
  if (!resumed && ref.CaughtUp && posted != TimePoint{} && received - posted > max_age) {
    lg.Log(log::Level::kInfo, "message skipped: posted while the app was away, too old to act on",
           {{"source", L}, {"msg_id", ref.ID}, {"posted", FormatRFC3339(posted)}});
    noteAway(L, posted, received);
    step(job, "outcome", "away");
    return;
  }

  // 9. The listeners' excluded phrases.
  const std::size_t all_readers = readers.size();
  if (!resumed && !ref.Anyway) {
    std::vector<config::Source> kept;
    std::string phrase;
    for (const auto& r : readers) {
      // The phrase kept for the log and the note is the last reader's, which may be empty when
      // that reader kept the message.
      std::string p = Excluded(text, r.exclude_phrases);
      phrase = p;
      if (p.empty()) kept.push_back(r);
    }
    if (kept.empty()) {
      lg.Log(log::Level::kInfo, "message skipped: it holds a phrase the listener leaves out",
             {{"source", L}, {"msg_id", ref.ID}, {"phrase", phrase}});
      emitNote(L, text, "prefiltered", origin, {t.Line("filter.phrase", phrase)});
      step(job, "outcome", "prefiltered");
      return;
    }
    readers = std::move(kept);
  }

  // 10. The prefilter: a number and a trade word. A listener whose prefilter is "off"
  // lets every message through to the reader.
  const bool passes = Prefilter(text);
  if (!resumed && !ref.Anyway && !passes &&
      std::none_of(readers.begin(), readers.end(), prefilterOff)) {
    const bool followup = FollowupWord(text);
    // A follow-up word passes only when this listener alone reads the chat and it has live signals
    // to follow up on.
    bool go = all_readers <= 1 && followup && hasLive(L);
    if (!go) {
      bool bare = std::any_of(readers.begin(), readers.end(),
                              [](const config::Source& r) { return r.calls_without_numbers; });
      go = bare && BareCall(text);
    }
    if (!go) {
      lg.Log(log::Level::kInfo, "message skipped: no number and trading word in it (prefilter)",
             {{"source", L}, {"msg_id", ref.ID}});
      // Example: a follow-up word in a chat read by two listeners gives "followup.shared_chat"; in
      // a chat with one listener that has no live signals, "filter.followup_idle"; otherwise the
      // prefilter's own reason.
      std::string key = followup && all_readers > 1 ? "followup.shared_chat"
                        : followup                  ? "filter.followup_idle"
                                                    : "filter." + PrefilterWhy(text);
      emitNote(L, text, "prefiltered", origin, {t.Line(key)});
      step(job, "outcome", "prefiltered");
      return;
    }
  }

  // 11. The symbol lists.
  if (!resumed && !ref.Anyway && exec_ != nullptr) {
    std::vector<std::string> ids;
    for (const auto& r : readers) ids.push_back(r.id);
    auto [named, off] = exec_->OffList(text, ids);
    if (off) {
      std::string list = joined(named, ", ");
      lg.Log(log::Level::kInfo, "message skipped: every symbol in it is off the symbol lists",
             {{"source", L}, {"msg_id", ref.ID}, {"symbols", list}});
      store::Signal base;
      base.Source = L;
      base.Raw = cutText(text, 1000);
      base.Action = "prefiltered";
      base.Named = named;
      journal({t.Line("filter.symbols", list)}, std::move(base), origin);
      step(job, "outcome", "prefiltered");
      return;
    }
  }

  // 12. The age of a live message.
  Duration age = posted == TimePoint{} ? Duration{0} : received - posted;
  if (!resumed && !ref.Anyway && age > max_age) {
    lg.Log(log::Level::kWarn, "stale signal — posted too long ago to trade",
           {{"source", L},
            {"msg_id", ref.ID},
            {"age", FormatArg(std::chrono::duration_cast<std::chrono::seconds>(age).count())},
            {"posted", FormatRFC3339(posted)},
            {"received", FormatRFC3339(received)},
            {"connected", FormatRFC3339(ref.Connected)}});
    emitStale(L, text, max_age, origin);
    step(job, "outcome", "stale");
    return;
  }

  // 13. Minutes late: a message caught up or read on request waits for approval.
  std::int64_t late = 0;
  // For example, an age of 90 s is 1.5 minutes, which rounds up to 2; an age of zero still gives
  // 1, so any caught-up or on-request message has a lateness of at least one minute; the cap is
  // one leap year in minutes.
  if (ref.CaughtUp || ref.Anyway) {
    double minutes = std::chrono::duration<double, std::ratio<60>>(age).count();
    late = std::max<std::int64_t>(1, static_cast<std::int64_t>(std::ceil(std::max(0.0, minutes))));
    late = std::min<std::int64_t>(late, 60 * 24 * 366);
  }

  // 14 to 17. The reading.
  std::vector<signal::Signal> signals;
  std::optional<parse::Followup> followup;
  std::optional<signal::Note> why;
  if (resumed) {
    signals = std::move(R->signals);
    followup = std::move(R->followup);
    why = std::move(R->why);
  } else {
    if (!parser) {
      lg.Log(log::Level::kWarn, "parse failed",
             {{"source", L}, {"msg_id", ref.ID}, {"error", "no reader set"}});
      step(job, "outcome", "read_failed");
      return;
    }
    auto got = parseWithRetry(ctx, *parser, L, text);
    if (!got.ok()) {
      const Error& err = got.error();
      // When the app is ending, no outcome is written and the arrival stays open to be read on the
      // next take-up.
      if (ending(ctx)) {
        cutShort(job);
        return;
      }
      lg.Log(log::Level::kWarn, "parse failed",
             {{"source", L}, {"msg_id", ref.ID}, {"error", err.Text()}});
      if (Is(err, api::ErrSessionExpired)) {
        // Signed out: not the message's fault. It stays open and is read again once the
        // user has signed in and the open arrivals are taken up.
        lg.Log(log::Level::kInfo,
               "message not read: signed out of the service; it is read again after sign-in",
               {{"source", L}, {"msg_id", ref.ID}});
        keepOpen(job);
        return;
      }
      if (const auto* u = As<parse::UnusableError>(err)) {
        emitUnusable(L, text, u->What, origin);
      } else {
        if (sink_) sink_->Error("parse", err);
        emitParseFailed(L, text, err, origin);
      }
      step(job, "outcome", "read_failed");
      return;
    }
    signals = std::move(*got);
    // A follow-up or a reason is asked for only when no signal came out; a follow-up takes
    // precedence over a reason.
    if (signals.empty()) {
      if (auto* fp = dynamic_cast<parse::FollowupParser*>(parser.get()))
        followup = fp->LastFollowup();
      if (!followup) {
        if (auto* wp = dynamic_cast<parse::WhyParser*>(parser.get())) why = wp->LastWhy();
      }
    }
    // Stored before routing, so after a restart the same signals are used and the message is not
    // read again.
    step(job, "read", EncodeRead(readResult{signals, followup, why}));
  }

  // 18. Each signal to its listener.
  if (!signals.empty()) {
    for (std::size_t j = 0; j < signals.size(); ++j) {
      signal::Signal& sig = signals[j];
      sig.MsgID = ref.ID;
      sig.Posted = posted;
      sig.Received = received;
      sig.TopicID = ref.Topic;
      sig.Topic = ref.TopicTitle;
      sig.ReadWording(text);
      config::Source S = route(ctx, readers, sig);
      sig.SourceID = S.id;
      // The steps of signal j live under "signal/j/", so each signal resumes on its own.
      Job sj = within(job, "signal/" + std::to_string(j));
      // A call without numbers got past the prefilter because of some other listener, but the
      // listener it was routed to does not take such calls, so it is recorded as a skip, at most
      // once thanks to the "recorded" step.
      if (!ref.Anyway && !S.calls_without_numbers && !prefilterOff(S) && !passes &&
          BareCall(text)) {
        if (!stepDone(sj, "recorded")) {
          executor::Outcome out;
          out.Decision.Action = "skip";
          out.Decision.Reasons = {risk::Reason{"reason.calls_without_numbers_off", {}}};
          recordSignal(sj, "skip", std::nullopt, "", false, sig, out);
        }
        continue;
      }
      handleSignal(sj, S.id, sig, t, trading, late, S, ref.Anyway);
    }
    return;
  }

  // 19. A follow-up instruction.
  if (followup) {
    handleFollowup(job, L, text, *followup, ref);
    return;
  }

  // 20. Read, and not a signal.
  lg.Log(log::Level::kInfo, "message read: not a signal", {{"source", L}, {"msg_id", ref.ID}});
  std::vector<i18n::Line> lines;
  // Each argument becomes text: an empty one becomes an empty string, a JSON one its text, and any
  // other value is passed through as it is.
  if (why) {
    i18n::Args args;
    for (const auto& a : why->Args) {
      std::visit(
          [&](const auto& v) {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, std::monostate>) {
              args.emplace_back(std::string());
            } else if constexpr (std::is_same_v<V, signal::NoteArgJSON>) {
              args.emplace_back(v.text);
            } else {
              args.emplace_back(v);
            }
          },
          a);
    }
    lines.push_back(t.LineArgs("why." + why->Key, std::move(args)));
  }
  emitNote(L, text, "not_a_signal", origin, lines);
  step(job, "outcome", "not_a_signal");
}

config::Source Pipeline::route(const Context& ctx, const std::vector<config::Source>& readers,
                               const signal::Signal& sig) {
  // With one reader or no executor, the first reader takes every signal, and it is also the
  // fallback below.
  if (readers.size() == 1 || exec_ == nullptr) return readers.front();
  // A signal noted as using the usual symbol goes to the first reader that has a usual symbol set;
  // otherwise it goes to the first reader whose symbol lists the executor says take the symbol.
  bool usual = std::any_of(sig.Notes.begin(), sig.Notes.end(),
                           [](const signal::Note& n) { return n.Key == "usual_symbol"; });
  if (usual) {
    for (const auto& r : readers) {
      if (!trimmed(r.usual_symbol).empty()) return r;
    }
  } else {
    for (const auto& r : readers) {
      if (exec_->Takes(ctx, sig.Symbol, r)) return r;
    }
  }
  return readers.front();
}

bool Pipeline::hasLive(const std::string& listener) {
  // Without a signal store, no listener counts as having live signals.
  auto sigs = emitters().sigs;
  return sigs && !sigs->LiveSignals(Context::Background(), listener).empty();
}

// Only HTTP 429 counts: its Retry-After is capped at a year, and when the server sent none the
// wait is 5 s.
std::optional<Duration> throttled(const Error& err) {
  const auto* e = As<api::APIError>(err);
  if (e == nullptr || e->Status != 429) return std::nullopt;
  if (e->RetryAfter > std::chrono::seconds(0)) {
    return std::min<Duration>(e->RetryAfter, std::chrono::hours(24 * 365));
  }
  return std::chrono::seconds(5);
}

// Server errors (5xx) and any error that is not an API error are retried; other API statuses,
// unusable messages and an expired session are not.
bool transientParseError(const Error& err) {
  if (const auto* e = As<api::APIError>(err)) return e->Status >= 500;
  if (As<parse::UnusableError>(err) != nullptr) return false;
  if (Is(err, api::ErrSessionExpired)) return false;
  return true;
}

Result<std::vector<signal::Signal>> Pipeline::parseWithRetry(const Context& ctx,
                                                             parse::Parser& parser,
                                                             const std::string& listener,
                                                             std::string_view text) {
  // Throttled waits add up to at most 180 s: a Retry-After of 60 s is honoured three times, and
  // the fourth 429 ends the reading with that error.
  constexpr Duration kThrottleBudget = std::chrono::seconds(180);
  int tries = 0;
  Duration delay = std::chrono::seconds(2);
  Duration throttled_total{0};
  for (;;) {
    auto got = parser.Parse(ctx, listener, text);
    if (got.ok()) return got;
    Error err = got.error();
    auto w = throttled(err);
    if (w && throttled_total + *w <= kThrottleBudget) {
      throttled_total += *w;
      // A sleep cut short by the context returns the last error.
      if (!clock_.SleepFor(ctx, *w).ok()) return err;
      continue;
    }
    if (w || !transientParseError(err)) return err;
    // At most three attempts for transient errors, with waits of 2 s and then 4 s between them.
    if (++tries == 3) return err;
    if (!clock_.SleepFor(ctx, delay).ok()) return err;
    delay *= 2;
  }
}

}  // namespace kvn::listen
