// A stand-in for the vendor's live hub: an HTTP server on 127.0.0.1 (a port the system
// picks) that speaks what the hub speaks.
//
//  - GET <hub>?topic=..&topic=.. (or match=..&match_urlpattern=..): with a bearer token the
//    hub knows that may read every topic asked, an event stream ("text/event-stream")
//    that stays open and carries every update published to one of its topics as "id:" and
//    "data:" lines closed by an empty line; 401 without a known token, 403 for a topic the
//    token may not read, 400 without any topic.
//  - POST <hub> with the form fields topic, data and private: the same token checks (the
//    token may publish to the topic); 200 with the update's id, delivered to the topic's
//    subscribers; 400 without topic.
//  - GET <hub>/subscriptions[/<topic>]: {"subscriptions": [...]} listing open
//    subscriptions as active and ended ones as inactive, each with its type, subscriber,
//    topic and match; a known token is needed.
//
// Faults on request: RefuseNext answers the next subscriptions with a status; Raw writes
// bytes as they stand into every open stream; CutAll ends every open stream, cleanly or
// abruptly. The hub never sends anything unasked (no heartbeat), so a test decides what
// silence is.
//
// Thread-safe: tests script and read from their own thread while the server answers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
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

namespace kvn::fake_hub {

struct Request {
  std::string method;
  std::string path;
  std::string query;  // the raw text after "?"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int status = 0;  // what the hub answered

  std::optional<std::string> Header(std::string_view name) const;
};

struct Update {
  std::string id;
  std::string topic;
  std::string data;
  bool is_private = false;
};

class FakeHub {
 public:
  FakeHub();
  ~FakeHub();
  FakeHub(const FakeHub&) = delete;
  FakeHub& operator=(const FakeHub&) = delete;

  Status Start();
  void Stop();

  // "http://127.0.0.1:<port>/hub"
  std::string HubURL() const;
  int Port() const { return port_; }

  // A token the hub accepts, the topics it may read and publish ("*": every topic) and the
  // subscriber name the list shows for it.
  void Allow(std::string token, std::vector<std::string> topics = {"*"},
             std::string subscriber = "app");
  // The next `times` subscription requests are answered with `status` (and the body text
  // of that status) before the token is looked at.
  void RefuseNext(int status, int times = 1);

  // Publishes as the website does (no token check): gives the update's id.
  std::string Send(std::string_view topic, std::string_view data);
  // Writes bytes as they stand into every open stream.
  void Raw(std::string_view bytes);
  // Ends every open stream: cleanly (the last chunk is sent) or abruptly (the connection
  // breaks in the middle of the stream).
  void CutAll(bool abrupt = false);

  // The number of open streams; waits (real time) for at least n.
  int Open() const;
  bool AwaitOpen(int n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Every request so far, in order of arrival.
  std::vector<Request> Requests() const;
  bool AwaitRequests(std::size_t n,
                     std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Every update accepted by a form post.
  std::vector<Update> Posted() const;

  struct Impl;

 private:
  struct Grant {
    std::vector<std::string> topics;
    std::string subscriber;
  };
  struct Sub {
    std::uint64_t id = 0;
    std::vector<std::string> topics;
    std::string match;  // match_urlpattern
    std::string subscriber;
    std::deque<std::string> out;  // bytes waiting to be written
    bool active = true;
    bool end = false;
    bool abrupt = false;
  };
  bool grants(const std::string& token, const std::string& topic) const;  // mu_ held
  int record(Request r);
  void deliver(const Update& u);  // mu_ held

  std::unique_ptr<Impl> impl_;
  std::thread thread_;
  int port_ = 0;

  mutable std::mutex mu_;  // guards everything below
  mutable std::condition_variable cv_;
  bool stopping_ = false;
  std::map<std::string, Grant> tokens_;
  int refuse_status_ = 0;
  int refuse_times_ = 0;
  std::uint64_t next_id_ = 1;
  std::vector<std::shared_ptr<Sub>> subs_;
  std::vector<Request> requests_;
  std::vector<Update> posted_;
};

}  // namespace kvn::fake_hub
