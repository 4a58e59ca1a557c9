// The error values of every call to the vendor's web service, and the two questions asked
// of them: whether the service was out of reach (Unreachable) and why (Why).
//
// Typed errors carry their detail struct (read with As<APIError>(err) and so on); the
// three errors without fields are fixed values compared with Is(). Transport failures
// carry a NetError detail that Unreachable and Why read.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace kvn::api {

// The service refused a request. The error's text is `Message`.
struct APIError {
  int Status = 0;
  std::string Message;
  TimePoint Until{};  // the zero time point when the service gave none
  std::chrono::seconds RetryAfter{0};
  std::string Rule;
  std::string Confirm;
  std::string Gate;  // the settings gate a refused settings change ran into

  bool Throttled() const { return Status == 429; }
};

// A success answer the program cannot use. The error's text is "<method> <path>: bad
// response: <Err>" when Err is set, else "<method> <path>: unexpected answer: <What>";
// the error wraps Err, so Is/As see the underlying cause.
struct BadAnswer {
  std::string Method;
  std::string Path;  // cut at the first "?"
  std::string What;
  std::optional<Error> Err;
};

// The account is banned: "this account has been banned: <reason>" (no colon part when the
// reason is empty).
struct BanError {
  std::string Reason;
};

// The account is signed in on a hosted machine; the error's text is `Message`.
struct OnVPSError {
  std::string Message;
};

inline const Error ErrSessionExpired = Error::Fixed("session expired — log in again");
inline const Error ErrTermsRequired = Error::Fixed("terms of service not accepted yet");
inline const Error ErrUnverified =
    Error::Fixed("confirm your email address first: open the link we sent you");
// The sign-in errors: a sign-in that needs a second factor, a computer code of the wrong
// shape, and a pairing by computer code that was declined or not answered in time.
inline const Error ErrTwoFactor = Error::Fixed("two-factor code required");
inline const Error ErrCodeShape = Error::Fixed("a code is 12 letters and digits");
inline const Error ErrCodeNotAccepted = Error::Fixed("this computer was not accepted");
// A sign-in answer that carries no session token.
inline const Error ErrNoSignIn = Error::Fixed("the server gave no sign-in");

Error MakeAPIError(APIError e);
Error MakeBadAnswer(BadAnswer b);
Error MakeBanError(BanError b);
Error MakeOnVPSError(OnVPSError v);

// A failure below HTTP: the connection, the name lookup, TLS or the stream.
struct NetError {
  enum class Kind {
    kOther,     // a failure of the transport with no finer kind
    kProxy,     // the proxy refused or failed the tunnel
    kDNS,       // a name lookup failed
    kCert,      // the server's certificate was not trusted or did not match
    kSocket,    // a socket call failed with OSErrno (refused, reset, unreachable, ...)
    kTLSAlert,  // the peer sent a TLS alert
    kEOF,       // the stream ended, expected or not
    kTimeout,   // the transport timed out
  };
  Kind kind = Kind::kOther;
  int OSErrno = 0;  // the system error number (errno values, portable as std::errc)
  int CurlCode = 0;
};

// True when the error says the service could not be reached: for an APIError exactly the
// statuses 502, 503, 504 and 520 to 524; otherwise any NetError, a cancellation or a
// passed deadline anywhere along the chain. False for no error.
bool Unreachable(const std::optional<Error>& err);

// A short reason code: "" (reachable and no certificate error), "server", "proxy", "dns",
// "cert", "blocked", "offline", "cut", "timeout", "refused" or "unknown".
std::string Why(const std::optional<Error>& err);

}  // namespace kvn::api
