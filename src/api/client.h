// kvn::api: the client of the vendor's web service.
//
// Owns: the request frame every endpoint shares (headers, bounded answers, the mapping
// of failures to the error values of api/errors.h), the session token in memory, the
// estimate of the server's clock, the user's language, the website profile a per-profile
// client speaks for, and the hooks through which the rest of the program hears of bad
// answers, service trouble and a wrong local clock. Device identity and the token file
// are in api/device.h; the reading endpoints' records in api/reading.h; the profile,
// account, terms, version and settings endpoints' records in api/account.h.
//
// Callers: the program entry makes one base client and derives per-profile clients with
// ForProfile; the sign-in flows, the account-status keeper, the pipeline, the uploader,
// the supervisor and the window call it from any task.
//
// Concurrency: every operation may be called from any thread at any time. The token is
// guarded by the token box's mutex (held only to copy it in or out); the language, the
// profile id, the hooks and the clock fields are single atomic values; the reading slots
// are replaced atomically as whole values. Hooks never run on the requesting thread: each
// firing starts a task of its own in the client's task group.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/account.h"
#include "api/errors.h"
#include "api/reading.h"
#include "api/service.h"
#include "api/signin.h"
#include "api/status.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "base/task.h"
#include "platform/fs.h"

namespace kvn::api {

struct ClientOptions {
  const Clock* clock = nullptr;        // every "now" and the 30-second limit; default: system
  TaskGroup* tasks = nullptr;          // where hooks run; default: ProcessTasks()
  platform::FileSystem* fs = nullptr;  // for the device key; default: DefaultFS()
  std::filesystem::path data_dir;      // the program's data folder (device key); may be empty
};

// Each request, reading its answer included, is limited to this much time.
inline constexpr std::chrono::seconds kRequestLimit{30};
// Answer bodies are read up to these sizes.
inline constexpr std::size_t kAnswerLimit = 1 << 20;
inline constexpr std::size_t kDirectoryAnswerLimit = 32 << 20;

class Transport;

// How one request is sent.
struct CallOptions {
  // The slow-call mark: no 30-second limit, only the context bounds the request.
  bool slow = false;
};

class Client {
 public:
  // The base address text with every trailing "/" removed must parse as a URL with a
  // scheme and a host ("invalid server.base_url %q" with the untrimmed text otherwise).
  // It must use https, except for loopback hosts (127.0.0.0/8, ::1, localhost), so that
  // the session token and the device key never travel in clear ("server.base_url %q must
  // use https" otherwise).
  static Result<std::shared_ptr<Client>> New(std::string_view base, std::string_view version,
                                             ClientOptions opts = {});

  // A client for one website profile: the same base, transport and version, and the same
  // token, clock, language, bell and hooks as this one; its own profile id and reading
  // slots. Every request of it carries the profile header.
  std::shared_ptr<Client> ForProfile(std::int64_t id) const;

  void SetToken(std::string token);
  std::string Token() const;
  // The language sent with every later request; "" sends none.
  void SetLanguage(std::string code);
  void SetProfile(std::int64_t id);
  std::int64_t Profile() const;

  // Replace a hook (the newest setting wins); an empty function is simply not called.
  void OnBadAnswer(std::function<void(const Error&)> fn);
  void OnTrouble(std::function<void()> fn);
  void OnClockChange(std::function<void()> fn);

  // The local time plus the server clock's offset (0 until known).
  TimePoint Now() const;
  // The offset (server minus local) and whether any answer's date was read.
  std::pair<Duration, bool> ClockOffset() const;
  // After two or more answers in a row found the local clock more than 120 seconds off:
  // how far the local clock is ahead of the server, and true; otherwise (0, false).
  std::pair<Duration, bool> ClockOff() const;
  // The reported offset in whole minutes, as seconds (0 while the clock is not wrong).
  std::int64_t ClockOffSeconds() const;

  // The base address text (trailing "/" removed).
  const std::string& Base() const;

  // --- the request frame ---

  // Receives a success answer's body; returns an error when the body does not fit.
  using Decoder = std::function<Status(std::string_view body)>;

  // Sends one request and maps its outcome. `body` is the request's JSON text (none for
  // no body); `decode` receives a success answer (an empty decoder accepts any JSON
  // object). The path may carry a query. Returns:
  //  - "<method> <path quoted>: not a path on the service", without sending, for a path
  //    that does not begin with exactly one "/";
  //  - ErrSessionExpired without sending when there is no token and the path needs one,
  //    and for a 401 on any path but "/api/app/login" and "/api/app/pair";
  //  - "<method> <path>: <transport error>" when no answer came (trouble hook fired,
  //    unless the caller's context had ended) or its body broke off;
  //  - a BadAnswer (bad-answer hook fired) for a success answer `decode` refused;
  //  - BanError, ErrTermsRequired, ErrUnverified, OnVPSError or APIError for status 400
  //    or more (the trouble hook fires for 500 or more).
  Status call(const Context& ctx, std::string_view method, std::string_view path,
              const std::optional<std::string>& body, const Decoder& decode, CallOptions opts = {});

  // Makes a BadAnswer (path cut at the first "?"), fires the bad-answer hook with it and
  // gives it back.
  Error bad(std::string_view method, std::string_view path, std::string_view what,
            std::optional<Error> err);
  // Fires the trouble hook unless ctx has ended or the path is exactly "/api/status".
  void trouble(const Context& ctx, std::string_view path);

  // Whether a request to the path needs the session token.
  static bool needsSignIn(std::string_view path);
  // The request part (escaped path, "?" and query when there is one) of a full address;
  // text that does not parse as an address comes back unchanged.
  static std::string pathOf(std::string_view address);

  // Observes an answer's "Date" header (exposed for the frame's tests of the three forms).
  void observe(std::string_view date, TimePoint sent, TimePoint answered);

  // --- sign-in (api/signin.cpp) ---
  //
  // Each returns the request frame's error unchanged unless said otherwise. The device
  // fields (`device_key`, `device_name`) go along only when a device key can be had.

  // POST "/api/app/login" with email and password, `code` only when not empty and `move`
  // only when given and true. ErrTwoFactor when the service asks for a second factor and
  // ErrNoSignIn for an answer without a token (no token is taken either way); otherwise
  // the answer's token becomes the session token and its license is given back. A refused
  // password is the service's APIError (a 401 here is not an expired session).
  Result<License> Login(const Context& ctx, std::string_view email, std::string_view password,
                        std::string_view code, std::optional<bool> move = std::nullopt);
  // POST "/api/app/logout" with {}; the client holds no token afterwards, whatever the
  // outcome. The token file is the caller's to remove.
  Status Logout(const Context& ctx);
  // GET "/api/app/2fa".
  Result<api::TwoFactorStatus> TwoFactorStatus(const Context& ctx);
  // POST "/api/app/2fa/enable" with {}.
  Result<TwoFactorSetup> TwoFactorEnable(const Context& ctx);
  // POST "/api/app/2fa/confirm" with the code; the answer is ignored.
  Status TwoFactorConfirm(const Context& ctx, std::string_view code);
  // POST "/api/app/2fa/disable" with password and code; the answer is ignored.
  Status TwoFactorDisable(const Context& ctx, std::string_view password, std::string_view code);
  // POST "/api/app/browser-login" with the PKCE challenge and the loopback port. An answer
  // without an id or an address is a BadAnswer.
  Result<BrowserStart> BrowserLoginStart(const Context& ctx, std::string_view challenge, int port);
  // POST "/api/app/browser-login/token" with the attempt's id, the code the browser
  // brought and the verifier: the answer as it came (no token is taken here).
  Result<LoginResponse> BrowserLoginToken(const Context& ctx, std::string_view id,
                                          std::string_view code, std::string_view verifier);
  // POST "/api/app/pair" with the proof of a computer code and the device fields (a 401
  // here is the service's refusal).
  Result<PairAnswer> PairRequest(const Context& ctx, std::string_view proof,
                                 std::string_view device_key, std::string_view device_name);
  // The device key of the client's data folder (made when missing); "" when there is no
  // data folder or none can be had (the failure is logged).
  std::string DeviceKeyNow() const;

  // --- device ---

  // POST "/api/app/bye" with this run's id; the answer is ignored.
  Status Bye(const Context& ctx);

  // --- reading ---

  // POST "/api/app/parse": the signals of one message with the reading's follow-up and
  // note, which are also kept as LastFollowup and LastWhy. An undecodable signal object
  // fails the whole reading.
  Result<Reading> Parse(const Context& ctx, std::string_view text, const ReadingFields& f = {});
  // The same with the dry run's id.
  Result<Reading> ParseDry(const Context& ctx, std::string_view text, std::int64_t dry_run,
                           const ReadingFields& f = {});
  std::optional<ParsedFollowup> LastFollowup() const;
  std::optional<Note> LastWhy() const;

  // POST "/api/app/parse/batch" (without the 30-second limit), then polls
  // GET "/api/app/parse/batch/<id>" every 10 seconds or at once when the bell rings, until
  // the batch is done. One result per text, in order. Fails with "batch read: %s" on a
  // failed batch, "batch read: %d readings for %d messages" on a count mismatch, with the
  // context's error when the caller gives up, and with any poll error for which
  // Unreachable is false (unreachable polls are retried).
  Result<std::vector<BatchReading>> ParseDryBatch(const Context& ctx,
                                                  const std::vector<std::string>& texts,
                                                  std::int64_t dry_run,
                                                  const ReadingFields& f = {});
  // Wakes every batch that is waiting for its results.
  void BatchRung();

  // POST "/api/app/parse/corrections" with the record.
  Result<Reported> CorrectParse(const Context& ctx, const Correction& c);

  // POST "/api/app/dryruns".
  Result<DryRunInfo> StartDryRun(const Context& ctx, std::string_view source,
                                 std::string_view listener, std::string_view chat_title,
                                 std::int64_t limit);
  // PUT "/api/app/dryruns/<id>"; the answer is ignored.
  Status FinishDryRun(const Context& ctx, std::int64_t id, const DryRunReport& report);

  // POST "/api/app/parse" for the webhook: the reading's id and symbol.
  Result<HookReading> ReadForHook(const Context& ctx, std::string_view source,
                                  std::string_view text, std::string_view usual_symbol);
  // POST "/api/app/webhook"; the answer is ignored.
  Status HandOver(const Context& ctx, const HookMessage& msg);

  // --- profiles, account, terms, version, settings (api/account.cpp) ---
  //
  // Each returns the request frame's error unchanged unless said otherwise; none retries.

  // GET "/api/app/profiles": the account's website profiles and the account's id.
  Result<AccountProfiles> ProfilesOf(const Context& ctx);
  // ProfilesOf without the account id.
  Result<std::vector<ProfileInfo>> Profiles(const Context& ctx);
  // POST "/api/app/profiles" with name and avatar: the created profile.
  Result<ProfileInfo> CreateProfile(const Context& ctx, std::string_view name,
                                    std::string_view avatar);
  // PATCH "/api/app/profiles/<id>" with name and avatar; the answer is ignored.
  Status EditProfile(const Context& ctx, std::int64_t id, std::string_view name,
                     std::string_view avatar);
  // PUT "/api/app/profiles/<id>/account" with login and server, both null when the login
  // is empty (the binding is cleared). An APIError with status 404 or 405 counts as
  // success: the website may lack the profile or the route.
  Status SetProfileAccount(const Context& ctx, std::int64_t id, std::string_view login,
                           std::string_view server);
  // DELETE "/api/app/profiles/<id>"; the answer is ignored.
  Status DeleteProfile(const Context& ctx, std::int64_t id);
  // PUT "/api/app/account/settings" with the record: the settings as the website now holds
  // them and whether it applied the ones sent.
  Result<SavedAccountSettings> PutAccountSettings(const Context& ctx, const AccountSettings& s);

  // GET "/api/app/terms?lang=<language>".
  Result<TermsDoc> Terms(const Context& ctx, std::string_view language);
  // POST "/api/app/terms/accept" with the version; the answer is ignored.
  Status AcceptTerms(const Context& ctx, std::string_view version);
  // GET "/api/app/version". An answer with an empty `latest` is a BadAnswer
  // ("GET /api/app/version: unexpected answer: no latest version"); the record as read is
  // then still put in *as_read when given.
  Result<VersionInfo> Version(const Context& ctx, VersionInfo* as_read = nullptr);
  // GET "/api/app/changelog?limit=<limit>": the answer's releases.
  Result<std::vector<Release>> Changelog(const Context& ctx, std::int64_t limit);

  // GET "/api/app/settings?lang=<language>": the website's settings bundle.
  Result<ServerSettings> Settings(const Context& ctx, std::string_view language);
  // GET at the path and query of ref.url (used unchanged as the path when it is no URL):
  // the answer's `settings` (the website's settings map) as its exact JSON text, "" when
  // the answer has none.
  Result<std::string> SettingsMap(const Context& ctx, const SettingsRef& ref);
  // GET as SettingsMap: the whole answer (the settings page document) as its JSON text.
  Result<std::string> SettingsPage(const Context& ctx, const SettingsRef& ref);
  // GET "/api/app/settings/changes": the answer's `moved` and `added` as JSON texts.
  Result<SettingsChanges> SettingsMoved(const Context& ctx);
  // POST "/api/app/settings" with the website profile id, the changes (each the JSON text
  // of one change record) and, when confirm_no_stop, "confirm_no_stop": true (the user
  // confirmed settings that allow trades without a stop loss). A change text that is not
  // JSON fails before sending. A 422 becomes a SettingRefused with the refusal's message,
  // gate, rule and confirm; the answer is otherwise ignored.
  Status SaveSettings(const Context& ctx, std::int64_t profile,
                      const std::vector<std::string>& changes, bool confirm_no_stop = false);
  // POST "/api/app/settings/application" with the changes. A 422 becomes a SettingRefused
  // with the message and gate only (rule and confirm stay empty).
  Status SaveApplication(const Context& ctx, const std::vector<std::string>& changes);

  // --- account status (api/status.cpp) ---

  // GET "/api/app/license".
  Result<License> LicenseNow(const Context& ctx);
  // POST "/api/app/license" with `profiles` (the list).
  Result<License> LicenseReport(const Context& ctx, const std::vector<ProfileStatus>& list);
  // POST "/api/app/reclaim" with {"device_key": key} (no token needed): the reclaim
  // answer's token (may be empty), license, asked flag and update offer as they came.
  struct ReclaimAnswer {
    std::string token;
    License license;
    std::optional<bool> asked;
    std::optional<VersionInfo> update;
  };
  Result<ReclaimAnswer> ReclaimRequest(const Context& ctx, std::string_view device_key);

  // --- support, progression, live and data (api/service.cpp) ---
  //
  // Each returns the request frame's error unchanged unless said otherwise; none retries.
  // "Raw JSON" results are the exact text of the answer.

  // GET "/api/app/progress". Without a `summary` object in the answer the raw answer is
  // still put in *raw and the result is a BadAnswer ("unexpected answer: no summary").
  Result<std::string> Progress(const Context& ctx, std::string* raw = nullptr);
  // GET "/api/app/seasons/<key>" (path-escaped).
  Result<std::string> Season(const Context& ctx, std::string_view key);
  // POST "/api/app/progress/look" with kind and key.
  Result<std::string> SetLook(const Context& ctx, std::string_view kind, std::string_view key);
  // POST "/api/app/progress/board" with name and public.
  Result<std::string> SetBoard(const Context& ctx, std::string_view name, bool is_public);
  // POST "/api/app/progress/items/<id>/use" with an empty object.
  Result<std::string> UseItem(const Context& ctx, std::int64_t id);
  // POST "/api/app/progress/items/use-all" with `ids`.
  Result<std::string> UseItems(const Context& ctx, const std::vector<std::int64_t>& ids);
  // POST "/api/app/progress/queue" with `ids`, the new order.
  Result<std::string> ReorderQueue(const Context& ctx, const std::vector<std::int64_t>& ids);
  // GET "/api/app/progress/inbox".
  Result<std::string> ProgressInbox(const Context& ctx);
  // POST "/api/app/progress/inbox/read" with an empty object; the answer is ignored.
  Status ProgressInboxRead(const Context& ctx);
  // POST "/api/app/progress/ping" with the record; the answer is ignored.
  Status SendProgressPing(const Context& ctx, const ProgressPing& ping);
  // GET "/api/app/days": the answer's `data`.
  Result<std::vector<DayKept>> Days(const Context& ctx);
  // POST "/api/app/days" with the record; the answer is ignored.
  Status KeepDay(const Context& ctx, const DayKept& day);

  // The base address with any trailing "/" removed.
  std::string Site() const;
  // GET "/api/app/progress/invite?locale=<locale>" (query-escaped).
  Result<std::string> Invite(const Context& ctx, std::string_view locale);
  // GET "/api/app/prompts": the answer's `review_ask`.
  Result<bool> Prompts(const Context& ctx);
  // GET "/api/app/tips".
  Result<std::string> Tips(const Context& ctx);
  // POST "/api/app/progress/tour" with `tour`: the badge earned and whether it is new.
  Result<std::pair<std::string, bool>> TourDone(const Context& ctx, std::string_view tour);
  // GET "/api/app/help?locale=<locale>" (query-escaped).
  Result<std::string> Help(const Context& ctx, std::string_view locale);
  // GET "/api/app/profiles/<handle>" (path-escaped).
  Result<std::string> PublicProfile(const Context& ctx, std::string_view handle);
  // POST "/api/app/notices/read" with `at` in UTC RFC 3339; the answer is ignored.
  Status NoticesRead(const Context& ctx, TimePoint at);

  // GET "/api/app/support?kind=<kind>" (query-escaped: the window passes only "support"
  // or "feedback", which escaping leaves as they are, and no other text can change the
  // query).
  Result<TicketList> Tickets(const Context& ctx, std::string_view kind);
  // GET "/api/app/support/<id>": the answer's `data`.
  Result<Ticket> TicketShow(const Context& ctx, std::int64_t id);
  // POST "/api/app/support" with the record: the answer's `data`.
  Result<Ticket> TicketOpen(const Context& ctx, const NewTicket& t);
  // POST "/api/app/support/<id>/reply" with `body` and, when not empty, `log`.
  Result<Ticket> TicketReply(const Context& ctx, std::int64_t id, std::string_view body,
                             std::string_view log);
  // POST "/api/app/support/messages/<id>/log" with `log`; the answer is ignored.
  Status AttachLog(const Context& ctx, std::int64_t message_id, std::string_view log);
  // POST "/api/app/errors" with the record; the answer's `ok` is ignored.
  Status ReportError(const Context& ctx, const ErrorReport& r);
  // GET "/api/status".
  Result<ServiceStatus> ServiceStatusNow(const Context& ctx);
  // GET "/captcha", solves its proof of work (on the calling task, at most 99,001
  // digests), then POST "/api/app/contact" with the message and its `captcha`: the
  // answer's `message`. Fails with "the server's proof of work has no answer" when no
  // number in the range answers the challenge.
  Result<std::string> GuestContact(const Context& ctx, GuestMessage m);

  // POST "/api/app/live/events" with `events`: the answer's `ack`.
  Result<std::int64_t> PostLiveEvents(const Context& ctx, const std::vector<Wire>& events);
  // GET "/api/app/live/stream-token". An empty `token` is a BadAnswer ("no token"); the
  // record as read is then still put in *as_read when given.
  Result<StreamToken> LiveStreamToken(const Context& ctx, StreamToken* as_read = nullptr);
  // PUT "/api/app/live/key" with `public_key`; the answer is ignored.
  Status PutDeviceKey(const Context& ctx, std::string_view public_key);
  // GET "/api/app/live/commands": the answer's `commands`.
  Result<std::vector<Command>> LiveCommands(const Context& ctx);
  // POST "/api/app/live/commands/<id>/result" (path-escaped) with status, message and
  // data (the JSON text of an object; "" sends an empty object). The answer is ignored.
  Status LiveCommandResult(const Context& ctx, std::string_view id, std::string_view status,
                           std::string_view message, std::string_view data_json);
  // The reference resolved against the base address: a relative path becomes an address
  // on the service, an absolute address stays, a reference that does not parse comes back
  // unchanged.
  std::string URL(std::string_view ref) const;

  // GET "/api/app/broker-servers?q=<query>" (query-escaped): the answer's `data`.
  Result<std::vector<BrokerServer>> BrokerServers(const Context& ctx, std::string_view query);
  // GET "/api/app/broker-servers/directory?name=<name>" (query-escaped; up to 32 MiB).
  // A 404 is no failure: the asked name and no bytes.
  Result<BrokerDirectoryFile> BrokerDirectory(const Context& ctx, std::string_view name);
  // POST "/api/app/broker-servers" with name, company and, when not empty, directory:
  // whether the website wants the directory.
  Result<bool> ReportBrokerServer(const Context& ctx, std::string_view name,
                                  std::string_view company, std::string_view directory);

  // GET "/api/app/events?<query>" (keys in alphabetical order; the bare "?" without a
  // filter).
  Result<PayloadPage> Events(const Context& ctx, const EventsQuery& q);
  // GET "/api/app/signals?page=<page>&per_page=<per page>&test=none".
  Result<PayloadPage> Signals(const Context& ctx, std::int64_t page, std::int64_t per_page);
  // GET "/api/app/arrivals": the answer's `arrivals`, empty lists as null.
  Result<std::vector<std::string>> Arrivals(const Context& ctx);
  // GET "/api/app/approvals": the answer's `approvals`, each `pending` with empty lists as
  // null.
  Result<std::vector<ApprovalState>> Approvals(const Context& ctx);

  // The parts every client derived from one base client shares (api/client_shared.h).
  // Clients are made by New and ForProfile; the constructor is public for make_shared.
  struct Shared;
  explicit Client(std::shared_ptr<Shared> shared, std::int64_t profile);

 private:
  Result<Reading> readOne(const Context& ctx, std::string body);
  void fire(std::string_view name, std::function<void()> fn) const;

  std::shared_ptr<Shared> shared_;
  std::atomic<std::int64_t> profile_;
  std::atomic<std::shared_ptr<const ParsedFollowup>> last_followup_;
  std::atomic<std::shared_ptr<const Note>> last_why_;
};

// Reads an HTTP date in the three forms HTTP/1.1 allows (IMF-fixdate, RFC 850, asctime).
// Only the years 1970 to 2200 read, so that no arithmetic on the time can overflow.
std::optional<TimePoint> ParseHTTPDate(std::string_view s);
// Reads an RFC 3339 time (fractional seconds and a numeric zone allowed), in the years
// 1970 to 2200 as ParseHTTPDate.
std::optional<TimePoint> ParseRFC3339(std::string_view s);

}  // namespace kvn::api
