/*
 * Google Test cases that build temporary terminal trees and check the expected results of server
 * and login handling. The cases cover login and server discovery from data folders, the size
 * bounds of a server directory, kept file names, a lay with its copies and stamp, choosing another
 * terminal's list, and kept logins. dataFolder builds each folder from a common.ini and a set of
 * bases subfolders.
 */
#include "mt5/servers.h"

#include <gtest/gtest.h>

#include "base/clock.h"
#include "mt5/journal.h"
#include "mt5/logins.h"
#include "mt5/test_tree.h"
#include "wine/wine.h"

namespace kvn::mt5 {
namespace {

using testing::ModeOf;
using testing::Read;
using testing::Tree;
using testing::Write;
using testing::WriteText;

// A data folder below the terminal root with a last login and server folders.
fs::path dataFolder(const Tree& t, const std::string& name, const std::string& login,
                    const std::string& server, std::vector<std::string> bases) {
  const fs::path d = t.terminal_root / name;
  // Login and Server here give the folder's last login; each bases subfolder names a server the
  // folder has used.
  WriteText(d / "config" / "common.ini", {"[Common]", "Login=" + login, "Server=" + server});
  for (const auto& b : bases) fs::create_directories(d / "bases" / b);
  return d;
}

TEST(KnownLogins, MergedSortedAndWithoutLoggedInServersTwice) {
  Tree t;
  dataFolder(t, "A", "5123", "Sim-Demo", {"Sim-Demo", "Custom", "Zeta-Live"});
  dataFolder(t, "B", "5123", "Sim-Demo", {"Sim-Demo"});
  dataFolder(t, "C", "900", "alpha-Live", {"Alpha-Live", "Sim-Demo"});
  dataFolder(t, "D", "77", "Nowhere", {"Beta"});
  // Expected: logged-in servers with their logins first, then servers from bases alone, sorted;
  // "Sim-Demo" appears once, while "Alpha-Live" is listed apart from "alpha-Live", and D's
  // "Nowhere", which has no bases folder, is absent.
  EXPECT_EQ(KnownLogins(), (std::vector<KnownLogin>{{"alpha-Live", "900"},
                                                    {"Sim-Demo", "5123"},
                                                    {"Alpha-Live", ""},
                                                    {"Beta", ""},
                                                    {"Zeta-Live", ""}}));
  // An empty login is left out of the JSON.
  EXPECT_EQ(ToJSON(KnownLogin{"Beta", ""}), R"({"server":"Beta"})");
}

TEST(KnownServer, FolderFormOfATypedName) {
  Tree t;
  dataFolder(t, "A", "1", "x", {"sim-demo"});
  dataFolder(t, "B", "1", "x", {"Sim-Demo"});
  // A typed name is matched against folder spellings: padded upper case finds "sim-demo", the
  // exact form keeps "Sim-Demo", and an unknown name comes back as typed.
  EXPECT_EQ(KnownServer("  SIM-DEMO "), (std::pair<std::string, bool>{"sim-demo", false}));
  EXPECT_EQ(KnownServer("Sim-Demo"), (std::pair<std::string, bool>{"Sim-Demo", false}));
  EXPECT_EQ(KnownServer("Other"), (std::pair<std::string, bool>{"Other", false}));
}

TEST(Directory, BoundedWholeFile) {
  Tree t;
  const fs::path d = t.terminal_root / "A";
  Write(d / "config" / "servers.dat", "");
  // An empty file and a file one byte over the bound both give no directory.
  EXPECT_FALSE(DirectoryOf(d).has_value());
  Write(d / "config" / "servers.dat", std::string(kMaxDirectoryBytes + 1, 'x'));
  EXPECT_FALSE(DirectoryOf(d).has_value());
  Write(d / "config" / "servers.dat", "dir");
  EXPECT_EQ(DirectoryOf(d).value_or(""), "dir");
}

TEST(ServerLists, KeptNames) {
  EXPECT_EQ(keptName("  ICMarkets-Demo (2)/x*y "), "icmarkets-demo (2)_x_y.dat");
  // Case folding makes both spellings share one kept file.
  EXPECT_EQ(keptName("Zürich-Live"), keptName("ZÜRICH-live"));
}

TEST(ServerLists, LayKeepsCopiesOnceAndStamps) {
  Tree t;
  const fs::path d = t.terminal_root / "A";
  fs::create_directories(d / "bases" / "Old-Server");
  Write(d / "config" / "servers.dat", "original");
  // The fixed clock makes the stamp predictable.
  ManualClock clock(ParseRFC3339("2026-12-15T08:00:00.5Z"));
  // With no kept copy and no other data folder, the website bytes are the only source.
  auto [source, s] = serveList(t.terminal_root, d, "New-Server", "from the site", clock);
  ASSERT_TRUE(s.ok()) << s.error().Text();
  EXPECT_EQ(source, "site");
  EXPECT_EQ(Read(d / "config" / "servers.dat"), "from the site");
  EXPECT_EQ(Read(d / "config" / "servers.dat.before-kvn"), "original");
  // The bases folder made Old-Server known, so the old file is kept under its folded name.
  EXPECT_EQ(Read(keptList(d, "old-server")), "original");
  EXPECT_EQ(ModeOf(keptList(d, "old-server")), 0600u) << "data copies are owner-only";
  EXPECT_EQ(Read(d / "config" / "servers.kvn"), "2026-12-15T08:00:00.5Z site New-Server\n");
  EXPECT_EQ(laidAt(d), ParseRFC3339("2026-12-15T08:00:00.5Z"));
  EXPECT_TRUE(ListForgot(d, "New-Server")) << "no journal answer since the lay";

  // A second lay leaves the first copy alone.
  ASSERT_TRUE(serveList(t.terminal_root, d, "Third", "again", clock).second.ok());
  EXPECT_EQ(Read(d / "config" / "servers.dat.before-kvn"), "original");
  // A website directory over the bound is never used.
  auto [none, ok] =
      serveList(t.terminal_root, d, "Fourth", std::string(kMaxDirectoryBytes + 1, 'x'));
  EXPECT_EQ(none, "");
  EXPECT_TRUE(ok.ok());
}

TEST(ServerLists, LargestOtherTerminalWins) {
  Tree t;
  const fs::path mine = t.terminal_root / "A";
  fs::create_directories(mine / "config");
  for (const auto& [name, bytes] :
       {std::pair{"B", std::string("small")}, {"C", std::string("much larger")}}) {
    fs::create_directories(t.terminal_root / name / "bases" / "Sim-Demo");
    Write(t.terminal_root / name / "config" / "servers.dat", bytes);
  }
  // B and C both know the server through their bases folders; C's larger file wins.
  auto [source, s] = serveList(t.terminal_root, mine, "sim-demo", "");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(source, "terminal");
  EXPECT_EQ(Read(mine / "config" / "servers.dat"), "much larger");
  // Now the terminal knows it (no lay seen in a journal yet, but the list was laid): the
  // journal answer makes it known and a further serve changes nothing.
  WriteText(
      mine / "logs" / (DayName(std::chrono::system_clock::now() + std::chrono::hours(1)) + ".log"),
      {"0\t0\t23:59:59.999\tNetwork\t'5': authorized on Sim-Demo"});
  EXPECT_FALSE(ListForgot(mine, "SIM-DEMO"));
}

TEST(KeptLogin, CopiesOwnerOnly) {
  Tree t;
  const fs::path config = t.root / "term" / "config";
  Write(config / "accounts.dat", "login");
  const fs::path kept = t.root / "kept";
  // With no kept copy yet, the terminal's login counts as newer.
  EXPECT_TRUE(loginNewer(config, kept));
  ASSERT_TRUE(copyLogin(config, kept).ok()) << "servers.dat may be missing";
  EXPECT_TRUE(HasKeptLogin(kept));
  EXPECT_EQ(ModeOf(kept / "accounts.dat"), 0600u);
  // Forgetting removes the kept login, so HasKeptLogin turns false.
  ASSERT_TRUE(ForgetKeptLogin(kept).ok());
  EXPECT_FALSE(HasKeptLogin(kept));
}

}  // namespace
}  // namespace kvn::mt5
