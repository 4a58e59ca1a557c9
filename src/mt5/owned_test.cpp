#include "mt5/owned.h"

#include <gtest/gtest.h>

#include "mt5/fault.h"
#include "mt5/folders.h"
#include "mt5/pe.h"
#include "mt5/test_tree.h"

namespace kvn::mt5 {
namespace {

using testing::ModeOf;
using testing::Read;
using testing::Tree;
using testing::Write;

void put32(std::string& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<char>(v >> (8 * i));
}

// A minimal Windows program: one section whose raw data ends at 0x400.
std::string peFile() {
  std::string b(0x400, '\0');
  b[0] = 'M';
  b[1] = 'Z';
  put32(b, 0x3C, 0x40);
  b.replace(0x40, 4, std::string("PE\0\0", 4));
  b[0x40 + 6] = 1;                    // one section
  const std::size_t sec = 0x40 + 24;  // no optional header
  put32(b, sec + 16, 0x200);          // raw size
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
  EXPECT_EQ(ModeOf(*exe), 0755u);
  EXPECT_EQ(ModeOf(target / "Config" / "common.ini"), 0600u);
  EXPECT_TRUE(fs::exists(target / "Bases" / "Sim" / "symbols.dat"));
  EXPECT_TRUE(fs::exists(target / "Sounds" / "ok.wav"));
  EXPECT_EQ(Read(target / "Terminal.ico"), "icon");
  EXPECT_FALSE(fs::exists(target / "MQL5"));
  EXPECT_FALSE(fs::exists(target / "terminal64.exe.part"));

  // A cut-off copy is made again; a whole one is left alone.
  fs::resize_file(*exe, 0x300);
  EXPECT_FALSE(whole(*exe));
  ASSERT_TRUE(CreateTerminal(base, target).ok());
  EXPECT_EQ(fs::file_size(*exe), 0x400u);
  Write(target / "Sounds" / "ok.wav", "changed");
  ASSERT_TRUE(CreateTerminal(base, target).ok());
  EXPECT_EQ(Read(target / "Sounds" / "ok.wav"), "changed");

  // A portable base (it has logs) gives a copy without Bases.
  fs::create_directories(base.parent_path() / "logs");
  const fs::path second = TerminalDir(t.data / "local", "p_8");
  ASSERT_TRUE(CreateTerminal(base, second).ok());
  EXPECT_FALSE(fs::exists(second / "Bases"));

  EXPECT_EQ(KindOf(CreateTerminal("", second).error()), kNoInstall);
}

TEST(RemoveTerminal, RefusesTerminalsTheAppDidNotCreate) {
  Tree t;
  const fs::path mine = t.Install("MetaTrader 5");
  Status s = RemoveTerminal(mine);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(Is(s.error(), ErrNotOwned));
  EXPECT_EQ(s.error().Text(),
            "refusing to remove \"" + mine.string() + "\": not a terminal this app created");
  EXPECT_TRUE(fs::exists(mine));

  const fs::path own = TerminalDir(t.data / "local", "p_3") / "terminal64.exe";
  Write(own, "MZ");
  fs::create_directories(own.parent_path() / "logs");
  ASSERT_TRUE(RemoveTerminal(own).ok());
  EXPECT_FALSE(fs::exists(own.parent_path()));
}

}  // namespace
}  // namespace kvn::mt5
