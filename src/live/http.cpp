/*
 * Runs HTTP requests through libcurl's multi interface, one easy handle per Do call. All handles
 * of a client share connections, DNS results and TLS sessions through one share handle guarded by
 * a mutex per data kind. Do builds the handle, then drives it in 50 ms poll slices, checking the
 * context and the stop hook between slices; a cancel callback wakes the poll at once. The header
 * callback rebuilds the head at each status line and calls on_head once the final head is
 * complete. The body callback streams bytes to on_body, and a false from either hook aborts the
 * transfer. Failures before the head are returned as errors, and failures after it go to
 * `body_error` beside the head.
 */
#include "live/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <mutex>

#include "base/numbers.h"
#include "platform/no_inherit.h"

namespace kvn::live {

// Holds one mutex per curl_lock_data kind; libcurl calls lock and unlock with this object as its
// userdata.
struct HttpClient::Shared {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  static void lock(CURL*, curl_lock_data d, curl_lock_access, void* p) {
    static_cast<Shared*>(p)->locks[d].lock();
  }
  static void unlock(CURL*, curl_lock_data d, void* p) {
    static_cast<Shared*>(p)->locks[d].unlock();
  }
};

HttpClient::HttpClient(Duration timeout, const Clock* clock)
    : timeout_(timeout),
      clock_(clock != nullptr ? clock : &SystemClock::Instance()),
      shared_(std::make_unique<Shared>()) {
  // call_once makes the global libcurl setup run once per process, even when clients are built on
  // several threads.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  shared_->share = curl_share_init();
  curl_share_setopt(shared_->share, CURLSHOPT_LOCKFUNC, &Shared::lock);
  curl_share_setopt(shared_->share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
  // The userdata is the heap object that `shared_` owns. The client can be neither copied nor
  // moved, so this pointer stays valid for the share's whole life.
  curl_share_setopt(shared_->share, CURLSHOPT_USERDATA, shared_.get());
  curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

HttpClient::~HttpClient() {
  // Each Do removes and frees its easy handle before returning, so no handle still uses the share
  // here.
  curl_share_cleanup(shared_->share);
}

namespace {

// Per-request state shared by the header and body callbacks of one Do call.
struct Transfer {
  bool follow = false;
  const HttpClient::OnHead* on_head = nullptr;
  const HttpClient::OnBody* on_body = nullptr;
  HttpHead head;
  bool in_headers = false;
  bool head_done = false;
  bool stopped = false;  // a hook asked to stop
};

std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  std::string_view line(data, size * n);
  // Each status line starts a new answer (an interim 100, or a followed redirect) and clears the
  // headers of the one before. For example, "HTTP/1.1 200 OK\r\n" yields status 200 and text "200
  // OK"; "HTTP/2 200" yields "200".
  if (line.starts_with("HTTP/")) {
    t->in_headers = true;
    std::string_view rest = TrimSpace(line);
    std::size_t sp = rest.find(' ');
    rest = sp == std::string_view::npos ? std::string_view() : TrimSpace(rest.substr(sp + 1));
    Result<std::int64_t> code = ParseInt(rest.substr(0, 3));
    t->head.status = code.ok() ? static_cast<int>(*code) : 0;
    t->head.status_text = std::string(rest);
    t->head.headers.clear();
  } else if (TrimSpace(line).empty() && t->in_headers) {
    t->in_headers = false;
    // An interim answer (100 Continue) is followed by the real one, and so is a redirect
    // that libcurl follows.
    const bool followed = t->follow && t->head.status >= 300 && t->head.status < 400 &&
                          t->head.Header("Location").has_value();
    // A 1xx answer is never final. A 3xx counts as final unless redirects are followed and it
    // carries a Location header.
    if (t->head.status >= 200 && !followed) {
      t->head_done = true;
      if (*t->on_head && !(*t->on_head)(t->head)) {
        t->stopped = true;
        // Returning fewer bytes than given makes libcurl abort the transfer. `stopped` tells this
        // apart from a real failure.
        return 0;
      }
    }
  } else if (t->in_headers) {
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      t->head.headers.emplace_back(std::string(TrimSpace(line.substr(0, colon))),
                                   std::string(TrimSpace(line.substr(colon + 1))));
    }
  }
  return size * n;
}

std::size_t onBody(char* data, std::size_t size, std::size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  std::size_t len = size * n;
  // An empty on_body accepts every chunk.
  if (*t->on_body && !(*t->on_body)(std::string_view(data, len))) {
    t->stopped = true;
    return 0;
  }
  return len;
}

int onSocket(void*, curl_socket_t fd, curlsocktype) {
  // Each new socket goes through platform::SetNoInherit; CURL_SOCKOPT_ERROR aborts that connection
  // if the call fails.
  return platform::SetNoInherit(static_cast<std::uintptr_t>(fd)).ok() ? CURL_SOCKOPT_OK
                                                                      : CURL_SOCKOPT_ERROR;
}

}  // namespace

std::optional<std::string> HttpHead::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return std::nullopt;
}

Result<HttpHead> HttpClient::Do(const Context& parent, const HttpRequest& req,
                                const OnHead& on_head, const OnBody& on_body, const StopNow& stop,
                                std::optional<Error>* body_error) {
  Context ctx = parent;
  std::function<void()> cancel_limit;
  // A zero timeout adds no limit. Otherwise the derived context is released by CancelOnExit on
  // every return path.
  if (timeout_ > Duration{0}) {
    auto [c, cancel] = WithTimeout(parent, *clock_, timeout_);
    ctx = c;
    cancel_limit = cancel;
  }
  struct CancelOnExit {
    std::function<void()>& fn;
    ~CancelOnExit() {
      if (fn) fn();
    }
  } cancel_on_exit{cancel_limit};
  if (ctx.Done()) return *ctx.Err();

  struct EasyFree {
    void operator()(CURL* p) const { curl_easy_cleanup(p); }
  };
  struct MultiFree {
    void operator()(CURLM* p) const { curl_multi_cleanup(p); }
  };
  struct ListFree {
    void operator()(curl_slist* p) const { curl_slist_free_all(p); }
  };
  curl_slist* headers = nullptr;
  auto addHeader = [&headers](const std::string& line) {
    // If curl_slist_append fails it returns null and leaves the list intact, so keeping the old
    // head avoids losing the lines already added.
    if (curl_slist* next = curl_slist_append(headers, line.c_str())) headers = next;
  };
  for (const auto& [k, v] : req.headers) addHeader(k + ": " + v);
  // An empty "Expect:" stops libcurl from sending Expect: 100-continue with a body and then
  // waiting for the interim answer.
  addHeader("Expect:");
  std::unique_ptr<curl_slist, ListFree> header_list(headers);
  std::unique_ptr<CURLM, MultiFree> multi(curl_multi_init());
  std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
  if (!easy || !multi) return Error("http: cannot start a transfer");
  CURL* h = easy.get();
  CURLM* m = multi.get();
  Transfer t;
  t.follow = req.follow;
  t.on_head = &on_head;
  t.on_body = &on_body;
  char errbuf[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  // This is needed when transfers run on several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_SHARE, shared_->share);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, req.follow ? 1L : 0L);
  if (req.follow) {
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  }
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, &onSocket);
  if (req.method != "GET" || req.body) {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    const std::string empty;
    const std::string& b = req.body ? *req.body : empty;
    // The size is set before COPYPOSTFIELDS, so libcurl copies exactly b.size() bytes. The local
    // `empty` may then go away.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(b.size()));
    curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, b.c_str());
  }

  curl_multi_add_handle(m, h);
  CURLcode rc = CURLE_OK;
  bool finished = false;
  bool ended_by_ctx = false;
  bool ended_by_stop = false;
  {
    // Waking the poll on cancel makes the loop see ctx.Done() at once, not after the slice. The
    // registration ends at the block's close, before the handle is removed.
    auto reg = ctx.OnCancel([m] { curl_multi_wakeup(m); });
    while (!finished) {
      int running = 0;
      if (curl_multi_perform(m, &running) != CURLM_OK) {
        rc = CURLE_FAILED_INIT;
        break;
      }
      int left = 0;
      // Drains every queued message; a DONE message carries the transfer's result.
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
      if (stop && stop()) {
        ended_by_stop = true;
        break;
      }
      // Short slices so that deadlines and stops on a manual clock are seen promptly.
      curl_multi_poll(m, nullptr, 0, 50, nullptr);
    }
  }
  curl_multi_remove_handle(m, h);

  // A context that ended the request before the head gives its error; once the head has come, the
  // error goes to `body_error` with the head.
  if (ended_by_ctx && !t.head_done) return *ctx.Err();
  if (ended_by_ctx) {
    if (body_error != nullptr) *body_error = *ctx.Err();
    return t.head;
  }
  if (ended_by_stop || t.stopped) {
    if (!t.head_done) return Errorf("%s %s: stopped before an answer", req.method, req.url);
    return t.head;
  }
  if (rc != CURLE_OK) {
    // libcurl's error buffer is more specific when filled; otherwise the generic text for the code
    // is used.
    std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(rc);
    Error e = Errorf("%s %s: %s", req.method, req.url, detail);
    // A transport failure after the head is reported beside the head rather than replacing it.
    if (!t.head_done) return e;
    if (body_error != nullptr) *body_error = e;
  }
  return t.head;
}

}  // namespace kvn::live
