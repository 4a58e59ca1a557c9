#include <dlfcn.h>
#include <execinfo.h>

#include <cstdlib>
#include <typeinfo>

#include "platform/stack.h"

namespace kvn::platform {

namespace {

constexpr int kMaxFrames = 64;

struct Frames {
  void* at[kMaxFrames];
  int n = 0;
};

thread_local Frames last_throw;

std::string render(void* const* frames, int n) {
  std::string out;
  char** names = backtrace_symbols(frames, n);
  for (int i = 0; i < n; ++i) {
    out += names != nullptr ? names[i] : "?";
    out += '\n';
  }
  std::free(names);
  return out;
}

}  // namespace

std::string StackTrace() {
  void* frames[kMaxFrames];
  int n = backtrace(frames, kMaxFrames);
  return n > 1 ? render(frames + 1, n - 1) : std::string();  // without this frame
}

std::string ThrowStack() {
  return last_throw.n > 0 ? render(last_throw.at, last_throw.n) : std::string();
}

}  // namespace kvn::platform

// Every C++ throw of the process passes through the C++ runtime's __cxa_throw. This
// definition takes its place (the dynamic linker binds the program's and the libraries'
// calls to the program's own definition), records the thrower's stack for ThrowStack and
// hands the throw on unchanged.
extern "C" [[noreturn]] void __cxa_throw(void* object, std::type_info* type,
                                         void (*destroy)(void*)) {
  using Fn = void (*)(void*, std::type_info*, void (*)(void*));
  static Fn next = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "__cxa_throw"));
  auto& f = kvn::platform::last_throw;
  f.n = backtrace(f.at, kvn::platform::kMaxFrames);
  next(object, type, destroy);
  std::abort();  // the runtime's __cxa_throw does not return
}
