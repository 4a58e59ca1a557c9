/*
 * Builds the typed errors of the service calls and sorts failures by reachability and a short
 * reason. Each Make function fixes the error's text from its struct and stores the struct as the
 * detail that As<> reads back. Why first asks Unreachable, then names the cause from the APIError
 * or NetError found in the chain, using socketReason to map a portable errno to a code.
 */
#include "api/errors.h"

#include <system_error>

#include "base/context.h"
#include "base/format.h"

namespace kvn::api {

Error MakeAPIError(APIError e) {
  std::string text = e.Message;
  return Error::Typed(std::move(text), std::move(e));
}

Error MakeBadAnswer(BadAnswer b) {
  std::string text = b.Err ? Format("%s %s: bad response: %v", b.Method, b.Path, *b.Err)
                           : Format("%s %s: unexpected answer: %s", b.Method, b.Path, b.What);
  // The text and the inner error are taken from b before b is moved into the error.
  std::optional<Error> inner = b.Err;
  return Error::Typed(std::move(text), std::move(b), inner);
}

Error MakeBanError(BanError b) {
  std::string text = b.Reason.empty() ? std::string("this account has been banned")
                                      : "this account has been banned: " + b.Reason;
  return Error::Typed(std::move(text), std::move(b));
}

Error MakeOnVPSError(OnVPSError v) {
  std::string text = v.Message;
  return Error::Typed(std::move(text), std::move(v));
}

namespace {

bool errnoIs(int code, std::errc c) {
  // Zero never matches; comparing against the generic condition lets platform errno values match
  // portably.
  return code != 0 &&
         std::error_code(code, std::generic_category()) == std::make_error_condition(c);
}

// The code of step 6 for a socket error number, or "" when it is none of the named ones.
std::string socketReason(int code) {
  if (errnoIs(code, std::errc::permission_denied) ||
      errnoIs(code, std::errc::operation_not_permitted)) {
    return "blocked";
  }
  if (errnoIs(code, std::errc::network_down) || errnoIs(code, std::errc::network_unreachable) ||
      errnoIs(code, std::errc::host_unreachable)) {
    return "offline";
  }
  if (errnoIs(code, std::errc::connection_aborted) || errnoIs(code, std::errc::connection_reset) ||
      errnoIs(code, std::errc::broken_pipe)) {
    return "cut";
  }
  if (errnoIs(code, std::errc::timed_out)) return "timeout";
  if (errnoIs(code, std::errc::connection_refused)) return "refused";
  return "";
}

}  // namespace

bool Unreachable(const std::optional<Error>& err) {
  if (!err) return false;
  if (const APIError* a = As<APIError>(*err)) {
    int s = a->Status;
    // Only these gateway-style statuses count: 500 gives false, 522 gives true.
    return s == 502 || s == 503 || s == 504 || (s >= 520 && s <= 524);
  }
  return As<NetError>(*err) != nullptr || Is(*err, ErrCanceled) || Is(*err, ErrDeadlineExceeded);
}

std::string Why(const std::optional<Error>& err) {
  if (!err) return "";
  const NetError* n = As<NetError>(*err);
  bool cert = n != nullptr && n->kind == NetError::Kind::kCert;
  if (!Unreachable(err) && !cert) return "";
  // An APIError in the chain gives "server" before any NetError is looked at.
  if (As<APIError>(*err) != nullptr) return "server";
  if (n != nullptr) {
    switch (n->kind) {
      case NetError::Kind::kProxy:
        return "proxy";
      case NetError::Kind::kDNS:
        return "dns";
      case NetError::Kind::kCert:
        return "cert";
      default:
        break;
    }
    // Kinds not named above fall to the errno: a refused connection gives "refused".
    if (std::string r = socketReason(n->OSErrno); !r.empty()) return r;
    if (n->kind == NetError::Kind::kTLSAlert || n->kind == NetError::Kind::kEOF) return "cut";
    if (n->kind == NetError::Kind::kTimeout) return "timeout";
  }
  // A cancellation with no NetError and no passed deadline ends as "unknown".
  if (Is(*err, ErrDeadlineExceeded)) return "timeout";
  return "unknown";
}

}  // namespace kvn::api
