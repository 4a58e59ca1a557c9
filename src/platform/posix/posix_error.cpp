/*
 * Turns errno codes into Error values whose text is the operation, any paths, and the system
 * message with a lowercased first letter. The raw code is kept as an OSError. ENOENT also matches
 * ErrNotExist, and EEXIST or ENOTEMPTY match ErrExist, so callers can test with Is.
 */
#include "platform/posix/posix_error.h"

#include <cerrno>
#include <cstring>

#include "platform/fs.h"

namespace kvn::platform {

std::string ErrnoText(int code) {
  char buf[256];
  // The GNU form returns a pointer that may be buf or a static string, so s is used rather than
  // buf.
  const char* s = ::strerror_r(code, buf, sizeof buf);  // GNU form
  std::string t = s ? s : "unknown error";
  // For example, "No such file or directory" becomes "no such file or directory", which reads on
  // after "op path: ".
  if (!t.empty()) t[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(t[0])));
  return t;
}

namespace {
Error Make(std::string text, int code) {
  if (code == ENOENT) return Error::Typed(std::move(text), OSError{code}, ErrNotExist);
  // ENOTEMPTY counts as ErrExist, for example when a folder is renamed onto a non-empty one.
  if (code == EEXIST || code == ENOTEMPTY)
    return Error::Typed(std::move(text), OSError{code}, ErrExist);
  return Error::Typed(std::move(text), OSError{code});
}
}  // namespace

Error PosixError(std::string_view op, const std::filesystem::path& p, int code) {
  return Make(Format("%s %s: %s", op, p.string(), ErrnoText(code)), code);
}

Error PosixLinkError(std::string_view op, const std::filesystem::path& from,
                     const std::filesystem::path& to, int code) {
  return Make(Format("%s %s %s: %s", op, from.string(), to.string(), ErrnoText(code)), code);
}

Error SysError(std::string_view op, int code) {
  return Make(Format("%s: %s", op, ErrnoText(code)), code);
}

}  // namespace kvn::platform
