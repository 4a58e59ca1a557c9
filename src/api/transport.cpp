#include "api/transport.h"

#include <curl/curl.h>

#include <array>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include "api/errors.h"
#include "base/numbers.h"
#include "platform/no_inherit.h"

namespace kvn::api {

std::optional<std::string> HttpAnswer::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return std::nullopt;
}

namespace {

std::string envOf(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(TrimSpace(v));
}

bool exempted(std::string_view host) {
  std::string list = envOf("no_proxy");
  if (list.empty()) list = envOf("NO_PROXY");
  std::string h = ToLower(host);
  std::string_view rest = list;
  while (!rest.empty()) {
    std::size_t comma = rest.find(',');
    std::string entry = ToLower(TrimSpace(rest.substr(0, comma)));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.front() == '.') entry.erase(0, 1);
    if (h == entry || (h.size() > entry.size() && h.ends_with("." + entry))) return true;
  }
  return false;
}

}  // namespace

bool IsLoopbackHost(std::string_view host) {
  if (EqualFold(host, "localhost") || host == "[::1]" || host == "::1") return true;
  // 127.0.0.0/8 as a dotted quad (the URL parser has normalised other IPv4 spellings).
  int parts = 0;
  std::size_t i = 0;
  std::string_view first;
  while (i <= host.size()) {
    std::size_t dot = host.find('.', i);
    std::string_view p = host.substr(i, dot == std::string_view::npos ? host.npos : dot - i);
    if (p.empty() || p.size() > 3) return false;
    int v = 0;
    for (char c : p) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    if (v > 255) return false;
    if (parts == 0) first = p;
    ++parts;
    if (dot == std::string_view::npos) break;
    i = dot + 1;
  }
  return parts == 4 && first == "127";
}

std::string ProxyFor(std::string_view scheme, std::string_view host) {
  if (IsLoopbackHost(host) || exempted(host)) return "";
  std::string p;
  if (EqualFold(scheme, "https")) {
    p = envOf("https_proxy");
    if (p.empty()) p = envOf("HTTPS_PROXY");
  } else if (EqualFold(scheme, "http")) {
    p = envOf("http_proxy");
  }
  if (p.empty()) p = envOf("all_proxy");
  if (p.empty()) p = envOf("ALL_PROXY");
  return p;
}

struct Transport::Shared {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  static void lock(CURL*, curl_lock_data d, curl_lock_access, void* p) {
    static_cast<Shared*>(p)->locks[d].lock();
  }
  static void unlock(CURL*, curl_lock_data d, void* p) {
    static_cast<Shared*>(p)->locks[d].unlock();
  }
};

Transport::Transport(const Clock& clock) : clock_(clock), shared_(std::make_unique<Shared>()) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  shared_->share = curl_share_init();
  curl_share_setopt(shared_->share, CURLSHOPT_LOCKFUNC, &Shared::lock);
  curl_share_setopt(shared_->share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
  curl_share_setopt(shared_->share, CURLSHOPT_USERDATA, shared_.get());
  curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

Transport::~Transport() {
  curl_share_cleanup(shared_->share);
}

namespace {

struct Exchange {
  const Clock* clock = nullptr;
  std::size_t limit = 0;
  std::string url;  // the request's own address, against which a redirect is judged
  HttpAnswer answer;
  bool stopped_at_limit = false;
  bool in_headers = false;
  int status = 0;  // of the answer whose headers are being read
  bool foreign_redirect = false;
};

// curl follows every 3xx answer that carries a Location, whatever the code.
bool isRedirect(int status) {
  return status >= 300 && status <= 399;
}

// Whether `location` (absolute or relative) names the same scheme, host and port as `url`.
bool sameOrigin(const std::string& url, const std::string& location) {
  auto origin = [](CURLU* u) {
    std::array<std::string, 3> out;
    std::array<CURLUPart, 3> parts = {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT};
    for (std::size_t i = 0; i < parts.size(); ++i) {
      char* s = nullptr;
      if (curl_url_get(u, parts[i], &s, CURLU_DEFAULT_PORT) == CURLUE_OK && s != nullptr) {
        out[i] = ToLower(s);
      }
      curl_free(s);
    }
    return out;
  };
  CURLU* u = curl_url();
  if (u == nullptr) return false;
  bool same = false;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    auto from = origin(u);
    // Setting a relative address resolves it against the one already held.
    if (curl_url_set(u, CURLUPART_URL, location.c_str(), 0) == CURLUE_OK) {
      same = origin(u) == from;
    }
  }
  curl_url_cleanup(u);
  return same;
}

std::size_t onBody(char* data, std::size_t size, std::size_t n, void* p) {
  auto* x = static_cast<Exchange*>(p);
  std::size_t len = size * n;
  std::size_t room = x->limit - x->answer.body.size();
  if (len > room) {
    x->answer.body.append(data, room);
    x->stopped_at_limit = true;
    return 0;  // stop reading: the rest of the body is not wanted
  }
  x->answer.body.append(data, len);
  return len;
}

std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* p) {
  auto* x = static_cast<Exchange*>(p);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {  // a new answer (after a redirect or a 100 Continue)
    x->answer.headers.clear();
    x->in_headers = true;
    std::size_t sp = line.find(' ');
    Result<std::int64_t> code =
        ParseInt(sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1, 3));
    x->status = code.ok() ? static_cast<int>(*code) : 0;
  } else if (TrimSpace(line).empty()) {
    if (x->in_headers) x->answer.answered = x->clock->Now();
    x->in_headers = false;
  } else if (std::size_t colon = line.find(':'); colon != std::string_view::npos) {
    x->answer.headers.emplace_back(std::string(TrimSpace(line.substr(0, colon))),
                                   std::string(TrimSpace(line.substr(colon + 1))));
    const auto& [name, value] = x->answer.headers.back();
    if (isRedirect(x->status) && EqualFold(name, "Location") && !sameOrigin(x->url, value)) {
      x->foreign_redirect = true;
      return 0;  // end the transfer before curl follows it
    }
  }
  return size * n;
}

// Sockets curl opens are kept out of the programs this process starts (terminals, the
// successor after an update) from their creation on.
curl_socket_t onOpenSocket(void*, curlsocktype, curl_sockaddr* addr) {
  Result<std::intptr_t> fd =
      platform::OpenNoInheritSocket(addr->family, addr->socktype, addr->protocol);
  return fd.ok() ? static_cast<curl_socket_t>(*fd) : CURL_SOCKET_BAD;
}

// curl's texts begin with a capital ("Could not resolve host") or a name that keeps its
// case ("OpenSSL", "CONNECT"): only a plain capitalised first word is lowered, as error
// texts here begin in lower case. A final full stop and line end are dropped.
std::string lowerFirst(std::string s) {
  std::size_t word = 0;
  while (word < s.size() &&
         ((s[word] >= 'A' && s[word] <= 'Z') || (s[word] >= 'a' && s[word] <= 'z'))) {
    ++word;
  }
  bool capitalised = word > 0 && s[0] >= 'A' && s[0] <= 'Z';
  for (std::size_t i = 1; i < word && capitalised; ++i) capitalised = s[i] >= 'a' && s[i] <= 'z';
  if (capitalised) s[0] = static_cast<char>(s[0] - 'A' + 'a');
  while (!s.empty() && (s.back() == '\n' || s.back() == '.')) s.pop_back();
  return s;
}

// A header value may hold no control character (a line break would start another header;
// horizontal tab is the one allowed in HTTP field values).
bool cleanHeaderValue(std::string_view v) {
  for (unsigned char c : v) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

Error netError(CURL* h, CURLcode rc, const char* errbuf, bool proxied) {
  long os_errno = 0;
  long connect_code = 0;
  curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_errno);
  curl_easy_getinfo(h, CURLINFO_HTTP_CONNECTCODE, &connect_code);
  NetError n;
  n.CurlCode = static_cast<int>(rc);
  n.OSErrno = static_cast<int>(os_errno);
  std::string detail(TrimSpace(errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc)));
  std::string op = "read";
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_PROXY:
      n.kind = NetError::Kind::kProxy;
      op = "proxyconnect";
      break;
    case CURLE_COULDNT_RESOLVE_HOST:
      n.kind = NetError::Kind::kDNS;
      op = "lookup";
      break;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_ISSUER_ERROR:
      n.kind = NetError::Kind::kCert;
      op = "tls";
      break;
    case CURLE_SSL_CONNECT_ERROR:
      op = "tls";
      if (ToLower(detail).find("alert") != std::string::npos) {
        n.kind = NetError::Kind::kTLSAlert;
        op = "remote error";
      } else if (n.OSErrno != 0) {
        n.kind = NetError::Kind::kSocket;
      } else if (std::string low = ToLower(detail);
                 low.find("ssl_error_syscall") != std::string::npos ||
                 low.find("unexpected eof") != std::string::npos) {
        // The peer ended the stream in the middle of the handshake, without an alert and
        // without a socket error.
        n.kind = NetError::Kind::kEOF;
      }
      break;
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      n.kind = NetError::Kind::kEOF;
      detail = "unexpected EOF";
      break;
    case CURLE_OPERATION_TIMEDOUT:
      n.kind = NetError::Kind::kTimeout;
      break;
    case CURLE_COULDNT_CONNECT:
      op = "dial";
      n.kind = n.OSErrno != 0 ? NetError::Kind::kSocket : NetError::Kind::kOther;
      break;
    default:
      if (n.OSErrno != 0) n.kind = NetError::Kind::kSocket;
      break;
  }
  if (proxied && (connect_code >= 300 || rc == CURLE_COULDNT_CONNECT)) {
    n.kind = NetError::Kind::kProxy;
    op = "proxyconnect";
  }
  if (n.kind == NetError::Kind::kSocket) {
    detail = std::error_code(n.OSErrno, std::generic_category()).message();
  }
  return Error::Typed(op + ": " + lowerFirst(detail), n);
}

struct CurlURL {
  CURLU* u = curl_url();
  ~CurlURL() { curl_url_cleanup(u); }
  std::string part(CURLUPart p) const {
    char* s = nullptr;
    if (curl_url_get(u, p, &s, 0) != CURLUE_OK || s == nullptr) return "";
    std::string out(s);
    curl_free(s);
    return out;
  }
};

}  // namespace

Result<HttpAnswer> Transport::Send(const Context& ctx, const HttpRequest& req, std::size_t limit) {
  if (ctx.Done()) return *ctx.Err();
  std::string proxy;
  std::string scheme;
  {
    CurlURL u;
    if (curl_url_set(u.u, CURLUPART_URL, req.url.c_str(), 0) != CURLUE_OK) {
      return Errorf("parse %q: invalid address", req.url);
    }
    scheme = ToLower(u.part(CURLUPART_SCHEME));
    proxy = ProxyFor(scheme, u.part(CURLUPART_HOST));
  }
  for (const auto& [k, v] : req.headers) {
    // The value is not quoted: it may be the session token.
    if (!cleanHeaderValue(v)) return Errorf("http: header %s holds a control character", k);
  }

  struct EasyFree {
    void operator()(CURL* p) const { curl_easy_cleanup(p); }
  };
  struct MultiFree {
    void operator()(CURLM* p) const { curl_multi_cleanup(p); }
  };
  struct ListFree {
    void operator()(curl_slist* p) const { curl_slist_free_all(p); }
  };
  // The header list outlives the transfer that points at it; the transfer is removed
  // from the multi handle (below) before either is cleaned up.
  curl_slist* headers = nullptr;
  auto addHeader = [&headers](const std::string& line) {
    if (curl_slist* next = curl_slist_append(headers, line.c_str())) headers = next;
  };
  for (const auto& [k, v] : req.headers) addHeader(k + ": " + v);
  addHeader("Expect:");
  std::unique_ptr<curl_slist, ListFree> header_list(headers);
  std::unique_ptr<CURLM, MultiFree> multi(curl_multi_init());
  std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
  if (!easy || !multi) return Error("http: cannot start a transfer");
  CURL* h = easy.get();
  CURLM* m = multi.get();
  Exchange x;
  x.clock = &clock_;
  x.limit = limit;
  x.url = req.url;
  char errbuf[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_SHARE, shared_->share);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect never changes the scheme (nor, by onHeader, the host or port): the headers
  // carry the session token and the device key.
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, scheme == "https" ? "https" : "http");
  // A proxy's answer to CONNECT is not the service's: its headers stay out of onHeader
  // (a refusal there is the proxy's, read through CURLINFO_HTTP_CONNECTCODE).
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &onOpenSocket);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &x);
  if (req.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (req.method != "GET" || req.body) {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    const std::string& b = req.body ? *req.body : std::string();
    if (req.body || req.method == "POST" || req.method == "PUT") {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(b.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body ? req.body->c_str() : "");
    }
  }

  curl_multi_add_handle(m, h);
  CURLcode rc = CURLE_OK;
  bool finished = false;
  bool ended_by_ctx = false;
  {
    auto reg = ctx.OnCancel([m] { curl_multi_wakeup(m); });
    while (!finished) {
      int running = 0;
      if (curl_multi_perform(m, &running) != CURLM_OK) {
        rc = CURLE_FAILED_INIT;
        break;
      }
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
        if (msg->msg == CURLMSG_DONE) {
          rc = msg->data.result;
          finished = true;
        }
      }
      if (finished) break;
      if (ctx.Done()) {
        ended_by_ctx = true;
        break;
      }
      // Short slices so that a deadline on the context's clock is seen promptly.
      curl_multi_poll(m, nullptr, 0, 50, nullptr);
    }
  }

  std::optional<Error> failure;
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  bool have_answer = status > 0 && !x.in_headers && x.answer.answered != TimePoint{};
  if (ended_by_ctx) {
    if (have_answer) {
      x.answer.body_error = *ctx.Err();
    } else {
      failure = *ctx.Err();
    }
  } else if (x.foreign_redirect) {
    failure = ErrForeignRedirect;
  } else if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && x.stopped_at_limit)) {
    Error e = netError(h, rc, errbuf, !proxy.empty());
    if (have_answer) {
      x.answer.body_error = e;
    } else {
      failure = e;
    }
  }
  x.answer.status = static_cast<int>(status);
  x.answer.at_limit = x.answer.body.size() == limit;

  curl_multi_remove_handle(m, h);
  if (failure) return *failure;
  return std::move(x.answer);
}

}  // namespace kvn::api
