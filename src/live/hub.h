// kvn::live, the live hub's client side: a self-healing subscription (Stream), one form
// post (Publish) and the list of active subscribers (Listeners).
//
// The hub is a publish/subscribe server reached over HTTP. A subscriber holds a long GET
// whose answer is an event stream of text lines; a publisher posts a form; the hub lists
// who subscribes to a topic. The hub's address is never built in: it comes in a Ticket or
// from the caller.
//
// Callers: the live remote link of the profile supervisor (commands in, positions out,
// watchers) and the computer-code sign-in of api, which waits on a Stream for the
// website's answer.
//
// Concurrency: Run is one task; it calls Token, OnMessage and OnCut on itself and starts
// OnConnect and OnDown as tasks of their own (so their order against messages is not
// fixed). Every hook is guarded: a throw is logged and the stream goes on. Drop may come
// from any thread; `mu_` guards `hang_up_` and `dropped_` only and is never held across a
// hook or I/O. Publish and Listeners hold no state.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/log.h"
#include "base/result.h"
#include "base/task.h"
#include "live/http.h"

namespace kvn::live {

// What one subscription needs.
struct Ticket {
  std::string Hub;                  // the subscription address; may carry a query
  std::vector<std::string> Topics;  // one query value each
  std::string Param;                // "match" selects the match form, anything else topics
  std::string Token;                // the hub's bearer token
  TimePoint Expires{};              // when the token runs out
  std::string Watch;                // a URL pattern, sent in the match form only
};

// One subscription as the hub lists it.
struct Announcement {
  std::string type;
  std::string subscriber;
  std::string match;
  bool active = false;
};

// No line arrived within the silence time.
inline const Error ErrSilent = Error::Fixed("the hub went silent");
// The connection was ended because the ticket's token expires within a minute.
inline const Error ErrTokenRunningOut = Error::Fixed("the token was about to run out");
// The user called Drop.
inline const Error ErrLetGo = Error::Fixed("the connection was let go");
// Given by a Token hook when no link is wanted now; the stream pauses quietly.
inline const Error ErrLiveOff = Error::Fixed("live remote is off");
// Any answer other than 200: "hub answered <status line>", with this detail.
struct HubStatus {
  int status = 0;
};

// The longest line of an event stream.
inline constexpr std::size_t kMaxLine = 1 << 20;

// Reads an event stream line by line: "data:" lines gather into a message (one leading
// space of each rest dropped, parts joined by LF), an empty line delivers the message when
// it holds bytes, every other line is ignored. A CR before the LF is dropped. Text no empty
// line ends is never delivered.
class EventReader {
 public:
  // on_message: each complete message; on_line: every line, empty ones included.
  EventReader(std::function<void(std::string_view)> on_message, std::function<void()> on_line);
  // Feeds the next bytes. Fails with "event stream: line longer than 1 MiB" when a line
  // grows past kMaxLine; the reader is then spent.
  Status Feed(std::string_view chunk);

 private:
  void line(std::string_view l);
  std::function<void(std::string_view)> on_message_;
  std::function<void()> on_line_;
  std::string buf_;  // bytes of the line being read
  std::string msg_;  // the message being gathered
  bool has_msg_ = false;
};

// The subscription address of a ticket: Hub's query with one `topic` (or, in the match
// form, `match`) value per topic and, in the match form with a watch pattern,
// `match_urlpattern`; keys in alphabetical order, form encoding. Fails when Hub does not
// parse as an absolute address.
Result<std::string> SubscriptionURL(const Ticket& t);

// A self-healing subscription; filled in field by field by its user.
struct Stream {
  // Called before every connection attempt. ErrLiveOff pauses quietly (30 s).
  std::function<Result<Ticket>(const Context&)> Token;
  std::function<void(std::string_view)> OnMessage;  // each complete message, on Run's task
  std::function<void()> OnConnect;                  // the hub accepted (200); a task of its own
  std::function<void()> OnDown;                     // once per outage; a task of its own
  std::function<void(std::string_view)> OnCut;      // "silent", "dropped" or "unreachable"
  log::Logger* Log = nullptr;                       // the process logger when null
  HttpClient* Client = nullptr;                     // a client without a time limit when null
  Duration Silence{0};                              // 0: 90 s
  const Clock* clock = nullptr;                     // the system clock when null
  TaskGroup* Tasks = nullptr;                       // where OnConnect/OnDown run; ProcessTasks()

  // Keeps a subscription going until ctx ends; returns for no other reason.
  void Run(const Context& ctx);
  // Ends the open connection, if any, and marks it dropped: Run asks Token again at once.
  void Drop();

  // One connection attempt: whether the hub answered 200, and why the attempt ended.
  std::pair<bool, std::optional<Error>> listen(const Context& ctx, HttpClient& http);
  bool wasDropped();

 private:
  std::mutex mu_;  // guards hang_up_ and dropped_
  std::function<void()> hang_up_;
  bool dropped_ = false;
};

// Posts one update: topic, data and private=on as a form, with the bearer token. Status
// 200 is success; any other gives "hub answered <status line>"; transport errors pass on.
Status Publish(const Context& ctx, HttpClient& http, std::string_view hub, std::string_view topic,
               std::string_view token, std::string_view data);

// The subscribers the hub lists as active at `path` (on the hub's scheme and host), in list
// order. `http` may be null (a client with a 10-second limit). Any status but 200 gives
// "hub answered <status line>"; an answer that does not decode is an error.
Result<std::vector<std::string>> Listeners(const Context& ctx, HttpClient* http,
                                           std::string_view hub, std::string_view path,
                                           std::string_view token);

}  // namespace kvn::live
