/*
 * Tests the updater's download path against a fake update server. Each test publishes a build,
 * gets the offer through Check, calls Download, and then inspects four things: the staged file,
 * any leftover partial file, the Range headers the server saw, and the progress reports. A
 * ManualClock replaces real time. Tests that involve retry pauses, stall timeouts or rename pauses
 * therefore run Download on another thread, wait until something is waiting on the clock, and
 * advance it step by step. The fixture's paths follow the names the assertions expect: the partial
 * download carries the offered version plus ".part", and the staged program carries ".new".
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>

#include "api/client.h"
#include "base/base64.h"
#include "testing/fake_update/fake_update.h"
#include "update/update.h"
#include "update/update_fixture_test.h"

namespace kvn::update {
namespace {

using namespace std::chrono_literals;
using Report = std::pair<std::int64_t, std::int64_t>;

// A build of `size` bytes that runs as a program reporting `version` (and creating
// `marker` first when given).
std::string Build(const std::string& version, std::size_t size, const fs::path& marker = {}) {
  // The padding goes after "exit 0" and behind "#", so the script exits before reaching it. The
  // padding only brings the text up to the wanted size.
  std::string s = ProgramText(version, marker) + "exit 0\n#";
  // Worked example: for a 40-character text and size 10'000, this adds 9'959 'x' plus a newline,
  // giving exactly 10'000 bytes. A text already at or over size is left as is, so the build can
  // come out longer than asked.
  if (s.size() < size) s += std::string(size - s.size() - 1, 'x') + "\n";
  return s;
}

class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Start().ok());
    exe_ = dir_.path / "korvane";
    WriteFile(exe_, ProgramText("1.2.3"), fs::perms(0755));
    // The partial file's name embeds 1.3.0, the version every test here publishes and is offered.
    part_ = exe_.string() + ".v1.3.0.part";
    staged_ = exe_.string() + ".new";
    auto c = api::Client::New(server_.BaseURL(), "1.2.3");
    ASSERT_TRUE(c.ok());
    client_ = *c;
  }

  // The Progress callback can run on the thread that std::async starts for Download, which is why
  // every access to reports_ takes mu_.
  std::unique_ptr<Updater> NewUpdater(platform::FileSystem* fsys = nullptr) {
    Options o;
    o.clock = &clock_;
    o.fs = fsys;
    o.program = exe_;
    o.settings.public_key = server_.PublicKey();
    auto u = Updater::New("1.2.3", client_, o);
    EXPECT_TRUE(u.ok()) << u.error().Text();
    auto out = std::move(*u);
    out->Progress = [this](std::int64_t done, std::int64_t total) {
      std::lock_guard g(mu_);
      reports_.emplace_back(done, total);
    };
    return out;
  }

  // The offer as the service makes it.
  Available Offered(Updater& u) {
    // Check makes one request to the server. The request counts in some tests below are offset by
    // this request.
    auto o = u.Check(Context::Background());
    EXPECT_TRUE(o.ok() && o->has_value()) << (o.ok() ? "no offer" : o.error().Text());
    // On failure the EXPECT has already recorded it, and an empty Available lets the test go on to
    // its own assertions.
    return o.ok() && o->has_value() ? **o : Available{};
  }

  std::vector<std::pair<std::int64_t, std::int64_t>> Reports() {
    std::lock_guard g(mu_);
    return reports_;
  }
  // Only requests under /builds/ are kept, so the offer request is excluded. An empty string means
  // the request carried no Range header.
  std::vector<std::string> Ranges() {
    std::vector<std::string> out;
    for (const auto& r : server_.Requests()) {
      if (r.path.starts_with("/builds/")) out.push_back(r.range);
    }
    return out;
  }

  TempFolder dir_;
  fake_update::FakeUpdateServer server_;
  std::shared_ptr<api::Client> client_;
  ManualClock clock_;
  fs::path exe_, part_, staged_;
  std::mutex mu_;
  std::vector<std::pair<std::int64_t, std::int64_t>> reports_;
};

TEST_F(DownloadTest, StagesTheSignedBuildAndOnlyThenMakesItRunnable) {
  const std::string build = Build("1.3.0", 10'000);
  server_.Publish("1.3.0", build);
  // A leftover partial download of another version, which the successful download is expected to
  // remove.
  WriteFile(exe_.string() + ".v1.2.9.part", "an abandoned download", fs::perms(0644));
  auto u = NewUpdater();
  auto got = u->Download(Context::Background(), Offered(*u));
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(*got, staged_);
  EXPECT_EQ(ReadAll(staged_), build);
  EXPECT_EQ(ModeOf(staged_), 0755u);
  EXPECT_FALSE(fs::exists(part_));
  EXPECT_FALSE(fs::exists(exe_.string() + ".v1.2.9.part"));
  // One build request without a Range header: nothing was there to resume.
  EXPECT_EQ(Ranges(), std::vector<std::string>{""});
  // Reports a fiftieth apart, the last one at the end.
  auto r = Reports();
  ASSERT_FALSE(r.empty());
  EXPECT_EQ(r.back(), Report(10'000, 10'000));
  // With 10'000 bytes and reports a fiftieth apart, consecutive reports must differ by at least
  // 10'000 / 50 = 200 bytes.
  for (std::size_t i = 1; i < r.size(); ++i) EXPECT_GE(r[i].first - r[i - 1].first, 200);
  // The staged program answers as the offered version.
  EXPECT_TRUE(VerifyVersion(Context::Background(), *got, "1.3.0").ok());
}

TEST_F(DownloadTest, FollowsARedirectToTheBuild) {
  server_.Publish("1.3.0", Build("1.3.0", 3000));
  auto u = NewUpdater();
  Available a = Offered(*u);
  // The offer is rewritten to point at a URL that redirects, so the staged bytes can only match if
  // the redirect was followed.
  a.BinaryURL = server_.RedirectURL();
  auto got = u->Download(Context::Background(), a);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(ReadAll(staged_), Build("1.3.0", 3000));
}

TEST_F(DownloadTest, PartialDownloadResumesWithARangeRequest) {
  const std::string build = Build("1.3.0", 5000);
  server_.Publish("1.3.0", build);
  // Seeds the first 1000 correct bytes, so the request must ask for bytes=1000-.
  WriteFile(part_, build.substr(0, 1000), fs::perms(0644));
  auto u = NewUpdater();
  auto got = u->Download(Context::Background(), Offered(*u));
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(Ranges(), std::vector<std::string>{"bytes=1000-"});
  EXPECT_EQ(ReadAll(staged_), build);
  // Counting starts at the offset; the total is the answer's length plus the offset.
  auto r = Reports();
  ASSERT_FALSE(r.empty());
  EXPECT_GT(r.front().first, 1000);
  EXPECT_EQ(r.back(), Report(5000, 5000));
}

TEST_F(DownloadTest, WholeAnswerToARangeRestartsTheDownload) {
  const std::string build = Build("1.3.0", 5000);
  server_.Publish("1.3.0", build);
  // The server answers the Range request with the whole body. If the 1000 '?' bytes were kept as a
  // prefix, the staged file would not equal the build.
  server_.IgnoreRanges(true);
  WriteFile(part_, std::string(1000, '?'), fs::perms(0644));
  auto u = NewUpdater();
  auto got = u->Download(Context::Background(), Offered(*u));
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(Ranges(), std::vector<std::string>{"bytes=1000-"});
  EXPECT_EQ(ReadAll(staged_), build);
}

TEST_F(DownloadTest, RangeNotSatisfiableRemovesTheDownloadAndTheNextStartsOver) {
  const std::string build = Build("1.3.0", 1000);
  server_.Publish("1.3.0", build);
  // 2000 bytes already held, but the build is only 1000 bytes long, so the range bytes=2000-
  // cannot be satisfied.
  WriteFile(part_, std::string(2000, '?'), fs::perms(0644));  // of some other build
  auto u = NewUpdater();
  const Available a = Offered(*u);
  auto got = u->Download(Context::Background(), a);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text(),
            "downloading update: the partial download does not match the build, starting over");
  EXPECT_FALSE(fs::exists(part_));
  auto again = u->Download(Context::Background(), a);
  ASSERT_TRUE(again.ok()) << again.error().Text();
  // The second call sends no Range, because the first call deleted the partial file.
  EXPECT_EQ(Ranges(), (std::vector<std::string>{"bytes=2000-", ""}));
  EXPECT_EQ(ReadAll(staged_), build);
}

TEST_F(DownloadTest, WithdrawnBuildIsNoLongerServed) {
  // Both statuses must give the same error, and each must remove the partial file.
  for (int status : {404, 410}) {
    server_.Publish("1.3.0", Build("1.3.0", 1000));
    auto u = NewUpdater();
    const Available a = Offered(*u);
    WriteFile(part_, "partial", fs::perms(0644));
    server_.Withdraw(status);
    auto got = u->Download(Context::Background(), a);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(Is(got.error(), ErrNotServed)) << status;
    EXPECT_EQ(got.error().Text(), "the offered build is no longer served");
    EXPECT_FALSE(fs::exists(part_));
    // Withdraw(0) serves the build again, so the next iteration's Check gets an offer.
    server_.Withdraw(0);
  }
}

TEST_F(DownloadTest, GatewayErrorsAreAskedAgainThreeSecondsApart) {
  const std::string build = Build("1.3.0", 2000);
  server_.Publish("1.3.0", build);
  auto u = NewUpdater();
  const Available a = Offered(*u);
  server_.FailNext(503, 3);
  // Download runs on its own thread because its pauses block on the manual clock until the test
  // advances it.
  auto done = std::async(std::launch::async, [&] { return u->Download(Context::Background(), a); });
  for (std::size_t i = 1; i <= 3; ++i) {
    // Blocks until Download is waiting on the clock, which means the pause has begun.
    ASSERT_TRUE(clock_.AwaitWaiters(1));
    // No further request before the pause is over.
    EXPECT_EQ(Ranges().size(), i);
    clock_.Advance(2999ms);
    EXPECT_EQ(Ranges().size(), i);
    clock_.Advance(1ms);
    // The server counts every request: one offer request plus i + 1 build requests. After the
    // first failure (i = 1) that is 3.
    ASSERT_TRUE(server_.AwaitRequests(i + 2));  // the version answer, then i + 1 builds
  }
  auto got = done.get();
  ASSERT_TRUE(got.ok()) << got.error().Text();
  // Three failures plus the successful fourth request.
  EXPECT_EQ(Ranges().size(), 4u);
  EXPECT_EQ(ReadAll(staged_), build);
}

TEST_F(DownloadTest, TheFourthGatewayErrorIsTheAnswer) {
  server_.Publish("1.3.0", Build("1.3.0", 2000));
  auto u = NewUpdater();
  const Available a = Offered(*u);
  struct Case {
    int status;
    int requests;
  };
  // Gateway errors are asked again; any other failure is the answer at once.
  for (Case c : {Case{503, 4}, Case{502, 4}, Case{504, 4}, Case{520, 4}, Case{527, 4}, Case{500, 1},
                 Case{528, 1}, Case{403, 1}}) {
    // The same server and updater serve every case, so counts carry over and each case measures
    // from before.
    const std::size_t before = Ranges().size();
    server_.FailNext(c.status, 4);
    auto done =
        std::async(std::launch::async, [&] { return u->Download(Context::Background(), a); });
    for (int i = 1; i < c.requests; ++i) {
      ASSERT_TRUE(clock_.AwaitWaiters(1));
      clock_.Advance(3s);
      // AwaitRequests counts all requests: the offer request, the builds seen before this case,
      // and i + 1 builds in this case. For example, before = 0 and i = 1 gives 3.
      ASSERT_TRUE(server_.AwaitRequests(before + 1 + i + 1));
    }
    auto got = done.get();
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Text(), "downloading update: HTTP " + std::to_string(c.status));
    EXPECT_EQ(Ranges().size() - before, static_cast<std::size_t>(c.requests)) << c.status;
    // Clears any failures left unused, such as the three left over when the first failure was
    // final.
    server_.FailNext(0, 0);
  }
}

TEST_F(DownloadTest, CancelDuringTheGatewayPause) {
  server_.Publish("1.3.0", Build("1.3.0", 2000));
  auto u = NewUpdater();
  const Available a = Offered(*u);
  server_.FailNext(502, 1);
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The context is copied into the lambda so the thread keeps it while the test calls cancel.
  auto done = std::async(std::launch::async, [&, c = ctx] { return u->Download(c, a); });
  ASSERT_TRUE(clock_.AwaitWaiters(1));
  // Cancels while Download waits out the pause after the 502.
  cancel();
  auto got = done.get();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text(), "downloading update: context canceled");
  EXPECT_TRUE(Is(got.error(), ErrCanceled));
}

TEST_F(DownloadTest, StalledDownloadKeepsItsBytesWithoutTheRunBitAndResumes) {
  const std::string build = Build("1.3.0", 5000);
  server_.Publish("1.3.0", build);
  // The server sends the first 1000 bytes and then goes silent until Release.
  server_.StallAfter(1000);
  auto u = NewUpdater();
  const Available a = Offered(*u);
  auto done = std::async(std::launch::async, [&] { return u->Download(Context::Background(), a); });
  // Once the first thousand bytes are in, a minute of silence ends the download.
  ASSERT_TRUE(Eventually([&] {
    auto r = Reports();
    return !r.empty() && r.back().first == 1000;
  }));
  // The total is already known from the answer's length even though only 1000 bytes have arrived.
  ASSERT_EQ(Reports().back(), Report(1000, 5000));
  ASSERT_TRUE(clock_.AwaitWaiters(1));
  clock_.Advance(59s);
  // 59 seconds of manual time is not enough. The short real wait shows Download is still running.
  EXPECT_EQ(done.wait_for(50ms), std::future_status::timeout);
  clock_.Advance(1s);
  auto got = done.get();
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(Is(got.error(), ErrStalled));
  EXPECT_EQ(got.error().Text(),
            "downloading update (1000 bytes kept, it resumes from there): the download stopped "
            "receiving");
  // The kept bytes stay in the partial file, which is still 0644.
  EXPECT_EQ(ReadAll(part_), build.substr(0, 1000));
  EXPECT_EQ(ModeOf(part_), 0644u);  // never runnable while it is a download
  EXPECT_FALSE(fs::exists(staged_));

  // Lets the server finish, so the second call can resume from the kept 1000 bytes.
  server_.Release();
  auto again = u->Download(Context::Background(), a);
  ASSERT_TRUE(again.ok()) << again.error().Text();
  EXPECT_EQ(Ranges(), (std::vector<std::string>{"", "bytes=1000-"}));
  EXPECT_EQ(ReadAll(staged_), build);
}

TEST_F(DownloadTest, BadSignatureRemovesTheDownloadAndThePayloadNeverRuns) {
  const fs::path marker = dir_.path / "payload-ran";
  // If the script ever ran, it would create the marker first, so an absent marker proves the
  // payload never ran.
  server_.Publish("1.3.0", Build("1.3.0", 4000, marker));
  server_.SignOther();
  auto u = NewUpdater();
  auto got = u->Download(Context::Background(), Offered(*u));
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(Is(got.error(), ErrSignature));
  EXPECT_EQ(got.error().Text(), "update rejected: signature verification failed");
  EXPECT_FALSE(fs::exists(part_));
  EXPECT_FALSE(fs::exists(staged_));
  EXPECT_FALSE(fs::exists(marker));
  // The running program is left as it was.
  EXPECT_EQ(ReadAll(exe_), ProgramText("1.2.3"));
}

TEST_F(DownloadTest, StagedProgramReportingAnotherVersionIsRefused) {
  // Signed and served as 1.3.0, but the program says it is 1.2.9.
  server_.Publish("1.3.0", Build("1.2.9", 2000));
  auto u = NewUpdater();
  auto got = u->Download(Context::Background(), Offered(*u));
  // Download only checks the signature, so it accepts this build; only VerifyVersion compares the
  // reported version.
  ASSERT_TRUE(got.ok()) << got.error().Text();
  Status st = VerifyVersion(Context::Background(), *got, "1.3.0");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "staged binary is 1.2.9, the server offered it as 1.3.0");
}

// Records the size of every file read whole.
class ReadSizes : public platform::FileSystemWrapper {
 public:
  using FileSystemWrapper::FileSystemWrapper;
  // Only successful reads are recorded, in call order, so sizes.back() is the last whole file
  // read.
  Result<std::string> ReadFile(const fs::path& p) override {
    auto r = t_.ReadFile(p);
    if (r.ok()) sizes.push_back(r->size());
    return r;
  }
  std::vector<std::size_t> sizes;
};

TEST_F(DownloadTest, SizeLimitIsExactlyOneHundredMebibytes) {
  ReadSizes files(platform::DefaultFS());
  // A build of exactly kMaxBinary bytes must be accepted.
  server_.Publish("1.3.0", std::string(kMaxBinary, 'b'));
  auto u = NewUpdater(&files);
  const Available a = Offered(*u);
  auto exact = u->Download(Context::Background(), a);
  ASSERT_TRUE(exact.ok()) << exact.error().Text();
  EXPECT_EQ(fs::file_size(staged_), static_cast<std::uintmax_t>(kMaxBinary));
  fs::remove(staged_);

  // Ten bytes more than the limit. The last file read then holds kMaxBinary + 1 bytes, not + 10.
  server_.SendExtra(10);
  auto over = u->Download(Context::Background(), a);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().Text(), "downloaded binary is implausibly large");
  EXPECT_EQ(files.sizes.back(), static_cast<std::size_t>(kMaxBinary + 1));
  EXPECT_FALSE(fs::exists(part_));
  EXPECT_FALSE(fs::exists(staged_));
}

TEST_F(DownloadTest, StagedNameHeldGivesInUseAfterSixTries) {
  server_.Publish("1.3.0", Build("1.3.0", 1000));
  HeldFiles files(platform::DefaultFS());
  // Only renames onto the staged name fail, so every try the updater makes is counted.
  files.fail_rename = [&](const fs::path&, const fs::path& to) { return to == staged_; };
  auto u = NewUpdater(&files);
  const Available a = Offered(*u);
  auto done = std::async(std::launch::async, [&] { return u->Download(Context::Background(), a); });
  // Runs kRenameTries - 1 times, because no pause follows the last try. Each pass advances exactly
  // one kRenamePause.
  for (int i = 1; i < kRenameTries; ++i) {
    // The i-th try failed; the next comes only after the pause.
    ASSERT_TRUE(Eventually([&] { return files.renames == i; }));
    ASSERT_TRUE(clock_.AwaitWaiters(1));
    EXPECT_EQ(files.renames, i);
    clock_.Advance(kRenamePause);
  }
  auto got = done.get();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(files.renames, kRenameTries);
  EXPECT_TRUE(Is(got.error(), ErrInUse));
  EXPECT_EQ(got.error().Text(), "staging update: rename " + part_.string() + " " +
                                    staged_.string() +
                                    ": device or resource busy (the downloaded file is in use)");
  // The failed staging leaves the partial file in place and still not runnable.
  EXPECT_EQ(ModeOf(part_), 0644u);
}

TEST(RenameWhenFree, TriesAgainTwoSecondsApart) {
  TempFolder dir;
  const fs::path from = dir.path / "a", to = dir.path / "b";
  WriteFile(from, "x", fs::perms(0644));
  HeldFiles files(platform::DefaultFS());
  int held = 2;
  // held-- > 0 fails the first two renames and lets the third succeed.
  files.fail_rename = [&](const fs::path&, const fs::path&) { return held-- > 0; };
  ManualClock clock;
  const TimePoint start = clock.Now();
  auto done = std::async(std::launch::async, [&] {
    return renameWhenFree(Context::Background(), clock, files, from, to);
  });
  for (int i = 1; i <= 2; ++i) {
    ASSERT_TRUE(Eventually([&] { return files.renames == i; }));
    ASSERT_TRUE(clock.AwaitWaiters(1));
    clock.Advance(2s);
  }
  EXPECT_TRUE(done.get().ok());
  EXPECT_EQ(files.renames, 3);
  // Two pauses of 2s each: the clock moved exactly 4s from start to success.
  EXPECT_EQ(clock.Now() - start, 4s);
  EXPECT_EQ(ReadAll(to), "x");
}

}  // namespace
}  // namespace kvn::update
