// A stand-in for the vendor's web service: an HTTP server on 127.0.0.1 (a port the
// system picks) that answers each endpoint with scripted answers and records every
// request it received. The TLS variant serves a self-signed certificate made at start-up
// (nothing is kept on disk), so that a client that trusts only the system's authorities
// refuses it.
//
// Scripts: Answer(method, path, reply) appends a reply to that endpoint's queue; each
// request takes the front reply, and the last reply of a queue answers every further
// request. Handle(method, path, fn) answers with a function instead. Paths are matched
// without their query. A request to an endpoint without a script gets 404 with
// {"message":"no such endpoint"}.
//
// Thread-safe: tests script and read the record from their own thread while the server
// answers on its threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/result.h"

namespace kvn::fake_vendor {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Reply {
  Reply() = default;
  Reply(int status_code, std::string body_text = "{}", Headers extra = {},
        std::chrono::milliseconds wait = {})
      : status(status_code), body(std::move(body_text)), headers(std::move(extra)), delay(wait) {}

  int status = 200;
  std::string body = "{}";
  Headers headers;                     // "Content-Type" defaults to application/json
  std::chrono::milliseconds delay{0};  // real time before answering; keep it short
};

struct Received {
  std::string method;
  std::string path;   // without the query
  std::string query;  // the text after "?", or ""
  Headers headers;
  std::string body;
  int remote_port = 0;  // the client's port: equal ports mean a kept-alive connection

  // The first header of that name (any case), or nullopt.
  std::optional<std::string> Header(std::string_view name) const;
};

class FakeVendor {
 public:
  struct Options {
    bool tls = false;
  };
  FakeVendor();
  explicit FakeVendor(Options opts);
  ~FakeVendor();
  FakeVendor(const FakeVendor&) = delete;
  FakeVendor& operator=(const FakeVendor&) = delete;

  // Binds 127.0.0.1 on a free port and starts answering.
  Status Start();
  // Stops answering and closes the port (also done by the destructor).
  void Stop();

  int Port() const { return port_; }
  // "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>".
  std::string BaseURL() const;
  // The TLS variant's certificate in PEM form ("" for plain HTTP).
  std::string CertificatePEM() const { return cert_pem_; }

  void Answer(std::string method, std::string path, Reply r);
  void Handle(std::string method, std::string path, std::function<Reply(const Received&)> fn);
  // Drops the endpoint's replies and handler.
  void Forget(const std::string& method, const std::string& path);

  // Every request received so far, in order of arrival.
  std::vector<Received> Requests() const;
  std::size_t Count() const;
  // Waits (real time) until at least n requests arrived; false after `limit`.
  bool AwaitRequests(std::size_t n,
                     std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  void ClearRequests();

  struct Impl;  // the server (holds the HTTP library's types)

 private:
  Reply answerFor(const Received& r);

  Options opts_;
  std::unique_ptr<Impl> impl_;
  std::thread thread_;
  int port_ = 0;
  std::string cert_pem_;

  mutable std::mutex mu_;  // guards scripts_, handlers_, received_
  mutable std::condition_variable cv_;
  std::map<std::pair<std::string, std::string>, std::vector<Reply>> scripts_;
  std::map<std::pair<std::string, std::string>, std::function<Reply(const Received&)>> handlers_;
  std::vector<Received> received_;
};

}  // namespace kvn::fake_vendor
