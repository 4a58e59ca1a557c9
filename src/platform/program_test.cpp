/*
 * Runs OwnProgramFile and RunForOutput against shell scripts written to a fresh temporary folder.
 * The tests cover captured output and exit status, dropping output past the limit, the message of
 * a failed start, and a deadline on a manual clock ending both the script and its background
 * child.
 */
#include "platform/program.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "base/clock.h"

namespace kvn::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class Programs : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "kvn-run-XXXXXX").string();
    // mkdtemp replaces the Xs in place, so the template must be writable data.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The 0755 mode makes the script runnable; without its run bit starting it fails.
  fs::path script(const std::string& name, const std::string& body) {
    fs::path p = dir_ / name;
    std::ofstream(p) << "#!/bin/sh\n" << body;
    ::chmod(p.c_str(), 0755);
    return p;
  }
  fs::path dir_;
};

TEST_F(Programs, OwnFileIsThisTestProgram) {
  auto own = OwnProgramFile();
  ASSERT_TRUE(own.ok()) << own.error().Text();
  EXPECT_TRUE(own->is_absolute());
  // The test binary's own file name is expected here.
  EXPECT_EQ(own->filename(), "kvn_platform_test");
}

TEST_F(Programs, ReadsOutputArgumentsAndExitStatus) {
  // The "noise" written to standard error goes to /dev/null, so only the echoed line is captured.
  fs::path p = script("say", "echo \"korvane $1\"\necho noise >&2\nexit 3\n");
  auto r = RunForOutput(Context::Background(), p, {"version"});
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->output, "korvane version\n");
  EXPECT_EQ(r->exit_code, 3);

  // Output past the limit is read and dropped, so the program is not left blocked.
  fs::path big = script("big", "head -c 200000 /dev/zero\n");
  auto b = RunForOutput(Context::Background(), big, {}, 100);
  ASSERT_TRUE(b.ok()) << b.error().Text();
  EXPECT_EQ(b->output.size(), 100u);
  EXPECT_EQ(b->exit_code, 0);
}

TEST_F(Programs, StartFailureNamesTheProgram) {
  fs::path p = dir_ / "plain";
  std::ofstream(p) << "not a program\n";  // no run bit
  auto r = RunForOutput(Context::Background(), p, {});
  ASSERT_FALSE(r.ok());
  // posix_spawn reports EACCES for a file without its run bit.
  EXPECT_EQ(r.error().Text(), "start " + p.string() + ": permission denied");
}

TEST_F(Programs, DeadlineOnTheClockEndsTheWholeGroup) {
  ManualClock clock;
  fs::path marker = dir_ / "started";
  fs::path child_pid = dir_ / "child";
  // The shell starts a sleeping child of its own; ending the group ends both.
  fs::path p = script("slow", "sleep 30 &\necho $! > " + child_pid.string() + "\ntouch " +
                                  marker.string() + "\nwait\n");
  auto [ctx, cancel] = WithTimeout(Context::Background(), clock, 60s);
  std::optional<Result<ProgramOutput>> r;
  // ctx is copied into the thread; RunForOutput blocks until the clock passes the deadline.
  std::thread t([&, c = ctx] { r = RunForOutput(c, p, {}); });
  // Waits up to about 10 s for the marker, so the clock moves only after the background child
  // exists.
  for (int i = 0; i < 5000 && !fs::exists(marker); ++i) std::this_thread::sleep_for(2ms);
  ASSERT_TRUE(fs::exists(marker));
  // Moving the manual clock to the deadline makes ctx done, which RunForOutput sees within one 20
  // ms slice.
  clock.Advance(60s);
  t.join();
  cancel();
  ASSERT_FALSE(r->ok());
  EXPECT_TRUE(Is(r->error(), ErrDeadlineExceeded));
  std::string pid;
  std::ifstream(child_pid) >> pid;
  ASSERT_FALSE(pid.empty());
  // The sleeping child is gone (or a zombie of no one's until init reaps it).
  bool gone = false;
  for (int i = 0; i < 500 && !gone; ++i) {
    std::ifstream st("/proc/" + pid + "/stat");
    std::string pidf, comm, state;
    // The third field of stat is the state; "sleep" has no spaces, so the fields stay aligned, and
    // a zombie (Z) counts as gone.
    gone = !(st >> pidf >> comm >> state) || state == "Z";
    if (!gone) std::this_thread::sleep_for(2ms);
  }
  EXPECT_TRUE(gone);
}

}  // namespace
}  // namespace kvn::platform
