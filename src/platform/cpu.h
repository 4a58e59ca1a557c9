// The processor the program runs on.
#pragma once

namespace kvn::platform {

// The processor offers the AVX instructions and the operating system has enabled the
// extended register state they need. Read from the processor each call; thread-safe.
bool ProcessorHasAVX();

}  // namespace kvn::platform
