/*
 * Implements the hub client: a line reader that gathers "data:" lines into messages, the
 * subscription address builder, the reconnecting Stream, and the one-shot Publish and Listeners
 * calls. Stream::Run loops over listen. Each listen asks Token for a ticket, builds the address
 * with SubscriptionURL, and opens a GET through HttpClient::Do on a child context whose timeout
 * comes from the ticket's expiry. Body chunks go through an EventReader to OnMessage. listen
 * stores the child context's cancel in hang_up_ under mu_ so Drop on another thread can end the
 * connection, and Run turns each result into a cut, a log line and a back-off wait.
 */
#include "live/hub.h"

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <exception>

#include "base/escape.h"
#include "base/numbers.h"

namespace kvn::live {

namespace {

using std::chrono::seconds;

// Used when Stream::Silence is zero or negative.
constexpr Duration kDefaultSilence = seconds(90);
// A connection ends this long before its token expires, and no connection is planned shorter than
// this: a ticket expiring in 10 minutes gives a 9-minute connection.
constexpr Duration kShortestLife = seconds(60);
constexpr Duration kRecount = std::chrono::minutes(10);
// Waits indexed by the count of attempts since the last accepted connection; the last entry
// repeats for every later attempt.
constexpr std::array<Duration, 5> kBackoff = {seconds(1), seconds(2), seconds(5), seconds(10),
                                              seconds(30)};
// Bytes of a publish answer read before reading stops; the answer's content is never used.
constexpr std::size_t kPublishAnswerLimit = 4096;
// Cap on the subscriber list body; bytes past it are not kept.
constexpr std::size_t kListenersAnswerLimit = 1 << 20;
// Time limit of the client Listeners makes when none is given.
constexpr Duration kListenersLimit = seconds(10);
// Checked before parsing, so the parser never sees text nested deeper than this.
constexpr int kMaxNesting = 32;

// Whether the JSON text nests arrays and objects at most `limit` deep (outside strings).
bool nestingWithin(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped character, so an escaped quote does not end the string.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if (c == ']' || c == '}') {
      // Unbalanced closers only lower the depth; whether the text is well formed is left to the
      // JSON parser.
      --depth;
    }
  }
  return true;
}

// The HubStatus detail lets callers read the numeric status with As<HubStatus>, as the 401 test
// does.
Error hubAnswered(const HttpHead& h) {
  return Error::Typed(Format("hub answered %s", h.status_text), HubStatus{h.status});
}

// Returns -1 for anything that is not a hex digit, which queryUnescape treats as a bad escape.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Go's QueryUnescape; nullopt for a bad escape.
std::optional<std::string> queryUnescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%') {
      // A digit position past the end counts as -1, so a trailing "%" or "%4" fails the whole
      // text.
      int hi = i + 1 < s.size() ? hexValue(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? hexValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) return std::nullopt;
      // For "%2F": 2 * 16 + 15 = 47, the byte '/'.
      out.push_back(static_cast<char>(hi * 16 + lo));
      // Skips the two digits; the loop's own increment then moves past the escape.
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The pairs of a query text; pairs that do not decode (or hold ";") are dropped.
std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view q) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!q.empty()) {
    std::size_t amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    // Empty parts, as from "a=1&&b=2", are skipped.
    if (part.empty() || part.find(';') != std::string_view::npos) continue;
    std::size_t eq = part.find('=');
    auto k = queryUnescape(part.substr(0, eq));
    // A part with no '=' gets an empty value: "a" gives ("a", "").
    auto v = queryUnescape(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1));
    // A pair where either side fails to decode is dropped whole.
    if (k && v) out.emplace_back(std::move(*k), std::move(*v));
  }
  return out;
}

// Owns one CURLU handle, freed in the destructor; copying is deleted so it is freed once.
struct URL {
  // curl_url can return null; Parse checks for that before any use.
  CURLU* u = curl_url();
  URL() = default;
  URL(const URL&) = delete;
  URL& operator=(const URL&) = delete;
  ~URL() { curl_url_cleanup(u); }
  Status Parse(std::string_view text) {
    if (u == nullptr) return Error("url: out of memory");
    std::string s(text);
    if (CURLUcode rc = curl_url_set(u, CURLUPART_URL, s.c_str(), 0); rc != CURLUE_OK) {
      return Errorf("parse %q: %s", text, curl_url_strerror(rc));
    }
    return OkStatus();
  }
  std::string Get(CURLUPart p) const {
    char* s = nullptr;
    // A part the address lacks, such as an absent query, gives an empty string.
    if (curl_url_get(u, p, &s, 0) != CURLUE_OK || s == nullptr) return "";
    std::string out(s);
    curl_free(s);
    return out;
  }
};

log::Logger& loggerOf(log::Logger* l) {
  return l != nullptr ? *l : log::Default();
}

// Runs a hook on the calling task; a throw is logged and swallowed so the stream goes on.
template <class F>
void guarded(log::Logger& lg, std::string_view what, F&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    lg.Log(log::Level::kError, "live: a stream hook failed", {{"hook", what}, {"error", e.what()}});
  } catch (...) {
    lg.Log(log::Level::kError, "live: a stream hook failed", {{"hook", what}});
  }
}

}  // namespace

// --- event stream ---

EventReader::EventReader(std::function<void(std::string_view)> on_message,
                         std::function<void()> on_line)
    : on_message_(std::move(on_message)), on_line_(std::move(on_line)) {
  // Reserves 64 KiB up front for lines that span chunks.
  buf_.reserve(64 << 10);
}

// Splits each chunk at LFs; bytes after the last LF wait in buf_ for the next chunk.
Status EventReader::Feed(std::string_view chunk) {
  while (!chunk.empty()) {
    std::size_t lf = chunk.find('\n');
    std::string_view part = chunk.substr(0, lf);
    // The count includes the LF: "data: " plus kMaxLine - 7 bytes plus LF is exactly kMaxLine and
    // passes, while one byte more fails.
    if (buf_.size() + part.size() + (lf == std::string_view::npos ? 0 : 1) > kMaxLine) {
      buf_.clear();
      return Error("event stream: line longer than 1 MiB");
    }
    if (lf == std::string_view::npos) {
      buf_.append(part);
      return OkStatus();
    }
    // A line wholly inside this chunk is handled in place, without copying into buf_.
    if (buf_.empty()) {
      line(part);
    } else {
      buf_.append(part);
      // Moves the line out, so buf_ is free before line() runs.
      std::string whole = std::move(buf_);
      // A moved-from string has unspecified contents, so it is cleared explicitly.
      buf_.clear();
      line(whole);
    }
    chunk.remove_prefix(lf + 1);
  }
  return OkStatus();
}

void EventReader::line(std::string_view l) {
  if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
  // Fires for every line, ignored ones included; listen uses it as the liveness signal for the
  // silence timer.
  if (on_line_) on_line_();
  if (l.empty()) {
    // "data:\n\n" sets has_msg_ with an empty msg_, so nothing is delivered.
    if (has_msg_ && !msg_.empty() && on_message_) on_message_(msg_);
    msg_.clear();
    has_msg_ = false;
    return;
  }
  // The colon is part of the prefix, so "dataset: no" is ignored.
  if (!l.starts_with("data:")) return;
  std::string_view rest = l.substr(5);
  if (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  // Parts join with LF, so "data: a\ndata:\n\n" gives "a\n".
  if (has_msg_) msg_.push_back('\n');
  msg_.append(rest);
  has_msg_ = true;
}

// --- subscription ---

Result<std::string> SubscriptionURL(const Ticket& t) {
  URL u;
  KVN_RETURN_IF_ERROR(u.Parse(t.Hub));
  // The hub address's own query pairs are kept, decoded, and are encoded again with the new ones.
  auto pairs = parseQuery(u.Get(CURLUPART_QUERY));
  bool match = t.Param == "match";
  for (const auto& topic : t.Topics) pairs.emplace_back(match ? "match" : "topic", topic);
  if (match && !t.Watch.empty()) pairs.emplace_back("match_urlpattern", t.Watch);
  std::string fragment = u.Get(CURLUPART_FRAGMENT);
  // Clears the query and fragment so the URL read next holds only scheme, host, port and path.
  if (curl_url_set(u.u, CURLUPART_QUERY, nullptr, 0) != CURLUE_OK ||
      curl_url_set(u.u, CURLUPART_FRAGMENT, nullptr, 0) != CURLUE_OK) {
    return Errorf("parse %q: cannot set the query", t.Hub);
  }
  std::string out = u.Get(CURLUPART_URL);
  // The tests' expected addresses show pairs ordered by key, so a hub's z=1 lands after match and
  // topic.
  std::string q = EncodeForm(std::move(pairs));
  if (!q.empty()) out += "?" + q;
  if (!fragment.empty()) out += "#" + fragment;
  return out;
}

bool Stream::wasDropped() {
  std::lock_guard lk(mu_);
  return dropped_;
}

void Stream::Drop() {
  std::function<void()> hang_up;
  {
    std::lock_guard lk(mu_);
    // With no open connection, Drop does nothing and dropped_ stays unset.
    if (!hang_up_) return;
    dropped_ = true;
    hang_up = hang_up_;
  }
  // The copy is called after the lock is released, so mu_ is not held while the connection ends.
  hang_up();  // only cancels a context: safe outside the lock
}

std::pair<bool, std::optional<Error>> Stream::listen(const Context& ctx, HttpClient& http) {
  const Clock& clk = clock != nullptr ? *clock : SystemClock::Instance();
  log::Logger& lg = loggerOf(Log);
  // Missing Token is a failed attempt, so Run backs off rather than spinning.
  if (!Token) return {false, Error("live: the stream has no token hook")};
  Result<Ticket> ticket = Token(ctx);
  if (!ticket.ok()) return {false, ticket.error()};
  Result<std::string> url = SubscriptionURL(*ticket);
  if (!url.ok()) return {false, url.error()};

  // Ten minutes left gives 10 - 1 = 9 minutes. A ticket already expired an hour ago gives a
  // negative value, raised to 60 seconds.
  Duration life = std::max<Duration>(ticket->Expires - clk.Now() - kShortestLife, kShortestLife);
  auto [conn, cancel] = WithTimeout(ctx, clk, life);
  {
    std::lock_guard lk(mu_);
    // Publishes this attempt's cancel for Drop and resets dropped_ from any earlier attempt.
    hang_up_ = cancel;
    dropped_ = false;
  }
  // Runs on every return of listen. It clears hang_up_ before cancelling, so a Drop arriving
  // afterwards finds nothing and does not mark a finished connection dropped.
  struct Clear {
    Stream* s;
    std::function<void()> cancel;
    ~Clear() {
      {
        std::lock_guard lk(s->mu_);
        s->hang_up_ = nullptr;
      }
      cancel();
    }
  } clear{this, cancel};

  Duration silence = Silence > Duration{0} ? Silence : kDefaultSilence;
  // Atomic because both the line hook and the idle check read or write it.
  std::atomic<TimePoint> last_line{clk.Now()};
  bool accepted = false;
  std::optional<Error> read_error;
  EventReader reader(
      [&](std::string_view msg) {
        if (OnMessage) guarded(lg, "OnMessage", [&] { OnMessage(msg); });
      },
      [&] { last_line.store(clk.Now()); });

  HttpRequest req;
  req.url = *url;
  req.headers = {{"Accept", "text/event-stream"}, {"Authorization", "Bearer " + ticket->Token}};
  std::optional<Error> body_error;
  Result<HttpHead> head = http.Do(
      conn, req,
      [&](const HttpHead& h) {
        // A non-200 status leaves accepted false, which listen reports as hubAnswered with that
        // status.
        if (h.status != 200) return false;
        accepted = true;
        last_line.store(clk.Now());
        if (OnConnect) {
          TaskGroup& tg = Tasks != nullptr ? *Tasks : ProcessTasks();
          // Runs as its own task, so it may run before or after the first messages.
          tg.Go("live-stream-connect", OnConnect);
        }
        return true;
      },
      [&](std::string_view chunk) {
        Status st = reader.Feed(chunk);
        if (!st.ok()) {
          read_error = st.error();
          // Returning false ends the body read after the reader fails on an overlong line.
          return false;
        }
        return true;
      },
      [&] {
        // Each line resets last_line. With 90 seconds of silence and a line at 89 seconds, the cut
        // comes at 179 seconds.
        if (clk.Now() - last_line.load() < silence) return false;
        cancel();  // the silence timer ends the connection
        return true;
      },
      &body_error);

  if (!head.ok()) {
    // A transport failure after Drop is reported as ErrLetGo, so Run reconnects at once.
    if (wasDropped()) return {false, ErrLetGo};
    return {false, head.error()};
  }
  if (!accepted) return {false, hubAnswered(*head)};
  if (wasDropped()) return {true, ErrLetGo};
  // The child context ended while the caller's did not: either the ticket's life ran out or the
  // silence check cancelled it. The remaining token time tells which: with a 10-minute ticket
  // ended at 9 minutes, 60 seconds remain, which is not more than kShortestLife.
  if (!ctx.Done() && conn.Done()) {
    if (ticket->Expires - clk.Now() <= kShortestLife) return {true, ErrTokenRunningOut};
    return {true, ErrSilent};
  }
  if (read_error) return {true, read_error};
  if (body_error) return {true, body_error};
  return {true, std::nullopt};
}

void Stream::Run(const Context& ctx) {
  const Clock& clk = clock != nullptr ? *clock : SystemClock::Instance();
  log::Logger& lg = loggerOf(Log);
  // The zero duration gives a client without a time limit, as the header states.
  HttpClient own(Duration{0}, &clk);
  HttpClient& http = Client != nullptr ? *Client : own;
  std::size_t attempt = 0;
  bool down_told = false;
  bool log_next = true;
  // Starts at the clock's zero point, so the first failed attempt reports "unreachable" at once.
  TimePoint last_cut{};
  auto cut = [&](std::string_view kind) {
    guarded(lg, "OnCut", [&] { OnCut(kind); });
    last_cut = clk.Now();
  };
  while (!ctx.Done()) {
    auto [connected, err] = listen(ctx, http);
    // Once ctx has ended, Run returns without calling hooks or waiting.
    if (ctx.Done()) return;
    if (connected) {
      // An accepted connection resets the back-off, the outage flag and the once-per-outage log.
      attempt = 0;
      down_told = false;
      log_next = true;
    }
    // A planned token renewal and a Drop reconnect with no wait, cut or log.
    if (err && (Is(*err, ErrTokenRunningOut) || Is(*err, ErrLetGo))) continue;
    bool off = err && Is(*err, ErrLiveOff);
    if (OnCut && !off) {
      if (err && Is(*err, ErrSilent)) {
        cut("silent");
      } else if (connected) {
        cut("dropped");
      } else if (clk.Now() - last_cut >= kRecount) {
        cut("unreachable");
      }
    }
    if (off) {
      // ErrLiveOff waits the longest step, 30 seconds. The later ++attempt goes past the table,
      // and the std::min below keeps it on the last step.
      attempt = kBackoff.size() - 1;
    } else if (err && log_next) {
      lg.Log(log::Level::kInfo, "live: the hub connection dropped, connecting again",
             {{"error", *err}});
      log_next = false;
    }
    // OnDown fires only for an attempt the hub did not accept, and once until a connection is
    // accepted again.
    if (!connected && err && !off && !down_told) {
      if (OnDown) {
        TaskGroup& tg = Tasks != nullptr ? *Tasks : ProcessTasks();
        tg.Go("live-stream-down", OnDown);
      }
      down_told = true;
    }
    // attempt 0 waits 1 s, 1 waits 2 s, 2 waits 5 s, 3 waits 10 s, and 4 or more waits 30 s.
    Duration wait = kBackoff[std::min(attempt, kBackoff.size() - 1)];
    // A failed sleep means ctx ended, so Run returns.
    if (!clk.SleepFor(ctx, wait).ok()) return;
    ++attempt;
  }
}

// --- publishing and subscribers ---

Status Publish(const Context& ctx, HttpClient& http, std::string_view hub, std::string_view topic,
               std::string_view token, std::string_view data) {
  HttpRequest req;
  req.method = "POST";
  req.url = std::string(hub);
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                 {"Authorization", "Bearer " + std::string(token)}};
  // The hub receives the update as private.
  req.body =
      EncodeForm({{"topic", std::string(topic)}, {"data", std::string(data)}, {"private", "on"}});
  std::size_t read = 0;
  KVN_ASSIGN_OR_RETURN(HttpHead head, http.Do(ctx, req, {}, [&](std::string_view chunk) {
    read += chunk.size();
    // Returning false stops reading once 4096 bytes of the answer have arrived.
    return read < kPublishAnswerLimit;
  }));
  if (head.status != 200) return hubAnswered(head);
  return OkStatus();
}

Result<std::vector<std::string>> Listeners(const Context& ctx, HttpClient* http,
                                           std::string_view hub, std::string_view path,
                                           std::string_view token) {
  URL u;
  KVN_RETURN_IF_ERROR(u.Parse(hub));
  std::string host = u.Get(CURLUPART_HOST);
  std::string port = u.Get(CURLUPART_PORT);
  // Brackets a bare IPv6 host: "::1" becomes "[::1]", so the port separator is not misread.
  if (host.find(':') != std::string::npos && !host.starts_with('[')) host = "[" + host + "]";
  HttpRequest req;
  // Only the hub's scheme, host and port are used; its path and query are replaced by `path`.
  req.url =
      u.Get(CURLUPART_SCHEME) + "://" + host + (port.empty() ? "" : ":" + port) + std::string(path);
  req.headers = {{"Authorization", "Bearer " + std::string(token)}};
  std::optional<HttpClient> own;
  // The optional keeps the client made here alive until the request finishes.
  if (http == nullptr) http = &own.emplace(kListenersLimit);
  std::string body;
  std::optional<Error> body_error;
  KVN_ASSIGN_OR_RETURN(HttpHead head, http->Do(
                                          ctx, req, {},
                                          [&](std::string_view chunk) {
                                            // Example: with 10 bytes of room and a 20-byte chunk,
                                            // 10 bytes are kept and false stops the read.
                                            std::size_t room = kListenersAnswerLimit - body.size();
                                            body.append(chunk.substr(0, room));
                                            return chunk.size() < room;
                                          },
                                          {}, &body_error));
  if (head.status != 200) return hubAnswered(head);
  // A body error is reported only after a 200 status.
  if (body_error) return *body_error;
  if (!nestingWithin(body, kMaxNesting)) return Error("hub subscribers: nested too deep");
  // Parses without exceptions; invalid text comes back discarded.
  nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return Error("hub subscribers: not a JSON object");
  std::vector<Announcement> list;
  auto it = doc.find("subscriptions");
  // A missing or null "subscriptions" gives an empty result.
  if (it != doc.end() && !it->is_null()) {
    if (!it->is_array()) return Error("hub subscribers: subscriptions is not a list");
    for (const auto& e : *it) {
      if (!e.is_object()) return Error("hub subscribers: an entry is not an object");
      Announcement a;
      for (auto [key, out] : {std::pair{"type", &a.type}, std::pair{"subscriber", &a.subscriber},
                              std::pair{"match", &a.match}}) {
        auto m = e.find(key);
        // A missing or null field keeps its default: empty text, or false for active.
        if (m == e.end() || m->is_null()) continue;
        if (!m->is_string()) return Errorf("hub subscribers: %s is not text", key);
        *out = m->get<std::string>();
      }
      if (auto m = e.find("active"); m != e.end() && !m->is_null()) {
        if (!m->is_boolean()) return Error("hub subscribers: active is not true or false");
        a.active = m->get<bool>();
      }
      list.push_back(std::move(a));
    }
  }
  std::vector<std::string> out;
  for (auto& a : list) {
    // Only active entries are returned, in the hub's order.
    if (a.active) out.push_back(std::move(a.subscriber));
  }
  return out;
}

}  // namespace kvn::live
