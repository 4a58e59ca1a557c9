/*
 * Tests the file layer on the real file system inside a fresh temporary folder: atomic saves,
 * error kinds, exclusive creates and no-replace renames, owner-only modes, folder creation, and
 * log file rotation. FlakyRename wraps the real file system and makes chosen renames fail. With
 * it, WriteFileAtomic is shown to keep the old file and remove its temporary when the rename
 * fails.
 */
#include "platform/fs.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/log_file.h"

namespace kvn::platform {
namespace {

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kvn-fs-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in the writable buffer, giving a uniquely named folder that the
    // call creates.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  // Removes the whole tree so no test sees another's files.
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

// Fails the first `fail` renames, then forwards.
class FlakyRename : public FileSystemWrapper {
 public:
  FlakyRename(FileSystem& t, int fail) : FileSystemWrapper(t), fail_(fail) {}
  // calls counts every rename, failed or not. With fail 1 the first call fails (1 > 0, fail_ drops
  // to 0) and later calls forward.
  Status Rename(const fs::path& a, const fs::path& b) override {
    ++calls;
    if (fail_-- > 0) return Error("rename: injected failure");
    return t_.Rename(a, b);
  }
  int calls = 0;

 private:
  int fail_;
};

using Files = TempDir;

TEST_F(Files, AtomicSaveReplacesWholeAndIsOwnerOnly) {
  FileSystem& fsys = DefaultFS();
  auto p = dir_ / "config.toml";
  ASSERT_TRUE(WriteFileAtomic(fsys, p, "first").ok());
  ASSERT_TRUE(WriteFileAtomic(fsys, p, "second").ok());
  EXPECT_EQ(*fsys.ReadFile(p), "second");
  EXPECT_EQ(fsys.Stat(p)->mode, 0600u);
  // The default temporary name is the target's name plus ".tmp". After a successful save it is
  // gone.
  EXPECT_FALSE(Exists(fsys, dir_ / "config.toml.tmp"));
}

TEST_F(Files, FailedRenameLeavesTheOldFileAndNoTemporary) {
  auto p = dir_ / "config.toml";
  ASSERT_TRUE(WriteFileAtomic(DefaultFS(), p, "old").ok());
  // The first rename fails, so WriteFileAtomic returns the injected error and removes
  // "config.toml.tmp".
  FlakyRename flaky(DefaultFS(), 1);
  Status s = WriteFileAtomic(flaky, p, "new");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text(), "rename: injected failure");
  EXPECT_EQ(*DefaultFS().ReadFile(p), "old");
  EXPECT_FALSE(Exists(DefaultFS(), dir_ / "config.toml.tmp"));
}

TEST_F(Files, MissingAndExistingAreRecognisable) {
  FileSystem& fsys = DefaultFS();
  auto r = fsys.ReadFile(dir_ / "nope");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), ErrNotExist));
  ASSERT_NE(As<OSError>(r.error()), nullptr);
  EXPECT_EQ(r.error().Text(), "open " + (dir_ / "nope").string() + ": no such file or directory");

  ASSERT_TRUE(fsys.CreateExclusive(dir_ / "a", "1", kFileMode).ok());
  // The second exclusive create of the same name is refused with ErrExist and leaves "1" in place.
  EXPECT_TRUE(Is(fsys.CreateExclusive(dir_ / "a", "2", kFileMode).error(), ErrExist));
  ASSERT_TRUE(WriteOwnerOnly(fsys, dir_ / "b", "2").ok());
  Status s = fsys.RenameNoReplace(dir_ / "a", dir_ / "b");
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(Is(s.error(), ErrExist));
  EXPECT_EQ(*fsys.ReadFile(dir_ / "b"), "2") << "the existing target is untouched";
  ASSERT_TRUE(fsys.RenameNoReplace(dir_ / "a", dir_ / "c").ok());
  EXPECT_EQ(*fsys.ReadFile(dir_ / "c"), "1");
}

TEST_F(Files, FoldersAreMadeOwnerOnlyWithParents) {
  FileSystem& fsys = DefaultFS();
  auto deep = dir_ / "x" / "y" / "z";
  ASSERT_TRUE(fsys.MakeDirs(deep, kDirMode).ok());
  EXPECT_TRUE(fsys.Stat(deep)->is_dir);
  // The intermediate folder is created with kDirMode too, not just the deepest one.
  EXPECT_EQ(fsys.Stat(dir_ / "x")->mode, 0700u);
  EXPECT_TRUE(fsys.MakeDirs(deep, kDirMode).ok()) << "an existing folder is fine";
  auto names = fsys.List(dir_ / "x");
  ASSERT_TRUE(names.ok());
  EXPECT_EQ(*names, std::vector<std::string>{"y"});
}

using Log = TempDir;

TEST_F(Log, FileRotatesPastTheCutIntoOneOlderFile) {
  FileSystem& fsys = DefaultFS();
  // The file is kLogCut + 10 bytes and ends in a newline. Opening the log moves it whole to
  // "korvane.log.old".
  std::string big(kLogCut + 10, 'a');
  big.back() = '\n';
  ASSERT_TRUE(fsys.WriteFile(dir_ / "korvane.log", big, kFileMode, false).ok());
  auto lf = LogFile::Open(dir_);
  ASSERT_NE(lf, nullptr);
  EXPECT_EQ(fsys.Stat(dir_ / "korvane.log.old")->size, big.size())
      << "an oversized file moves aside on open";
  lf->Write("line one\n");
  EXPECT_EQ(*fsys.ReadFile(dir_ / "korvane.log"), "line one\n");
  EXPECT_EQ(fsys.Stat(dir_ / "korvane.log")->mode, 0600u);

  std::string chunk(kLogCut, 'b');
  chunk.back() = '\n';
  lf->Write(chunk);      // the count passes the cut by this record ...
  lf->Write("after\n");  // ... and the next write starts a new file
  EXPECT_EQ(*fsys.ReadFile(dir_ / "korvane.log"), "after\n");
  // The older file now holds "line one\n" (9 bytes) followed by the chunk.
  EXPECT_EQ(fsys.Stat(dir_ / "korvane.log.old")->size, chunk.size() + 9);

  // The current file holds only "after\n" (6 bytes). The rest of the 20 bytes would come from the
  // end of the older file as a partial line, and that line is left out.
  std::string tail = lf->Last(20);
  EXPECT_EQ(tail, "after\n") << "the older file's partial line is dropped";
}

}  // namespace
}  // namespace kvn::platform
