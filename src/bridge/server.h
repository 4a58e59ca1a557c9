// The bridge server: one per profile. It listens for the profile's expert advisor on a
// loopback TCP port and on the named pipe named after that port, checks each connection's
// greeting (version, token, terminal, account), keeps the newest admitted connection as
// the link, carries requests and their replies, and hands pushed account figures,
// snapshots and trade events to the rest of the program through callbacks.
//
// Made by the supervisor when a profile starts (and by the test-signal command), closed
// when it stops; the executor uses it as its Terminal.
//
// Safety rules beyond the bare protocol:
//  - Only the current (admitted) link's replies, pushes and events count. Before its
//    greeting a connection may send only HELLO: any other line closes it, and so does
//    silence past the greeting limit (Options::greet_limit). At most
//    Options::max_waiting connections may wait for their greeting; more are closed at once.
//  - The TCP listener takes loopback hosts only.
//  - The token is compared in constant time and never logged.
//  - Trade events dropped because their queue is full are logged, and TakeEventsLost()
//    tells the executor to reconcile.
//
// Threads and locks. Every method may be called from any thread. `mu_` guards the link
// state, caches, bindings, refusals and the waiting requests; it is never held while a line
// is written, while a request waits, or while a callback of OnLink/OnAccount/OnSnapshot/
// OnTrade/OnTold/OnEvent runs. The terminal, bound and unnamed callbacks are called with
// `mu_` held and must not call into the server. `write_mu_` lets one line be written at a
// time; `traffic_mu_` guards the counters; `queue_mu_` the event and snapshot queues.
// Tasks: one accept task per listener, one reader per connection, the event task, the
// snapshot task, the greeting watchdog and, under Wine, the pipe priming task, all joined
// by the destructor; told and trade callbacks run on short threads of their own, which the
// destructor also waits for (they are not kept once finished).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "base/task.h"
#include "bridge/terminal.h"
#include "platform/local_socket.h"
#include "wire/msg.h"
#include "wire/records.h"

namespace kvn::bridge {

// The protocol version this program speaks.
inline constexpr std::int64_t kProtocolVersion = 1;

// Fixed failures of the bridge, recognised with Is().
inline const Error ErrNoExpert = Error::Fixed("no EA connected");
inline const Error ErrExpertGone = Error::Fixed("EA disconnected mid-request");
inline const Error ErrOtherAccount = Error::Fixed(
    "MetaTrader is logged into another account than this profile's — confirm it in the app "
    "first");
inline const Error ErrExpertTooOld =
    Error::Fixed("bridge EA too old for this command — restart MetaTrader 5");
inline const Error ErrNoAnswer = Error::Fixed("MetaTrader did not answer in time");

// The expert refused a request; found with As<TradeError>(err) through any wrapping.
struct TradeError {
  std::int64_t Code = 0;  // the terminal's trade return code
  std::string Msg;
};
// "trade rejected: <msg> (retcode <code>)" carrying a TradeError.
Error NewTradeError(std::int64_t code, std::string msg);

// The greeting of a linked expert.
struct Hello {
  std::int64_t Version = 0;
  std::string Bridge;   // the expert's own version, "major.minor"
  std::string Account;  // "" when missing, empty or "0"
  std::string Broker;
  std::string Currency;
  std::string MarginMode;
  std::string AccountType;
  std::string Server;
  std::string Terminal;
  bool Offline = false;
  std::string Owner;
  std::string Profile;

  // Broker not empty and MarginMode exactly "netting" or "exchange".
  bool Netting() const {
    return !Broker.empty() && (MarginMode == "netting" || MarginMode == "exchange");
  }
  friend bool operator==(const Hello&, const Hello&) = default;
};

// An expert turned away, or a link pushed out by the bound account's expert.
struct Refusal {
  bridge::Hello Hello;   // the refused greeting
  bridge::Hello Live;    // the account expected (Account and Server), or the kept greeting
  std::string Terminal;  // the profile's folder, for a foreign-terminal refusal
  TimePoint At{};
  bool NotIn = false;  // on another account and not logged in at its broker
  TimePoint Since{};   // for NotIn: when this terminal began calling without a pause
};

// Account figures with every position and pending order (a SNAP line).
struct Snapshot {
  AccountState Account;
  AccountMore More;
  std::vector<Position> Positions;
  std::vector<Order> Orders;
  TimePoint At{};
};

// Whether two terminal paths name the same folder: trimmed, "/" as "\", lower case, a
// trailing "\terminal64.exe" and trailing "\" removed, then compared.
bool SameFolder(std::string_view a, std::string_view b);

// Whether an expert version text "major.minor..." is at least major.minor; a text that does
// not read counts as too old.
bool BridgeAtLeast(std::string_view version, std::int64_t major, std::int64_t minor);

// The pipe and wake-event names of a port: "\\.\pipe\kvn-<port>", "Local\kvn-<port>-wake".
std::string PipeName(int port);
std::string WakeName(int port);

class Server final : public Terminal, public TickFinder {
 public:
  struct Options {
    const Clock* clock = &SystemClock::Instance();
    Duration greet_limit = std::chrono::seconds(10);  // for HELLO after connecting
    int max_waiting = 16;                             // connections waiting to greet
  };

  // Opens the TCP listener on `addr` ("127.0.0.1:47812"; port 0 picks one), then the pipe
  // for the bound port and its wake event, and starts the tasks. Fails with
  // "bridge listen: <reason>" only when the TCP listener cannot be opened; a pipe that
  // cannot be opened is reported by PipeError and the server serves TCP alone.
  static Result<std::unique_ptr<Server>> Listen(std::string_view addr, Options opts);
  static Result<std::unique_ptr<Server>> Listen(std::string_view addr) {
    return Listen(addr, Options{});
  }

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  // Closes the server and joins its tasks.
  ~Server() override;

  // --- listeners and link ---
  std::string Link();                      // "pipe", "socket", or "" without a link
  std::optional<Error> PipeError() const;  // why the pipe did not open
  std::string Addr() const;                // "host:port" really bound
  int Port() const;
  void SetEnabled(bool on);  // off: ends the link, fails waiting requests, refuses new ones
  void Drop();               // ends the link and forgets its account and snapshot
  Status Close();            // ends the server; later calls do nothing

  // --- callbacks (each replaces the earlier one) ---
  void OnLink(std::function<void()> fn);
  void OnAccount(std::function<void(const AccountState&)> fn);
  void OnSnapshot(std::function<void(const bridge::Snapshot&)> fn);
  void OnTrade(std::function<void()> fn);
  void OnTold(std::function<void(const AccountState&)> fn);
  void OnEvent(std::function<void(const Msg&)> fn);
  // True once after trade events were dropped for a full queue (then reset): the executor
  // must reconcile its books with the terminal.
  bool TakeEventsLost() override;

  // --- caches ---
  std::optional<AccountState> Account() override;
  std::optional<bridge::Snapshot> Snapshot();
  // The cached snapshot (zero when none), and whether one is cached that is at most
  // `within` old.
  std::pair<bridge::Snapshot, bool> SnapshotWithin(Duration within);
  AccountMore More();
  std::pair<bool, bool> Running();

  // --- binding ---
  void SetToken(std::string token);
  void SetBinding(std::int64_t owner, std::int64_t profile);
  void SetAccount(std::function<std::string()> tied);
  void SetTerminal(std::function<std::string()> terminal);
  void SetBound(std::function<std::pair<std::string, std::string>()> bound);
  void SetUnnamed(std::function<bool()> unnamed);
  void Recheck();

  // --- link state ---
  bool Enabled();
  Duration DownFor();
  bool Connected();
  bool Live();
  bool Offline();
  std::optional<bridge::Hello> Hello();
  std::optional<bridge::Hello> Held();
  bool Mislabeled();
  bool Netting() override;
  bool Levels() override;
  std::vector<Refusal> Refusals();
  std::optional<Refusal> Refused();
  void ForgetRefused();

  // --- requests ---
  std::map<std::string, std::int64_t> Traffic();
  Result<Duration> Ping(const Context& ctx);
  std::optional<AccountState> AccountNow(const Context& ctx) override;
  Status Watch(const Context& ctx, Duration every, bool quiet);
  Result<OrderResult> OpenOrder(const Context& ctx, const OrderRequest& req) override;
  Status ClosePosition(const Context& ctx, std::uint64_t ticket) override;
  Status ClosePartial(const Context& ctx, std::uint64_t ticket, double lots) override;
  Status CancelOrder(const Context& ctx, std::uint64_t ticket) override;
  Status ModifyPosition(const Context& ctx, std::uint64_t ticket, double sl, double tp) override;
  Status SetLevels(const Context& ctx, std::uint64_t ticket,
                   const std::vector<Level>& levels) override;

  // --- queries ---
  Result<SymbolSpec> Spec(const Context& ctx, std::string_view symbol) override;
  Result<wire::Tick> Tick(const Context& ctx, std::string_view symbol) override;
  Result<PastPrice> TickAt(const Context& ctx, std::string_view symbol,
                           std::int64_t at_ms) override;
  Result<std::vector<Bar>> Bars(const Context& ctx, std::string_view symbol, std::int64_t from,
                                std::int64_t max) override;
  Result<ClosedPosition> Closed(const Context& ctx, std::uint64_t position) override;
  Result<std::vector<Position>> Positions(const Context& ctx) override;
  Result<std::vector<Order>> Orders(const Context& ctx) override;
  Result<std::vector<SymbolHit>> FindSymbols(const Context& ctx, std::string_view q,
                                             std::int64_t max);

 private:
  struct Conn;
  struct Slot;
  struct Stray {
    TimePoint first{};
    TimePoint last{};
  };
  using Fields = std::map<std::string, std::string, std::less<>>;
  template <class F>
  using Callback = std::atomic<std::shared_ptr<const std::function<F>>>;

  explicit Server(Options opts);

  void acceptLoop(platform::Listener* ln, std::string label);
  void readLoop(std::shared_ptr<Conn> c);
  // Handles one decoded line; false when the connection must end.
  bool dispatch(const std::shared_ptr<Conn>& c, Msg m);
  bool greet(const std::shared_ptr<Conn>& c, const Msg& m);
  void push(const std::shared_ptr<Conn>& c, const Msg& m);
  void event(const std::shared_ptr<Conn>& c, Msg m);
  void eventLoop();
  void snapLoop();
  void watchdogLoop();
  // False when the bridge was switched off or closed meanwhile: the connection must end.
  bool adopt(const std::shared_ptr<Conn>& c, const bridge::Hello& h);

  Status writeTo(const std::shared_ptr<Conn>& c, std::string_view kind, const Fields& fields);
  void counted(std::string_view dir, std::string_view kind);
  Result<Msg> request(const Context& ctx, std::string_view kind, Fields fields);
  Status gate(std::int64_t major, std::int64_t minor);
  Result<Msg> trade(const Context& ctx, std::string_view kind, Fields fields);
  void traded();
  // Runs fn on a thread of its own; the destructor waits for every such thread.
  void spawn(std::string name, std::function<void()> fn);

  // With mu_ held.
  std::optional<bridge::Hello> heldLocked(const bridge::Hello& h);
  void failPendingLocked();
  bridge::Hello* helloLocked();

  const Options opts_;
  const Clock& clock_;
  std::unique_ptr<platform::Listener> ln_;
  std::unique_ptr<platform::Listener> pipe_;
  std::optional<Error> pipe_err_;
  std::unique_ptr<platform::WakeEvent> wake_;  // guarded by write_mu_ once tasks run
  std::string wake_name_;                      // set by Listen; "" without a wake event
  Context ctx_;                                // cancelled by Close: the closed signal
  std::function<void()> cancel_;

  std::mutex traffic_mu_;
  std::map<std::string, std::int64_t> traffic_;  // guarded by traffic_mu_

  std::mutex mu_;
  std::condition_variable_any reply_cv_;  // a slot was filled
  std::condition_variable_any watch_cv_;  // the set of waiting connections changed
  std::shared_ptr<Conn> conn_;            // the current link
  TimePoint down_since_{};
  std::string link_;
  std::optional<bridge::Hello> hello_;
  std::string token_;
  std::int64_t owner_ = 0;
  std::int64_t profile_ = 0;
  std::function<std::string()> tied_;
  std::function<bool()> unnamed_;
  std::optional<AccountState> account_;
  std::map<std::string, Refusal> refused_;
  std::map<std::string, Stray> strays_;
  std::function<std::pair<std::string, std::string>()> bound_;
  std::optional<bridge::Hello> held_;
  bool offline_ = false;
  std::function<std::string()> terminal_;
  std::map<std::uint64_t, std::shared_ptr<Slot>> pending_;
  std::uint64_t next_id_ = 0;
  std::function<void(const Msg&)> event_fn_;
  bool disabled_ = false;
  std::optional<bridge::Snapshot> snap_;
  AccountMore more_;
  std::set<std::shared_ptr<Conn>> open_;     // every open connection
  std::set<std::shared_ptr<Conn>> waiting_;  // open connections that have not greeted
  bool closed_ = false;

  std::mutex write_mu_;

  std::mutex queue_mu_;
  std::condition_variable_any queue_cv_;
  std::deque<Msg> events_;                 // at most kEventRoom, guarded by queue_mu_
  std::optional<bridge::Snapshot> snaps_;  // room for one, guarded by queue_mu_
  std::atomic<bool> events_lost_{false};

  Callback<void()> on_link_;
  Callback<void(const AccountState&)> on_account_;
  Callback<void(const bridge::Snapshot&)> on_snapshot_;
  Callback<void()> on_trade_;
  Callback<void(const AccountState&)> on_told_;

  TaskGroup tasks_;
  std::mutex spawned_mu_;
  std::condition_variable spawned_cv_;
  int spawned_ = 0;  // callback threads still running, guarded by spawned_mu_
};

}  // namespace kvn::bridge
