/*
 * Tests the data-folder rules on a Tree fixture whose program_files, terminal_root and data
 * folders the platform path functions map through drive C. The cases cover the hashed name's case
 * rules, path mapping both ways, each branch of DataDir and the edges of Owned.
 */
#include "mt5/folders.h"

#include <gtest/gtest.h>

#include <chrono>

#include "mt5/fault.h"
#include "mt5/test_tree.h"
#include "platform/windows_folders.h"
#include "wine/wine.h"

namespace kvn::mt5 {
namespace {

using testing::Tree;
using testing::Write;
using testing::WriteText;

constexpr const char* kMT5Hash = "D0E8209F77C8CF37AD8BF550E51FF075";

void touchJournal(const fs::path& data_dir, const std::string& name, std::chrono::seconds age) {
  // A minimal journal body; the write time is set back by `age` so journals are ordered by their
  // times.
  Write(data_dir / "logs" / name, "\xFF\xFE");
  fs::last_write_time(data_dir / "logs" / name, fs::file_time_type::clock::now() - age);
}

TEST(DataFolderName, IsTheDigestOfTheUpperCasedPath) {
  EXPECT_EQ(HashedName("C:\\Program Files\\MetaTrader 5"), kMT5Hash);
  EXPECT_EQ(HashedName("c:\\program files\\metatrader 5"), kMT5Hash);
  // HashedName hashes the text as given, so a trailing backslash yields another digest.
  EXPECT_NE(HashedName("C:\\Program Files\\MetaTrader 5\\"), kMT5Hash);
}

TEST(DataFolderName, WinePrefixFoldersAreSeenThroughDriveC) {
  Tree t;
  EXPECT_EQ(platform::WindowsPathOf(t.program_files / "MetaTrader 5"),
            "C:\\Program Files\\MetaTrader 5");
  EXPECT_EQ(platform::WindowsPathOf("/opt/mt5"), "Z:\\opt\\mt5");
  EXPECT_EQ(platform::HostPathOf("C:\\Program Files\\MetaTrader 5\\"),
            t.program_files / "MetaTrader 5");
  EXPECT_EQ(platform::HostPathOf("Z:\\opt\\mt5"), fs::path("/opt/mt5"));
  // Text that is not a drive path maps to an empty path.
  EXPECT_EQ(platform::HostPathOf("no path"), fs::path());
}

TEST(DataDir, InstallPathWithoutFolderIsNotFound) {
  Tree t;
  // A bare file name has no folder part, so DataDir fails before touching the disk.
  auto dir = DataDir("terminal64.exe");
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(KindOf(dir.error()), kNotFound);
  EXPECT_EQ(dir.error().Text(), "mt5: empty install path");
}

TEST(DataDir, HashedFolderEvenWhenMissing) {
  Tree t;
  const fs::path exe = t.Install("MetaTrader 5");
  auto dir = DataDir(exe);
  ASSERT_TRUE(dir.ok()) << dir.error().Text();
  EXPECT_EQ(*dir, t.terminal_root / kMT5Hash);
}

TEST(DataDir, OriginTxtOfAnotherFolderWinsAfterAMove) {
  Tree t;
  const fs::path exe = t.Install("MetaTrader 5");
  for (const char* line :
       {"C:\\Program Files\\MetaTrader 5", "  c:\\program files\\METATRADER 5\\  ",
        "C:/Program Files/MetaTrader 5/"}) {
    // Cleared each round so folders from an earlier spelling cannot match.
    fs::remove_all(t.terminal_root);
    WriteText(t.terminal_root / "0AAA" / "origin.txt", {"C:\\Elsewhere"});
    // 0AAA is listed first but names another place; 1BBB must still win for each spelling, which
    // differ in case, padding and separators.
    WriteText(t.terminal_root / "1BBB" / "origin.txt", {line, ""});
    auto dir = DataDir(exe);
    ASSERT_TRUE(dir.ok());
    EXPECT_EQ(*dir, t.terminal_root / "1BBB") << line;
  }
}

TEST(DataDir, PortableAndWine) {
  Tree t;
  const fs::path exe = t.Install("MetaTrader 5");
  // A "logs" folder makes the install portable; removing it returns to the hashed folder; Wine
  // overrides both.
  fs::create_directories(exe.parent_path() / "logs");
  EXPECT_EQ(*DataDir(exe), exe.parent_path());
  fs::remove_all(exe.parent_path() / "logs");
  EXPECT_EQ(*DataDir(exe), t.terminal_root / kMT5Hash);
  wine::ScopedOverride under_wine(true);
  EXPECT_EQ(*DataDir(exe), exe.parent_path());
}

TEST(DataDir, AppOwnedInstallFollowsTheNewerJournal) {
  Tree t;
  const fs::path install = t.data / "local" / "terminals" / "p_7";
  Write(install / "terminal64.exe", "MZ");
  const fs::path roaming = t.terminal_root / HashedName(platform::WindowsPathOf(install));
  fs::create_directories(roaming);

  // With no journals both times are zero, so the strict comparison fails and the install folder
  // wins.
  EXPECT_EQ(*DataDir(install / "terminal64.exe"), install) << "no journals at all";
  touchJournal(install, "20261214.log", std::chrono::hours(2));
  // A roaming journal one hour old beats an install journal two hours old, so DataDir switches to
  // the roaming folder.
  touchJournal(roaming, "20261215.LOG", std::chrono::hours(1));
  EXPECT_EQ(*DataDir(install / "terminal64.exe"), roaming);
  // A journal one minute old in the install folder takes it back.
  touchJournal(install, "20261215.log", std::chrono::minutes(1));
  EXPECT_EQ(*DataDir(install / "terminal64.exe"), install);
}

TEST(Owned, OnlyBelowTheTerminalsFolder) {
  const fs::path local = "/home/u/.cache/Korvane";
  EXPECT_TRUE(Owned(local, local / "terminals" / "p_1" / "terminal64.exe"));
  EXPECT_FALSE(Owned(local, local / "terminals"));
  // Lexical cleaning resolves "..", so this lands in local/x, outside terminals.
  EXPECT_FALSE(Owned(local, local / "terminals" / ".." / "x" / "terminal64.exe"));
  // A sibling whose name merely starts with "terminals" is not below it.
  EXPECT_FALSE(Owned(local, "/home/u/.cache/Korvane/terminals-old/terminal64.exe"));
}

}  // namespace
}  // namespace kvn::mt5
