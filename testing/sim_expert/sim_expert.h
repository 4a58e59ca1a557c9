// The simulated expert advisor: speaks the expert's side of the bridge's line protocol the
// way the real expert inside MetaTrader 5 does, over TCP or the named pipe, with a small
// paper account behind it.
//
//  - Connects with the chart inputs (InpHost, InpTransport, InpPort, InpToken, InpOwner,
//    InpProfile, InpMagic, InpAccountPushSeconds), greets with HELLO, reads WELCOME/ERROR.
//  - Answers every request: PING, GET_ACCOUNT, WATCH, ORDER, CLOSE, CLOSE_PART, CANCEL,
//    MODIFY, LEVELS, GET_SPEC, GET_TICK, GET_TICK_AT, GET_BARS, GET_CLOSED, GET_POSITIONS,
//    GET_ORDERS, FIND_SYMBOLS; kinds its version lacks get "unknown command".
//  - Paper account: market orders fill at its quote, limit and stop orders rest until the
//    price path reaches them, stops, targets and levels close positions as prices move
//    (Quote), each with its FILLED, PARTIAL, CLOSED or CANCELED event.
//  - Pushes ACCOUNT lines every InpAccountPushSeconds and SNAP lines at the WATCH cadence
//    (both on the injected clock), or on demand (PushAccount, PushSnap).
//  - Refuses as a broker does, with the trade return code and text: trading switched off
//    for algorithms (10027 "autotrading disabled by client"), an unknown symbol (10013
//    "unknown symbol <name>"), a symbol whose trading is off (10017 "trade disabled",
//    10044 "only position closing is allowed"), a volume off the step or outside the
//    minimum and maximum (10014 "invalid volume"), a limit or stop on the wrong side of
//    the price or within the stops level (10015 "invalid price"), stops on the wrong side
//    or within the stops level (10016 "invalid stops"), too little free margin (10019 "no
//    money"), a missing position (10036 "no such position") or order (10013 "no such
//    order").
//  - Nets on a netting account (margin mode "netting" or "exchange"): one position per
//    symbol; a deal on its side adds to it (FILLED with the position's ticket), an opposite
//    one reduces it (PARTIAL without a role), closes it (CLOSED) or reverses it (CLOSED,
//    then FILLED of the new position).
//  - Fills as a broker does when the quote jumps: a limit at its price or the better quote,
//    a stop and a stop-loss at the quote, a take-profit at its price or the better quote.
//  - Keeps every quote as price history for GET_TICK_AT (the last quote at or before the
//    moment) and GET_BARS (five-minute bars made from the quotes, unless SetBars gave
//    bars); reports times on the trade server's clock (SetServerOffset).
//  - Misbehaves on request, for ever or for the next N requests of a kind: delay or never
//    answer, drop the link mid-request, refuse with a chosen code; sends raw (malformed or
//    oversized) lines; greets with another token, account or version (through its inputs);
//    sends the events before the reply (SetEventsBeforeReply); shows a new position only
//    after a delay (SetVisibleAfter).
//  - Connects again by itself 2 seconds (on its clock) after its link ends, as the real
//    expert does, once StartReconnecting was called.
//  - A script (ParseScript, ApplyScript) sets up the account, the symbols, the price path
//    and the misbehaviour from a text file, for the tool and tests.
//
// Thread-safe: tests drive it from their own thread while its reader answers the server.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "base/task.h"
#include "platform/local_socket.h"
#include "wire/msg.h"
#include "wire/records.h"

namespace kvn::sim {

struct Inputs {
  std::string InpHost = "127.0.0.1";
  std::string InpTransport = "socket";  // "pipe" or "socket"
  int InpPort = 0;
  std::string InpToken;
  std::string InpOwner;    // decimal, "" for none
  std::string InpProfile;  // decimal, "" for none
  std::int64_t InpMagic = 0;
  int InpAccountPushSeconds = 0;  // 0: no timed ACCOUNT pushes
};

// What the expert says about itself in HELLO.
struct Identity {
  std::string ProtocolVersion = "1";  // the `version` field as sent
  std::string Bridge = "1.24";
  std::string Account = "51234";
  std::string Broker = "Sim Markets Ltd";
  std::string Currency = "USD";
  std::string MarginMode = "hedging";
  std::string TradeMode = "demo";
  std::string Server = "SimMarkets-Demo";
  std::string Terminal = "C:\\Sim\\MetaTrader 5\\terminal64.exe";
  bool Online = true;
};

// How the expert treats requests of one kind.
struct Behaviour {
  enum class Mode { kAnswer, kDelay, kSilent, kDropLink, kRefuse };
  Mode mode = Mode::kAnswer;
  Duration delay{};             // kDelay: on the injected clock
  std::int64_t code = 0;        // kRefuse: the trade return code
  std::string msg = "refused";  // kRefuse: the text
  int times = 0;                // 0: for ever; N: the next N requests, then answer again
};

// A scripted session: account, symbols, misbehaviour and a price path, read from text.
//
//   # comment
//   account balance=10000 margin_mode=netting algo=1 server_offset=7200
//   symbol EURUSD digits=5 point=0.00001 tick_value=1 lot_step=0.01 min_lot=0.01
//          max_lot=100 margin_per_lot=1000 stops_level=10 trade_mode=full
//          bid=1.1 ask=1.10012 description=Euro
//   misbehave ORDER refuse times=1 code=10004 msg=requote
//   misbehave PING delay times=2 ms=500
//   path EURUSD 1.1000/1.10012 1.1010/1.10112
//
// One directive per line (a symbol on one line; wrapped here for reading). Keys not given
// keep their defaults; the path's quotes are walked one a step by the tool.
struct Script {
  struct Symbol {
    wire::SymbolSpec spec;
    double bid = 0, ask = 0;
    std::string description;
  };
  struct Misbehave {
    std::string kind;
    Behaviour b;
  };
  std::optional<double> balance;
  std::optional<std::string> margin_mode;
  std::optional<bool> algo;
  std::optional<Duration> server_offset;
  std::vector<Symbol> symbols;
  std::vector<Misbehave> misbehave;
  std::vector<std::pair<std::string, std::pair<double, double>>> path;  // symbol, (bid, ask)
};
// Reads a script; a failure names the line: "script line %d: %s".
Result<Script> ParseScript(std::string_view text);

// A trade event the expert sent, as a line.
using Line = wire::Msg;

// The gold symbol the tests and benchmarks trade: 2 digits, a tick of 0.01 worth 1 per lot,
// lots of 0.01 to 100, 1000 margin per lot, full trading.
inline wire::SymbolSpec GoldSpec(std::string name = "XAUUSD") {
  wire::SymbolSpec s;
  s.Symbol = std::move(name);
  s.Digits = 2;
  s.Point = s.TickSize = 0.01;
  s.TickValue = 1;
  s.LotStep = s.MinLot = 0.01;
  s.MaxLot = 100;
  s.MarginPerLot = 1000;
  s.TradeMode = "full";
  return s;
}

class SimExpert {
 public:
  SimExpert(Inputs in, Identity id, const Clock& clock = SystemClock::Instance());
  SimExpert(const SimExpert&) = delete;
  SimExpert& operator=(const SimExpert&) = delete;
  ~SimExpert();

  // --- the market and the account ---
  // Adds a symbol with its trading details and first quote.
  void AddSymbol(const wire::SymbolSpec& sym, double bid, double ask, std::string description = "");
  // Moves a symbol's price: fills resting orders, hits stops, targets and levels, sends the
  // events, then pushes a SNAP when positions changed.
  void Quote(const std::string& symbol, double bid, double ask);
  // A scripted price path: Quote for each (bid, ask) in turn.
  void Path(const std::string& symbol, const std::vector<std::pair<double, double>>& quotes);
  void SetBars(const std::string& symbol, std::vector<wire::Bar> bars);
  void SetBalance(double balance);
  // How far the trade server's clock is ahead of UTC (server_time, tick and bar times).
  void SetServerOffset(Duration offset);
  // The terminal's algorithmic-trading switch: off refuses ORDER with 10027, and ACCOUNT
  // says algo=0.
  void SetAlgoTrading(bool on);
  // Sends the trade events of a request before its reply instead of after.
  void SetEventsBeforeReply(bool on);
  // A new position shows (positions, SNAP, CLOSE, MODIFY, LEVELS) only this long after it
  // opened, as a terminal that is slow to list it.
  void SetVisibleAfter(Duration d);
  // Sets up account, symbols and misbehaviour from a script (not its path).
  void ApplyScript(const Script& script);

  // --- behaviour ---
  void Behave(const std::string& kind, Behaviour b);  // "*" for every kind
  void SetIdentity(Identity id);                      // used by the next greeting

  // --- the link ---
  // Connects over the inputs' transport, sends HELLO and starts the reader. Fails when the
  // connection cannot be made.
  Status Connect();
  // Closes the connection (as a terminal that goes away would).
  void Disconnect();
  // Waits (up to `limit` of real time) for WELCOME or ERROR on the current connection.
  std::optional<Line> AwaitGreeting(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Waits until the server closed the current connection.
  bool AwaitClosed(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Waits until `n` requests of `kind` ("" any kind) have arrived in all.
  bool AwaitRequests(const std::string& kind, int n,
                     std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Every line received from the application, in order.
  std::vector<Line> Received();
  // The raw text of every line received, in order.
  std::vector<std::string> ReceivedText();

  // --- pushes ---
  Status PushAccount();
  Status PushSnap();
  Status SendRaw(std::string_view bytes);  // written as given, no line feed added
  Status Send(const Line& line);           // encoded with a line feed

  // Runs the timed pushes (ACCOUNT every InpAccountPushSeconds, SNAP at the WATCH cadence)
  // until Disconnect or destruction.
  void StartPushing();
  // From now on connects again 2 seconds (on the clock) after every end of its link, and
  // at first when it is not connected, until destruction.
  void StartReconnecting();
  // Whether a connection is open.
  bool Linked();

  // The paper account's open positions and orders.
  std::vector<wire::Position> Positions();
  std::vector<wire::Order> Orders();

 private:
  struct Quoted {
    TimePoint at;
    double bid = 0, ask = 0;
  };
  struct Sym {
    wire::SymbolSpec sym;
    double bid = 0, ask = 0;
    std::string description;
    std::vector<wire::Bar> bars;  // set by SetBars; else made from history
    std::vector<Quoted> history;  // every quote, oldest first
  };
  struct Pos {
    wire::Position p;
    std::vector<std::pair<std::string, std::pair<double, double>>> levels;  // role, (price, lots)
    TimePoint visible_at{};                                                 // when it shows
  };
  struct Closed {
    std::string symbol, reason;
    double profit = 0, price = 0;
    std::int64_t at = 0;
  };

  void readLoop(std::shared_ptr<platform::Stream> s, std::uint64_t gen);
  void handle(const std::shared_ptr<platform::Stream>& s, std::uint64_t gen, const Line& m);
  // Answers one request; returns the reply and the events to send after it.
  Line answer(const Line& m, std::vector<Line>& events);
  Status write(const std::shared_ptr<platform::Stream>& s, const Line& m);
  bool knows(const std::string& kind) const;

  struct Figures {
    double floating = 0, used = 0, equity = 0;
  };

  // With mu_ held.
  Figures figuresLocked() const;
  Line accountLineLocked(std::string kind);
  Line snapLineLocked();
  double profitLocked(const wire::Position& p, double price) const;
  double closePriceLocked(const wire::Position& p) const;
  void closeLocked(std::uint64_t ticket, double price, const std::string& reason,
                   std::vector<Line>& events);
  void moveLocked(const std::string& symbol, std::vector<Line>& events);
  std::int64_t nowSecondsLocked() const;
  bool nettingLocked() const;
  bool visibleLocked(const Pos& p) const;
  // A refusal of an ORDER by the broker's checks, or none.
  std::optional<Line> checkOrderLocked(const Line& m, const Sym& s, const std::string& side,
                                       const std::string& type, double lots, double entry,
                                       double sl, double tp);
  // Whether stops sl and tp (0: none) keep the stops level from price for a side.
  bool stopsOkLocked(const Sym& s, bool buy, double price, double sl, double tp) const;
  // One deal at price: a new position (hedging) or a change of the symbol's position
  // (netting), with its events.
  void dealLocked(std::uint64_t order, const std::string& symbol, const std::string& side,
                  double lots, double price, double sl, double tp, std::vector<Line>& events);
  std::vector<wire::Bar> barsLocked(const Sym& s) const;
  void reconnectLoop();

  Inputs in_;
  const Clock& clock_;
  Context ctx_;
  std::function<void()> cancel_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  Identity id_;
  std::shared_ptr<platform::Stream> stream_;
  std::uint64_t gen_ = 0;  // connection generation
  bool closed_ = true;
  std::optional<Line> greeting_;
  std::vector<Line> received_;
  std::vector<std::string> received_text_;
  std::map<std::string, Behaviour> behave_;
  std::map<std::string, Sym> symbols_;
  std::map<std::uint64_t, Pos> positions_;
  std::map<std::uint64_t, wire::Order> orders_;
  std::map<std::uint64_t, Closed> closed_positions_;
  std::uint64_t next_ticket_ = 1000;
  double balance_ = 10000;
  std::int64_t watch_every_ms_ = 0;
  bool pushing_ = false;
  bool reconnecting_ = false;
  Duration server_offset_{};
  bool algo_ = true;
  bool events_first_ = false;
  Duration visible_after_{};
  std::condition_variable_any link_cv_;  // closed_ changed

  std::mutex write_mu_;
  TaskGroup tasks_;
};

}  // namespace kvn::sim
