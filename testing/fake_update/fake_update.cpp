/*
 * Runs a loopback HTTP server on its own thread that plays the update service. It has a version
 * endpoint that describes the published build, a redirect to that build, and a build endpoint that
 * serves the bytes or their signature and handles ranges itself. Publish stores the build together
 * with an Ed25519 signature from a key made in the constructor. The fault setters change fields
 * under mu_, and the build handler reads them on each request. Every handler appends a Request
 * under mu_ and then notifies cv_, which AwaitRequests waits on. The same cv_ wakes a stalled
 * download when Release or Stop sets released_ or stopping_. Start must run before BaseURL is
 * useful, because only binding sets port_.
 */
#include "testing/fake_update/fake_update.h"

#include <httplib.h>
#include <openssl/evp.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/numbers.h"

namespace kvn::fake_update {

// Keeps the httplib and OpenSSL types out of the header. The key stays null when key generation
// fails in the constructor.
struct FakeUpdateServer::Impl {
  httplib::Server server;
  EVP_PKEY* key = nullptr;
  ~Impl() { EVP_PKEY_free(key); }
};

namespace {

constexpr std::string_view kBuildPrefix = "korvane-";
// The largest chunk handed to the sink in one provider call, which also bounds how far a single
// call can run before a stall point is checked.
constexpr std::size_t kSlice = 64 * 1024;

// "bytes=N-" or "bytes=N-M": the first and last byte asked for (last: nullopt for the end).
std::optional<std::pair<std::uint64_t, std::optional<std::uint64_t>>> parseRange(
    std::string_view h) {
  // Examples: "bytes=100-199" gives 100 and 199, and "bytes=100-" gives 100 and nullopt. A suffix
  // form such as "bytes=-5" has its dash at 0 and is refused, so the handler serves the whole
  // build with 200.
  if (!h.starts_with("bytes=")) return std::nullopt;
  h.remove_prefix(6);
  const std::size_t dash = h.find('-');
  if (dash == std::string_view::npos || dash == 0) return std::nullopt;
  auto first = ParseInt(h.substr(0, dash));
  if (!first.ok() || *first < 0) return std::nullopt;
  std::optional<std::uint64_t> last;
  // A trailing dash leaves the last byte unset, meaning the end. A last byte below the first
  // rejects the whole header.
  if (dash + 1 < h.size()) {
    auto l = ParseInt(h.substr(dash + 1));
    if (!l.ok() || *l < *first) return std::nullopt;
    last = static_cast<std::uint64_t>(*l);
  }
  return std::make_pair(static_cast<std::uint64_t>(*first), last);
}

}  // namespace

// One key per server. If generation fails, impl_->key stays null, and PublicKey and Sign then
// return empty strings.
FakeUpdateServer::FakeUpdateServer() : impl_(std::make_unique<Impl>()) {
  EVP_PKEY_CTX* kc = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  if (kc != nullptr && EVP_PKEY_keygen_init(kc) == 1) EVP_PKEY_keygen(kc, &impl_->key);
  EVP_PKEY_CTX_free(kc);
}

// Stop returns at once when Start never launched the thread, so destroying an unstarted server is
// fine.
FakeUpdateServer::~FakeUpdateServer() {
  Stop();
}

std::string FakeUpdateServer::BaseURL() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

std::string FakeUpdateServer::PublicKey() const {
  std::uint8_t raw[32];
  // The length is in/out: it is the buffer size going in and the key length coming out. An Ed25519
  // raw public key is 32 bytes.
  std::size_t len = sizeof raw;
  if (impl_->key == nullptr || EVP_PKEY_get_raw_public_key(impl_->key, raw, &len) != 1) return {};
  return Base64Encode(std::span<const std::uint8_t>(raw, len));
}

std::string FakeUpdateServer::Sign(std::string_view data) const {
  std::uint8_t sig[64];
  std::size_t len = sizeof sig;
  // Ed25519 signs the message itself, so DigestSignInit takes no digest and the one-shot
  // EVP_DigestSign is used. Any failed step yields an empty string.
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  const bool ok = c != nullptr && impl_->key != nullptr &&
                  EVP_DigestSignInit(c, nullptr, nullptr, nullptr, impl_->key) == 1 &&
                  EVP_DigestSign(c, sig, &len, reinterpret_cast<const unsigned char*>(data.data()),
                                 data.size()) == 1;
  EVP_MD_CTX_free(c);
  return ok ? Base64Encode(std::span<const std::uint8_t>(sig, len)) : std::string();
}

void FakeUpdateServer::Publish(std::string version, std::string build, std::string minimum) {
  // Signing happens before mu_ is taken, since Sign touches no guarded field. The four fields then
  // change together, so a handler never pairs one build with another build's signature.
  std::string sig = Sign(build);
  std::lock_guard g(mu_);
  version_ = std::move(version);
  minimum_ = std::move(minimum);
  // A shared pointer, so a download already in progress keeps its bytes when a later Publish
  // replaces the build.
  build_ = std::make_shared<const std::string>(std::move(build));
  signature_ = std::move(sig);
}

std::string FakeUpdateServer::BuildURL() const {
  std::lock_guard g(mu_);
  // version_ is read under mu_. BaseURL itself reads only port_, which is set once in Start.
  return BaseURL() + "/builds/" + std::string(kBuildPrefix) + version_;
}

std::string FakeUpdateServer::RedirectURL() const {
  return BaseURL() + "/go/korvane";
}

// The next `times` build requests get `status`, and the handler counts them down. Signature
// requests are answered before this check and do not use up a count.
void FakeUpdateServer::FailNext(int status, int times) {
  std::lock_guard g(mu_);
  fail_status_ = status;
  fail_times_ = times;
}

void FakeUpdateServer::Withdraw(int status) {
  std::lock_guard g(mu_);
  withdrawn_ = status;
}

void FakeUpdateServer::IgnoreRanges(bool on) {
  std::lock_guard g(mu_);
  ignore_ranges_ = on;
}

// Each response copies stall_after_ when it begins, so this affects only downloads that start
// afterwards. released_ is reset so that the new stall really blocks.
void FakeUpdateServer::StallAfter(std::size_t bytes) {
  std::lock_guard g(mu_);
  stall_after_ = bytes;
  released_ = false;
}

// Clearing stall_after_ affects only later responses. Responses already waiting are freed by
// released_ and the notify that follows the lock.
void FakeUpdateServer::Release() {
  {
    std::lock_guard g(mu_);
    released_ = true;
    stall_after_.reset();
  }
  cv_.notify_all();
}

void FakeUpdateServer::SendExtra(std::size_t bytes) {
  std::lock_guard g(mu_);
  extra_ = bytes;
}

// The build pointer is copied under mu_ and signed outside it. The result is a well-formed
// signature over the build plus "other", which does not verify against the build. Without a build,
// only "other" is signed.
void FakeUpdateServer::SignOther() {
  std::shared_ptr<const std::string> build;
  {
    std::lock_guard g(mu_);
    build = build_;
  }
  std::string sig = Sign((build ? *build : std::string()) + "other");
  std::lock_guard g(mu_);
  signature_ = std::move(sig);
}

std::vector<Request> FakeUpdateServer::Requests() const {
  std::lock_guard g(mu_);
  return requests_;
}

// Returns whether the count reached n before the limit. Each handler's notify_all after it records
// a request wakes this wait.
bool FakeUpdateServer::AwaitRequests(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, limit, [&] { return requests_.size() >= n; });
}

Status FakeUpdateServer::Start() {
  auto& s = impl_->server;
  s.Get("/api/app/version", [this](const httplib::Request& req, httplib::Response& res) {
    nlohmann::json j;
    {
      std::lock_guard g(mu_);
      const std::string base = BaseURL();
      j["latest"] = version_;
      j["minimum"] = minimum_;
      j["download_url"] = base + "/download";
      j["binary_url"] =
          version_.empty() ? "" : base + "/builds/" + std::string(kBuildPrefix) + version_;
      j["signature"] = signature_;
      // Always recorded as 200, because this endpoint has no fault mode.
      requests_.push_back({req.path, req.get_header_value("Range"), 200});
    }
    cv_.notify_all();
    res.set_content(j.dump(), "application/json");
  });

  s.Get("/go/korvane", [this](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard g(mu_);
      requests_.push_back({req.path, req.get_header_value("Range"), 302});
    }
    cv_.notify_all();
    res.status = 302;
    // BuildURL takes mu_ itself, so it is called after the guarded block. Calling it inside that
    // block would lock the non-recursive mutex twice.
    res.set_header("Location", BuildURL());
  });

  s.Get(R"(/builds/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
    // The ranges are answered here, as a file server answers them; the library must not
    // cut the answer a second time.
    const_cast<httplib::Request&>(req).ranges.clear();
    const std::string name = req.matches[1];
    const std::string range = req.get_header_value("Range");
    // The lock is held through the whole decision, so faults, version and build are read
    // consistently. finish records the request, unlocks and notifies, so every path out must call
    // it exactly once. The content provider runs after the handler returns and takes mu_ on its
    // own.
    std::unique_lock lk(mu_);
    auto finish = [&](int status) {
      requests_.push_back({req.path, range, status});
      lk.unlock();
      cv_.notify_all();
    };
    const std::string current = std::string(kBuildPrefix) + version_;
    // The signature is served before the fault checks, so FailNext and Withdraw never affect it.
    if (build_ && name == current + ".sig") {
      res.set_content(signature_, "text/plain");
      return finish(200);
    }
    int refuse = 0;
    // Precedence: a pending FailNext comes first, then Withdraw, then 404 for a name other than
    // the current build.
    if (fail_times_ > 0) {
      --fail_times_;
      refuse = fail_status_;
    } else if (withdrawn_ != 0) {
      refuse = withdrawn_;
    } else if (!build_ || name != current) {
      refuse = 404;
    }
    if (refuse != 0) {
      res.status = refuse;
      // A gateway's or file server's page; the updater reads only the status.
      res.set_content("<html><body>HTTP " + std::to_string(refuse) + "</body></html>", "text/html");
      return finish(refuse);
    }
    auto payload = build_;
    // With SendExtra, the payload is the build followed by that many 'x' bytes. The size and the
    // Content-Range describe the longer payload.
    if (extra_ > 0)
      payload = std::make_shared<const std::string>(*build_ + std::string(extra_, 'x'));
    const std::uint64_t size = payload->size();
    std::uint64_t from = 0;
    std::uint64_t to = size;  // one past the last byte sent
    int status = 200;
    // An unparseable Range and IgnoreRanges both fall through to a 200 with the whole payload.
    if (auto r = parseRange(range); r && !ignore_ranges_) {
      if (r->first >= size) {
        res.status = 416;
        res.set_header("Content-Range", "bytes */" + std::to_string(size));
        return finish(416);
      }
      from = r->first;
      if (r->second && *r->second + 1 < size) to = *r->second + 1;
      status = 206;
      res.set_header("Content-Range", "bytes " + std::to_string(from) + "-" +
                                          std::to_string(to - 1) + "/" + std::to_string(size));
    }
    res.status = status;
    // The stall point is fixed for this response when it starts. Release frees it through
    // released_, not through this copy.
    const std::optional<std::size_t> stall = stall_after_;
    res.set_content_provider(static_cast<std::size_t>(to - from), "application/octet-stream",
                             [this, payload, from, to, stall](std::size_t off, std::size_t len,
                                                              httplib::DataSink& sink) {
                               // off counts from `from`, so the stall counts bytes of this
                               // response, not of the build. Once off reaches the stall point, the
                               // provider waits for Release or Stop. After Stop it returns false,
                               // which ends the response.
                               if (stall && off >= *stall) {
                                 std::unique_lock wait(mu_);
                                 cv_.wait(wait, [&] { return released_ || stopping_; });
                                 if (stopping_) return false;
                               }
                               std::size_t n = std::min(len, kSlice);
                               // While unreleased, a chunk is trimmed to end exactly at the stall
                               // point. For example, with stall 100, off 64 and len 65536, n is
                               // 36.
                               if (stall && off < *stall && !released_)
                                 n = std::min(n, *stall - off);
                               // Never writes past the end of the range being served.
                               n = std::min<std::size_t>(n,
                                                         static_cast<std::size_t>(to - from) - off);
                               return sink.write(payload->data() + from + off, n);
                             });
    finish(status);
  });

  // Binding picks a free port. listen_after_bind runs on the server's own thread, and Start spins
  // until the server runs, so a request sent right after Start is accepted.
  port_ = s.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) return Error("fake update server: cannot bind");
  thread_ = std::thread([this] { impl_->server.listen_after_bind(); });
  while (!impl_->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return OkStatus();
}

void FakeUpdateServer::Stop() {
  // stopping_ is set before server.stop so that stalled providers wake and return false. That lets
  // the listen thread finish so it can be joined.
  if (!thread_.joinable()) return;
  {
    std::lock_guard g(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  impl_->server.stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace kvn::fake_update
