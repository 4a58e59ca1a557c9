// The executor's road to the broker terminal, as the bridge server serves it: the sixteen
// operations the executor calls, in the executor's order, and the optional past-price
// lookup and the three reads of a decision asked at once. Server (server.h) implements all
// three; the executor and its tests hold a Terminal&.
// Every failure is one of the bridge's: ErrNoExpert, ErrExpertGone, ErrOtherAccount,
// ErrExpertTooOld, ErrNoAnswer (through the request texts), a TradeError, or a reading
// text of records.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "wire/records.h"

namespace kvn::bridge {

// The wire records the bridge's interface speaks, named in the bridge's namespace too so
// that bridge::Position and wire::Position are one type.
using wire::AccountMore;
using wire::AccountState;
using wire::Bar;
using wire::ClosedPosition;
using wire::Decode;
using wire::Msg;
using wire::Order;
using wire::ParseUint;
using wire::PlainNumber;
using wire::Position;
using wire::SymbolHit;
using wire::SymbolSpec;

// One order the executor places (from one planned order of the risk engine).
struct OrderRequest {
  std::string Symbol;
  std::string Side;  // "buy" or "sell"
  std::string Type;  // "market", "limit" or "stop"
  double Lots = 0;
  double Entry = 0;
  double SL = 0;
  double TP = 0;
  std::int64_t SlippagePoints = 0;
  std::string Comment;  // "kvn:" and the signal's group id
};

// What the expert answered to an ORDER.
struct OrderResult {
  std::uint64_t Ticket = 0;
  double Price = 0;
};

// One take-profit level of a position that the expert closes by itself.
struct Level {
  std::string Role;  // the take-profit leg's role
  double Price = 0;  // the leg's take-profit price
  double Lots = 0;   // the volume to close there
};

// A price at a past moment.
struct PastPrice {
  double Bid = 0;
  double Ask = 0;
  bool Found = false;
};

class Terminal {
 public:
  virtual ~Terminal() = default;
  // The last pushed account state (server time brought forward), or none.
  virtual std::optional<AccountState> Account() = 0;
  // Asks GET_ACCOUNT first when the cached state is 1 second old or older.
  virtual std::optional<AccountState> AccountNow(const Context& ctx) = 0;
  virtual Result<std::vector<Bar>> Bars(const Context& ctx, std::string_view symbol,
                                        std::int64_t from, std::int64_t max) = 0;
  virtual Status CancelOrder(const Context& ctx, std::uint64_t ticket) = 0;
  virtual Status ClosePartial(const Context& ctx, std::uint64_t ticket, double lots) = 0;
  virtual Status ClosePosition(const Context& ctx, std::uint64_t ticket) = 0;
  virtual Result<ClosedPosition> Closed(const Context& ctx, std::uint64_t position) = 0;
  // Whether the linked expert takes LEVELS (1.13 or newer on an account that does not net).
  virtual bool Levels() = 0;
  virtual Status ModifyPosition(const Context& ctx, std::uint64_t ticket, double sl, double tp) = 0;
  // Whether the linked account nets its positions.
  virtual bool Netting() = 0;
  virtual Result<OrderResult> OpenOrder(const Context& ctx, const OrderRequest& req) = 0;
  virtual Result<std::vector<Order>> Orders(const Context& ctx) = 0;
  virtual Result<std::vector<Position>> Positions(const Context& ctx) = 0;
  virtual Status SetLevels(const Context& ctx, std::uint64_t ticket,
                           const std::vector<Level>& levels) = 0;
  virtual Result<SymbolSpec> Spec(const Context& ctx, std::string_view symbol) = 0;
  virtual Result<wire::Tick> Tick(const Context& ctx, std::string_view symbol) = 0;
  // True once after trade events were dropped (then reset): the executor must reconcile
  // its books with the terminal at once rather than at the next sweep.
  virtual bool TakeEventsLost() = 0;
};

// Optional on a Terminal: the price at a moment (milliseconds since 1970-01-01 UTC).
class TickFinder {
 public:
  virtual ~TickFinder() = default;
  virtual Result<PastPrice> TickAt(const Context& ctx, std::string_view symbol,
                                   std::int64_t at_ms) = 0;
};

// What one decision reads of the terminal: the symbol's price, the open positions and the
// pending orders, each with its own failure.
struct Glance {
  Result<wire::Tick> Tick;
  Result<std::vector<Position>> Positions;
  Result<std::vector<Order>> Orders;
};

// Optional on a Terminal: the three reads of a Glance asked at once, so that they cost one
// round trip rather than three. A terminal without it is asked one read after the other.
class Glancer {
 public:
  virtual ~Glancer() = default;
  virtual Glance Look(const Context& ctx, std::string_view symbol) = 0;
};

}  // namespace kvn::bridge
