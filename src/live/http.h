// The HTTP client of the live hub: libcurl with one pool of kept-alive connections per
// HttpClient, an optional time limit per request, and answers read as they arrive, so a
// subscription's event stream can be handed on line by line.
//
// The hub's requests carry a bearer token, so redirects are not followed unless a request
// asks for it: the hub answers where it is asked. A download that carries no credential
// (the self-updater's) follows them, to http and https only, at most 10. Proxies follow
// the usual environment variables (libcurl's own reading of them, which does not trust an
// upper-case HTTP_PROXY).
//
// A request is bound to its Context: cancellation and the context's deadline (decided by
// the context's clock) end it, and so does the client's own time limit on the client's
// clock. Thread-safe: any number of requests may run at once on one client.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"

namespace kvn::live {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  // Follow redirects (only for requests that carry no credential).
  bool follow = false;
};

// The head of an answer: its status and the status line's text after the protocol
// ("200 OK", "503 Service Unavailable").
struct HttpHead {
  int status = 0;
  std::string status_text;
  // The answer's header lines, in the order received (of the final answer when redirects
  // were followed).
  std::vector<std::pair<std::string, std::string>> headers;

  // The first header of that name (any case), or nullopt.
  std::optional<std::string> Header(std::string_view name) const;
};

class HttpClient {
 public:
  // timeout: the longest a request may take, reading its answer included (0: no limit);
  // clock: decides that limit (the system clock when null).
  explicit HttpClient(Duration timeout = Duration{0}, const Clock* clock = nullptr);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Receives the answer's head once it is complete; false stops the transfer there.
  using OnHead = std::function<bool(const HttpHead&)>;
  // Receives the body's bytes as they arrive; false stops the transfer (no error).
  using OnBody = std::function<bool(std::string_view chunk)>;
  // Asked a few times a second while the transfer runs; true ends it (no error).
  using StopNow = std::function<bool()>;

  // Sends the request and hands its answer on. Gives the head when an answer came (also
  // when a hook stopped the transfer), or the failure: the context's error when it ended
  // the request, "<method> <url>: <transport error>" otherwise. A read failure after the
  // head came is given as `*body_error` (when given) with the head.
  Result<HttpHead> Do(const Context& ctx, const HttpRequest& req, const OnHead& on_head,
                      const OnBody& on_body, const StopNow& stop = {},
                      std::optional<Error>* body_error = nullptr);

  const Clock& clock() const { return *clock_; }

 private:
  struct Shared;
  Duration timeout_;
  const Clock* clock_;
  std::unique_ptr<Shared> shared_;
};

}  // namespace kvn::live
