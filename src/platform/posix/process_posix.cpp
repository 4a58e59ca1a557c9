/*
 * Reports this process's id from getpid, narrowed to int.
 */
#include <unistd.h>

#include "platform/process.h"

namespace kvn::platform {

int ProcessID() {
  return static_cast<int>(::getpid());
}

}  // namespace kvn::platform
