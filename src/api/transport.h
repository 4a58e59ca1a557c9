// The HTTP(S) transport under the service client: libcurl, one shared pool of kept-alive
// connections, TLS sessions and name lookups for every client derived from one base
// client, and the proxy that the usual environment variables name.
//
// A request is bound to its Context: cancellation and the context's deadline (decided by
// the context's clock) end it. There is no other time limit here; the client puts its
// 30-second limit into the context it passes.
//
// Thread-safe: any number of requests may run at once.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"

namespace kvn::api {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;
  std::string url;
  HeaderList headers;
  std::optional<std::string> body;
};

struct HttpAnswer {
  int status = 0;
  HeaderList headers;     // of the final answer, in the order received
  std::string body;       // at most the limit's bytes
  bool at_limit = false;  // the body filled the limit (reading stopped there)
  TimePoint answered{};   // when the answer's headers had arrived, on the transport's clock
  std::optional<Error> body_error;  // reading the body failed after the headers came

  // The first header of that name (any case), or nullopt.
  std::optional<std::string> Header(std::string_view name) const;
};

// Whether a URL's host (as the URL parser gives it) is this computer: "localhost", "::1"
// (bracketed or not) or a dotted quad in 127.0.0.0/8. "127.evil.example" is not.
bool IsLoopbackHost(std::string_view host);

// Which proxy, if any, the environment names for a URL: https_proxy / HTTPS_PROXY for
// https, http_proxy for http (the upper-case form is not trusted there), then all_proxy /
// ALL_PROXY; no_proxy / NO_PROXY ("*", or host names and domain suffixes, comma-separated)
// exempts a host; loopback hosts never go through a proxy. Returns "" when no proxy
// applies.
std::string ProxyFor(std::string_view scheme, std::string_view host);

// A redirect that points to another host, port or scheme than the request's own: the
// request's headers carry the session token and the device key, so it is not followed.
inline const Error ErrForeignRedirect = Error::Fixed("http: redirect to another host refused");

class Transport {
 public:
  explicit Transport(const Clock& clock);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Sends the request and reads at most `limit` bytes of the answer's body.
  // On success: the answer (any status), with body_error set when the body broke off.
  // On failure before an answer: the context's error (ErrCanceled, ErrDeadlineExceeded)
  // when it ended the request; ErrForeignRedirect for a redirect (any 3xx) to another
  // scheme, host or port; "http: header <name> holds a control character" (nothing
  // sent) for a header value with a control character other than tab; otherwise an
  // error with a NetError detail.
  Result<HttpAnswer> Send(const Context& ctx, const HttpRequest& req, std::size_t limit);

 private:
  struct Shared;
  const Clock& clock_;
  std::unique_ptr<Shared> shared_;
};

}  // namespace kvn::api
