/*
 * Tests the MetaTrader update guard on a temporary tree with Wine forced on, using a terminal
 * whose program image is built in memory with a version resource that carries the build. One test
 * follows a pending download being set aside, the silent new build being taken back and then held.
 * Another judges silence from program and journal times, the good mark and the presence of an
 * earlier build. A third checks that nothing happens outside Wine and how malformed build files
 * read.
 */
#include "mt5/update.h"

#include <gtest/gtest.h>

#include "mt5/fault.h"
#include "mt5/folders.h"
#include "mt5/pe.h"
#include "mt5/test_tree.h"
#include "wine/wine.h"

namespace kvn::mt5 {
namespace {

using testing::Read;
using testing::Tree;
using testing::Write;

// Writes v little-endian, low byte first; b must already be long enough, which program ensures by
// sizing its buffer up front.
void put16(std::string& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<char>(v);
  b[at + 1] = static_cast<char>(v >> 8);
}
// Four bytes, lowest first: 0x1000 becomes 00 10 00 00.
void put32(std::string& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<char>(v >> (8 * i));
}

// A 64-bit Windows program whose version resource carries 5.0.0.<build>.
std::string program(int build) {
  // Every byte not set below stays zero, so only the fields a reader of the version resource needs
  // are filled in.
  std::string b(0x600, '\0');
  b[0] = 'M';
  b[1] = 'Z';
  // The DOS header's field at 0x3C points at the PE signature, which is written at 0x40.
  put32(b, 0x3C, 0x40);
  b.replace(0x40, 4, std::string("PE\0\0", 4));
  put16(b, 0x40 + 6, 1);     // sections
  put16(b, 0x40 + 20, 240);  // optional header size
  // The optional header follows the 4-byte signature and the 20-byte file header: 0x40 + 4 + 20 =
  // 0x58.
  const std::size_t opt = 0x58;
  put16(b, opt, 0x20B);
  put32(b, opt + 112 + 16, 0x1000);  // resource directory
  put32(b, opt + 112 + 20, 0x200);
  // The single section header follows the 240-byte optional header and maps address 0x1000, where
  // the resource directory points, to file offset 0x400.
  const std::size_t sec = opt + 240;
  put32(b, sec + 8, 0x200);
  put32(b, sec + 12, 0x1000);
  put32(b, sec + 16, 0x200);
  put32(b, sec + 20, 0x400);
  // The version block lies 0x40 into that data, at file offset 0x440, and the build fills the
  // 32-bit word at info + 12.
  const std::size_t info = 0x400 + 0x40;
  put32(b, info, 0xFEEF04BD);
  put32(b, info + 8, 0x00050000);
  put32(b, info + 12, static_cast<std::uint32_t>(build));
  return b;
}

struct Guarded {
  Tree tree;
  wine::ScopedOverride under_wine{true};
  // Members initialize in declaration order, so tree must come before exe, exe before folder, and
  // folder before updates.
  fs::path exe = tree.data / "local" / "terminals" / "p_5" / "terminal64.exe";
  fs::path folder = exe.parent_path();
  fs::path updates = updateDirOf(folder);
  Guarded() {
    Write(exe, program(4600));
    Write(folder / "MetaEditor64.exe", "editor 4600");
  }
};

TEST(UpdateGuard, PendingBuildIsSetAsideAndRolledBackThenHeld) {
  Guarded g;
  EXPECT_EQ(InstalledBuild(g.exe.string()), 4600);
  // Only files named terminal64.exe.<build> count as a download; readme.txt is ignored, so 4620 is
  // reported.
  Write(g.updates / "terminal64.exe.4620", "new");
  Write(g.updates / "readme.txt", "x");
  EXPECT_EQ(PendingUpdate(g.exe.string()), 4620);

  log::Logger logger;
  auto sink = std::make_shared<log::MemorySink>();
  logger.SetSinks({sink});
  GuardUpdate(g.exe.string(), logger);
  EXPECT_TRUE(sink->Has({"the files that run now are set aside first", "pending=4620"}));
  EXPECT_EQ(Read(g.folder / "kvn-safe" / "build"), "4600");
  EXPECT_EQ(Read(g.folder / "kvn-safe" / "MetaEditor64.exe"), "editor 4600");
  // A second guard of the same running build copies nothing again.
  fs::remove(g.folder / "kvn-safe" / "MetaEditor64.exe");
  GuardUpdate(g.exe.string(), logger);
  EXPECT_FALSE(fs::exists(g.folder / "kvn-safe" / "MetaEditor64.exe"));

  // MetaTrader installs the new build; it stays silent; it is taken back.
  Write(g.exe, program(4620));
  Write(g.folder / "metatester64.exe", "tester 4620");
  LaunchOptions opt;
  opt.logger = &logger;
  // The running 4620 differs from the set-aside 4600, so 4600 is copied back; the pair gives the
  // failed build, then the restored one.
  auto [builds, s] = TakeBackUpdate(g.exe.string(), opt);
  ASSERT_TRUE(s.ok()) << s.error().Text();
  EXPECT_EQ(builds, (std::pair<int, int>{4620, 4600}));
  EXPECT_EQ(terminalBuild(g.exe), 4600);
  EXPECT_FALSE(fs::exists(g.folder / "metatester64.exe")) << "the set-aside build had none";
  EXPECT_FALSE(fs::exists(g.updates / "terminal64.exe.4620"));
  // Adding the failed build to held is what makes later downloads of it be removed.
  EXPECT_EQ(readBuilds(g.folder / "kvn-safe" / "held"), std::vector<int>{4620});

  // The held build downloaded again is removed and never reported.
  Write(g.updates / "terminal64.exe.4620", "new again");
  // A download of a held build is not reported as pending, and the next guard deletes it.
  EXPECT_EQ(PendingUpdate(g.exe.string()), 0);
  GuardUpdate(g.exe.string(), logger);
  EXPECT_FALSE(fs::exists(g.updates / "terminal64.exe.4620"));
  EXPECT_TRUE(sink->Has({"downloaded again — removed"}));
}

TEST(UpdateGuard, SilentNewBuildUntilItWritesOrConnects) {
  Guarded g;
  const std::string setting = g.exe.string();
  const auto now = fs::file_time_type::clock::now();
  // The update came a minute ago; the last journal is older.
  Write(g.folder / "kvn-safe" / "build", "4600");
  Write(g.exe, program(4620));
  // The program is dated 60 s ago and the only journal an hour ago, so no journal follows the
  // change.
  fs::last_write_time(g.exe, now - std::chrono::seconds(60));
  Write(g.folder / "logs" / "20260105.log", "before the update");
  fs::last_write_time(g.folder / "logs" / "20260105.log", now - std::chrono::hours(1));
  EXPECT_TRUE(UpdateSilent(setting));
  ManualClock clock(std::chrono::system_clock::now());
  // An age of 60 s passes a 40 s threshold but not a 120 s one.
  EXPECT_TRUE(UpdateSilentFor(setting, std::chrono::seconds(40), clock));
  EXPECT_FALSE(UpdateSilentFor(setting, std::chrono::seconds(120), clock)) << "too new to judge";

  // A journal line after the program changed: it started, however long the expert stays away.
  Write(g.folder / "logs" / "20260106.log", "started");
  EXPECT_FALSE(UpdateSilent(setting));
  fs::remove(g.folder / "logs" / "20260106.log");

  // Without an earlier build to put back it is not taken for silent; a regular install of
  // another build is one.
  Write(g.folder / "kvn-safe" / "build", "4620");
  // With kvn-safe recording the running 4620 there is nothing earlier; the regular install of 4600
  // then provides an earlier build.
  EXPECT_FALSE(UpdateSilent(setting));
  g.tree.Install("MetaTrader 5", program(4600));
  EXPECT_TRUE(UpdateSilent(setting));

  // A build that connected its expert is good: never silent again.
  MarkGoodBuild(setting);
  EXPECT_EQ(Read(g.folder / "kvn-safe" / "good"), "4620");
  EXPECT_EQ(goodBuild(g.folder), 4620);
  EXPECT_FALSE(UpdateSilent(setting));
  {
    // Outside Wine the guard reports no silence and records no good build, even with the good mark
    // removed.
    wine::ScopedOverride native(false);
    fs::remove(g.folder / "kvn-safe" / "good");
    EXPECT_FALSE(UpdateSilent(setting));
    MarkGoodBuild(setting);
    EXPECT_FALSE(fs::exists(g.folder / "kvn-safe" / "good")) << "nothing outside Wine";
  }
}

TEST(UpdateGuard, NothingOutsideWineAndNoEarlierBuild) {
  Guarded g;
  {
    wine::ScopedOverride native(false);
    Write(g.updates / "terminal64.exe.4620", "new");
    // Outside Wine the download is not reported and TakeBackUpdate fails as not guarded, yet
    // InstalledBuild still reads 4600 from the program.
    EXPECT_EQ(PendingUpdate(g.exe.string()), 0);
    auto [builds, s] = TakeBackUpdate(g.exe.string());
    EXPECT_EQ(KindOf(s.error()), kNotFound);
    EXPECT_TRUE(Is(s.error(), ErrNotGuarded));
    EXPECT_EQ(InstalledBuild(g.exe.string()), 4600);
  }
  // Called directly, with no kvn-safe build and an empty regular folder, there is nothing to
  // restore.
  auto back = takeBack(g.folder, g.updates, "", 4600, 0);
  ASSERT_FALSE(back.ok());
  EXPECT_EQ(back.error().Text(), "mt5: no earlier build to put back");
  // Trailing text makes a single build read as 0, while a held list skips the words and keeps the
  // numbers.
  Write(g.folder / "kvn-safe" / "build", "12 x");
  EXPECT_EQ(readBuild(g.folder / "kvn-safe" / "build"), 0);
  Write(g.folder / "kvn-safe" / "held", "4620 word 4630\n");
  EXPECT_EQ(readBuilds(g.folder / "kvn-safe" / "held"), (std::vector<int>{4620, 4630}));
}

}  // namespace
}  // namespace kvn::mt5
