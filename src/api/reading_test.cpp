/*
 * Tests the client's reading endpoints against a fake service. Each test scripts answers with
 * fake_.Answer, calls a signed-in client, and checks two things: the records decoded from the
 * answer, and the JSON body the client sent, read back through LastBody. Answers scripted for the
 * same method and path are served in order, and Forget drops them before a case sets new ones. The
 * batch tests run the call on a thread and use the fake clock_ and BatchRung to decide when each
 * polling wait ends.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

#include "api/api_fixture_test.h"
#include "api/client.h"

namespace kvn::api {
namespace {

using fake_vendor::Reply;
using nlohmann::json;

// Fixture that adds two helpers to ApiTest, shared by every test below through the Readings alias.
class Reading_ : public ApiTest {
 protected:
  // Returns a client with a token set, so calls go out as signed in; no test here checks the
  // token's value.
  std::shared_ptr<Client> SignedIn() {
    auto c = NewClient();
    c->SetToken("t");
    return c;
  }
  // Parses the body of the newest request the fake received. nlohmann object equality ignores
  // member order, so the expected bodies need not match the order the client writes members in.
  json LastBody() { return json::parse(fake_.Requests().back().body); }
};
using Readings = Reading_;

// Two signals written with their own spacing and member order, to check that each Raw
// is the exact text received.
constexpr std::string_view kSig1 = R"({ "side":"buy",  "symbol":"XAUUSD", "entry":2400.5, "sl":2390,
  "tps":[2410,2420], "sl_percent":-1.5, "tp_pips":[-20,0,40], "entry_low":2399,
  "notes":[{"key":"note.tp_dropped","args":[3,"x",{"a":1}]}], "dropped_tps":[{"n":3,"price":2430}] })";
// Both entry bounds are present here, so both are kept. sl_percent 0 must come back absent, and
// tp_percents [0,-2.5] must come back as [2.5].
constexpr std::string_view kSig2 =
    R"({"symbol":"EURUSD","side":"sell","sl_percent":0,"tp_percents":[0,-2.5],"entry_low":1.1,"entry_high":1.2,"runner":true})";

// Parse normalises each signal. Signs are dropped (sl_percent -1.5 becomes 1.5), zeros are removed
// from lists (tp_pips [-20,0,40] becomes [20,40]), and a lone entry bound is discarded. Raw still
// keeps the signal's text exactly as received.
TEST_F(Readings, ParseReadsTheSignalsFormWithRawTextsAndNormalises) {
  auto c = SignedIn();
  // The signals are joined with extra spaces, a comma and a newline, so Raw must be cut at each
  // object's own bounds rather than rewritten.
  fake_.Answer("POST", "/api/app/parse",
               Reply{200, std::string(R"({"parse_id":77, "signals":[ )") + std::string(kSig1) +
                              " ,\n" + std::string(kSig2) +
                              R"(], "followup":{"action":"close","symbol":"XAUUSD"}})"});
  // The symbol is padded with a no-break space and an ideographic space, yet the body must hold
  // "GOLD", so trimming has to cover Unicode white space, not only ASCII.
  ReadingFields f = WithUsualSymbol({}, "\u00A0 GOLD \u3000");
  f.source = "chat:5";
  auto r = c->Parse(Context::Background(), "long gold", f);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  ASSERT_EQ(r->Signals.size(), 2u);

  const ParsedSignal& a = r->Signals[0];
  EXPECT_EQ(a.Raw, kSig1);
  EXPECT_EQ(a.ParseID, 77);
  EXPECT_EQ(a.symbol, "XAUUSD");
  EXPECT_EQ(a.side, "buy");
  EXPECT_EQ(a.entry, 2400.5);
  EXPECT_EQ(a.tps, (std::vector<double>{2410, 2420}));
  EXPECT_EQ(a.sl_percent, 1.5);
  EXPECT_EQ(a.tp_pips, (std::vector<double>{20, 40}));
  EXPECT_FALSE(a.entry_low);  // without entry_high both are dropped
  EXPECT_FALSE(a.entry_high);
  ASSERT_EQ(a.notes.size(), 1u);
  EXPECT_EQ(a.notes[0].key, "note.tp_dropped");
  // Each argument keeps its JSON text, so the string argument keeps its quotes and the object
  // stays an object's text.
  EXPECT_EQ(a.notes[0].args, (std::vector<std::string>{"3", R"("x")", R"({"a":1})"}));
  ASSERT_EQ(a.dropped_tps.size(), 1u);
  EXPECT_EQ(a.dropped_tps[0].n, 3);
  EXPECT_EQ(a.dropped_tps[0].price, 2430);

  const ParsedSignal& b = r->Signals[1];
  EXPECT_EQ(b.Raw, kSig2);
  EXPECT_FALSE(b.sl_percent);  // zero becomes absent
  EXPECT_EQ(b.tp_percents, (std::vector<double>{2.5}));
  EXPECT_EQ(b.entry_low, 1.1);
  EXPECT_EQ(b.entry_high, 1.2);
  EXPECT_TRUE(b.runner);

  ASSERT_TRUE(r->Followup);
  // The followup object carries no parse_id of its own and takes the reading's 77.
  EXPECT_EQ(r->Followup->ParseID, 77);
  // The client also keeps the last followup and why, readable later through LastFollowup and
  // LastWhy.
  EXPECT_EQ(c->LastFollowup()->action, "close");
  EXPECT_FALSE(c->LastWhy());

  json body = LastBody();
  // Parse always adds analysis true, next to the trimmed usual symbol and the source.
  EXPECT_EQ(body, (json{{"text", "long gold"},
                        {"analysis", true},
                        {"usual_symbol", "GOLD"},
                        {"source", "chat:5"}}));
}

// A non-null "signals" member wins over the single "signal" member even when it is empty. A null
// or missing list falls back to "signal", and a null "signal" gives no signals.
TEST_F(Readings, TheSignalListWinsOverTheOlderSingleForm) {
  struct Case {
    const char* name;
    const char* answer;
    std::size_t signals;
  } cases[] = {
      {"empty list and a signal", R"({"signals":[],"signal":{"symbol":"GOLD"}})", 0},
      {"single form", R"({"parse_id":3,"signal":{"symbol":"GOLD"}})", 1},
      {"null list and a signal", R"({"signals":null,"signal":{"symbol":"GOLD"}})", 1},
      {"signal null", R"({"signal":null})", 0},
      {"empty answer", R"({})", 0},
  };
  // One client serves every case; Forget clears the previous case's answer first.
  auto c = SignedIn();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    fake_.Forget("POST", "/api/app/parse");
    fake_.Answer("POST", "/api/app/parse", Reply{200, tc.answer});
    // ParseDry sends the run id 9 as dry_run and, with no fields given, no usual_symbol.
    auto r = c->ParseDry(Context::Background(), "m", 9);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->Signals.size(), tc.signals);
    if (tc.signals == 1) {
      // A signal from the single form still gets its exact text as Raw.
      EXPECT_EQ(r->Signals[0].Raw, R"({"symbol":"GOLD"})");
    }
    EXPECT_EQ(LastBody()["dry_run"], 9);
    EXPECT_FALSE(LastBody().contains("usual_symbol"));
  }
}

// A reading's why is returned and remembered. LastWhy is emptied when each reading starts, so a
// failed reading leaves nothing behind.
TEST_F(Readings, WhyIsKeptAndClearedByTheNextReading) {
  auto c = SignedIn();
  fake_.Answer("POST", "/api/app/parse",
               Reply{200, R"({"why":{"key":"why.no_price","args":["GOLD"]},"followup":null})"});
  // The second scripted answer serves the second Parse call.
  fake_.Answer("POST", "/api/app/parse", Reply{500, R"({"message":"busy"})"});
  auto r = c->Parse(Context::Background(), "gold soon");
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r->Why);
  EXPECT_EQ(r->Why->key, "why.no_price");
  EXPECT_EQ(c->LastWhy()->args, std::vector<std::string>{R"("GOLD")"});
  EXPECT_FALSE(c->LastFollowup());

  auto failed = c->Parse(Context::Background(), "again");
  ASSERT_FALSE(failed.ok());
  // The failure's text is the service's "message" member.
  EXPECT_EQ(failed.error().Text(), "busy");
  EXPECT_FALSE(c->LastWhy());  // emptied at the start of the failed reading
}

// The text holds a byte that is not valid UTF-8, so the body cannot be encoded. The call fails
// with a "json: " error and Count shows no request was made.
TEST_F(Readings, ABodyThatCannotBeEncodedIsNotSent) {
  auto c = SignedIn();
  auto r = c->Parse(Context::Background(), "bad \xff byte");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Text().starts_with("json: ")) << r.error().Text();
  EXPECT_EQ(fake_.Count(), 0u);
}

// One wrongly typed member in one signal fails the whole reading with a plain json error, not a
// BadAnswer. A "signals" member that is not an array is a BadAnswer.
TEST_F(Readings, AnUndecodableSignalFailsTheWholeReading) {
  auto c = SignedIn();
  fake_.Answer("POST", "/api/app/parse",
               Reply{200, R"({"signals":[{"symbol":"GOLD"},{"symbol":5}]})"});
  auto r = c->Parse(Context::Background(), "x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "json: member \"symbol\" is number, not a string");
  EXPECT_EQ(As<BadAnswer>(r.error()), nullptr);
  // A reading answer of the wrong shape is a bad answer of the frame.
  fake_.Forget("POST", "/api/app/parse");
  fake_.Answer("POST", "/api/app/parse", Reply{200, R"({"signals":{"symbol":"GOLD"}})"});
  auto shaped = c->Parse(Context::Background(), "x");
  ASSERT_FALSE(shaped.ok());
  EXPECT_NE(As<BadAnswer>(shaped.error()), nullptr);
}

// Three batch results: a signal with sl_pips -30 (read as 30), a followup, and a why paired with a
// per-message error.
constexpr const char* kThree =
    R"([{"parse_id":1,"signals":[{"symbol":"GOLD","sl_pips":-30}]},
        {"parse_id":2,"followup":{"action":"be","symbol":"GOLD"}},
        {"parse_id":3,"why":{"key":"why.none","args":[]},"error":"late"}])";

// A batch id of 0 means the first answer already holds the results, so Count stays at one request.
TEST_F(Readings, ABatchAnsweredAtOnceIsNotPolled) {
  auto c = SignedIn();
  fake_.Answer("POST", "/api/app/parse/batch",
               Reply{200, std::string(R"({"batch":0,"results":)") + kThree + "}"});
  auto r = c->ParseDryBatch(Context::Background(), {"a", "b", "c"}, 12);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0].Signals.at(0).Raw, R"({"symbol":"GOLD","sl_pips":-30})");
  EXPECT_EQ((*r)[0].Signals.at(0).sl_pips, 30);
  EXPECT_EQ((*r)[0].Signals.at(0).ParseID, 1);
  EXPECT_EQ((*r)[1].Followup->symbol, "GOLD");
  // In a batch only the signals take their entry's parse_id; the followup's ParseID stays 0.
  EXPECT_EQ((*r)[1].Followup->ParseID, 0);
  EXPECT_EQ((*r)[2].Why->key, "why.none");
  EXPECT_EQ((*r)[2].Error, "late");
  EXPECT_EQ(fake_.Count(), 1u);
  // The batch body always carries async true and analysis true besides the texts and the run id.
  EXPECT_EQ(
      LastBody(),
      (json{{"texts", {"a", "b", "c"}}, {"dry_run", 12}, {"async", true}, {"analysis", true}}));
}

// Batch 41 is still running, so the client waits and then polls GET /api/app/parse/batch/41. A 502
// poll is skipped and the client waits again. Either BatchRung or ten seconds on the clock ends a
// wait.
TEST_F(Readings, ABatchWaitsForTheBellOrTenSecondsAndSkipsUnreachablePolls) {
  auto c = SignedIn();
  fake_.Answer("POST", "/api/app/parse/batch", Reply{200, R"({"batch":41,"status":"running"})"});
  fake_.Answer("GET", "/api/app/parse/batch/41", Reply{502, "<html>gateway</html>"});
  // The last answer lacks "batch": it keeps the earlier value while being read over it.
  fake_.Answer("GET", "/api/app/parse/batch/41",
               Reply{200, std::string(R"({"status":"done","results":)") + kThree + "}"});
  // Starts as an error, so a call that never assigns shows up as a failure.
  Result<std::vector<BatchReading>> got = Error("not run");
  std::jthread reader([&] { got = c->ParseDryBatch(Context::Background(), {"a", "b", "c"}, 12); });

  // Blocks until the reader is waiting on the fake clock, so the steps below cannot race its first
  // wait.
  ASSERT_TRUE(clock_.AwaitWaiters(1));
  EXPECT_EQ(fake_.Count(), 1u);
  // Ringing ends the first wait early without moving the clock.
  c->BatchRung();  // the first poll hits the gateway error and waits again
  ASSERT_TRUE(fake_.AwaitRequests(2));
  ASSERT_TRUE(clock_.AwaitWaiters(1));
  EXPECT_EQ(fake_.Count(), 2u);
  // Ten seconds is the wait's bound; advancing by it ends the second wait with no ring.
  clock_.Advance(std::chrono::seconds(10));
  reader.join();
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(got->size(), 3u);
  EXPECT_EQ(fake_.Count(), 3u);
}

// Three failures: a result count that differs from the message count (2 for 3), a batch whose
// status is "failed", and a cancellation while the call waits.
TEST_F(Readings, ABatchFailsOnAMismatchAFailureOrACancellation) {
  auto c = SignedIn();
  fake_.Answer("POST", "/api/app/parse/batch",
               Reply{200, R"({"batch":0,"results":[{"parse_id":1},{"parse_id":2}]})"});
  auto r = c->ParseDryBatch(Context::Background(), {"a", "b", "c"}, 1);
  ASSERT_FALSE(r.ok());
  // Batch errors get the "batch read: " prefix; the service's own error text follows it on
  // failure.
  EXPECT_EQ(r.error().Text(), "batch read: 2 readings for 3 messages");

  fake_.Forget("POST", "/api/app/parse/batch");
  fake_.Answer("POST", "/api/app/parse/batch", Reply{200, R"({"batch":5,"status":"queued"})"});
  fake_.Answer("GET", "/api/app/parse/batch/5",
               Reply{200, R"({"status":"failed","error":"reader down"})"});
  Result<std::vector<BatchReading>> failed = Error("not run");
  std::jthread reader([&] { failed = c->ParseDryBatch(Context::Background(), {"a"}, 1); });
  ASSERT_TRUE(clock_.AwaitWaiters(1));
  clock_.Advance(std::chrono::seconds(10));
  reader.join();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Text(), "batch read: reader down");

  auto [ctx, cancel] = WithCancel(Context::Background());
  Result<std::vector<BatchReading>> cancelled = Error("not run");
  // The thread copies ctx, the context returned by WithCancel, and cancel() below ends it.
  std::jthread waiter([&, ctx = ctx] { cancelled = c->ParseDryBatch(ctx, {"a"}, 1); });
  ASSERT_TRUE(clock_.AwaitWaiters(1));
  // Cancelling during the wait ends the call with an error that Is ErrCanceled.
  cancel();
  waiter.join();
  ASSERT_FALSE(cancelled.ok());
  EXPECT_TRUE(Is(cancelled.error(), ErrCanceled));
}

// ReadForHook takes the symbol of the first signal only (GOLD, not SILVER). With no signals it
// takes the followup's symbol and reports Signal false. With neither, the symbol is empty.
TEST_F(Readings, ReadForHookTakesTheFirstSignalOrTheFollowup) {
  struct Case {
    const char* answer;
    HookReading want;
  } cases[] = {
      {R"({"parse_id":4,"signals":[{"symbol":"GOLD"},{"symbol":"SILVER"}]})", {4, "GOLD", true}},
      {R"({"parse_id":5,"signals":[],"followup":{"symbol":"EURUSD","action":"close"}})",
       {5, "EURUSD", false}},
      {R"({"parse_id":6})", {6, "", false}},
  };
  auto c = SignedIn();
  for (const auto& tc : cases) {
    fake_.Forget("POST", "/api/app/parse");
    fake_.Answer("POST", "/api/app/parse", Reply{200, tc.answer});
    // The empty last argument is still sent, as usual_symbol "", and the hook reading also adds
    // detail true.
    auto r = c->ReadForHook(Context::Background(), "src", "text", "");
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->ParseID, tc.want.ParseID);
    EXPECT_EQ(r->Symbol, tc.want.Symbol);
    EXPECT_EQ(r->Signal, tc.want.Signal);
  }
  EXPECT_EQ(LastBody(), (json{{"text", "text"},
                              {"source", "src"},
                              {"detail", true},
                              {"analysis", true},
                              {"usual_symbol", ""}}));
}

// Answers of the wrong shape are bad answers, not readings of nothing.
TEST_F(Readings, AnAnswerOfTheWrongShapeIsABadAnswer) {
  auto c = SignedIn();
  // Each answer breaks the expected shape in its own way. Under ReadForHook even the wrongly typed
  // symbol counts as a BadAnswer, unlike the plain json error Parse gave for it above.
  const char* hook_answers[] = {
      R"({"parse_id":4,"signals":{"symbol":"GOLD"}})",
      R"({"parse_id":4,"signals":"GOLD"})",
      R"({"parse_id":4,"signals":[{"symbol":"GOLD"},7]})",
      R"({"parse_id":4,"signals":[["GOLD"]]})",
      R"({"parse_id":4,"signals":[{"symbol":5}]})",
      "\xEF\xBB\xBF{\"parse_id\":4,\"signals\":[{\"symbol\":\"GOLD\"}]}",
  };
  for (const char* answer : hook_answers) {
    SCOPED_TRACE(answer);
    fake_.Forget("POST", "/api/app/parse");
    fake_.Answer("POST", "/api/app/parse", Reply{200, answer});
    auto r = c->ReadForHook(Context::Background(), "src", "text", "");
    ASSERT_FALSE(r.ok());
    EXPECT_NE(As<BadAnswer>(r.error()), nullptr) << r.error().Text();
  }
  // A byte-order mark in front of a reading: before, the signals' raw texts were looked
  // for in the text and not found, so the reading came back empty.
  fake_.Forget("POST", "/api/app/parse");
  fake_.Answer("POST", "/api/app/parse",
               Reply{200, "\xEF\xBB\xBF{\"parse_id\":4,\"signals\":[{\"symbol\":\"GOLD\"}]}"});
  // Parse rejects the same answer as a BadAnswer, and its text names the method, the path, "bad
  // response" and the json reason.
  auto r = c->Parse(Context::Background(), "text");
  ASSERT_FALSE(r.ok());
  const BadAnswer* b = As<BadAnswer>(r.error());
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(r.error().Text(),
            "POST /api/app/parse: bad response: json: the text begins with a byte-order mark");
}

// Covers the records that carry no reading: starting and finishing a dry run, sending a
// correction, and handing a message to the webhook.
TEST_F(Readings, DryRunsAndTheWebhookSendTheirRecords) {
  auto c = SignedIn();
  fake_.Answer("POST", "/api/app/dryruns", Reply{200, R"({"id":31,"budget":200})"});
  fake_.Answer("PUT", "/api/app/dryruns/31", Reply{});
  fake_.Answer("POST", "/api/app/webhook", Reply{});

  // The request asks for a limit of 250, the service grants a budget of 200, and the info reports
  // the granted 200.
  auto info = c->StartDryRun(Context::Background(), "chat:1", "gold-room", "Gold Room", 250);
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->id, 31);
  EXPECT_EQ(info->budget, 200);
  EXPECT_EQ(LastBody(), (json{{"source", "chat:1"},
                              {"limit", 250},
                              {"listener", "gold-room"},
                              {"chat_title", "Gold Room"}}));

  DryRunReport report;
  report.status = "done";
  report.messages = 12;
  // A summary of "null", empty results and an empty error are all left out, so only status and
  // messages are sent.
  report.summary = "null";
  ASSERT_TRUE(c->FinishDryRun(Context::Background(), 31, report).ok());
  EXPECT_EQ(LastBody(), (json{{"status", "done"}, {"messages", 12}}));
  report.summary = R"({"signals":3})";
  // "[]" is non-empty text, so it is sent as an empty array.
  report.results = "[]";
  report.error = "cut short";
  ASSERT_TRUE(c->FinishDryRun(Context::Background(), 31, report).ok());
  EXPECT_EQ(LastBody(), (json{{"status", "done"},
                              {"messages", 12},
                              {"summary", {{"signals", 3}}},
                              {"results", json::array()},
                              {"error", "cut short"}}));

  fake_.Answer("POST", "/api/app/parse/corrections",
               Reply{200, R"({"ticket":"T-9","ticket_id":90})"});
  Correction fix;
  fix.text = "long gold";
  fix.kind = "wrong_side";
  fix.parsed = R"({"side":"sell"})";
  // A context of "{}" counts as empty and is left out, like the empty proposed, note, signal_id
  // and log.
  fix.context = "{}";
  auto reported = c->CorrectParse(Context::Background(), fix);
  ASSERT_TRUE(reported.ok()) << reported.error().Text();
  EXPECT_EQ(reported->ticket, "T-9");
  EXPECT_EQ(reported->ticket_id, 90);
  EXPECT_EQ(LastBody(),
            (json{{"text", "long gold"}, {"kind", "wrong_side"}, {"parsed", {{"side", "sell"}}}}));

  HookMessage m;
  m.source = "chat:1";
  m.message.id = 9;
  m.message.posted_at = clock_.Now();
  // These bytes encode in standard Base64 as "/wAQ". The zero reply_to and the empty text are left
  // out, and posted_at is written as UTC time ending in Z.
  m.message.image = {0xff, 0x00, 0x10};
  ASSERT_TRUE(c->HandOver(Context::Background(), m).ok());
  EXPECT_EQ(
      LastBody(),
      (json{{"source", "chat:1"},
            {"message", {{"id", 9}, {"posted_at", "2026-01-05T09:00:00Z"}, {"image", "/wAQ"}}}}));
}

}  // namespace
}  // namespace kvn::api
