// Stack traces for crash reports: the stack of the calling thread, and the stack at the
// moment the calling thread last threw an exception (what a task's edge needs to say where
// a crash happened, after the unwinding has left that place).
//
// Thread-safe: each thread keeps its own last throw.
#pragma once

#include <string>

namespace kvn::platform {

// The calling thread's stack, one frame a line, innermost first.
std::string StackTrace();

// The stack recorded when the calling thread last threw a C++ exception, one frame a line,
// innermost first; "" when it threw none.
std::string ThrowStack();

}  // namespace kvn::platform
