// A native Linux build runs on Linux itself, never inside Wine.
#include "platform/wine.h"

namespace kvn::platform {

bool ProbeWine() {
  return false;
}

}  // namespace kvn::platform
