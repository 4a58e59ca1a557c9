#include "mt5/copy.h"

#include "mt5/text.h"
#include "platform/file_copy.h"
#include "platform/fs.h"

namespace kvn::mt5 {

std::uint32_t copyMode(const fs::path& target) {
  // A program staged under "<name>.part" is still a program.
  fs::path name = target.filename();
  if (ToLowerASCII(name.extension().string()) == ".part") name = name.stem();
  const std::string ext = ToLowerASCII(name.extension().string());
  return (ext == ".exe" || ext == ".dll") ? kProgramFile : kPrivateFile;
}

Status copyFile(const fs::path& source, const fs::path& target) {
  if (platform::SameFile(source, target)) return {};
  auto& fsys = platform::DefaultFS();
  KVN_RETURN_IF_ERROR(fsys.Stat(source));
  KVN_RETURN_IF_ERROR(fsys.MakeDirs(target.parent_path(), kFolderMode));
  const fs::path staging = target.parent_path() / (target.filename().string() + ".kvn-copy");
  (void)fsys.Remove(staging);  // a leftover of a crash; usually none
  if (Status s = platform::CopyFileData(source, staging, copyMode(target)); !s.ok()) {
    (void)fsys.Remove(staging);  // best effort
    return s;
  }
  if (Status s = fsys.Rename(staging, target); !s.ok()) {
    (void)fsys.Remove(staging);  // best effort
    return s;
  }
  return {};
}

namespace {

// Folders deeper than this are refused: a link that loops back would never end the walk.
constexpr int kMaxDepth = 64;

Status copyTreeAt(const fs::path& source, const fs::path& target, int depth) {
  if (depth > kMaxDepth) return Errorf("copy %s: folders nested too deeply", source.string());
  auto& fsys = platform::DefaultFS();
  KVN_ASSIGN_OR_RETURN(auto names, fsys.List(source));
  KVN_RETURN_IF_ERROR(fsys.MakeDirs(target, kFolderMode));
  for (const auto& name : names) {
    KVN_ASSIGN_OR_RETURN(auto st, fsys.Stat(source / name));
    if (st.is_dir) {
      KVN_RETURN_IF_ERROR(copyTreeAt(source / name, target / name, depth + 1));
    } else {
      KVN_RETURN_IF_ERROR(copyFile(source / name, target / name));
    }
  }
  return {};
}

}  // namespace

Status copyTree(const fs::path& source, const fs::path& target) {
  return copyTreeAt(source, target, 0);
}

}  // namespace kvn::mt5
