// A stand-in for the vendor's update service: an HTTP server on 127.0.0.1 (a port the
// system picks) that serves what the self-updater asks for, as a real server does.
//
//  - GET /api/app/version: {"latest", "minimum", "download_url", "binary_url",
//    "signature"} of the published build (latest "" until one is published).
//  - GET /builds/korvane-<version>: the build's bytes, with range requests as a file
//    server answers them: "Range: bytes=N-" (or N-M) gives 206 with a Content-Range
//    header, a start at or past the end gives 416 with "Content-Range: bytes */<size>";
//    a path of no published build gives 404.
//  - GET /builds/korvane-<version>.sig: the build's signature, standard Base64.
//  - GET /go/korvane: a redirect (302) to the published build.
//
// The server signs with an Ed25519 key of its own, made at construction; PublicKey gives
// the half the updater must be configured with.
//
// Faults on request: FailNext answers the next build requests with a status (gateway
// errors); Withdraw answers every build request with 404 or 410; IgnoreRanges answers 200
// with the whole build whatever range is asked; StallAfter sends the head and that many
// bytes, then nothing until Release or Stop; SendExtra appends bytes past the build;
// SignOther makes the offered signature one over other bytes.
//
// Thread-safe: tests script and read from their own thread while the server answers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/result.h"

namespace kvn::fake_update {

struct Request {
  std::string path;
  std::string range;  // the Range header, "" when none was sent
  int status = 0;     // what the server answered
};

class FakeUpdateServer {
 public:
  FakeUpdateServer();
  ~FakeUpdateServer();
  FakeUpdateServer(const FakeUpdateServer&) = delete;
  FakeUpdateServer& operator=(const FakeUpdateServer&) = delete;

  Status Start();
  void Stop();

  // "http://127.0.0.1:<port>"
  std::string BaseURL() const;
  // The server's public key: 32 bytes in standard Base64.
  std::string PublicKey() const;
  // The signature of `data` with the server's key: 64 bytes in standard Base64.
  std::string Sign(std::string_view data) const;

  // Serves `build` as version `version` (signed) and offers it in the version answer with
  // `minimum`. Replaces any earlier build.
  void Publish(std::string version, std::string build, std::string minimum = "");
  // The published build's address.
  std::string BuildURL() const;
  // The address that redirects to the build.
  std::string RedirectURL() const;

  void FailNext(int status, int times = 1);
  void Withdraw(int status);  // 0 serves the build again
  void IgnoreRanges(bool on);
  void StallAfter(std::size_t bytes);
  void Release();
  void SendExtra(std::size_t bytes);
  void SignOther();

  // Every request so far, in order of arrival.
  std::vector<Request> Requests() const;
  // Waits (real time) until at least n requests came.
  bool AwaitRequests(std::size_t n,
                     std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  std::thread thread_;
  int port_ = 0;

  mutable std::mutex mu_;  // guards everything below
  mutable std::condition_variable cv_;
  bool stopping_ = false;
  std::string version_;
  std::string minimum_;
  std::shared_ptr<const std::string> build_;
  std::string signature_;
  int fail_status_ = 0;
  int fail_times_ = 0;
  int withdrawn_ = 0;
  bool ignore_ranges_ = false;
  std::optional<std::size_t> stall_after_;
  bool released_ = false;
  std::size_t extra_ = 0;
  std::vector<Request> requests_;
};

}  // namespace kvn::fake_update
