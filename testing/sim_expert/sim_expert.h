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
//  - Misbehaves on request: delay or never answer a kind, drop the link mid-request,
//    refuse with a chosen code, send raw (malformed or oversized) lines, greet with
//    another token, account or version (through its inputs).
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
};

// A trade event the expert sent, as a line.
using Line = wire::Msg;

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

  // The paper account's open positions and orders.
  std::vector<wire::Position> Positions();
  std::vector<wire::Order> Orders();

 private:
  struct Sym {
    wire::SymbolSpec sym;
    double bid = 0, ask = 0;
    std::string description;
    std::vector<wire::Bar> bars;
  };
  struct Pos {
    wire::Position p;
    std::vector<std::pair<std::string, std::pair<double, double>>> levels;  // role, (price, lots)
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

  // With mu_ held.
  Line accountLineLocked(std::string kind);
  Line snapLineLocked();
  double profitLocked(const wire::Position& p, double price) const;
  double closePriceLocked(const wire::Position& p) const;
  void closeLocked(std::uint64_t ticket, double price, const std::string& reason,
                   std::vector<Line>& events);
  void moveLocked(const std::string& symbol, std::vector<Line>& events);
  std::int64_t nowSecondsLocked() const;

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

  std::mutex write_mu_;
  TaskGroup tasks_;
};

}  // namespace kvn::sim
