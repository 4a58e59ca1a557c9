/*
 * Holds the HTTP client that every api operation goes through, plus the date readers it needs.
 * Client::New checks the base address and builds a Shared record holding the base, version, clock,
 * task group, file system, transport, token, language, hooks and clock-offset counters. Clients
 * made by ForProfile share that record and differ only in their profile id. Every request runs
 * through call: it rejects paths that could name another host, refuses non-public paths when there
 * is no token, adds the headers, sends with a time limit unless the call is slow, feeds the Date
 * header into the clock-offset estimate, and ends in a decoded success, a BadAnswer or an error
 * built from the error body. Hooks always run as tasks on the shared task group.
 */
#include "api/client.h"
#include "api/client_shared.h"

#include <curl/curl.h>

#include <array>
#include <cmath>
#include <mutex>

#include "api/device.h"
#include "api/json_internal.h"
#include "api/transport.h"
#include "base/log.h"
#include "base/numbers.h"

namespace kvn::api {

namespace {

// A listed path also covers anything below it after a "/": "/api/app/help/x" needs no sign-in, but
// "/api/app/helpdesk" does.
constexpr std::array<std::string_view, 8> kPublicPaths = {
    "/api/app/login",   "/api/app/pair",      "/api/app/browser-login", "/api/app/reclaim",
    "/api/app/version", "/api/app/changelog", "/api/app/contact",       "/api/app/help",
};

// A measured offset larger than this in either direction counts as a wrong-clock reading in
// observe.
constexpr auto kWrongClock = std::chrono::seconds(120);

std::string_view cutQuery(std::string_view path) {
  // With no '?', find returns npos and substr keeps the whole text.
  return path.substr(0, path.find('?'));
}

}  // namespace

Client::Client(std::shared_ptr<Shared> shared, std::int64_t profile)
    : shared_(std::move(shared)), profile_(profile) {}

Result<std::shared_ptr<Client>> Client::New(std::string_view base, std::string_view version,
                                            ClientOptions opts) {
  std::string trimmed(base);
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
  Error invalid = Errorf("invalid server.base_url %q", base);
  CURLU* u = curl_url();
  if (u == nullptr) return invalid;
  std::string scheme;
  std::string host;
  // CURLU_NON_SUPPORT_SCHEME lets curl parse schemes it would not fetch, so the scheme check below
  // makes the decision. A parse failure leaves scheme and host empty, which returns invalid.
  if (curl_url_set(u, CURLUPART_URL, trimmed.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    char* s = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &s, 0) == CURLUE_OK && s != nullptr) scheme = s;
    curl_free(s);
    s = nullptr;
    if (curl_url_get(u, CURLUPART_HOST, &s, 0) == CURLUE_OK && s != nullptr) host = s;
    curl_free(s);
  }
  curl_url_cleanup(u);
  if (scheme.empty() || host.empty()) return invalid;
  bool secure = EqualFold(scheme, "https");
  // Plain http is accepted only for a loopback host. Every other scheme, and http to any other
  // host, is refused.
  if (!secure && !(EqualFold(scheme, "http") && IsLoopbackHost(host))) {
    return Errorf("server.base_url %q must use https", base);
  }

  auto sh = std::make_shared<Shared>();
  sh->base = std::move(trimmed);
  sh->version = std::string(version);
  // Options left null fall back to the system clock, the process task group and the default file
  // system. data_dir may stay empty, and then call adds no device headers.
  sh->clock = opts.clock != nullptr ? opts.clock : &SystemClock::Instance();
  sh->tasks = opts.tasks != nullptr ? opts.tasks : &ProcessTasks();
  sh->fs = opts.fs != nullptr ? opts.fs : &platform::DefaultFS();
  sh->data_dir = std::move(opts.data_dir);
  sh->transport = std::make_unique<Transport>(*sh->clock);
  // The first client has profile 0, and call sends X-KVN-Profile only for ids above 0.
  return std::make_shared<Client>(std::move(sh), 0);
}

std::shared_ptr<Client> Client::ForProfile(std::int64_t id) const {
  // The new client shares the token, language, hooks and clock estimate with this one, so SetToken
  // on either one affects both.
  return std::make_shared<Client>(shared_, id);
}

void Client::SetToken(std::string token) {
  std::lock_guard lk(shared_->token_mu);
  shared_->token = std::move(token);
}

std::string Client::Token() const {
  std::lock_guard lk(shared_->token_mu);
  return shared_->token;
}

void Client::SetLanguage(std::string code) {
  // Held as a shared pointer to an immutable string, so call can load it atomically without taking
  // a lock.
  shared_->lang.store(std::make_shared<const std::string>(std::move(code)));
}

void Client::SetProfile(std::int64_t id) {
  profile_.store(id);
}
std::int64_t Client::Profile() const {
  return profile_.load();
}

void Client::OnBadAnswer(std::function<void(const Error&)> fn) {
  setHook(shared_->on_bad, std::move(fn));
}
void Client::OnTrouble(std::function<void()> fn) {
  setHook(shared_->on_trouble, std::move(fn));
}
void Client::OnClockChange(std::function<void()> fn) {
  setHook(shared_->on_clock, std::move(fn));
}

const std::string& Client::Base() const {
  return shared_->base;
}

TimePoint Client::Now() const {
  // The estimated server time: the local clock plus the last measured offset, or plus zero until a
  // Date header has been read.
  return shared_->clock->Now() + Duration(shared_->offset_ns.load());
}

std::pair<Duration, bool> Client::ClockOffset() const {
  return {Duration(shared_->offset_ns.load()), shared_->known.load()};
}

std::pair<Duration, bool> Client::ClockOff() const {
  // Reported only after at least two wrong readings in a row. The sign is flipped because the
  // stored offset is server minus local time, so the result is positive when the local clock runs
  // ahead.
  if (shared_->wrong.load() < 2) return {Duration(0), false};
  return {-Duration(shared_->offset_ns.load()), true};
}

std::int64_t Client::ClockOffSeconds() const {
  if (shared_->wrong.load() < 2) return 0;
  // Rounded to whole minutes. Worked example: an offset of -150 s is -2.5 minutes; std::round
  // gives -3, and negating and multiplying gives 180.
  double minutes = static_cast<double>(shared_->offset_ns.load()) / 60e9;
  return -static_cast<std::int64_t>(std::round(minutes)) * 60;
}

void Client::fire(std::string_view name, std::function<void()> fn) const {
  // Hooks run as named tasks, so a slow hook does not hold up the request that fired it.
  shared_->tasks->Go(std::string(name), std::move(fn));
}

void Client::observe(std::string_view date, TimePoint sent, TimePoint answered) {
  std::optional<TimePoint> server = ParseHTTPDate(date);
  if (!server) return;
  // The server is taken to have stamped its Date halfway through the round trip. Worked example:
  // sent at 100 s, answered at 102 s, server date 131 s gives half 1 s and offset 131 - 101 = 30
  // s.
  Duration half = (answered - sent) / 2;  // integer division rounds toward zero
  std::int64_t off = (*server - (sent + half)).count();
  shared_->offset_ns.store(off);
  shared_->known.store(true);
  // A reading within 120 s resets the counter, so ClockOff and ClockOffSeconds report only
  // consecutive wrong readings.
  if (std::llabs(off) <= Duration(kWrongClock).count()) {
    shared_->wrong.store(0);
  } else {
    shared_->wrong.fetch_add(1);
  }
  std::int64_t secs = ClockOffSeconds();
  // shown holds the last reported figure, so the hook fires only when the whole-minute value
  // changes, for example from 0 to 180.
  if (shared_->shown.exchange(secs) != secs) {
    if (auto hook = shared_->on_clock.load()) fire("api-clock-change", [hook] { (*hook)(); });
  }
}

Error Client::bad(std::string_view method, std::string_view path, std::string_view what,
                  std::optional<Error> err) {
  // The query is cut so the reported path carries no parameters. The hook task gets its own copy
  // of the error.
  Error e = MakeBadAnswer(BadAnswer{std::string(method), std::string(cutQuery(path)),
                                    std::string(what), std::move(err)});
  if (auto hook = shared_->on_bad.load()) fire("api-bad-answer", [hook, e] { (*hook)(e); });
  return e;
}

void Client::trouble(const Context& ctx, std::string_view path) {
  // A cancelled or expired context, and the status path itself, report no trouble.
  if (ctx.Done() || path == "/api/status") return;
  if (auto hook = shared_->on_trouble.load()) fire("api-trouble", [hook] { (*hook)(); });
}

bool Client::needsSignIn(std::string_view path) {
  std::string_view p = cutQuery(path);
  // Only /api/app/ paths need a token. Other paths, such as a settings document's own path, skip
  // the check.
  if (!p.starts_with("/api/app/")) return false;
  for (std::string_view pub : kPublicPaths) {
    if (p == pub) return false;
    if (p.size() > pub.size() && p.starts_with(pub) && p[pub.size()] == '/') return false;
  }
  return true;
}

std::string Client::pathOf(std::string_view address) {
  std::string text(address);
  CURLU* u = curl_url();
  // A bare path such as "/api/app/settings/page" has no scheme, so curl does not parse it and it
  // comes back unchanged. For a full address the host is dropped and the path plus query is kept.
  if (u == nullptr) return text;
  std::string out = text;
  if (curl_url_set(u, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    char* p = nullptr;
    char* q = nullptr;
    if (curl_url_get(u, CURLUPART_PATH, &p, 0) == CURLUE_OK && p != nullptr) {
      out = p;
      // An empty query adds no "?".
      if (curl_url_get(u, CURLUPART_QUERY, &q, 0) == CURLUE_OK && q != nullptr && *q != '\0') {
        out += "?";
        out += q;
      }
    }
    curl_free(p);
    curl_free(q);
  }
  curl_url_cleanup(u);
  return out;
}

namespace {

// A Retry-After of whole seconds; anything else (a date, 0, a negative number) is none.
std::chrono::seconds retryAfter(const std::optional<std::string>& header) {
  if (!header) return std::chrono::seconds(0);
  Result<std::int64_t> n = ParseInt(TrimSpace(*header));
  // A date, 0 or a negative value reads as no delay. Surrounding spaces are trimmed first.
  if (!n.ok() || *n < 1) return std::chrono::seconds(0);
  return std::chrono::seconds(*n);
}

Error errorAnswer(std::string_view method, std::string_view path, const HttpAnswer& a) {
  std::chrono::seconds retry = retryAfter(a.Header("Retry-After"));
  // The flags are tested in this order: banned, terms required, unverified, on a VPS. Only then
  // does a non-empty message become an APIError.
  Result<wire::json> parsed = wire::Decode(a.body);
  if (parsed.ok() && parsed->is_object()) {
    const wire::json& o = *parsed;
    bool banned = false, terms = false, unverified = false, on_vps = false;
    std::string message, reason, until, rule, confirm, gate;
    // A member of an unexpected type reads as absent: the error body is a best effort.
    (void)wire::Read(o, "banned", banned);
    (void)wire::Read(o, "terms_required", terms);
    (void)wire::Read(o, "unverified", unverified);
    (void)wire::Read(o, "on_vps", on_vps);
    (void)wire::Read(o, "message", message);
    (void)wire::Read(o, "reason", reason);
    (void)wire::Read(o, "until", until);
    (void)wire::Read(o, "rule", rule);
    (void)wire::Read(o, "confirm", confirm);
    (void)wire::Read(o, "gate", gate);
    if (banned) return MakeBanError(BanError{reason});
    if (terms) return ErrTermsRequired;
    if (unverified) return ErrUnverified;
    if (on_vps) return MakeOnVPSError(OnVPSError{message});
    if (!message.empty()) {
      APIError e;
      e.Status = a.status;
      e.Message = message;
      // An until that does not parse becomes the zero time point.
      e.Until = ParseRFC3339(until).value_or(TimePoint{});
      e.RetryAfter = retry;
      e.Rule = rule;
      e.Confirm = confirm;
      e.Gate = gate;
      return MakeAPIError(std::move(e));
    }
  }
  APIError e;
  e.Status = a.status;
  e.RetryAfter = retry;
  // Used when the body is not a JSON object or has no message, e.g. "POST /api/app/x: HTTP 502".
  e.Message = Format("%s %s: HTTP %d", method, path, a.status);
  return MakeAPIError(std::move(e));
}

}  // namespace

Status Client::call(const Context& ctx, std::string_view method, std::string_view path,
                    const std::optional<std::string>& body, const Decoder& decode,
                    CallOptions opts) {
  // The path is joined to the base address: anything but one leading "/" could name
  // another host ("@host:port/x" reads as a user name before a host, "//host/x" as a host).
  if (!path.starts_with('/') || path.starts_with("//")) {
    return Errorf("%s %q: not a path on the service", method, path);
  }
  // The token is read once under the lock, so the check and the Authorization header use the same
  // value.
  std::string token = Token();
  if (token.empty() && needsSignIn(path)) return ErrSessionExpired;

  HttpRequest req;
  req.method = std::string(method);
  req.url = shared_->base + std::string(path);
  req.body = body;
  req.headers.emplace_back("Accept", "application/json");
  req.headers.emplace_back("User-Agent", "korvane/" + shared_->version);
  req.headers.emplace_back("X-KVN-OS", PathEscape(SystemName()));
  if (body) req.headers.emplace_back("Content-Type", "application/json");
  if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + token);
  if (std::int64_t p = Profile(); p > 0)
    req.headers.emplace_back("X-KVN-Profile", std::to_string(p));
  if (auto lang = shared_->lang.load(); lang && !lang->empty()) {
    req.headers.emplace_back("X-KVN-Lang", *lang);
  }
  // Device headers are added only on the license path and only when a data folder is set. An empty
  // key adds nothing; a read failure is logged and the request still goes out.
  if (path == "/api/app/license" && !shared_->data_dir.empty()) {
    Result<std::string> key = DeviceKey(*shared_->fs, shared_->data_dir);
    if (key.ok() && !key->empty()) {
      req.headers.emplace_back("X-KVN-Device", *key);
      req.headers.emplace_back("X-KVN-Device-Name", PathEscape(DeviceName()));
    } else if (!key.ok()) {
      log::Warn("device key unavailable", {{"err", key.error()}});
    }
  }
  if (path == "/api/app/license") req.headers.emplace_back("X-KVN-Run", RunID());

  // Directory answers may be longer than other answers before they are cut.
  std::size_t limit = std::string_view(path).starts_with("/api/app/broker-servers/directory")
                          ? kDirectoryAnswerLimit
                          : kAnswerLimit;
  TimePoint sent = shared_->clock->Now();
  Result<HttpAnswer> got = [&]() -> Result<HttpAnswer> {
    // A slow call runs only under the caller's context. Any other call gets a derived deadline of
    // kRequestLimit, which is released as soon as Send returns.
    if (opts.slow) return shared_->transport->Send(ctx, req, limit);
    auto [limited, cancel] = WithTimeout(ctx, *shared_->clock, kRequestLimit);
    Result<HttpAnswer> r = shared_->transport->Send(limited, req, limit);
    cancel();
    return r;
  }();
  if (!got.ok()) {
    // A transport failure is reported as trouble and wrapped with the method and path.
    trouble(ctx, path);
    return Errorf("%s %s: %w", method, path, got.error());
  }
  const HttpAnswer& a = *got;
  // A 5xx answer is reported as trouble but is still read below.
  if (a.status >= 500) trouble(ctx, path);
  if (std::optional<std::string> date = a.Header("Date")) {
    // If the transport did not record when the answer came, the clock is read now.
    observe(*date, sent, a.answered != TimePoint{} ? a.answered : shared_->clock->Now());
  }
  if (a.body_error) return Errorf("%s %s: %w", method, path, *a.body_error);
  // A 401 from login or pair goes to errorAnswer instead, so the service's own message reaches the
  // caller.
  if (a.status == 401 && path != "/api/app/login" && path != "/api/app/pair") {
    return ErrSessionExpired;
  }
  if (a.status < 400) {
    // Without a decoder the body must still be a JSON object.
    Status s = decode ? decode(a.body) : wire::DecodeObject(a.body);
    if (s.ok()) return OkStatus();
    Error why = s.error();
    // The body was cut at the limit, so a failed decode is explained as too long instead of being
    // reported as malformed.
    if (a.at_limit) {
      why = limit == kAnswerLimit
                ? Errorf("longer than the megabyte the app reads: %w", why)
                : Errorf("longer than the app reads of a directory file: %w", why);
    }
    return bad(method, path, "", why);
  }
  return errorAnswer(method, path, a);
}

Status Client::Bye(const Context& ctx) {
  // The goodbye carries this run's id.
  KVN_ASSIGN_OR_RETURN(std::string body, wire::Encode(wire::json{{"run", RunID()}}));
  return call(ctx, "POST", "/api/app/bye", body, nullptr);
}

// --- dates ---

namespace {

constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<std::string_view, 7> kDays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> kLongDays = {
    "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};

// A small cursor over the text being read; every reader fails softly.
struct Cursor {
  std::string_view s;
  std::size_t i = 0;
  bool ok = true;

  bool lit(std::string_view t) {
    if (ok && s.substr(i).starts_with(t)) {
      i += t.size();
      return true;
    }
    ok = false;
    return false;
  }
  // Reads exactly n digits; fewer fails.
  int digits(std::size_t n) {
    int v = 0;
    for (std::size_t k = 0; k < n; ++k) {
      if (!ok || i >= s.size() || s[i] < '0' || s[i] > '9') {
        ok = false;
        return 0;
      }
      v = v * 10 + (s[i++] - '0');
    }
    return v;
  }
  template <std::size_t N>
  int oneOf(const std::array<std::string_view, N>& names) {
    for (std::size_t k = 0; k < N && ok; ++k) {
      if (s.substr(i).starts_with(names[k])) {
        i += names[k].size();
        return static_cast<int>(k);
      }
    }
    ok = false;
    return 0;
  }
  bool end() const { return ok && i == s.size(); }
};

// The years a time from the service may fall in. Time points count nanoseconds in 64 bits
// (about 1677 to 2262); inside these years any two of them, the local clock included, are
// less than 292 years apart, so the clock offset and Now() cannot overflow whatever date a
// server sends (a year 9999 or 1700 simply does not read).
constexpr int kFirstYear = 1970;
constexpr int kLastYear = 2200;

// A second of 60 is accepted and rolls into the next minute. ymd.ok() rejects days such as
// February 30.
std::optional<TimePoint> civil(int y, int mon, int d, int h, int mi, int sec) {
  using namespace std::chrono;
  if (y < kFirstYear || y > kLastYear) return std::nullopt;
  year_month_day ymd{year(y), month(static_cast<unsigned>(mon)), day(static_cast<unsigned>(d))};
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  return time_point_cast<system_clock::duration>(sys_days(ymd) + hours(h) + minutes(mi) +
                                                 seconds(sec));
}

std::optional<TimePoint> imfFixdate(std::string_view s) {  // Sun, 06 Nov 1994 08:49:37 GMT
  Cursor c{s};
  c.oneOf(kDays);
  c.lit(", ");
  int d = c.digits(2);
  c.lit(" ");
  // Adding 1 turns index 0 to 11 into month 1 to 12.
  int mon = c.oneOf(kMonths) + 1;
  c.lit(" ");
  int y = c.digits(4);
  c.lit(" ");
  int h = c.digits(2);
  c.lit(":");
  int mi = c.digits(2);
  c.lit(":");
  int sec = c.digits(2);
  c.lit(" GMT");
  if (!c.end()) return std::nullopt;
  return civil(y, mon, d, h, mi, sec);
}

std::optional<TimePoint> rfc850(std::string_view s) {  // Sunday, 06-Nov-94 08:49:37 GMT
  Cursor c{s};
  c.oneOf(kLongDays);
  c.lit(", ");
  int d = c.digits(2);
  c.lit("-");
  int mon = c.oneOf(kMonths) + 1;
  c.lit("-");
  int yy = c.digits(2);
  c.lit(" ");
  int h = c.digits(2);
  c.lit(":");
  int mi = c.digits(2);
  c.lit(":");
  int sec = c.digits(2);
  c.lit(" GMT");
  if (!c.end()) return std::nullopt;
  // Two-digit years 69 to 99 map to the 1900s and 00 to 68 to the 2000s: "94" gives 1994 and "30"
  // gives 2030. "69" gives 1969, which civil then rejects.
  return civil(yy >= 69 ? 1900 + yy : 2000 + yy, mon, d, h, mi, sec);
}

std::optional<TimePoint> asctime(std::string_view s) {  // Sun Nov  6 08:49:37 1994
  Cursor c{s};
  c.oneOf(kDays);
  c.lit(" ");
  int mon = c.oneOf(kMonths) + 1;
  c.lit(" ");
  int d = 0;
  // A single-digit day is padded with a space ("Nov  6"). After the separator, a second space
  // means one digit follows; a digit after the first one means two digits. Otherwise a single
  // unpadded digit is read.
  if (c.ok && c.i < s.size() && s[c.i] == ' ') {
    ++c.i;
    d = c.digits(1);
  } else if (c.ok && c.i + 1 < s.size() && s[c.i + 1] >= '0' && s[c.i + 1] <= '9') {
    d = c.digits(2);
  } else {
    d = c.digits(1);
  }
  c.lit(" ");
  int h = c.digits(2);
  c.lit(":");
  int mi = c.digits(2);
  c.lit(":");
  int sec = c.digits(2);
  c.lit(" ");
  int y = c.digits(4);
  if (!c.end()) return std::nullopt;
  return civil(y, mon, d, h, mi, sec);
}

}  // namespace

std::optional<TimePoint> ParseHTTPDate(std::string_view s) {
  // The three forms are tried in turn, and the first that reads wholly wins.
  if (auto t = imfFixdate(s)) return t;
  if (auto t = rfc850(s)) return t;
  return asctime(s);
}

std::optional<TimePoint> ParseRFC3339(std::string_view s) {
  Cursor c{s};
  int y = c.digits(4);
  c.lit("-");
  int mon = c.digits(2);
  c.lit("-");
  int d = c.digits(2);
  c.lit("T");
  int h = c.digits(2);
  c.lit(":");
  int mi = c.digits(2);
  c.lit(":");
  int sec = c.digits(2);
  if (!c.ok) return std::nullopt;
  std::int64_t frac_ns = 0;
  if (c.i < s.size() && s[c.i] == '.') {
    ++c.i;
    int n = 0;
    while (c.i < s.size() && s[c.i] >= '0' && s[c.i] <= '9') {
      // Digits beyond the ninth are consumed but dropped. Shorter fractions are scaled up: ".5"
      // gives 500000000 ns.
      if (n < 9) frac_ns = frac_ns * 10 + (s[c.i] - '0');
      ++n;
      ++c.i;
    }
    // A "." with no digits after it does not read.
    if (n == 0) return std::nullopt;
    for (int k = n; k < 9; ++k) frac_ns *= 10;
  }
  std::int64_t zone_s = 0;
  if (c.i < s.size() && s[c.i] == 'Z') {
    ++c.i;
  } else if (c.i < s.size() && (s[c.i] == '+' || s[c.i] == '-')) {
    int sign = s[c.i] == '-' ? -1 : 1;
    ++c.i;
    int zh = c.digits(2);
    c.lit(":");
    int zm = c.digits(2);
    if (zh > 23 || zm > 59) return std::nullopt;
    // The zone offset is subtracted to reach UTC: "10:00:00+02:00" gives 08:00:00 UTC. Only
    // upper-case T and Z are accepted.
    zone_s = sign * (zh * 3600 + zm * 60);
  } else {
    return std::nullopt;
  }
  if (!c.end()) return std::nullopt;
  std::optional<TimePoint> t = civil(y, mon, d, h, mi, sec);
  if (!t) return std::nullopt;
  return *t + std::chrono::nanoseconds(frac_ns) - std::chrono::seconds(zone_s);
}

}  // namespace kvn::api
