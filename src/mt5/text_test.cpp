/*
 * Tests the UTF-16 reader and writer against hand-built byte files in a temporary Tree, and checks
 * the case and Windows path rules. utf16 turns a u16 string into little-endian bytes without a
 * mark, so the expected files can be written as text. The cases cover line ends, an odd last byte,
 * surrogates, refused marks, missing files, CR LF and permission bits on write-back, and a rename
 * that fails through a file-system wrapper.
 */
#include "mt5/text.h"

#include <gtest/gtest.h>

#include "mt5/test_tree.h"
#include "platform/fs.h"

namespace kvn::mt5 {
namespace {

using testing::Read;
using testing::Tree;
using testing::Write;

// Hex escapes in a u"" literal give raw code units, so lone surrogates pass through unchanged for
// the decoder to see.
std::string utf16(std::u16string_view s) {
  std::string out;
  for (char16_t c : s) {
    out.push_back(static_cast<char>(c & 0xFF));
    out.push_back(static_cast<char>(c >> 8));
  }
  return out;
}

TEST(UTF16Text, ReadsWhatMetaTraderWrites) {
  Tree t;
  struct Case {
    const char* name;
    std::string bytes;
    Lines want;
  };
  // "mark only" expects one empty line, not none, because splitting always yields a line.
  const Case cases[] = {
      {"mark only", "\xFF\xFE", {""}},
      {"CR LF with final break",
       "\xFF\xFE" + utf16(u"[Common]\r\nLogin=5\r\n"),
       {"[Common]", "Login=5", ""}},
      {"LF only", "\xFF\xFE" + utf16(u"a\nb"), {"a", "b"}},
      {"odd last byte ignored", "\xFF\xFE" + utf16(u"ab") + "x", {"ab"}},
      {"pair and lone surrogate",
       "\xFF\xFE" + utf16(u"\xD83D\xDE00-\xD800-\xDC00"),
       {"\xF0\x9F\x98\x80-\xEF\xBF\xBD-\xEF\xBF\xBD"}},
      {"non-ASCII", "\xFF\xFE" + utf16(u"Zürich"), {"Zürich"}},
  };
  // Each case overwrites the same file, so no state is carried from one case to the next.
  for (const auto& c : cases) {
    Write(t.root / "f.txt", c.bytes);
    auto got = readUTF16(t.root / "f.txt");
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(UTF16Text, RefusesOtherEncodingsAndReadsMissingAsEmpty) {
  Tree t;
  // Covers empty, one byte, the big-endian mark FE FF, and plain ASCII; the explicit length 4
  // keeps the embedded NUL.
  for (std::string bytes : {std::string(), std::string("\xFF"), std::string("\xFE\xFF\0a", 4),
                            std::string("[Common]\r\n")}) {
    Write(t.root / "f.ini", bytes);
    auto got = readUTF16(t.root / "f.ini");
    ASSERT_FALSE(got.ok()) << bytes.size();
    EXPECT_EQ(got.error().Text(), "unexpected encoding in " + (t.root / "f.ini").string());
  }
  auto missing = readUTF16(t.root / "none.ini");
  ASSERT_TRUE(missing.ok());
  EXPECT_TRUE(missing->empty());
}

TEST(UTF16Text, LFOnlyFileIsWrittenBackWithCRLF) {
  Tree t;
  const fs::path p = t.root / "common.ini";
  Write(p, "\xFF\xFE" + utf16(u"[Experts]\nEnabled=0\n"));
  auto lines = readUTF16(p);
  ASSERT_TRUE(lines.ok());
  // The empty last line read from the trailing LF is what makes the written file end in CR LF.
  ASSERT_TRUE(writeUTF16(p, *lines).ok());
  EXPECT_EQ(Read(p), "\xFF\xFE" + utf16(u"[Experts]\r\nEnabled=0\r\n"));
  EXPECT_EQ(testing::ModeOf(p), 0644u);
  // Rewriting an existing file with kPrivateFile shows that `mode` also applies when a file is
  // replaced.
  ASSERT_TRUE(writeUTF16(p, *lines, kPrivateFile).ok());
  EXPECT_EQ(testing::ModeOf(p), 0600u);
}

// A rename that fails (as at a crash before it) leaves the old file whole.
class FailingRename : public platform::FileSystemWrapper {
 public:
  using FileSystemWrapper::FileSystemWrapper;
  // Rename always fails, so the temporary can never replace the target.
  Status Rename(const fs::path&, const fs::path&) override {
    return Error::Typed("rename: input/output error", platform::OSError{5});
  }
};

TEST(UTF16Text, FailedWriteLeavesTheOldFile) {
  Tree t;
  const fs::path p = t.root / "chart01.chr";
  ASSERT_TRUE(writeUTF16(p, {"<chart>", "</chart>"}).ok());
  const std::string before = Read(p);
  FailingRename bad(platform::DefaultFS());
  EXPECT_FALSE(writeUTF16(p, {"half"}, kPrivateFile, bad).ok());
  EXPECT_EQ(Read(p), before);
  // The test also requires that no temporary is left behind after the failure.
  EXPECT_FALSE(fs::exists(t.root / "chart01.chr.kvn-tmp"));
}

TEST(TextRules, CaseAndWindowsPaths) {
  EXPECT_EQ(UpperCase("c:\\program files\\zürich"), "C:\\PROGRAM FILES\\ZÜRICH");
  EXPECT_TRUE(EqualFold("MetaQuotes-Demo", "metaquotes-DEMO"));
  EXPECT_EQ(CleanWindowsPath("C:/Program Files\\\\MT5\\.\\x\\..\\"), "C:\\Program Files\\MT5");
  // A drive root keeps its separator.
  EXPECT_EQ(CleanWindowsPath("C:\\"), "C:\\");
}

}  // namespace
}  // namespace kvn::mt5
