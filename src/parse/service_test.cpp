/*
 * Runs Server against a fake vendor HTTP server. Each test scripts replies for the parse or batch
 * endpoints, calls Parse, ParseDry or ParseDryBatch, and checks the converted signals, the errors,
 * the per-thread follow-up and note records, and the JSON body the client sent. The fixture gives
 * one client a manual clock and a task group, so batch polling moves only when a test advances the
 * clock. The FollowupFrom test needs no server at all.
 */
#include "parse/service.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <future>
#include <thread>

#include "base/clock.h"
#include "base/task.h"
#include "testing/fake_vendor/fake_vendor.h"

namespace kvn::parse {
namespace {

using fake_vendor::Reply;
using nlohmann::json;

// Each test gets a started fake vendor and a client that holds a token. It also gets a parser
// whose usual-symbol callback knows only "chat:1".
class Service : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fake must be listening before the client is built on its BaseURL.
    ASSERT_TRUE(fake_.Start().ok());
    api::ClientOptions o;
    o.clock = &clock_;
    o.tasks = &tasks_;
    auto c = api::Client::New(fake_.BaseURL(), "1.2.3", o);
    ASSERT_TRUE(c.ok()) << c.error().Text();
    client_ = *c;
    // The client holds a non-empty token here; the session-expiry case later clears it.
    client_->SetToken("t");
    parser_ = std::make_unique<Server>(client_,
                                       [](std::string_view source) -> std::optional<std::string> {
                                         // The padded value reaches the request body trimmed, as
                                         // "XAUUSD". Any other source gets nullopt, so its body
                                         // has no usual_symbol member at all.
                                         if (source == "chat:1") return std::string(" XAUUSD ");
                                         return std::nullopt;
                                       });
  }
  // Waits for the client's tasks before the fake server and the clock they use are destroyed.
  void TearDown() override { tasks_.Join(); }

  // Answer queues replies in order, as the batch polling test shows. Forgetting first makes this
  // reply replace the earlier one instead of waiting behind it.
  void AnswerParse(std::string body) {
    fake_.Forget("POST", "/api/app/parse");
    fake_.Answer("POST", "/api/app/parse", Reply{200, std::move(body)});
  }
  // The body is compared as parsed JSON, so member order and spacing in the client's request do
  // not matter.
  json LastBody() { return json::parse(fake_.Requests().back().body); }

  ManualClock clock_;
  TaskGroup tasks_;
  fake_vendor::FakeVendor fake_;
  std::shared_ptr<api::Client> client_;
  std::unique_ptr<Server> parser_;
};

// The reading has a negative sl_pips, an empty tp_percents list and a note argument that is an
// array. These check normalisation, the presence of lists sent empty, and note arguments kept as
// JSON text.
constexpr std::string_view kGold =
    R"({"symbol":"XAUUSD", "side":"buy","entry":2400.5,"sl":2390,"tps":[2410,2420],"sl_pips":-30,
  "tp_percents":[],"entry_low":2399,"entry_high":2401,"runner":true,"analysis":true,
  "dropped_tps":[{"n":3,"price":2430}],"notes":[{"key":"note.tp_dropped","args":[3,"x",[1,2]]}]})";

TEST_F(Service, ParseTurnsEachReadingIntoASignal) {
  // parse_id sits beside "signals" in the reply, not inside the reading. Every signal of the reply
  // takes it, giving ParseID 77.
  AnswerParse(std::string(R"({"parse_id":77,"signals":[)") + std::string(kGold) + "]}");
  auto got = parser_->Parse(Context::Background(), "chat:1", "long gold 2400.5");
  ASSERT_TRUE(got.ok()) << got.error().Text();
  ASSERT_EQ(got->size(), 1u);
  const signal::Signal& s = (*got)[0];
  EXPECT_EQ(s.SourceID, "chat:1");
  EXPECT_EQ(s.Symbol, "XAUUSD");
  EXPECT_TRUE(s.Side.IsBuy());
  EXPECT_EQ(s.ParseID, 77);
  EXPECT_EQ(s.Entry, 2400.5);
  EXPECT_EQ(s.SL, 2390);
  EXPECT_EQ(s.TPs, (signal::List<double>{2410, 2420}));
  EXPECT_EQ(s.SLPips, 30);  // normalised by the client
  EXPECT_EQ(s.EntryLow, 2399);
  EXPECT_EQ(s.EntryHigh, 2401);
  EXPECT_TRUE(s.Runner);
  EXPECT_TRUE(s.Analysis);
  EXPECT_EQ(s.DroppedTPs, (std::vector<signal::DroppedTP>{{3, 2430}}));
  ASSERT_EQ(s.Notes.size(), 1u);
  EXPECT_EQ(s.Notes[0].Key, "note.tp_dropped");
  // Each note argument keeps its kind: the integer 3 becomes int64, "x" stays a string, and the
  // array [1,2] becomes NoteArgJSON holding its JSON text.
  EXPECT_EQ(s.Notes[0].Args, (std::vector<signal::NoteArg>{std::int64_t{3}, std::string("x"),
                                                           signal::NoteArgJSON{"[1,2]"}}));
  EXPECT_EQ(s.Raw, "long gold 2400.5");  // the message, not the reading
  EXPECT_EQ(s.AI, kGold);                // the reading's own text
  // Lists the reading sent (even empty) are present; lists it left out stay null.
  EXPECT_FALSE(s.TPPercents.IsNull());
  EXPECT_TRUE(s.TPPips.IsNull());

  // A plain Parse of "chat:1" sends analysis true, the trimmed usual symbol and the source, but no
  // dry_run member.
  EXPECT_EQ(LastBody(), (json{{"text", "long gold 2400.5"},
                              {"analysis", true},
                              {"usual_symbol", "XAUUSD"},
                              {"source", "chat:1"}}));

  // Without a usual symbol, and with a dry run's id.
  ASSERT_TRUE(parser_->ParseDry(Context::Background(), "chat:2", "m", 31).ok());
  // ParseDry adds dry_run with the given id. "chat:2" has no usual symbol, so that member is
  // absent.
  EXPECT_EQ(LastBody(),
            (json{{"text", "m"}, {"analysis", true}, {"source", "chat:2"}, {"dry_run", 31}}));
}

// Side matching is exact and case-sensitive. Readings are checked in order, and an unusable one
// fails the call only when no reading is usable.
TEST_F(Service, UnusableReadingsFailOnlyWhenNothingUsableRemains) {
  struct Case {
    const char* name;
    const char* signals;
    std::size_t usable;
    const char* unusable;  // What of the error, or nullptr for none
  } cases[] = {
      {"capital side beside a valid one",
       R"([{"symbol":"GOLD","side":"BUY"},{"symbol":"EURUSD","side":"sell"}])", 1, nullptr},
      {"capital side alone", R"([{"symbol":"GOLD","side":"BUY"}])", 0, "side"},
      {"empty symbol", R"([{"symbol":"","side":"sell"}])", 0, "symbol"},
      {"the first unusable one is reported",
       R"([{"symbol":"","side":"sell"},{"symbol":"GOLD","side":"long"}])", 0, "symbol"},
      {"an unknown side before an empty symbol",
       R"([{"symbol":"GOLD","side":""},{"symbol":"","side":"buy"}])", 0, "side"},
      {"no readings", "[]", 0, nullptr},
  };
  // AnswerParse forgets the previous case's reply, so each case reads its own signals.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    AnswerParse(std::string(R"({"signals":)") + tc.signals + "}");
    auto got = parser_->Parse(Context::Background(), "chat:2", "msg");
    if (tc.unusable == nullptr) {
      ASSERT_TRUE(got.ok()) << got.error().Text();
      EXPECT_EQ(got->size(), tc.usable);
      continue;
    }
    ASSERT_FALSE(got.ok());
    const UnusableError* u = As<UnusableError>(got.error());
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->What, tc.unusable);
    // The error text is built from What, e.g. "the parser could not tell the signal's side".
    EXPECT_EQ(got.error().Text(),
              std::string("the parser could not tell the signal's ") + tc.unusable);
  }
}

// AI keeps the first 8192 bytes of the reading's text and appends "…". That character is 3 bytes
// in UTF-8, giving 8195 bytes.
TEST_F(Service, ALongReadingIsCutForTheRecord) {
  std::string reading = R"({"symbol":"GOLD","side":"buy","pad":")";
  // The padding is sized so that prefix, x's and the closing quote and brace total exactly 9000
  // bytes.
  reading += std::string(9000 - reading.size() - 2, 'x') + "\"}";
  ASSERT_EQ(reading.size(), 9000u);
  AnswerParse(R"({"signals":[)" + reading + "]}");
  auto got = parser_->Parse(Context::Background(), "chat:2", "gold");
  ASSERT_TRUE(got.ok()) << got.error().Text();
  const std::string& ai = got->at(0).AI;
  EXPECT_EQ(ai.size(), 8195u);
  EXPECT_EQ(ai, reading.substr(0, 8192) + "…");
}

TEST_F(Service, ClientErrorsPassThroughAndLeaveNoFollowup) {
  // This reply has no signals but a follow-up, so the later checks start from a thread that holds
  // a record.
  AnswerParse(R"({"signals":[],"followup":{"action":"close","symbol":"GOLD"}})");
  ASSERT_TRUE(parser_->Parse(Context::Background(), "chat:2", "close gold").ok());
  ASSERT_TRUE(parser_->LastFollowup());

  fake_.Forget("POST", "/api/app/parse");
  // A 429 reply with Retry-After becomes an APIError that reports Throttled and a seven-second
  // RetryAfter. Its text is the reply's "message" member.
  fake_.Answer("POST", "/api/app/parse",
               Reply{429, R"({"message":"slow down"})", {{"Retry-After", "7"}}});
  auto throttled = parser_->Parse(Context::Background(), "chat:2", "close gold");
  ASSERT_FALSE(throttled.ok());
  const api::APIError* e = As<api::APIError>(throttled.error());
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(e->Throttled());
  EXPECT_EQ(e->RetryAfter, std::chrono::seconds(7));
  EXPECT_EQ(throttled.error().Text(), "slow down");
  // A failed read clears the calling thread's records, even though the previous read left a
  // follow-up.
  EXPECT_FALSE(parser_->LastFollowup());
  EXPECT_FALSE(parser_->LastWhy());
  // The count is 2: the earlier successful read plus this single try.
  EXPECT_EQ(fake_.Count(), 2u);  // tried once: retries are the pipeline's

  // With an empty token the read fails as ErrSessionExpired, recognised with Is.
  client_->SetToken("");
  auto expired = parser_->Parse(Context::Background(), "chat:2", "x");
  ASSERT_FALSE(expired.ok());
  EXPECT_TRUE(Is(expired.error(), api::ErrSessionExpired));

  client_->SetToken("t");
  // "sl" arrives as a string, so the reading cannot be decoded and the decoder's message comes
  // back unchanged.
  AnswerParse(R"({"signals":[{"symbol":"GOLD","side":"buy","sl":"high"}]})");
  auto undecodable = parser_->Parse(Context::Background(), "chat:2", "x");
  ASSERT_FALSE(undecodable.ok());
  EXPECT_EQ(undecodable.error().Text(), R"(json: member "sl" is string, not a number)");
}

// The handler replies by text: "a" gets a nested follow-up and no note, and anything else gets a
// note and no follow-up.
TEST_F(Service, FollowupsAndNotesAreConvertedAndKeptPerThread) {
  fake_.Handle("POST", "/api/app/parse", [](const fake_vendor::Received& r) {
    std::string text = json::parse(r.body)["text"];
    if (text == "a") {
      return Reply{200, R"({"parse_id":9,"followup":{"action":"close_part","symbol":"GOLD",
        "fraction":0.5,"then":[{"action":"sl_to","price":2400,"then":[{"action":"be"}]},
        {"action":"tp_to","pips":20}]}})"};
    }
    return Reply{200, R"({"parse_id":10,"why":{"key":"why.no_price","args":["GOLD",2]}})"};
  });

  // Thread A reads, thread B reads afterwards; A still sees its own follow-up.
  std::promise<void> a_read, b_done;
  std::optional<Followup> a_followup;
  std::optional<signal::Note> a_why;
  std::jthread a([&] {
    auto got = parser_->Parse(Context::Background(), "chat:2", "a");
    EXPECT_TRUE(got.ok() && got->empty());
    a_read.set_value();
    b_done.get_future().wait();
    a_followup = parser_->LastFollowup();
    a_why = parser_->LastWhy();
  });
  a_read.get_future().wait();
  auto got = parser_->Parse(Context::Background(), "chat:2", "b");
  ASSERT_TRUE(got.ok());
  // The main thread's read had no follow-up. It sees none even though thread A's record, held on
  // A, has one.
  EXPECT_FALSE(parser_->LastFollowup());
  ASSERT_TRUE(parser_->LastWhy());
  EXPECT_EQ(*parser_->LastWhy(),
            (signal::Note{"why.no_price", {std::string("GOLD"), std::int64_t{2}}}));
  b_done.set_value();
  a.join();

  ASSERT_TRUE(a_followup);
  // A's reply carried no "why", so A's note record is empty.
  EXPECT_FALSE(a_why);
  Followup want{
      .Action = "close_part",
      .Symbol = "GOLD",
      .Fraction = 0.5,
      .Then = {Followup{.Action = "sl_to", .Price = 2400, .Then = {Followup{.Action = "be"}}},
               Followup{.Action = "tp_to", .Pips = 20}},
      .ParseID = 9};  // nested instructions carry no id
  EXPECT_EQ(*a_followup, want);
  // Another parser over the same client has no record of these reads.
  Server other(client_);
  EXPECT_FALSE(other.LastFollowup());
  EXPECT_FALSE(other.LastWhy());
}

// The service's "then" nested past the bound of note arguments is refused, not converted
// by recursion.
TEST(FollowupFrom, ThenDeeperThanTheBoundIsRefused) {
  // Builds a root "close" with `depth` levels below it. Each level has one "be" child.
  auto chain = [](std::size_t depth) {
    api::ParsedFollowup root;
    root.action = "close";
    api::ParsedFollowup* at = &root;
    for (std::size_t i = 0; i < depth; ++i) {
      at->then.emplace_back().action = "be";
      at = &at->then.back();
    }
    return root;
  };
  // Exactly kMaxThenDepth levels convert; one more is refused with the fixed message instead of
  // being converted by recursion.
  EXPECT_TRUE(FollowupFrom(chain(kMaxThenDepth)).ok());
  auto deep = FollowupFrom(chain(kMaxThenDepth + 1));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().Text(), "followup: then nested more than 63 levels");
}

// The first result has signals and a follow-up, the second has signals and an error, and the third
// has only a follow-up and a note whose args are null.
constexpr const char* kThreeResults =
    R"([{"parse_id":1,"signals":[{"symbol":"GOLD","side":"buy"}],"followup":{"action":"close"}},
        {"parse_id":2,"signals":[{"symbol":"GOLD","side":"buy"}],"error":"reader timed out"},
        {"parse_id":3,"followup":{"action":"be","symbol":"EURUSD"},"why":{"key":"why.none","args":null}}])";

TEST_F(Service, ABatchGivesOneReadingPerMessage) {
  // "batch":0 with results already present, so the test never waits on the clock.
  fake_.Answer("POST", "/api/app/parse/batch",
               Reply{200, std::string(R"({"batch":0,"results":)") + kThreeResults + "}"});
  std::vector<std::string> texts = {"buy gold", "gold again", "be eurusd"};
  auto got = parser_->ParseDryBatch(Context::Background(), "chat:1", texts, 12);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  ASSERT_EQ(got->size(), 3u);

  const DryReading& first = (*got)[0];
  EXPECT_FALSE(first.Err);
  ASSERT_EQ(first.Signals.size(), 1u);
  EXPECT_EQ(first.Signals[0].Raw, "buy gold");  // each message's own text
  EXPECT_EQ(first.Signals[0].ParseID, 1);
  EXPECT_FALSE(first.Followup);  // a reading with signals offers no follow-up
  EXPECT_EQ(first.ParseID, 1);

  const DryReading& second = (*got)[1];
  ASSERT_TRUE(second.Err);
  EXPECT_EQ(second.Err->Text(), "reader timed out");
  EXPECT_TRUE(second.Signals.empty());
  // A result with an error text keeps nothing else: its parse_id 2 is dropped, leaving 0, and its
  // signals are dropped too.
  EXPECT_EQ(second.ParseID, 0);

  const DryReading& third = (*got)[2];
  EXPECT_FALSE(third.Err);
  EXPECT_TRUE(third.Signals.empty());
  ASSERT_TRUE(third.Followup);
  EXPECT_EQ(*third.Followup, (Followup{.Action = "be", .Symbol = "EURUSD"}));
  // Null args convert to an empty argument list.
  EXPECT_EQ(third.Why, (signal::Note{"why.none", {}}));
  EXPECT_EQ(third.ParseID, 3);

  // The batch body sends all texts, the dry run id, async true and the usual symbol of "chat:1".
  EXPECT_EQ(LastBody(), (json{{"texts", texts},
                              {"dry_run", 12},
                              {"async", true},
                              {"analysis", true},
                              {"usual_symbol", "XAUUSD"},
                              {"source", "chat:1"}}));
  // Batch reads leave the single-read records alone.
  EXPECT_FALSE(parser_->LastFollowup());
  EXPECT_FALSE(parser_->LastWhy());
}

// One message's unusable reading becomes that message's Err, with What "side" for "Sell". The next
// message still converts its valid reading.
TEST_F(Service, AnUnusableMessageInABatchIsThatMessagesError) {
  fake_.Answer("POST", "/api/app/parse/batch", Reply{200, R"({"results":[
      {"parse_id":1,"signals":[{"symbol":"GOLD","side":"Sell"}]},
      {"parse_id":2,"signals":[{"symbol":"GOLD","side":"sell"}]}]})"});
  std::vector<std::string> texts = {"a", "b"};
  auto got = parser_->ParseDryBatch(Context::Background(), "chat:2", texts, 1);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  ASSERT_TRUE((*got)[0].Err);
  ASSERT_NE(As<UnusableError>(*(*got)[0].Err), nullptr);
  EXPECT_EQ(As<UnusableError>(*(*got)[0].Err)->What, "side");
  // The failing result has no follow-up in the reply, so its DryReading has none either.
  EXPECT_FALSE((*got)[0].Followup);
  EXPECT_EQ((*got)[1].Signals.size(), 1u);
}

// When the whole request fails, the call returns only an error. This happens on a result count
// that differs from the message count (2 for 3), or on a refused request, whose text is the
// reply's message.
TEST_F(Service, ABatchThatFailsAsAWholeGivesNoReadings) {
  struct Case {
    const char* name;
    Reply first;
    const char* text;
  } cases[] = {
      {"count mismatch", Reply{200, R"({"batch":0,"results":[{"parse_id":1},{"parse_id":2}]})"},
       "batch read: 2 readings for 3 messages"},
      {"refused", Reply{400, R"({"message":"dry run over budget"})"}, "dry run over budget"},
  };
  std::vector<std::string> texts = {"a", "b", "c"};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    fake_.Forget("POST", "/api/app/parse/batch");
    fake_.Answer("POST", "/api/app/parse/batch", tc.first);
    auto got = parser_->ParseDryBatch(Context::Background(), "chat:2", texts, 1);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Text(), tc.text);
  }
}

TEST_F(Service, ABatchPollsEveryTenSecondsThroughUnreachablePollsUntilItsDeadline) {
  // The POST answers "running" with batch id 8, so the client goes on to poll GET
  // /api/app/parse/batch/8. The two GET replies below are served in order.
  fake_.Answer("POST", "/api/app/parse/batch", Reply{200, R"({"batch":8,"status":"running"})"});
  fake_.Answer("GET", "/api/app/parse/batch/8", Reply{503, R"({"message":"restarting"})"});
  fake_.Answer("GET", "/api/app/parse/batch/8",
               Reply{200, R"({"status":"done","results":[{"parse_id":4,
                 "signals":[{"symbol":"GOLD","side":"buy"}]}]})"});
  std::vector<std::string> texts = {"buy gold"};
  Result<std::vector<DryReading>> got = Error("not run");
  std::jthread reader(
      [&] { got = parser_->ParseDryBatch(Context::Background(), "chat:2", texts, 3); });

  // Waits until the reader sleeps on the manual clock, so the Advance calls below hit the waiting
  // poll.
  ASSERT_TRUE(clock_.AwaitWaiters(1));
  clock_.Advance(std::chrono::seconds(9));
  EXPECT_EQ(fake_.Count(), 1u);  // not yet: the poll waits ten seconds
  clock_.Advance(std::chrono::seconds(1));
  // At ten seconds the first poll goes out: POST plus GET make 2 requests. The 503 reply does not
  // end the read.
  ASSERT_TRUE(fake_.AwaitRequests(2));
  ASSERT_TRUE(clock_.AwaitWaiters(1));  // the unavailable server did not end the read
  // The second poll gets "done", making 3 requests in all, and the reader returns.
  clock_.Advance(std::chrono::seconds(10));
  reader.join();
  ASSERT_TRUE(got.ok()) << got.error().Text();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].Signals.at(0).ParseID, 4);
  EXPECT_EQ(fake_.Count(), 3u);

  // A batch that never finishes ends with the caller's deadline.
  fake_.Forget("GET", "/api/app/parse/batch/8");
  // The gateway error with an HTML body is answered to every poll from now on, so the batch never
  // finishes.
  fake_.Answer("GET", "/api/app/parse/batch/8", Reply{502, "<html>gateway</html>"});
  // Counts from here cover only the timed read: its POST and its polls.
  fake_.ClearRequests();
  // The 25-second deadline allows polls at 10 and 20 seconds. Advancing 5 more seconds reaches it:
  // 3 requests, then ErrDeadlineExceeded.
  auto [ctx, cancel] = WithTimeout(Context::Background(), clock_, std::chrono::seconds(25));
  Result<std::vector<DryReading>> timed = Error("not run");
  // The context is copied into the thread, and cancel stays with the main thread.
  std::jthread slow([&, ctx = ctx] { timed = parser_->ParseDryBatch(ctx, "chat:2", texts, 3); });
  for (int poll = 1; poll <= 2; ++poll) {
    ASSERT_TRUE(clock_.AwaitWaiters(1));
    clock_.Advance(std::chrono::seconds(10));
    ASSERT_TRUE(fake_.AwaitRequests(1 + poll));
  }
  ASSERT_TRUE(clock_.AwaitWaiters(1));
  clock_.Advance(std::chrono::seconds(5));
  slow.join();
  // cancel runs after the join, so it only releases the timeout; the read has already ended on its
  // own.
  cancel();
  ASSERT_FALSE(timed.ok());
  EXPECT_TRUE(Is(timed.error(), ErrDeadlineExceeded)) << timed.error().Text();
  EXPECT_EQ(fake_.Count(), 3u);
}

}  // namespace
}  // namespace kvn::parse
