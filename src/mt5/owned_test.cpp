/*
 * Tests app-owned terminal operations in temporary trees: name checks, copying a base install,
 * carrying roaming data back, moving and removing. Roamed builds an owned terminal p_1 whose
 * roaming folder holds a newer journal and common.ini but an older notes.txt, plus origin.txt, a
 * program file and PORTABLE.TXT that must never be carried. peFile builds a minimal Windows
 * executable whose size equals the end of its one section, so cutting the file short makes whole()
 * fail.
 */
#include "mt5/owned.h"

#include <gtest/gtest.h>

#include "mt5/fault.h"
#include "mt5/folders.h"
#include "mt5/pe.h"
#include "mt5/test_tree.h"
#include "platform/windows_folders.h"
#include "wine/wine.h"

namespace kvn::mt5 {
namespace {

using testing::ModeOf;
using testing::Read;
using testing::Tree;
using testing::Write;
using testing::WriteText;

// Sets a file's modification time `offset` away from now.
void age(const fs::path& p, std::chrono::seconds offset) {
  // A negative offset puts the time in the past, e.g. -7200 s is two hours ago.
  fs::last_write_time(p, fs::file_time_type::clock::now() + offset);
}

// An app-owned terminal p_1 whose data MetaTrader has moved to its roaming folder.
struct Roamed {
  Tree tree;
  // Lying below the local folder's terminals folder makes this terminal app-owned.
  fs::path exe = TerminalDir(tree.data / "local", "p_1") / "terminal64.exe";
  fs::path folder = exe.parent_path();
  // The roaming data folder MetaTrader would use for this install folder.
  fs::path roaming = hashedDataDir(folder)->dir;
  log::Logger logger;
  std::shared_ptr<log::MemorySink> sink = std::make_shared<log::MemorySink>();
  Roamed() {
    logger.SetSinks({sink});
    Write(exe, "MZ install");
    Write(folder / "logs" / "20260101.log", "old");
    // The install's journal and common.ini are two hours old while the roaming ones are one minute
    // old, so the roaming journal is the latest and its common.ini wins.
    age(folder / "logs" / "20260101.log", std::chrono::seconds(-7200));
    Write(folder / "config" / "common.ini", "install's");
    age(folder / "config" / "common.ini", std::chrono::seconds(-7200));
    Write(folder / "MQL5" / "Files" / "notes.txt", "install's, newer");
    Write(roaming / "logs" / "20260105.log", "new");
    age(roaming / "logs" / "20260105.log", std::chrono::seconds(-60));
    Write(roaming / "config" / "common.ini", "roaming's");
    age(roaming / "config" / "common.ini", std::chrono::seconds(-60));
    Write(roaming / "MQL5" / "Files" / "notes.txt", "roaming's, older");
    // The roaming notes.txt is an hour old while the install's was just written, so the install's
    // copy stays.
    age(roaming / "MQL5" / "Files" / "notes.txt", std::chrono::seconds(-3600));
    WriteText(roaming / "origin.txt", {platform::WindowsPathOf(folder)});
    Write(roaming / "terminal64.exe", "MZ roaming");
    Write(roaming / "PORTABLE.TXT", "x");
  }
};

void put32(std::string& b, std::size_t at, std::uint32_t v) {
  // Writes v little-endian into four bytes starting at the given offset.
  for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<char>(v >> (8 * i));
}

// A minimal Windows program: one section whose raw data ends at 0x400.
std::string peFile() {
  std::string b(0x400, '\0');
  b[0] = 'M';
  b[1] = 'Z';
  // The four bytes at 0x3C point to the signature at 0x40.
  put32(b, 0x3C, 0x40);
  b.replace(0x40, 4, std::string("PE\0\0", 4));
  b[0x40 + 6] = 1;                    // one section
  // The section header begins 24 bytes after the signature, at 0x58.
  const std::size_t sec = 0x40 + 24;  // no optional header
  put32(b, sec + 16, 0x200);          // raw size
  // Raw data from 0x200 of size 0x200 ends at 0x400, the file's full length.
  put32(b, sec + 20, 0x200);          // raw offset
  return b;
}

TEST(TerminalName, IdOrASafeKey) {
  EXPECT_EQ(*TerminalName(42, "gold"), "p_42");
  EXPECT_EQ(*TerminalName(0, "gold-2_x"), "gold-2_x");
  for (const std::string& bad :
       std::vector<std::string>{"", "..", "../x", "a/b", "a\\b", "CON ", std::string(65, 'a')}) {
    auto n = TerminalName(0, bad);
    ASSERT_FALSE(n.ok()) << bad;
    EXPECT_TRUE(Is(n.error(), ErrBadTerminalName)) << bad;
  }
}

TEST(CreateTerminal, CopiesTheListedFoldersAndTheProgramLast) {
  Tree t;
  const fs::path base = t.Install("MetaTrader 5", peFile());
  Write(base.parent_path() / "Terminal.ico", "icon");
  Write(base.parent_path() / "Config" / "common.ini", "x");
  Write(base.parent_path() / "Bases" / "Sim" / "symbols.dat", "s");
  Write(base.parent_path() / "Sounds" / "ok.wav", "w");
  Write(base.parent_path() / "MQL5" / "Experts" / "x.ex5", "not copied");
  const fs::path target = TerminalDir(t.data / "local", *TerminalName(7, "gold"));

  auto exe = CreateTerminal(base, target);
  ASSERT_TRUE(exe.ok()) << exe.error().Text();
  EXPECT_TRUE(whole(*exe));
  // The program is left executable, while copied files get owner-only modes.
  EXPECT_EQ(ModeOf(*exe), 0755u);
  EXPECT_EQ(ModeOf(target / "Config" / "common.ini"), 0600u);
  EXPECT_TRUE(fs::exists(target / "Bases" / "Sim" / "symbols.dat"));
  EXPECT_TRUE(fs::exists(target / "Sounds" / "ok.wav"));
  EXPECT_EQ(Read(target / "Terminal.ico"), "icon");
  // MQL5 is not among the copied folders.
  EXPECT_FALSE(fs::exists(target / "MQL5"));
  EXPECT_FALSE(fs::exists(target / "terminal64.exe.part"));

  // A cut-off copy is made again; a whole one is left alone.
  fs::resize_file(*exe, 0x300);
  EXPECT_FALSE(whole(*exe));
  ASSERT_TRUE(CreateTerminal(base, target).ok());
  EXPECT_EQ(fs::file_size(*exe), 0x400u);
  // Changes made in a whole copy survive a second CreateTerminal.
  Write(target / "Sounds" / "ok.wav", "changed");
  ASSERT_TRUE(CreateTerminal(base, target).ok());
  EXPECT_EQ(Read(target / "Sounds" / "ok.wav"), "changed");

  // A portable base (it has logs) gives a copy without Bases.
  fs::create_directories(base.parent_path() / "logs");
  const fs::path second = TerminalDir(t.data / "local", "p_8");
  ASSERT_TRUE(CreateTerminal(base, second).ok());
  EXPECT_FALSE(fs::exists(second / "Bases"));

  // An empty base path fails as kNoInstall.
  EXPECT_EQ(KindOf(CreateTerminal("", second).error()), kNoInstall);
}

TEST(CarryBack, NewerFilesComeHomeAndTheRoamingFolderGoes) {
  Roamed r;
  // Before carrying, DataDir picks the roaming folder because its journal is newer.
  EXPECT_EQ(*DataDir(r.exe), r.roaming) << "the roaming folder wrote last";
  carryBack(r.exe, r.logger);
  EXPECT_EQ(Read(r.folder / "config" / "common.ini"), "roaming's");
  EXPECT_EQ(Read(r.folder / "logs" / "20260105.log"), "new");
  EXPECT_EQ(Read(r.folder / "MQL5" / "Files" / "notes.txt"), "install's, newer");
  EXPECT_EQ(Read(r.exe), "MZ install") << "program files are never carried";
  EXPECT_FALSE(fs::exists(r.folder / "origin.txt"));
  EXPECT_FALSE(fs::exists(r.folder / "PORTABLE.TXT"));
  EXPECT_FALSE(fs::exists(r.roaming));
  EXPECT_TRUE(r.sink->Has({"brought the terminal's data back into its install", "from="}));
  // Once the roaming folder is gone, DataDir falls back to the install folder.
  EXPECT_EQ(*DataDir(r.exe), r.folder);

  // Nothing newer there: nothing is carried.
  Write(r.roaming / "logs" / "20251201.log", "older still");
  age(r.roaming / "logs" / "20251201.log", std::chrono::seconds(-86400));
  auto [carried, s] = carryRoaming(r.folder, r.roaming);
  EXPECT_FALSE(carried);
  EXPECT_TRUE(s.ok());
  EXPECT_TRUE(fs::exists(r.roaming));
}

TEST(CarryBack, OnlyForOwnTerminalsOutsideWineAndDepthBounded) {
  Roamed r;
  {
    // Under Wine nothing is carried, so the install's own common.ini stays.
    wine::ScopedOverride under_wine(true);
    carryBack(r.exe, r.logger);
    EXPECT_EQ(Read(r.folder / "config" / "common.ini"), "install's");
  }
  const fs::path mine = r.tree.Install("MetaTrader 5");
  // An install outside the terminals folder is not app-owned, so the roaming folder is untouched.
  carryBack(mine, r.logger);  // not app-owned: never touched
  EXPECT_TRUE(fs::exists(r.roaming));

  fs::path deep = r.roaming;
  // Seventy nested folders exceed the 64-level limit, so the walk stops with an error after having
  // begun carrying.
  for (int i = 0; i < 70; ++i) deep /= "d";
  Write(deep / "f.txt", "x");
  auto [carried, s] = carryRoaming(r.folder, r.roaming);
  EXPECT_TRUE(carried);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().Text().starts_with("mt5: carrying the data into the install: "));
  EXPECT_NE(s.error().Text().find("folders nested too deeply"), std::string::npos);
  // carryBack logs the failure as a warning rather than returning it.
  carryBack(r.exe, r.logger);
  EXPECT_TRUE(r.sink->Has({"could not bring the terminal's data back into its install"}));
}

TEST(MoveTerminal, PortableInstallMovesWithItsData) {
  Tree t;
  const fs::path exe = TerminalDir(t.data / "local", "gold") / "terminal64.exe";
  const fs::path to = TerminalDir(t.data / "local", "p_9");
  Write(exe, "MZ");
  Write(exe.parent_path() / "logs" / "20260105.log", "j");
  WriteText(exe.parent_path() / "origin.txt", {platform::WindowsPathOf(exe.parent_path())});
  // A folder below the terminal root whose origin.txt names the install, as MetaTrader keeps it.
  const fs::path note = t.terminal_root / "NOTE";
  WriteText(note / "origin.txt", {platform::WindowsPathOf(exe.parent_path())});

  // The install holds its own data, so the whole folder moves and both origin.txt files are
  // rewritten to the new place.
  auto moved = MoveTerminal(exe, to);
  ASSERT_TRUE(moved.ok()) << moved.error().Text();
  EXPECT_EQ(*moved, to / "terminal64.exe");
  EXPECT_TRUE(fs::exists(to / "logs" / "20260105.log"));
  EXPECT_FALSE(fs::exists(exe.parent_path()));
  EXPECT_EQ(testing::ReadText(to / "origin.txt"), Lines{platform::WindowsPathOf(to)});
  EXPECT_EQ(testing::ReadText(note / "origin.txt"), Lines{platform::WindowsPathOf(to)});

  // Onto something that is there: nothing moves.
  const fs::path other = TerminalDir(t.data / "local", "p_10");
  fs::create_directories(other);
  // The target exists, so the move is refused and the install stays where it was.
  auto there = MoveTerminal(*moved, other);
  ASSERT_FALSE(there.ok());
  EXPECT_EQ(there.error().Text(), "mt5: " + other.string() + " is already there");
  EXPECT_TRUE(fs::exists(*moved));

  // A terminal the app did not create is never moved.
  const fs::path mine = t.Install("MetaTrader 5");
  auto refused = MoveTerminal(mine, TerminalDir(t.data / "local", "p_11"));
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(Is(refused.error(), ErrNotOwned));
  EXPECT_TRUE(fs::exists(mine));
}

TEST(MoveTerminal, RoamingDataMovesToTheNewFoldersDigestOrNothingMoves) {
  Roamed r;
  // Under Wine carryBack does nothing, so the move takes the roaming branch.
  wine::ScopedOverride under_wine(true);  // the data stays in the roaming folder
  const fs::path to = TerminalDir(r.tree.data / "local", "p_2");
  const fs::path new_data = hashedDataDir(to)->dir;

  // origin.txt cannot be written (a folder stands in its place): both renames are undone.
  fs::remove(r.roaming / "origin.txt");
  fs::create_directories(r.roaming / "origin.txt" / "x");
  auto failed = MoveTerminal(r.exe, to);
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(fs::exists(r.exe));
  EXPECT_TRUE(fs::exists(r.roaming / "config" / "common.ini"));
  EXPECT_FALSE(fs::exists(to));
  EXPECT_FALSE(fs::exists(new_data));
  fs::remove_all(r.roaming / "origin.txt");

  // A data folder for the new place is there already: refused before anything moves.
  fs::create_directories(new_data);
  auto taken = MoveTerminal(r.exe, to);
  ASSERT_FALSE(taken.ok());
  EXPECT_EQ(taken.error().Text(), "mt5: a data folder for " + to.string() + " is already there");
  fs::remove(new_data);

  // The install moves to p_2 and its roaming data to the folder derived for p_2, with origin.txt
  // naming the new place.
  auto moved = MoveTerminal(r.exe, to);
  ASSERT_TRUE(moved.ok()) << moved.error().Text();
  EXPECT_EQ(*moved, to / "terminal64.exe");
  EXPECT_FALSE(fs::exists(r.folder));
  EXPECT_FALSE(fs::exists(r.roaming));
  EXPECT_EQ(Read(new_data / "config" / "common.ini"), "roaming's");
  EXPECT_EQ(testing::ReadText(new_data / "origin.txt"), Lines{platform::WindowsPathOf(to)});
  EXPECT_EQ(*DataDir(*moved), new_data);
}

TEST(RemoveTerminal, UnderWineAlsoMetaTradersNote) {
  Tree t;
  wine::ScopedOverride under_wine(true);
  const fs::path own = TerminalDir(t.data / "local", "p_4") / "terminal64.exe";
  Write(own, "MZ");
  // AAAA names the owned install and must go; BBBB names another install and must stay.
  const fs::path note = t.terminal_root / "AAAA";
  WriteText(note / "origin.txt", {platform::WindowsPathOf(own.parent_path())});
  const fs::path other = t.terminal_root / "BBBB";
  WriteText(other / "origin.txt", {"C:\\Program Files\\MetaTrader 5"});
  ASSERT_TRUE(RemoveTerminal(own).ok());
  EXPECT_FALSE(fs::exists(own.parent_path()));
  EXPECT_FALSE(fs::exists(note));
  EXPECT_TRUE(fs::exists(other));
}

TEST(RemoveTerminal, RefusesTerminalsTheAppDidNotCreate) {
  Tree t;
  const fs::path mine = t.Install("MetaTrader 5");
  Status s = RemoveTerminal(mine);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(Is(s.error(), ErrNotOwned));
  // Refusals carry ErrNotOwned and leave the install in place.
  EXPECT_EQ(s.error().Text(),
            "refusing to remove \"" + mine.string() + "\": not a terminal this app created");
  EXPECT_TRUE(fs::exists(mine));

  const fs::path own = TerminalDir(t.data / "local", "p_3") / "terminal64.exe";
  Write(own, "MZ");
  // The logs folder makes the owned install hold its own data, which is removed with it.
  fs::create_directories(own.parent_path() / "logs");
  ASSERT_TRUE(RemoveTerminal(own).ok());
  EXPECT_FALSE(fs::exists(own.parent_path()));
}

}  // namespace
}  // namespace kvn::mt5
