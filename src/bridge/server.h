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
//    silence past the greeting limit (Options::greet_limit); a connection past its limit
//    or closed by the server is never adopted. At most Options::max_waiting connections
//    wait for their greeting; a new one past the cap closes the oldest waiting one, so
//    silent connections cannot keep the expert out.
//  - Every write has a deadline: a request's own (at most kWriteLimit), a greeting answer
//    kGreetWrite. A connection whose write fails or stalls past it is closed (a link so
//    lost ends as any lost link). Each connection has its own write lock, so one stalled
//    connection never holds up another; Close shuts every connection down first, which
//    ends stuck writes at once.
//  - The TCP listener takes loopback hosts only.
//  - The token is compared in constant time and never logged; log lines quote at most an
//    excerpt of what a peer sent (wire::Excerpt).
//  - Lines of connections not yet admitted are counted under one key, "in unadmitted"
//    (HELLO under "in HELLO"), so they cannot grow the counters.
//  - Every callback is guarded: a throw is logged and the caller goes on (a reader still
//    ends its link cleanly, the snapshot and delivery tasks keep delivering).
//  - Trade events dropped because the delivery queue is full are logged, and
//    TakeEventsLost() tells the executor to reconcile.
//
// Files by role: server.cpp (listeners, accepting, the reader, routing, adopting, ending
// links, Close), greeting.cpp (the greeting and admission, the greeting watch, binding,
// refusals and link-state queries), requests.cpp (writing, requests and replies, the
// trading requests and queries, counters), pushes.cpp (account pushes, events, the
// delivery and snapshot tasks, callbacks and caches).
//
// Threads and locks. Every method may be called from any thread. `mu_` guards the link
// state, caches, bindings, refusals, the open connections and the waiting requests; it is
// never held while a line is written, while a request waits, or while a callback of
// OnLink/OnAccount/OnSnapshot/OnTrade/OnTold/OnEvent runs. The terminal, bound and unnamed
// callbacks are called with `mu_` held and must not call into the server. Each
// connection's `write_mu` lets one line be written at a time on it; `wake_mu_` guards the
// wake event; `traffic_mu_` the counters; `queue_mu_` the delivery queue and the snapshot
// slot. No thread holds two of these at once.
// Tasks: one accept task per listener, one reader per connection, the delivery task (event,
// trade and told callbacks, in arrival order), the snapshot task, the greeting watch and,
// under Wine, the pipe priming task, all joined by the destructor. No task is started per
// event or per request.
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

class Server final : public Terminal, public TickFinder, public Glancer {
 public:
  struct Options {
    const Clock* clock = &SystemClock::Instance();
    Duration greet_limit = std::chrono::seconds(10);  // for HELLO after connecting
    int max_waiting = 16;                             // connections waiting to greet
  };

  // The longest a request's line may take to be written (a shorter request deadline
  // shortens it), and the bound of a WELCOME or ERROR line. Real time: the peer's reading
  // decides it, not the program's clock.
  static constexpr Duration kWriteLimit = std::chrono::seconds(5);
  static constexpr Duration kGreetWrite = std::chrono::seconds(2);
  // Room of the delivery queue for trade events.
  static constexpr size_t kEventRoom = 1024;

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
  // The number of connections waiting to greet (for the developer view and tests).
  int Waiting();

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
  // The round trip, measured on the clock's monotonic reading.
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
  // GET_TICK, GET_POSITIONS and GET_ORDERS written one after the other, then their answers
  // awaited: one round trip for the three.
  Glance Look(const Context& ctx, std::string_view symbol) override;
  Result<std::vector<SymbolHit>> FindSymbols(const Context& ctx, std::string_view q,
                                             std::int64_t max);

 private:
  // One accepted connection.
  struct Conn {
    std::unique_ptr<platform::Stream> stream;
    std::string label;          // "pipe" or "socket"
    std::uint64_t seq = 0;      // accept order: the lowest waiting one is evicted at the cap
    TimePoint greet_by{};       // under mu_: when it must have greeted
    bool ended = false;         // under mu_: the server closed it; it is never adopted after
    std::timed_mutex write_mu;  // one line at a time on this connection, within a deadline
  };
  // A waiting request's reply slot; filled once, under mu_.
  struct Slot {
    bool done = false;
    Msg msg;
    std::optional<Error> err;
  };
  // One entry of the delivery queue.
  enum class Delivery { kEvent, kTrade, kTold };
  struct Stray {
    TimePoint first{};
    TimePoint last{};
  };
  using Fields = std::map<std::string, std::string, std::less<>>;
  using SteadyTime = std::chrono::steady_clock::time_point;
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
  void deliverLoop();
  void snapLoop();
  void watchdogLoop();
  // Admits a new connection, closing the oldest waiting one at the cap; false when the
  // bridge is off or closed (the caller closes it).
  bool admitNew(const std::shared_ptr<Conn>& c);
  // False when the connection ended, or the bridge was switched off or closed meanwhile:
  // the connection must end.
  bool adopt(const std::shared_ptr<Conn>& c, const bridge::Hello& h);
  // Marks the connection ended and shuts it down; its reader then ends. Takes mu_.
  void end(const std::shared_ptr<Conn>& c);
  // Calls the link callback, guarded.
  void linked();

  // Writes one line before `deadline`; on any failure the connection is ended.
  Status writeTo(const std::shared_ptr<Conn>& c, std::string_view kind, const Fields& fields,
                 SteadyTime deadline);
  void counted(std::string_view dir, std::string_view kind);
  // A request written and waiting for its answer.
  struct Asked {
    std::string kind;
    std::uint64_t id = 0;
    std::shared_ptr<Slot> slot;
  };
  // Writes a request's line and books its reply slot; answer then waits for the reply.
  // Every request asked must be answered (answer removes its slot on a failed wait).
  Result<Asked> ask(const Context& ctx, std::string_view kind, Fields fields);
  Result<Msg> answer(const Context& ctx, const Asked& a);
  Result<Msg> request(const Context& ctx, std::string_view kind, Fields fields);
  Status gate(std::int64_t major, std::int64_t minor);
  Result<Msg> trade(const Context& ctx, std::string_view kind, Fields fields);
  // Queues the trade callback (one waiting at most: later calls join it).
  void traded();
  // Queues the told callback with the newest state (one waiting at most).
  void told(const AccountState& st);

  // With mu_ held.
  std::optional<bridge::Hello> heldLocked(const bridge::Hello& h);
  void failPendingLocked();
  void endLocked(const std::shared_ptr<Conn>& c);

  const Options opts_;
  const Clock& clock_;
  std::unique_ptr<platform::Listener> ln_;
  std::unique_ptr<platform::Listener> pipe_;
  std::optional<Error> pipe_err_;
  std::mutex wake_mu_;
  std::unique_ptr<platform::WakeEvent> wake_;  // guarded by wake_mu_ once tasks run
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
  std::uint64_t next_seq_ = 0;               // accept order
  bool closed_ = false;

  std::mutex queue_mu_;
  std::condition_variable_any queue_cv_;
  // Guarded by queue_mu_: callbacks waiting for the delivery task, in arrival order. At
  // most kEventRoom events, one trade and one told entry (later ones join the waiting one).
  std::deque<Delivery> deliveries_;
  std::deque<Msg> events_;  // the events of the kEvent entries, in order
  bool trade_queued_ = false;
  bool told_queued_ = false;
  AccountState told_state_;                // the newest state for the waiting told entry
  std::optional<bridge::Snapshot> snaps_;  // room for one
  std::atomic<bool> events_lost_{false};

  Callback<void()> on_link_;
  Callback<void(const AccountState&)> on_account_;
  Callback<void(const bridge::Snapshot&)> on_snapshot_;
  Callback<void()> on_trade_;
  Callback<void(const AccountState&)> on_told_;

  TaskGroup tasks_;
};

}  // namespace kvn::bridge
