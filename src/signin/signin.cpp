/*
 * Signs in two ways. In browser sign-in, BrowserLogin runs a loopback HTTP server whose
 * connections are worked by PageQueue tasks; the first /done request with the attempt's id makes
 * the single token exchange, and BrowserLogin waits for its outcome. In computer-code sign-in,
 * Pair sends a proof made by CodeProof and writes an "asking" note so PendingAsk can resume after
 * a restart. AwaitAnswer then waits on a Bell, rung by a live stream or the caller, and asks the
 * keeper through collect until the user is signed in, the code is refused or time runs out.
 */
#include "signin/signin.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <utf8proc.h>

#include <nlohmann/json.hpp>

#include <array>
#include <atomic>
#include <deque>
#include <thread>

#include "api/device.h"
#include "base/base64.h"
#include "base/ids.h"
#include "base/json_depth.h"

namespace kvn::signin {

using nlohmann::ordered_json;

namespace {

// A proof label must be exactly this many printable ASCII bytes and end with ':'; a code must
// reduce to kCodeSize characters.
constexpr std::size_t kLabelSize = 29;
constexpr std::size_t kCodeSize = 12;
constexpr std::int64_t kDefaultMinutes = 10;
// A note file larger than 64 KiB is not parsed and counts as no note.
constexpr std::size_t kNoteLimit = 64 << 10;
constexpr auto kHeaderLimit = std::chrono::seconds(10);
constexpr auto kWriteLimit = std::chrono::seconds(2);
// How long a closing browser sign-in waits for the listener, and so for requests in progress, to
// finish.
constexpr Duration kShutdownWait = std::chrono::seconds(2);
constexpr int kPageWorkers = 4;
// How a JSON record of this system writes the zero time, and reads it back.
constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

// Returns the raw digest bytes, not hex; "" when the digest fails, which CodeProof checks.
std::string sha256(std::string_view s) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> d{};
  unsigned int len = 0;
  if (EVP_Digest(s.data(), s.size(), d.data(), &len, EVP_sha256(), nullptr) != 1) return "";
  return std::string(reinterpret_cast<const char*>(d.data()), len);
}

// Used for the next address placed inside a quoted meta attribute; both quote kinds become numeric
// references, so the value cannot close the attribute.
std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// The first value of `key` in the query of a request target ("" when absent). Only the
// address's query counts, never a form in the body.
std::string firstQueryValue(std::string_view target, const std::string& key) {
  std::size_t q = target.find('?');
  if (q == std::string_view::npos) return "";
  std::string_view query = target.substr(q + 1);
  // The fragment is dropped so that text after '#' never becomes part of a value.
  query = query.substr(0, query.find('#'));
  httplib::Params params;
  httplib::detail::parse_query_text(std::string(query), params);
  auto it = params.lower_bound(key);  // the first of the key's values, in their order
  return it != params.end() && it->first == key ? it->second : "";
}

// The zero time is written as the fixed text and mapped back by readTime, so a note with no expiry
// reads back as zero.
std::string timeText(TimePoint t) {
  return t == TimePoint{} ? std::string(kZeroTime) : FormatRFC3339(t);
}

std::optional<TimePoint> readTime(std::string_view s) {
  if (s == kZeroTime) return TimePoint{};
  return api::ParseRFC3339(s);
}

// The workers of a loopback server: a few tasks of the Flows' group taking the accepted
// connections from one queue, so the server starts no thread of its own. Shutting down
// lets the queued connections finish, then waits for the workers.
class PageQueue : public httplib::TaskQueue {
 public:
  // Workers hold the state through their own shared_ptr copies, so it lives as long as any worker,
  // whatever happens to this object.
  PageQueue(TaskGroup& tasks, int workers) : st_(std::make_shared<State>()) {
    st_->running = workers;
    for (int i = 0; i < workers; ++i) {
      tasks.Go("browser-login-page", [st = st_] { work(*st); });
    }
  }
  void enqueue(std::function<void()> fn) override {
    std::lock_guard lk(st_->mu);
    st_->jobs.push_back(std::move(fn));
    st_->cv.notify_one();
  }
  // Blocks until every worker has left its loop. Workers stop only once the queue is empty, so
  // connections queued before shutdown still run.
  void shutdown() override {
    std::unique_lock lk(st_->mu);
    st_->shut = true;
    st_->cv.notify_all();
    st_->cv.wait(lk, [&] { return st_->running == 0; });
  }

 private:
  struct State {
    std::mutex mu;  // guards jobs, shut and running
    std::condition_variable cv;
    std::deque<std::function<void()>> jobs;
    bool shut = false;
    int running = 0;
  };
  // The lock is held except while a job runs. The loop ends only when shut is set and no job is
  // left; the last notify wakes shutdown.
  static void work(State& st) {
    std::unique_lock lk(st.mu);
    for (;;) {
      st.cv.wait(lk, [&] { return st.shut || !st.jobs.empty(); });
      if (st.jobs.empty()) break;
      std::function<void()> job = std::move(st.jobs.front());
      st.jobs.pop_front();
      lk.unlock();
      RunGuarded("browser-login-page", job);
      lk.lock();
    }
    --st.running;
    st.cv.notify_all();
  }
  std::shared_ptr<State> st_;
};

// One browser sign-in attempt, shared by BrowserLogin and the loopback handlers.
struct Attempt {
  std::shared_ptr<api::Client> client;
  const Clock* clock = nullptr;
  Context ctx = Context::Background();  // ends when BrowserLogin returns
  // Sent with the code in the token exchange; the server got only its hash as the challenge.
  std::string verifier;

  std::mutex mu;  // guards every member below
  std::condition_variable_any cv;
  std::string id;    // "" until the start answer came: nothing matches before
  std::string next;  // the address a successful page moves to, or ""
  // Moves from kWaiting to kExchanging when the first matching request claims the exchange, then
  // to kDone once outcome is set; it never goes back.
  enum class Phase { kWaiting, kExchanging, kDone } phase = Phase::kWaiting;
  std::optional<Result<api::License>> outcome;
  bool ended = false;  // BrowserLogin returned: a late exchange sets no token
};

// The outcome of the attempt's one token exchange.
Result<api::License> exchange(Attempt& a, const std::string& id, const std::string& code) {
  // The token is set only under the mutex while ended is false. Once BrowserLogin's cleanup has
  // marked the attempt ended, a finishing exchange is reported as canceled and leaves the client
  // unchanged.
  Result<api::LoginResponse> got = a.client->BrowserLoginToken(a.ctx, id, code, a.verifier);
  if (!got.ok()) return got.error();
  if (got->token.empty()) return api::ErrNoSignIn;
  std::lock_guard lk(a.mu);
  if (a.ended) return ErrCanceled;
  a.client->SetToken(got->token);
  return std::move(got->license);
}

// Any path but /done, any request before the id is known, or a wrong id gets 404. The first
// matching request claims the exchange with the query's code; every matching request then waits
// for kDone and shows a success or failure page.
void servePage(Attempt& a, const httplib::Request& req, httplib::Response& res) {
  std::string id = firstQueryValue(req.target, "id");
  bool mine = false;
  {
    std::lock_guard lk(a.mu);
    if (req.path != "/done" || a.id.empty() || id != a.id) {
      res.status = 404;
      res.set_content("404 page not found", "text/plain; charset=utf-8");
      return;
    }
    if (a.phase == Attempt::Phase::kWaiting) {
      a.phase = Attempt::Phase::kExchanging;
      mine = true;
    }
  }
  if (mine) {
    Result<api::License> out = exchange(a, id, firstQueryValue(req.target, "code"));
    std::lock_guard lk(a.mu);
    a.outcome = std::move(out);
    a.phase = Attempt::Phase::kDone;
    a.cv.notify_all();
  }
  bool ok = false;
  std::string next;
  {
    std::unique_lock lk(a.mu);
    // A later request waits for the first one's outcome and shows it.
    (void)a.clock->Wait(a.ctx, lk, a.cv, std::nullopt,
                        [&] { return a.phase == Attempt::Phase::kDone; });
    ok = a.outcome.has_value() && a.outcome->ok();
    if (ok) next = a.next;
  }
  res.status = ok ? 200 : 400;
  res.set_content(browserPage(ok, next), "text/html; charset=utf-8");
}

}  // namespace

Settings SettingsFrom(const config::Config& c) {
  return Settings{c.server.proof_label};
}

Result<std::string> CodeProof(std::string_view label, std::string_view code) {
  if (label.size() != kLabelSize || label.back() != ':') return ErrProofLabel;
  for (char c : label) {
    if (c < 0x20 || c > 0x7e) return ErrProofLabel;
  }
  static constexpr std::string_view kAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  std::string kept;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(code.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(code.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) return api::ErrCodeShape;
    p += n;
    left -= n;
    cp = utf8proc_toupper(cp);
    if (cp == '\t' || cp == ' ' || cp == '-') continue;
    if (cp == 'I' || cp == 'L') cp = '1';
    if (cp == 'O') cp = '0';
    if (cp > 0x7f || kAlphabet.find(static_cast<char>(cp)) == std::string_view::npos) {
      return api::ErrCodeShape;
    }
    kept.push_back(static_cast<char>(cp));
    // Stops as soon as a 13th character is kept, so long input is refused without being read to
    // the end.
    if (kept.size() > kCodeSize) return api::ErrCodeShape;
  }
  if (kept.size() != kCodeSize) return api::ErrCodeShape;
  std::string digest = sha256(std::string(label) + kept);
  if (digest.empty()) return Error("computer-code sign-in: the digest failed");
  return HexEncode(std::span(reinterpret_cast<const std::uint8_t*>(digest.data()), digest.size()));
}

// With a non-empty next, the page moves there after two seconds by a meta refresh and says so in
// both lines; the name's colour shows success or failure.
std::string browserPage(bool ok, std::string_view next) {
  std::string en = ok ? "Signed in. Go back to Korvane; you can close this tab."
                      : "The sign-in did not go through. Start again from the app.";
  std::string ro = ok ? "Conectat. Întoarce-te în Korvane; poți închide această filă."
                      : "Conectarea nu a reușit. Începe din nou din aplicație.";
  std::string refresh;
  if (!next.empty()) {
    refresh = "<meta http-equiv=\"refresh\" content=\"2;url=" + htmlEscape(next) + "\">\n";
    en += " Opening the getting-started guide...";
    ro += " Se deschide ghidul de început...";
  }
  return "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n" +
         refresh +
         "<title>Korvane</title>\n<style>\n"
         "body{margin:0;min-height:100vh;display:flex;align-items:center;"
         "justify-content:center;background:#f6f7f9;color:#0c1f35;"
         "font-family:system-ui,-apple-system,\"Segoe UI\",Roboto,sans-serif}\n"
         ".box{max-width:420px;padding:32px;text-align:center}\n"
         ".name{font-weight:bold;font-size:20px;color:" +
         (ok ? "#0f7a3d" : "#b42318") +
         "}\n.en{font-size:16px}\n.ro{font-size:14px;color:#5b6474}\n</style>\n</head>\n"
         "<body>\n<div class=\"box\">\n<div class=\"name\">Korvane</div>\n<p class=\"en\">" +
         en + "</p>\n<p class=\"ro\">" + ro + "</p>\n</div>\n</body>\n</html>\n";
}

// --- Bell ---

void Bell::Ring() {
  // When forwarding, the target is rung after this bell's lock is released, so no two bell locks
  // are held at once; a chain of forwards is followed hop by hop.
  std::shared_ptr<Bell> to;
  {
    std::lock_guard lk(mu_);
    if (forward_) {
      to = forward_;
    } else {
      rung_ = true;
      cv_.notify_all();
      return;
    }
  }
  to->Ring();
}

bool Bell::Take() {
  std::lock_guard lk(mu_);
  return std::exchange(rung_, false);
}

// Returns an error when the context ends first. A ring that came before the call is not lost, and
// each ring wakes at most one Await because the flag is cleared.
Result<bool> Bell::Await(const Context& ctx, const Clock& clock) {
  std::unique_lock lk(mu_);
  KVN_ASSIGN_OR_RETURN(bool got, clock.Wait(ctx, lk, cv_, std::nullopt, [&] { return rung_; }));
  rung_ = false;
  return got;
}

// A ring left pending here moves to the new target, so a ring that came just before forwarding
// still wakes it. nullptr ends forwarding, and later rings stay on this bell.
void Bell::forwardTo(std::shared_ptr<Bell> to) {
  bool pending = false;
  {
    std::lock_guard lk(mu_);
    forward_ = to;
    if (to) pending = std::exchange(rung_, false);
  }
  if (pending) to->Ring();
}

// --- Flows ---

Flows::Flows(std::shared_ptr<api::Client> client, api::Keeper& keeper, const Clock& clock,
             platform::FileSystem& fs, std::filesystem::path data_dir, Settings settings)
    : client_(std::move(client)),
      keeper_(keeper),
      clock_(clock),
      fs_(fs),
      data_dir_(std::move(data_dir)),
      settings_(std::move(settings)) {}

// Joining lets page workers and listener tasks finish before the members they use are destroyed.
Flows::~Flows() {
  tasks_.Join();
}

// Thirty-two random bytes in base64url form the verifier, and base64url of its SHA-256 is the
// challenge. actx is cancelled by Shutdown on every return.
Result<api::License> Flows::BrowserLogin(const Context& ctx, const Opener& open,
                                         std::string_view next) {
  std::array<std::uint8_t, 32> raw{};
  KVN_RETURN_IF_ERROR(SecureRandom(raw), "browser sign-in");
  auto a = std::make_shared<Attempt>();
  a->client = client_;
  a->clock = &clock_;
  a->verifier = Base64URLEncode(raw);
  std::string challenge = Base64URLEncode(sha256(a->verifier));
  auto [actx, cancel] = WithCancel(ctx);
  a->ctx = actx;

  auto srv = std::make_shared<httplib::Server>();
  srv->new_task_queue = [this] { return new PageQueue(tasks_, kPageWorkers); };
  srv->set_read_timeout(kHeaderLimit);
  srv->set_write_timeout(kWriteLimit);
  // One request per connection, so each worker returns to the queue after every request.
  srv->set_keep_alive_max_count(1);
  auto handler = [a](const httplib::Request& req, httplib::Response& res) {
    servePage(*a, req, res);
  };
  // Every method reaches servePage, which answers 404 to all but a GET or other request to /done
  // with the right id.
  srv->Get(".*", handler);
  srv->Post(".*", handler);
  srv->Put(".*", handler);
  srv->Patch(".*", handler);
  srv->Delete(".*", handler);
  srv->Options(".*", handler);
  // The system picks a free loopback port, which is passed to the server in the start request.
  int port = srv->bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    cancel();
    return Error("browser sign-in: cannot listen on 127.0.0.1");
  }

  // The server serves from the start: a bound socket that never listened could not be
  // closed. Until the attempt's id is known every request gets 404.
  struct Served {
    std::mutex mu;  // guards done
    std::condition_variable_any cv;
    bool done = false;
  };
  auto served = std::make_shared<Served>();
  // done is set when listen returns, which Shutdown waits for; the loop below waits until the
  // server runs or listening already ended.
  tasks_.Go("browser-login", [srv, served] {
    srv->listen_after_bind();
    std::lock_guard lk(served->mu);
    served->done = true;
    served->cv.notify_all();
  });
  while (!srv->is_running()) {
    std::lock_guard lk(served->mu);
    if (served->done) break;
    std::this_thread::yield();
  }
  // On every way out: no late exchange sets a token, the exchange in progress is cut off,
  // the listener closes, and requests in progress get at most two seconds to finish.
  struct Shutdown {
    Flows* f;
    std::shared_ptr<Attempt> a;
    std::shared_ptr<httplib::Server> srv;
    std::shared_ptr<Served> served;
    std::function<void()> cancel;
    ~Shutdown() {
      {
        std::lock_guard lk(a->mu);
        a->ended = true;
      }
      cancel();
      srv->stop();
      // A fresh background context bounds the wait, since the attempt's context is already
      // cancelled at this point.
      auto [wait, stop_wait] = WithTimeout(Context::Background(), f->clock_, kShutdownWait);
      std::unique_lock lk(served->mu);
      (void)f->clock_.Wait(wait, lk, served->cv, std::nullopt, [&] { return served->done; });
      stop_wait();
    }
  } shutdown{this, a, srv, served, cancel};

  // Until the id is stored below, servePage answers 404, so no page can match before the start
  // answer.
  KVN_ASSIGN_OR_RETURN(api::BrowserStart start, client_->BrowserLoginStart(actx, challenge, port));
  {
    std::lock_guard lk(a->mu);
    a->id = start.id;
    if (!next.empty()) {
      // A relative next gets a '/': "guide" and "/guide" both become the client base followed by
      // "/guide".
      a->next = client_->Base() + (next.starts_with("/") ? "" : "/") + std::string(next);
    }
  }
  if (open) KVN_RETURN_IF_ERROR(open(start.url));

  std::unique_lock lk(a->mu);
  // Waits on the caller's context, not actx. The outcome is whatever the first /done request
  // recorded.
  KVN_RETURN_IF_ERROR(
      clock_.Wait(ctx, lk, a->cv, std::nullopt, [&] { return a->phase == Attempt::Phase::kDone; }));
  return *a->outcome;
}

// --- computer code ---

std::filesystem::path Flows::notePath() const {
  return data_dir_ / "asking";
}

// The proof is checked and built locally before any request, and a missing device key fails early.
// A wait line is kept only with a hub and a token, and minutes default to ten.
Result<Asked> Flows::Pair(const Context& ctx, std::string_view code) {
  KVN_ASSIGN_OR_RETURN(std::string proof, CodeProof(settings_.proof_label, code));
  std::string key = client_->DeviceKeyNow();
  if (key.empty()) return api::ErrUnknownComputer;
  KVN_ASSIGN_OR_RETURN(api::PairAnswer got,
                       client_->PairRequest(ctx, proof, key, api::DeviceName()));
  Asked out;
  if (got.wait && !got.wait->hub.empty() && !got.wait->token.empty()) {
    live::Ticket t;
    t.Hub = client_->URL(got.wait->hub);
    t.Topics = {got.wait->topic};
    t.Param = got.wait->param;
    t.Token = got.wait->token;
    t.Expires = got.wait->expires_at;
    out.Line = std::move(t);
  }
  out.Minutes = got.minutes > 0 ? got.minutes : kDefaultMinutes;
  markAsking(clock_.Now() + SpanOf<std::chrono::minutes>(out.Minutes), out.Line);
  return out;
}

// Writes until, expires (zero when there is no line) and, when the line has a topic, the non-empty
// hub, param, first topic and token. Write errors are ignored.
void Flows::markAsking(TimePoint until, const std::optional<live::Ticket>& line) {
  ordered_json n{{"until", timeText(until)}};
  TimePoint expires{};
  if (line && !line->Topics.empty()) {
    auto put = [&](const char* key, const std::string& v) {
      if (!v.empty()) n[key] = v;
    };
    put("hub", line->Hub);
    put("param", line->Param);
    put("topic", line->Topics.front());
    put("token", line->Token);
    expires = line->Expires;
  }
  n["expires"] = timeText(expires);
  std::string text;
  try {
    text = n.dump();
  } catch (const std::exception&) {
    return;  // text that is not UTF-8: at worst the request is not resumed after a restart
  }
  (void)platform::WriteOwnerOnly(fs_, notePath(), text);  // errors ignored, as above
}

void Flows::forgetAsking() {
  (void)fs_.Remove(notePath());  // a note that stays is dropped by PendingAsk once its time is up
}

// A missing or null key reads as "" and a non-string makes the note unreadable; an empty expires
// means no expiry. A note that cannot be read or whose deadline has passed is deleted. Minutes
// round up: 4 min 30 s left gives 5.
std::optional<Asked> Flows::PendingAsk() {
  Result<std::string> text = fs_.ReadFile(notePath());
  if (!text.ok()) return std::nullopt;
  auto readNote = [&]() -> std::optional<Asked> {
    // Size and depth are checked before parsing. parse is told not to throw, so broken text yields
    // a value that is not an object.
    if (text->size() > kNoteLimit || JsonTooDeep(*text)) return std::nullopt;
    ordered_json n = ordered_json::parse(*text, nullptr, false);
    if (!n.is_object()) return std::nullopt;
    auto textOf = [&](const char* key) -> std::optional<std::string> {
      auto it = n.find(key);
      if (it == n.end() || it->is_null()) return std::string();
      if (!it->is_string()) return std::nullopt;
      return it->get<std::string>();
    };
    std::optional<std::string> until_text = textOf("until"), expires_text = textOf("expires"),
                               hub = textOf("hub"), param = textOf("param"),
                               topic = textOf("topic"), token = textOf("token");
    if (!until_text || !expires_text || !hub || !param || !topic || !token) return std::nullopt;
    std::optional<TimePoint> until = readTime(*until_text);
    std::optional<TimePoint> expires =
        expires_text->empty() ? std::optional<TimePoint>(TimePoint{}) : readTime(*expires_text);
    if (!until || !expires) return std::nullopt;
    TimePoint now = clock_.Now();
    if (*until <= now) return std::nullopt;
    Asked out;
    out.Minutes = std::chrono::duration_cast<std::chrono::minutes>(*until - now).count() + 1;
    if (!hub->empty() && !token->empty() && *expires > now) {
      live::Ticket t;
      t.Hub = *hub;
      t.Topics = {*topic};
      t.Param = *param;
      t.Token = *token;
      t.Expires = *expires;
      out.Line = std::move(t);
    }
    return out;
  };
  std::optional<Asked> got = readNote();
  if (!got) forgetAsking();
  return got;
}

// Unknown computer, or a keeper answer that the request is no longer asked, drops the note and
// reports the code as not accepted. Signed in drops the note and returns the license; an absent or
// still-true asked returns an empty Collected, meaning keep waiting.
Result<Flows::Collected> Flows::collect(const Context& ctx) {
  Result<api::Keeper::Reclaimed> r = keeper_.reclaim(ctx);
  if (!r.ok()) {
    if (!Is(r.error(), api::ErrUnknownComputer)) return r.error();
    forgetAsking();
    return api::ErrCodeNotAccepted;
  }
  if (r->signed_in) {
    forgetAsking();
    return Collected{std::move(r->license), true};
  }
  if (!r->asked.has_value() || *r->asked) return Collected{};
  forgetAsking();
  return api::ErrCodeNotAccepted;
}

// Each ring, whether from the caller's bell forwarded here or the stream's connect and messages,
// leads to one collect. Not accepted ends the wait, and another error is logged and retried at the
// next ring unless the timeout has passed. Without a line only the caller's bell wakes it.
Result<api::License> Flows::AwaitAnswer(const Context& ctx, const Asked& asked, Bell* ring,
                                        log::Logger* lg) {
  log::Logger& logger = lg != nullptr ? *lg : log::Default();
  auto [wait, stop] = WithTimeout(ctx, clock_, SpanOf<std::chrono::minutes>(asked.Minutes));
  auto wake = std::make_shared<Bell>();
  if (ring != nullptr) ring->forwardTo(wake);

  live::Stream stream;
  TaskGroup streaming;  // the stream and its connect hooks; joined before returning
  // On every return the timeout context is stopped first, so stream.Run returns and Join cannot
  // hang; then forwarding ends and later rings stay on the caller's bell.
  struct End {
    std::function<void()> stop;
    Bell* ring;
    TaskGroup& streaming;
    ~End() {
      stop();
      streaming.Join();
      if (ring != nullptr) ring->forwardTo(nullptr);
    }
  } end{stop, ring, streaming};
  if (asked.Line) {
    live::Ticket line = *asked.Line;
    stream.Token = [line](const Context&) -> Result<live::Ticket> { return line; };
    stream.OnConnect = [wake] { wake->Ring(); };
    stream.OnMessage = [wake](std::string_view) { wake->Ring(); };
    stream.Log = &logger;
    stream.clock = &clock_;
    stream.Tasks = &streaming;
    // The reference to stream stays valid: end is declared later, so it is destroyed first and
    // joins this task before stream goes away.
    streaming.Go("signin-stream", [&stream, wait] { stream.Run(wait); });
  }

  for (;;) {
    if (!wake->Await(wait, clock_).ok()) return api::ErrCodeNotAccepted;
    Result<Collected> got = collect(wait);
    if (!got.ok()) {
      if (Is(got.error(), api::ErrCodeNotAccepted)) return got.error();
      if (wait.Done()) return api::ErrCodeNotAccepted;
      logger.Log(log::Level::kWarn,
                 "asking for the sign-in failed; it is asked again at the next ring",
                 {{"error", got.error()}});
      continue;
    }
    if (got->signed_in) return std::move(got->license);
  }
}

}  // namespace kvn::signin
