/*
 * Tests RenameByLink in a fresh mkdtemp folder through the default file system. It covers a file
 * move refused because the target exists, a file move that succeeds, and the same two cases for
 * folders.
 */
#include "platform/posix/fs_posix.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "platform/fs.h"

namespace kvn::platform {
namespace {

// The fallback for file systems without RENAME_NOREPLACE never replaces what stands at the
// target, for files (a hard link) and for folders (a checked rename).
TEST(RenameByLink, NeverReplacesAndMovesWhole) {
  // mkdtemp replaces the trailing XXXXXX in place, so it needs a writable buffer; afterwards tmpl
  // names the created folder.
  std::string tmpl = (std::filesystem::temp_directory_path() / "kvn-link-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const std::filesystem::path dir = tmpl;
  FileSystem& fsys = DefaultFS();
  ASSERT_TRUE(fsys.CreateExclusive(dir / "a", "new", kFileMode).ok());
  ASSERT_TRUE(fsys.CreateExclusive(dir / "b", "old", kFileMode).ok());

  // Both a and b exist, so the move must fail with ErrExist and leave both contents as they were.
  Status s = RenameByLink(dir / "a", dir / "b");
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(Is(s.error(), ErrExist));
  EXPECT_EQ(*fsys.ReadFile(dir / "b"), "old");
  EXPECT_EQ(*fsys.ReadFile(dir / "a"), "new") << "a refused rename changes nothing";

  // Nothing stands at c, so the file moves, and its old name must be gone afterwards.
  ASSERT_TRUE(RenameByLink(dir / "a", dir / "c").ok());
  EXPECT_EQ(*fsys.ReadFile(dir / "c"), "new");
  EXPECT_TRUE(Is(fsys.Stat(dir / "a").error(), ErrNotExist)) << "the old name is gone";
  // The moved file keeps the mode it was created with.
  EXPECT_EQ(fsys.Stat(dir / "c")->mode, 0600u);

  ASSERT_TRUE(fsys.MakeDirs(dir / "d", kDirMode).ok());
  ASSERT_TRUE(fsys.MakeDirs(dir / "e", kDirMode).ok());
  // Folders take the checked-rename path, and an existing e is refused the same way.
  EXPECT_TRUE(Is(RenameByLink(dir / "d", dir / "e").error(), ErrExist));
  ASSERT_TRUE(RenameByLink(dir / "d", dir / "f").ok());
  EXPECT_TRUE(fsys.Stat(dir / "f")->is_dir);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kvn::platform
