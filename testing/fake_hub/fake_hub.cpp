/*
 * Serves FakeHub on an httplib server with three routes under /hub: a subscribing GET that streams
 * server-sent events, a publishing form POST, and a JSON list of subscriptions. Each handler first
 * records its request, then fills in the status it answered. Every piece of shared state sits
 * under mu_, and cv_ wakes both the stream providers and the Await* waiters. An update is framed
 * once in deliver and queued on each matching Sub, and each stream's chunked provider drains its
 * own queue. Start binds, spawns the listening thread and waits until it runs; Stop raises
 * stopping_ so the streams end, then stops the server and joins the thread.
 */
#include "testing/fake_hub/fake_hub.h"

#include <httplib.h>

#include <algorithm>

#include "base/numbers.h"

namespace kvn::fake_hub {

// Header names compare case-insensitively; the first match wins, and std::nullopt comes back when
// there is none.
std::optional<std::string> Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return std::nullopt;
}

struct FakeHub::Impl {
  // Kept behind Impl so the header does not need httplib.
  httplib::Server server;
};

namespace {

constexpr std::string_view kHubPath = "/hub";

std::string bearerOf(const httplib::Request& req) {
  std::string h = req.get_header_value("Authorization");
  constexpr std::string_view kBearer = "Bearer ";
  // Only the exact prefix "Bearer " counts; any other header gives an empty token.
  return h.starts_with(kBearer) ? h.substr(kBearer.size()) : std::string();
}

// Gathers every value of a repeated parameter in order: topic=a&topic=b gives {"a", "b"}.
std::vector<std::string> valuesOf(const httplib::Params& params, const std::string& key) {
  std::vector<std::string> out;
  auto [b, e] = params.equal_range(key);
  for (auto it = b; it != e; ++it) out.push_back(it->second);
  return out;
}

// The reason phrase becomes the plain-text body of an error answer; any status not listed gets
// "Error".
std::string_view reasonOf(int status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "Error";
  }
}

void answer(httplib::Response& res, int status, std::string_view text) {
  res.status = status;
  res.set_content(std::string(text), "text/plain; charset=utf-8");
}

}  // namespace

FakeHub::FakeHub() : impl_(std::make_unique<Impl>()) {}
FakeHub::~FakeHub() {
  Stop();
}

std::string FakeHub::HubURL() const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(kHubPath);
}

bool FakeHub::grants(const std::string& token, const std::string& topic) const {
  auto it = tokens_.find(token);
  if (it == tokens_.end()) return false;
  const auto& t = it->second.topics;
  // A "*" in the grant covers every topic; otherwise the topic must be listed exactly. The caller
  // holds mu_.
  return std::find(t.begin(), t.end(), "*") != t.end() ||
         std::find(t.begin(), t.end(), topic) != t.end();
}

int FakeHub::record(Request r) {
  std::lock_guard lk(mu_);
  requests_.push_back(std::move(r));
  cv_.notify_all();
  // The index lets the handler set the answered status later under the lock; it stays valid
  // because requests_ only grows.
  return static_cast<int>(requests_.size()) - 1;
}

void FakeHub::deliver(const Update& u) {
  std::string frame = "id: " + u.id + "\n";
  // Each line of the data gets its own "data:" line, so "a\nb" becomes "id: X\ndata: a\ndata:
  // b\n\n"; empty data still gives one "data: " line.
  std::string_view rest = u.data;
  while (true) {
    std::size_t lf = rest.find('\n');
    frame += "data: " + std::string(rest.substr(0, lf)) + "\n";
    if (lf == std::string_view::npos) break;
    rest.remove_prefix(lf + 1);
  }
  frame += "\n";
  for (auto& s : subs_) {
    if (!s->active || s->end) continue;
    // Only exact topic matches are queued, and only to streams that are still active and not
    // ended; the match pattern is not consulted. The caller holds mu_.
    if (std::find(s->topics.begin(), s->topics.end(), u.topic) != s->topics.end()) {
      s->out.push_back(frame);
    }
  }
  cv_.notify_all();
}

Status FakeHub::Start() {
  httplib::Server& srv = impl_->server;
  auto requestOf = [](const httplib::Request& req) {
    Request r;
    r.method = req.method;
    r.path = req.path;
    if (std::size_t q = req.target.find('?'); q != std::string::npos) {
      r.query = req.target.substr(q + 1);
    }
    for (const auto& [k, v] : req.headers) r.headers.emplace_back(k, v);
    r.body = req.body;
    return r;
  };

  srv.Get(std::string(kHubPath), [=, this](const httplib::Request& req, httplib::Response& res) {
    int index = record(requestOf(req));
    bool match = req.has_param("match");
    // When any match parameter is present, the match values become the topics and the topic values
    // are ignored.
    std::vector<std::string> topics = valuesOf(req.params, match ? "match" : "topic");
    std::string token = bearerOf(req);
    auto sub = std::make_shared<Sub>();
    {
      std::lock_guard lk(mu_);
      // A scripted refusal is answered before any token check and uses up one of its counted
      // times.
      if (refuse_times_ > 0) {
        --refuse_times_;
        int st = refuse_status_;
        requests_[index].status = st;
        answer(res, st, reasonOf(st));
        return;
      }
      int status = 200;
      if (!tokens_.contains(token)) {
        status = 401;
      } else if (topics.empty()) {
        status = 400;
      } else {
        for (const auto& t : topics) {
          // One topic the token may not read is enough for 403.
          if (!grants(token, t)) status = 403;
        }
      }
      requests_[index].status = status;
      if (status != 200) {
        answer(res, status, reasonOf(status));
        return;
      }
      // Subscription ids and update ids share the one next_id_ counter.
      sub->id = next_id_++;
      sub->topics = topics;
      sub->match = req.get_param_value("match_urlpattern");
      sub->subscriber = tokens_[token].subscriber;
      subs_.push_back(sub);
      cv_.notify_all();
    }
    res.status = 200;
    res.set_header("Cache-Control", "no-cache");
    // httplib calls the provider again and again. Each call waits at most 20 ms, so a stop or a
    // vanished client is noticed even without data. The lock is dropped around each write so other
    // threads can keep queuing.
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, sub](std::size_t, httplib::DataSink& sink) {
          std::unique_lock lk(mu_);
          cv_.wait_for(lk, std::chrono::milliseconds(20),
                       [&] { return stopping_ || sub->end || !sub->out.empty(); });
          while (!sub->out.empty()) {
            std::string bytes = std::move(sub->out.front());
            sub->out.pop_front();
            lk.unlock();
            bool ok = sink.write(bytes.data(), bytes.size());
            lk.lock();
            if (!ok) {
              sub->end = true;
              break;
            }
          }
          // A sink that can no longer be written to means the client has gone.
          if (!sink.is_writable()) sub->end = true;
          if (stopping_ || sub->end) {
            bool abrupt = sub->abrupt || stopping_;
            sub->active = false;
            sub->end = true;
            cv_.notify_all();
            lk.unlock();
            // Returning false ends the response without a final chunk, which the client sees as a
            // broken stream; otherwise done() closes it cleanly.
            if (abrupt) return false;  // the connection breaks off mid-stream
            sink.done();
          }
          return true;
        },
        [this, sub](bool) {
          // Runs when httplib finishes the response either way, so Open counts a stream that
          // httplib has ended as closed.
          std::lock_guard lk(mu_);
          sub->active = false;
          sub->end = true;
          cv_.notify_all();
        });
  });

  srv.Post(std::string(kHubPath), [=, this](const httplib::Request& req, httplib::Response& res) {
    int index = record(requestOf(req));
    httplib::Params form;
    // The body is read as a form whatever the Content-Type; the type is then checked for that
    // exact string, so a charset suffix gives 400.
    httplib::detail::parse_query_text(req.body, form);
    std::string token = bearerOf(req);
    auto topic = form.find("topic");
    std::lock_guard lk(mu_);
    int status = 200;
    if (!tokens_.contains(token)) {
      status = 401;
    } else if (req.get_header_value("Content-Type") != "application/x-www-form-urlencoded" ||
               topic == form.end()) {
      status = 400;
    } else if (!grants(token, topic->second)) {
      status = 403;
    }
    requests_[index].status = status;
    if (status != 200) {
      answer(res, status, reasonOf(status));
      return;
    }
    Update u;
    u.id = "urn:uuid:update-" + std::to_string(next_id_++);
    u.topic = topic->second;
    auto data = form.find("data");
    u.data = data == form.end() ? "" : data->second;
    auto priv = form.find("private");
    // Any non-empty private value marks the update private; a missing data field publishes empty
    // data.
    u.is_private = priv != form.end() && !priv->second.empty();
    // Only form posts are kept in posted_; Send skips it.
    posted_.push_back(u);
    deliver(u);
    answer(res, 200, u.id);
  });

  srv.Get(std::string(kHubPath) + "/subscriptions(/.*)?",
          [=, this](const httplib::Request& req, httplib::Response& res) {
            int index = record(requestOf(req));
            std::string token = bearerOf(req);
            // matches[1] is the optional "/<topic>" part; it is used only with something after the
            // slash, so "/hub/subscriptions/" lists every topic.
            std::string topic =
                req.matches.size() > 1 && req.matches[1].length() > 1
                    ? httplib::detail::decode_url(std::string(req.matches[1]).substr(1), false)
                    : "";
            std::lock_guard lk(mu_);
            if (!tokens_.contains(token)) {
              requests_[index].status = 401;
              answer(res, 401, "Unauthorized");
              return;
            }
            std::string body = R"({"subscriptions":[)";
            bool first = true;
            // One entry goes out for each topic of each subscription, ended ones included, with
            // active false.
            for (const auto& s : subs_) {
              for (const auto& t : s->topics) {
                if (!topic.empty() && t != topic) continue;
                if (!first) body += ",";
                first = false;
                body += R"({"id":"/subscriptions/)" + std::to_string(s->id) +
                        R"(","type":"Subscription","subscriber":")" + s->subscriber +
                        R"(","topic":")" + t + R"(","match":")" + s->match + R"(","active":)" +
                        (s->active ? "true" : "false") + "}";
              }
            }
            body += "]}";
            requests_[index].status = 200;
            res.status = 200;
            res.set_content(body, "application/ld+json");
          });

  // Port 0 is not asked for explicitly; bind_to_any_port has the system pick one, and a result of
  // zero or below means no bind.
  port_ = srv.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) return Error("fake hub: cannot bind 127.0.0.1");
  // listen_after_bind blocks until server.stop(); the loop below waits until it runs, so HubURL
  // can be used as soon as Start returns.
  thread_ = std::thread([&srv] { srv.listen_after_bind(); });
  while (!srv.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return OkStatus();
}

void FakeHub::Stop() {
  // Stop does nothing before Start or a second time, since the thread is no longer joinable after
  // the join.
  if (!thread_.joinable()) return;
  {
    std::lock_guard lk(mu_);
    // Set before server.stop() so every provider returns and the server can finish its open
    // streams.
    stopping_ = true;
    cv_.notify_all();
  }
  impl_->server.stop();
  thread_.join();
}

void FakeHub::Allow(std::string token, std::vector<std::string> topics, std::string subscriber) {
  std::lock_guard lk(mu_);
  // Allowing a token that is already known replaces its grant.
  tokens_[std::move(token)] = Grant{std::move(topics), std::move(subscriber)};
}

void FakeHub::RefuseNext(int status, int times) {
  std::lock_guard lk(mu_);
  // Replaces any refusal still pending instead of adding to it.
  refuse_status_ = status;
  refuse_times_ = times;
}

// Takes the lock itself and calls deliver with it held; unlike a form post, it checks no token and
// the update is not added to posted_.
std::string FakeHub::Send(std::string_view topic, std::string_view data) {
  std::lock_guard lk(mu_);
  Update u;
  u.id = "urn:uuid:update-" + std::to_string(next_id_++);
  u.topic = std::string(topic);
  u.data = std::string(data);
  deliver(u);
  return u.id;
}

void FakeHub::Raw(std::string_view bytes) {
  std::lock_guard lk(mu_);
  for (auto& s : subs_) {
    // The bytes are queued with no "id:" or "data:" framing.
    if (s->active && !s->end) s->out.emplace_back(bytes);
  }
  cv_.notify_all();
}

void FakeHub::CutAll(bool abrupt) {
  std::lock_guard lk(mu_);
  for (auto& s : subs_) {
    if (s->active && !s->end) {
      // Each provider sees the end on its next wake; abrupt chooses the broken ending over done().
      s->end = true;
      s->abrupt = abrupt;
    }
  }
  cv_.notify_all();
}

int FakeHub::Open() const {
  std::lock_guard lk(mu_);
  // A stream counts as open until its provider ends it or httplib releases it.
  return static_cast<int>(
      std::count_if(subs_.begin(), subs_.end(), [](const auto& s) { return s->active; }));
}

bool FakeHub::AwaitOpen(int n, std::chrono::milliseconds limit) const {
  std::unique_lock lk(mu_);
  // Wakes on every subscription that opens or ends, since each of those notifies cv_.
  return cv_.wait_for(lk, limit, [&] {
    return std::count_if(subs_.begin(), subs_.end(), [](const auto& s) { return s->active; }) >= n;
  });
}

std::vector<Request> FakeHub::Requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

bool FakeHub::AwaitRequests(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, limit, [&] { return requests_.size() >= n; });
}

std::vector<Update> FakeHub::Posted() const {
  std::lock_guard lk(mu_);
  return posted_;
}

}  // namespace kvn::fake_hub
