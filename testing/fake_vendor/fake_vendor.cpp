/*
 * Runs a scripted loopback HTTP or HTTPS server on its own thread. One handler, registered for
 * every path under GET, POST, PUT, PATCH and DELETE, copies each request into a Received and calls
 * answerFor. answerFor records the request and picks either the endpoint's function or its
 * scripted queue; the handler then applies the reply's delay, status, headers and body. mu_ guards
 * scripts, handlers and the record, and cv_ wakes AwaitRequests whenever a request is recorded.
 * The TLS variant makes a fresh self-signed P-256 certificate in Start and keeps only its PEM
 * text.
 */
#include "testing/fake_vendor/fake_vendor.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "base/numbers.h"

namespace kvn::fake_vendor {

// A linear, case-insensitive scan. When a header is repeated, its first value is returned.
std::optional<std::string> Received::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return std::nullopt;
}

namespace {

// Deleters that let unique_ptr free OpenSSL objects on every early return in selfSigned.
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};

// A P-256 key and a certificate for 127.0.0.1 signed by that same key, valid for a day.
Result<std::pair<std::unique_ptr<EVP_PKEY, KeyFree>, std::unique_ptr<X509, CertFree>>>
selfSigned() {
  // The key comes first because the certificate carries its public half and is signed with it.
  std::unique_ptr<EVP_PKEY, KeyFree> key(EVP_EC_gen("P-256"));
  if (!key) return Error("fake vendor: cannot make a key");
  std::unique_ptr<X509, CertFree> cert(X509_new());
  if (!cert) return Error("fake vendor: cannot make a certificate");
  // Version value 2 means X.509 v3, which is needed for the subjectAltName extension added below.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // Valid from an hour before now, so a client whose clock is slightly behind still accepts it.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // The issuer equals the subject, which together with signing by its own key makes the
  // certificate self-signed.
  X509_set_issuer_name(cert.get(), name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert.get(), cert.get(), nullptr, nullptr, 0);
  // Clients match an IP host against the subjectAltName. If the extension cannot be built, the
  // certificate goes out without it.
  if (X509_EXTENSION* ext =
          X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "IP:127.0.0.1")) {
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  // X509_sign returns the signature size on success and 0 on failure.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) {
    return Error("fake vendor: cannot sign the certificate");
  }
  return std::make_pair(std::move(key), std::move(cert));
}

// The BIO's data pointer points into the BIO, so the text is copied into a string before the BIO
// is freed.
std::string pemOf(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

}  // namespace

struct FakeVendor::Impl {
  std::unique_ptr<httplib::Server> server;
};

FakeVendor::FakeVendor() : FakeVendor(Options{}) {}
FakeVendor::FakeVendor(Options opts) : opts_(opts), impl_(std::make_unique<Impl>()) {}
FakeVendor::~FakeVendor() {
  Stop();
}

std::string FakeVendor::BaseURL() const {
  // Only meaningful after Start, since port_ is 0 before binding.
  return std::string(opts_.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

Status FakeVendor::Start() {
  if (opts_.tls) {
    // Propagates selfSigned's error out of Start.
    KVN_ASSIGN_OR_RETURN(auto pair, selfSigned());
    cert_pem_ = pemOf(pair.second.get());
    // The server takes its own references to the certificate and the key.
    impl_->server = std::make_unique<httplib::SSLServer>(pair.second.get(), pair.first.get());
  } else {
    impl_->server = std::make_unique<httplib::Server>();
  }
  httplib::Server& s = *impl_->server;
  // An SSLServer whose TLS context could not be set up reports not valid here.
  if (!s.is_valid()) return Error("fake vendor: server not usable");
  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    Received r;
    r.method = req.method;
    r.path = req.path;
    // req.target includes the query while req.path does not, so the query is split off the target.
    if (std::size_t q = req.target.find('?'); q != std::string::npos)
      r.query = req.target.substr(q + 1);
    for (const auto& [k, v] : req.headers) r.headers.emplace_back(k, v);
    r.body = req.body;
    r.remote_port = req.remote_port;
    Reply reply = answerFor(r);
    // The delay sleeps on the server thread, holding back this answer only.
    if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
    res.status = reply.status;
    std::string content_type = "application/json";
    // Content-Type is taken out because set_content sets it. Every other header is set as given.
    for (const auto& [k, v] : reply.headers) {
      if (EqualFold(k, "Content-Type")) {
        content_type = v;
      } else {
        res.set_header(k, v);
      }
    }
    res.set_content(reply.body, content_type);
  };
  // The ".*" pattern matches every path, so routing by exact method and path happens in answerFor.
  s.Get(".*", handler);
  s.Post(".*", handler);
  s.Put(".*", handler);
  s.Patch(".*", handler);
  s.Delete(".*", handler);
  port_ = s.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) return Error("fake vendor: cannot bind 127.0.0.1");
  // s lives in impl_, which outlives the thread because the destructor calls Stop, which joins it.
  thread_ = std::thread([&s] { s.listen_after_bind(); });
  while (!s.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return OkStatus();
}

void FakeVendor::Stop() {
  // Calling Stop a second time, or without Start, does nothing.
  if (!thread_.joinable()) return;
  impl_->server->stop();
  thread_.join();
}

void FakeVendor::Answer(std::string method, std::string path, Reply r) {
  std::lock_guard lk(mu_);
  // Replies queue per (method, path). Example: Answer A then B gives A, then B for every later
  // request.
  scripts_[{std::move(method), std::move(path)}].push_back(std::move(r));
}

void FakeVendor::Handle(std::string method, std::string path,
                        std::function<Reply(const Received&)> fn) {
  std::lock_guard lk(mu_);
  // Replaces any earlier function for the endpoint. A function takes precedence over a queue.
  handlers_[{std::move(method), std::move(path)}] = std::move(fn);
}

void FakeVendor::Forget(const std::string& method, const std::string& path) {
  std::lock_guard lk(mu_);
  scripts_.erase({method, path});
  handlers_.erase({method, path});
}

// The request is recorded before a reply is chosen, so unscripted 404s are counted too. The
// function is copied and called outside mu_, so it may call back into this object, for example
// Answer, without deadlocking. The front reply is erased only while others remain behind it, which
// keeps the last one answering.
Reply FakeVendor::answerFor(const Received& r) {
  std::function<Reply(const Received&)> fn;
  Reply reply{404, R"({"message":"no such endpoint"})", {}, {}};
  {
    std::lock_guard lk(mu_);
    received_.push_back(r);
    cv_.notify_all();
    auto key = std::make_pair(r.method, r.path);
    if (auto h = handlers_.find(key); h != handlers_.end()) {
      fn = h->second;
    } else if (auto s = scripts_.find(key); s != scripts_.end() && !s->second.empty()) {
      reply = s->second.front();
      if (s->second.size() > 1) s->second.erase(s->second.begin());
    }
  }
  return fn ? fn(r) : reply;
}

std::vector<Received> FakeVendor::Requests() const {
  std::lock_guard lk(mu_);
  return received_;
}

std::size_t FakeVendor::Count() const {
  std::lock_guard lk(mu_);
  return received_.size();
}

bool FakeVendor::AwaitRequests(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, limit, [&] { return received_.size() >= n; });
}

void FakeVendor::ClearRequests() {
  std::lock_guard lk(mu_);
  received_.clear();
}

}  // namespace kvn::fake_vendor
