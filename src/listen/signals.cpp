// Signal records, their activity lines and notices, and the journal of messages that did
// not become a signal.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include "listen/pipeline.h"

#include "bridge/server.h"
#include "platform/local_time.h"
#include "risk/reason.h"
#include "say/say.h"
#include "signal/text.h"
#include "store/store.h"

namespace kvn::listen {

namespace {

// Every store write in this file passes this one background context, made once on first use,
// instead of a job's context.
const Context& writes() {
  static const Context bg = Context::Background();
  return bg;
}

// Topic fields are always copied, even when empty; the message id only fills a record that has
// none, and times only overwrite when the origin has them set.
void applyOrigin(store::Signal& r, const messageOrigin& o) {
  r.TopicID = o.TopicID;
  r.Topic = o.Topic;
  if (r.MsgID == 0) r.MsgID = o.MsgID;
  if (o.Posted != TimePoint{}) r.Posted = o.Posted;
  if (o.Received != TimePoint{}) r.Received = o.Received;
}

// A note argument with no value becomes an empty string, a JSON one its text, and every other
// alternative is passed on as it is.
i18n::Arg noteArg(const signal::NoteArg& a) {
  return std::visit(
      [](const auto& v) -> i18n::Arg {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::monostate>) {
          return std::string();
        } else if constexpr (std::is_same_v<V, signal::NoteArgJSON>) {
          return v.text;
        } else {
          return v;
        }
      },
      a);
}

// The local civil time of a moment.
struct Civil {
  std::chrono::year_month_day day;
  std::chrono::hh_mm_ss<std::chrono::minutes> time;
};
Civil civil(TimePoint t) {
  // Adds the local offset in force at t and drops seconds; flooring to days keeps the time of day
  // non-negative even for moments before the epoch.
  auto local = std::chrono::time_point_cast<std::chrono::minutes>(t + platform::LocalOffset(t));
  auto days = std::chrono::floor<std::chrono::days>(local);
  return {std::chrono::year_month_day(days), std::chrono::hh_mm_ss(local - days)};
}

}  // namespace

// --- small functions ---

double priceAt(std::int64_t digits, double price) {
  // Zero or negative digits and NaN or infinite prices pass unchanged; digits above 15 are capped.
  // Example: priceAt(2, 2390.125) scales to 239012.5, rounds to 239013 and gives 2390.13.
  if (digits < 1 || !std::isfinite(price)) return price;
  digits = std::min<std::int64_t>(digits, 15);
  double scale = std::pow(10.0, static_cast<double>(digits));
  return std::round(price * scale) / scale;  // std::round rounds half away from zero
}

// Gives "HH:MM" when both moments fall on the same local day, otherwise "YYYY-MM-DD HH:MM", so a
// date shows only when it differs from the reference.
std::string clockText(TimePoint moment, TimePoint reference) {
  Civil m = civil(moment), r = civil(reference);
  std::string hm = fmt::format("{:02}:{:02}", m.time.hours().count(), m.time.minutes().count());
  if (m.day == r.day) return hm;
  return fmt::format("{:04}-{:02}-{:02} {}", static_cast<int>(m.day.year()),
                     static_cast<unsigned>(m.day.month()), static_cast<unsigned>(m.day.day()), hm);
}

// Only ASCII letters change; every other byte, including UTF-8 sequences, stays, so "satış"
// becomes "SATış".
std::string upperText(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string cutBytes(std::string_view text, std::size_t n) {
  if (text.size() <= n) return std::string(text);
  // The limit is in bytes and the cut falls on a character boundary; the appended "…" adds three
  // more bytes beyond n.
  return std::string(signal::CutAtCharBoundary(text, n)) + "…";
}

// Counts code points by skipping continuation bytes. Example with n = 2 and "aéb": 'a' and the
// lead byte of 'é' bring the count to 2, the continuation byte is skipped, and at 'b' it returns
// "aé…". With n = 0 any non-empty text becomes just "…".
std::string cutText(std::string_view text, std::size_t n) {
  std::size_t points = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;  // a continuation byte
    if (points == n) return std::string(text.substr(0, i)) + "…";
    ++points;
  }
  return std::string(text);
}

store::DroppedLeg droppedLeg(const i18n::T& t, const std::string& role, const risk::Reason& reason,
                             const config::Source* listener, double tp) {
  store::DroppedLeg d;
  d.Role = role;
  d.TP = tp;
  // Wraps the single reason as a sequence for the helpers that take a list of reasons.
  std::span<const risk::Reason> one(&reason, 1);
  d.Reason = risk::Join(&t, one);
  // The English rendering joins the same reason through the English translator.
  d.ReasonEN = t.EN(d.Reason, [&](const i18n::T& en) { return risk::Join(&en, one); });
  auto s = risk::Setting(one, listener);
  d.Setting = s.Key;
  d.SettingOwn = s.Own;
  return d;
}

// --- emitters ---

Pipeline::Emitters Pipeline::emitters() const {
  // Copies the journal, translator and parse mode under the lock, so callers use them without
  // holding mu_.
  std::lock_guard lk(mu_);
  return {sigs_, t_, parseMode_};
}

notify::Poster Pipeline::inbox() const {
  std::lock_guard lk(mu_);
  return notices_;
}

// Listeners on the "tradingview" platform get a poster scoped to their name, or their id when
// unnamed; every other listener gets the plain inbox.
notify::Poster Pipeline::inboxFor(const std::string& listener) const {
  // inbox() takes mu_ itself, so it is called before the block below takes the lock again.
  notify::Poster p = inbox();
  std::string name;
  {
    std::lock_guard lk(mu_);
    auto it = sources_.find(listener);
    if (it != sources_.end() && it->second.platform == "tradingview") {
      name = it->second.name.empty() ? it->second.id : it->second.name;
    }
  }
  // An empty poster is returned as it is, with no listener attached.
  if (p && !name.empty()) return p.Listener(name);
  return p;
}

std::vector<std::string> Pipeline::reasonsOf(const i18n::T& t,
                                             const std::vector<risk::Reason>& reasons,
                                             const signal::Signal& sig) const {
  // The decision's reason texts come first, then one "note." line per note of the signal, with
  // each argument converted by noteArg.
  std::vector<std::string> out = risk::Texts(&t, reasons);
  for (const auto& n : sig.Notes) {
    std::vector<i18n::Arg> args;
    for (const auto& a : n.Args) args.push_back(noteArg(a));
    out.push_back(t.SArgs("note." + n.Key, args));
  }
  return out;
}

// --- a judged signal ---

bool Pipeline::emitSignal(const std::string& word, const std::optional<Error>& err,
                          const std::string& dupe_of, bool exact, signal::Signal sig,
                          const executor::Outcome& out) {
  Emitters em = emitters();
  // The caller takes true as recorded, so an arrival is not kept open when there is no journal.
  if (!em.sigs) return true;  // no journal: nothing to record, nothing failed
  const i18n::T& t = *em.t;
  // sig is a copy, so the executor's reading of the prices replaces the signal's only in this
  // record.
  if (out.ReadAs) {
    sig.Entry = out.ReadAs->Entry;
    sig.SL = out.ReadAs->SL;
    sig.TPs = out.ReadAs->TPs;
    sig.EntryLow = out.ReadAs->EntryLow;
    sig.EntryHigh = out.ReadAs->EntryHigh;
    sig.DroppedTPs = out.ReadAs->DroppedTPs;
  }
  const auto& d = out.Decision;
  // The id is the signal's own, else the outcome's group, else a new one.
  std::string id = !sig.ID.empty() ? sig.ID : !out.Group.empty() ? out.Group : store::NewID();
  std::vector<std::string> reasons = reasonsOf(t, d.Reasons, sig);
  std::vector<std::string> reasons_en =
      t.ENs([&](const i18n::T& en) { return reasonsOf(en, d.Reasons, sig); });
  std::string symbol = !out.Symbol.empty() ? out.Symbol : sig.Symbol;

  // A failure counts as unplaced only when no order went out at all.
  bool unplaced = err.has_value() && out.Placed.empty();
  bool suspect = std::any_of(d.Reasons.begin(), d.Reasons.end(), [](const risk::Reason& r) {
    return r.Key.starts_with("reason.implausible_");
  });
  // Takes the string argument of the first "symbol not at broker" reason, which names the missing
  // symbol.
  std::string missing;
  for (const auto& r : d.Reasons) {
    if (r.Key != "reason.symbol_not_at_broker") continue;
    if (!r.Args.empty()) {
      if (const auto* s = std::get_if<std::string>(&r.Args[0])) missing = *s;
    }
    break;
  }
  // A skip is retryable when it was refused by the rules without an error; any failure that placed
  // nothing is retryable too.
  bool retryable = (word == "skip" && !err && risk::RulesRefusal(d.Reasons)) || unplaced;
  // The "anyway" offer needs the same skip or unplaced case and also an Anyway entry in the
  // outcome.
  bool anyway = ((word == "skip" && !err) || unplaced) && !out.Anyway.empty();

  store::Signal r;
  r.ID = id;
  r.Source = sig.SourceID;
  r.Symbol = symbol;
  r.Asked = sig.Symbol;
  r.Side = sig.Side.Text();
  r.Raw = sig.Raw;
  r.AI = sig.AI;
  r.ParseID = sig.ParseID;
  r.MsgID = sig.MsgID;
  r.ParseMode = em.parseMode;
  r.Entry = sig.Entry;
  r.SL = sig.SL;
  r.TPs = sig.TPs;
  r.SLPercent = sig.SLPercent;
  r.TPPercents = sig.TPPercents;
  r.EntryLow = sig.EntryLow;
  r.EntryHigh = sig.EntryHigh;
  r.SLPips = sig.SLPips;
  r.TPPips = sig.TPPips;
  r.Runner = sig.Runner;
  r.Stop = sig.Stop;
  r.Limit = sig.Limit;
  // The decision's targets are kept only when the signal itself gave none.
  if (sig.TPs.empty() && !d.TPs.empty()) r.Targets = d.TPs;
  r.Action = word;
  r.Reasons = reasons;
  r.ReasonsEN = reasons_en;
  if (err) {
    r.Error = TradeErrorMsg(t, *err);
    r.ErrorEN = t.EN(r.Error, [&](const i18n::T& en) { return TradeErrorMsg(en, *err); });
  }
  r.ReadSuspect = suspect;
  r.SymbolMissing = missing;
  r.Retryable = retryable;
  r.Anyway = anyway;
  r.DupeOf = dupe_of;
  r.DupeExact = exact;
  if (out.Settings) r.Settings = *out.Settings;
  if (out.Listener && !out.Listener->id.empty()) {
    r.Listener = out.Listener;
    r.Symbols = out.Symbols;
  }
  // Only a skip records which setting refused it; the listener snapshot is passed when the outcome
  // carried one.
  if (word == "skip") {
    auto s = risk::Setting(d.Reasons, r.Listener ? &*r.Listener : nullptr);
    r.Setting = s.Key;
    r.SettingOwn = s.Own;
  }
  messageOrigin origin{sig.Posted, sig.Received, sig.TopicID, sig.Topic, sig.MsgID};
  applyOrigin(r, origin);
  r.Pip = out.Pip;
  // Management of the signal is recorded only once an order went out.
  if (!out.Placed.empty()) r.Manage = sig.Manage();
  for (const auto& p : out.Placed) {
    store::Leg l;
    l.Ticket = p.Ticket;
    l.Role = p.Role;
    l.Type = p.Type;
    l.Lots = p.Lots;
    l.SL = p.SL;
    l.TP = p.TP;
    l.Position = p.Position;
    l.Entry = p.Price;
    // The stop at placement is kept apart from SL, which can later move.
    l.InitialSL = p.SL;
    r.Legs.push_back(std::move(l));
  }
  for (const auto& o : out.Waiting) {
    store::Leg l;
    l.Role = o.Role;
    l.Type = o.Type;
    l.Lots = o.Lots;
    l.Entry = o.Entry;
    l.TP = o.TP;
    r.Waiting.push_back(std::move(l));
  }
  for (const auto& dl : d.Dropped) {
    r.Dropped.push_back(
        droppedLeg(t, dl.Role, dl.Reason, r.Listener ? &*r.Listener : nullptr, dl.TP));
  }

  // The lines: the verdict (or the failure), one per order placed, one per dropped leg.
  auto line = [&](std::string level, std::string kind, std::string message) {
    store::SignalLog l;
    l.Level = std::move(level);
    l.Kind = std::move(kind);
    l.Message = std::move(message);
    l.Signal = id;
    l.Source = sig.SourceID;
    l.Symbol = symbol;
    l.Side = sig.Side.Text();
    return l;
  };
  {
    // The first line is the failure, with its English text, or else the verdict word; both carry
    // the reasons.
    store::SignalLog l = err ? line("error", "failed", r.Error) : line("info", "verdict", word);
    if (err) l.MessageEN = r.ErrorEN;
    l.Reasons = reasons;
    l.ReasonsEN = reasons_en;
    (void)em.sigs->Log(writes(), std::move(l));  // a failed line does not stop the record
  }
  for (const auto& p : out.Placed) {
    store::SignalLog l = line("info", "placed", p.Role);
    l.Ticket = p.Ticket;
    l.Lots = p.Lots;
    l.Price = p.Price;
    l.SL = p.SL;
    l.TP = p.TP;
    (void)em.sigs->Log(writes(), std::move(l));
  }
  for (const auto& dl : r.Dropped) {
    store::SignalLog l = line("warn", "dropped", dl.Role);
    l.TP = dl.TP;
    l.Reasons = {dl.Reason};
    if (!dl.ReasonEN.empty()) l.ReasonsEN = {dl.ReasonEN};
    (void)em.sigs->Log(writes(), std::move(l));
  }

  bool require_sl = out.Settings && out.Settings->require_stop_loss;
  // The record is written after its lines. A failed write is logged, yet the user is still
  // notified and the duplicate note still written; only the return value reports it.
  Status st = em.sigs->RecordSignal(writes(), r);
  if (!st.ok()) {
    logger().Log(log::Level::kError, "cannot write down a signal's record",
                 {{"source", sig.SourceID},
                  {"msg_id", sig.MsgID},
                  {"id", id},
                  {"error", st.error().Text()}});
  }
  notifyOutcome(sig.SourceID, t, word, symbol, anyway, sig.Side.Text(), out.Placed, reasons,
                reasons_en, err, id, require_sl);
  if (!dupe_of.empty()) {
    store::SignalLog l = line(
        "info", "note", std::string(exact ? "duplicate" : "possible duplicate") + " of " + dupe_of);
    (void)em.sigs->Log(writes(), std::move(l));
  }
  return st.ok();
}

// An error is posted first and ends it; otherwise "open" with placements, "skip" and
// "awaiting_approval" each get their notice, and any other word posts nothing.
void Pipeline::notifyOutcome(const std::string& listener, const i18n::T& t, const std::string& word,
                             const std::string& symbol, bool anyway, const std::string& side,
                             const std::vector<executor::Placement>& placed,
                             const std::vector<std::string>& reasons,
                             const std::vector<std::string>& reasons_en,
                             const std::optional<Error>& err, const std::string& id,
                             bool require_sl) {
  notify::Poster poster = inboxFor(listener);
  if (!poster) return;
  const std::string SIDE = upperText(side);
  const std::string reason = reasons.empty() ? "" : reasons.front();
  const std::string reason_en = reasons_en.empty() ? reason : reasons_en.front();
  // The English rendering of a notice takes the English reason.
  auto reasonFor = [&](const i18n::T& r) { return &r == &t ? reason : reason_en; };
  if (err) {
    // A targets failure is posted as urgent under the signal id; every other failure as a plain
    // error.
    bool targets = As<executor::TargetsError>(*err) != nullptr;
    i18n::Line l = t.Say([&](const i18n::T& r) {
      return r.S(targets ? "notice.targets_failed" : "notice.failed", symbol, SIDE,
                 TradeErrorMsg(r, *err));
    });
    if (targets) {
      poster.Urgent(id, l);
    } else {
      poster.Error(l);
    }
    return;
  }
  if (word == "open" && !placed.empty()) {
    double lots = 0;
    bool stopless = false;
    for (const auto& p : placed) {
      // Level and exit legs add no lots and do not count as missing a stop.
      if (p.Type == risk::kLevel || p.Type == "exit") continue;
      lots += p.Lots;
      if (p.SL <= 0) stopless = true;
    }
    poster.Info(t.Say([&](const i18n::T& r) { return r.S("notice.placed", symbol, SIDE, lots); }));
    // Warns urgently only when the settings require a stop loss and some counted leg has none (SL
    // zero or below).
    if (require_sl && stopless) {
      poster.Urgent(id, t.Say([&](const i18n::T& r) { return r.S("notice.no_sl", symbol, SIDE); }));
    }
    return;
  }
  if (word == "skip") {
    if (anyway) {
      poster.Anyway(id, t.Say([&](const i18n::T& r) {
        return r.S("notice.skipped_anyway", symbol, SIDE, reasonFor(r));
      }));
    } else {
      poster.Warn(t.Say(
          [&](const i18n::T& r) { return r.S("notice.skipped", symbol, SIDE, reasonFor(r)); }));
    }
    return;
  }
  if (word == "awaiting_approval") {
    poster.Warn(t.Say([&](const i18n::T& r) { return r.S("notice.approval", symbol, SIDE); }));
  }
}

// --- messages that did not become a signal ---

namespace {

// Each call makes a new record id, so every unread message is a record of its own.
store::Signal baseRecord(const std::string& listener, std::string_view text,
                         const std::string& parse_mode, std::string action) {
  store::Signal r;
  r.ID = store::NewID();
  r.Source = listener;
  r.Raw = std::string(text);
  r.ParseMode = parse_mode;
  r.Action = std::move(action);
  return r;
}

store::SignalLog lineOf(const store::Signal& r, std::string level, std::string kind,
                        std::string message) {
  store::SignalLog l;
  l.Level = std::move(level);
  l.Kind = std::move(kind);
  l.Message = std::move(message);
  l.Signal = r.ID;
  l.Source = r.Source;
  return l;
}

}  // namespace

void Pipeline::emitParseFailed(const std::string& listener, std::string_view text, const Error& err,
                               const messageOrigin& origin) {
  Emitters em = emitters();
  if (!em.sigs) return;
  store::Signal r = baseRecord(listener, text, em.parseMode, "parse_failed");
  // The record holds the translated reader-failure text, while the line below carries the error's
  // own text.
  i18n::Line l = em.t->Line("signal.reader_failed");
  r.Reasons = {l.Text};
  if (!l.EN.empty()) r.ReasonsEN = {l.EN};
  applyOrigin(r, origin);
  (void)em.sigs->RecordSignal(writes(), r);  // record writes of unread messages are best effort
  (void)em.sigs->Log(writes(), lineOf(r, "error", "failed", err.Text()));
}

void Pipeline::emitUnusable(const std::string& listener, std::string_view text,
                            const std::string& what, const messageOrigin& origin) {
  Emitters em = emitters();
  if (!em.sigs) return;
  store::Signal r = baseRecord(listener, text, em.parseMode, "parse_failed");
  // The translation key is built from what, as "signal.unusable_" followed by it.
  i18n::Line l = em.t->Line("signal.unusable_" + what);
  r.Reasons = {l.Text};
  if (!l.EN.empty()) r.ReasonsEN = {l.EN};
  applyOrigin(r, origin);
  (void)em.sigs->RecordSignal(writes(), r);
  store::SignalLog line = lineOf(r, "warn", "failed", l.Text);
  line.MessageEN = l.EN;
  (void)em.sigs->Log(writes(), std::move(line));
}

void Pipeline::emitStale(const std::string& listener, std::string_view text, Duration max_age,
                         const messageOrigin& origin) {
  Emitters em = emitters();
  if (!em.sigs) return;
  store::Signal r = baseRecord(listener, text, em.parseMode, "stale");
  // Minutes are truncated: posted 09:58:40 and received 10:05:10 give 6.
  auto late = std::chrono::duration_cast<std::chrono::minutes>(origin.Received - origin.Posted);
  auto max = std::chrono::duration_cast<std::chrono::minutes>(max_age);
  i18n::Line l =
      em.t->Line("signal.stale_late", clockText(origin.Posted, origin.Received),
                 clockText(origin.Received, origin.Posted), static_cast<std::int64_t>(late.count()),
                 static_cast<std::int64_t>(max.count()));
  r.Reasons = {l.Text};
  if (!l.EN.empty()) r.ReasonsEN = {l.EN};
  applyOrigin(r, origin);
  (void)em.sigs->RecordSignal(writes(), r);
  store::SignalLog line = lineOf(r, "warn", "verdict", "stale");
  line.Reasons = r.Reasons;
  line.ReasonsEN = r.ReasonsEN;
  (void)em.sigs->Log(writes(), std::move(line));
}

void Pipeline::emitNote(const std::string& listener, std::string_view text, const std::string& word,
                        const messageOrigin& origin, const std::vector<i18n::Line>& lines) {
  store::Signal base;
  base.Source = listener;
  // The raw text is kept to at most 1000 code points plus "…".
  base.Raw = cutText(text, 1000);
  base.Action = word;
  journal(lines, std::move(base), origin);
}

void Pipeline::journal(const std::vector<i18n::Line>& lines, store::Signal base,
                       const messageOrigin& origin) {
  Emitters em = emitters();
  if (!em.sigs) return;
  base.ID = store::NewID();
  base.ParseMode = em.parseMode;
  std::vector<std::string> reasons, reasons_en;
  for (const auto& l : lines) {
    reasons.push_back(l.Text);
    // English lines are added only where they exist, so reasons_en can be shorter than reasons and
    // its entries need not line up with them.
    if (!l.EN.empty()) reasons_en.push_back(l.EN);
  }
  base.Reasons = reasons;
  base.ReasonsEN = reasons_en;
  applyOrigin(base, origin);
  (void)em.sigs->RecordSignal(writes(), base);
  (void)em.sigs->Log(writes(), lineOf(base, "info", "note", base.Action));
}

void Pipeline::NoteMessage(const std::string& listener, std::int64_t msg_id, std::string_view text,
                           TimePoint posted, const std::string& why) {
  // Clock, age limit and translator presence are read under the lock; the clock is called after it
  // is released.
  std::function<TimePoint()> now_fn;
  Duration max_age;
  bool has_t = false;
  {
    std::lock_guard lk(mu_);
    now_fn = now_;
    max_age = maxAge_;
    has_t = t_ != nullptr;
  }
  TimePoint now = now_fn ? now_fn() : clock_.Now();
  // A message with no posted time is never too old; older messages are tallied by noteAway instead
  // of noted one by one.
  if (posted != TimePoint{} && now - posted > max_age) {
    noteAway(listener, posted, now);
    return;
  }
  messageOrigin origin;
  origin.Posted = posted;
  origin.Received = now;
  origin.MsgID = msg_id;
  Emitters em = emitters();
  std::vector<i18n::Line> lines;
  if (why == "no_text") {
    // For "no_text" the text holds a sub-key, as "journal.no_text." followed by it, and the
    // record's raw text is left empty.
    if (has_t && !text.empty()) lines.push_back(em.t->Line("journal.no_text." + std::string(text)));
    emitNote(listener, "", "no_text", origin, lines);
    return;
  }
  if (has_t && why == "topic_ignored") lines.push_back(em.t->Line("journal.topic_ignored"));
  emitNote(listener, text, why, origin, lines);
}

// Folds too-old messages per listener into one record: a new tally, id and range start when none
// exists or the last one was seen more than 300 seconds ago. Each further message rewrites that
// record under the same id with the count and posted range; only the first writes a log line.
// Example: three old messages within five minutes give one record with a count of 3.
void Pipeline::noteAway(const std::string& listener, TimePoint posted, TimePoint now) {
  Emitters em = emitters();
  if (!em.sigs) return;
  awayTally tally;
  bool fresh = false;
  {
    std::lock_guard lk(mu_);
    auto it = away_.find(listener);
    if (it == away_.end() || now - it->second.seen > std::chrono::seconds(300)) {
      awayTally n;
      n.id = store::NewID();
      n.from = n.to = posted;
      away_[listener] = n;
      fresh = true;
    }
    // Reads the tally after the possible reset, so a fresh one also counts this message.
    awayTally& a = away_[listener];
    a.n += 1;
    a.seen = now;
    if (posted < a.from) a.from = posted;
    if (posted > a.to) a.to = posted;
    tally = a;
  }
  // Formats as "DD Mon HH:MM"; a month outside 1 to 12 falls back to the first name.
  auto when = [](TimePoint t) {
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    Civil c = civil(t);
    unsigned m = static_cast<unsigned>(c.day.month());
    return fmt::format("{:02} {} {:02}:{:02}", static_cast<unsigned>(c.day.day()),
                       kMonths[(m >= 1 && m <= 12) ? m - 1 : 0], c.time.hours().count(),
                       c.time.minutes().count());
  };
  store::Signal r;
  r.ID = tally.id;
  r.Action = "away_too_old";
  r.Source = listener;
  r.ParseMode = em.parseMode;
  r.Raw = em.t->S("journal.away", tally.n, when(tally.from), when(tally.to));
  (void)em.sigs->RecordSignal(writes(), r);
  if (fresh) (void)em.sigs->Log(writes(), lineOf(r, "info", "note", "away_too_old"));
}

// --- trade error wording ---

namespace {

// Trade error codes that have their own hint text, looked up as "trade.hint_" followed by the
// code.
const std::set<std::int64_t>& hintCodes() {
  static const std::set<std::int64_t> codes = {10004, 10006, 10012, 10013, 10014, 10015, 10016,
                                               10017, 10018, 10019, 10020, 10021, 10024, 10026,
                                               10027, 10030, 10031, 10033, 10034, 10039};
  return codes;
}

}  // namespace

// Only bridge trade errors get a hint: a listed code its own text, the message "no such position"
// its text, any other positive code a general hint with the code; everything else gives an empty
// string.
std::string TradeHint(const i18n::T& t, const Error& err) {
  const auto* te = As<bridge::TradeError>(err);
  if (te == nullptr) return "";
  if (hintCodes().contains(te->Code)) return t.S("trade.hint_" + std::to_string(te->Code));
  if (te->Msg == "no such position") return t.S("trade.hint_no_position");
  if (te->Code > 0) return t.S("trade.hint_other", te->Code);
  return "";
}

// Falls back from the trade hint to the general error wording and then to the error's raw text.
std::string TradeErrorMsg(const i18n::T& t, const Error& err) {
  if (std::string h = TradeHint(t, err); !h.empty()) return h;
  if (std::string s = say::Error(t, err); !s.empty()) return s;
  return err.Text();
}

}  // namespace kvn::listen
