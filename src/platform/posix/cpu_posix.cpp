/*
 * Reports AVX as usable only when CPUID leaf 1 shows AVX and OSXSAVE and the XCR0 value read by
 * xgetbv has both the SSE and AVX state bits set; other architectures answer false.
 */
#include "platform/cpu.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace kvn::platform {

bool ProcessorHasAVX() {
#if defined(__x86_64__) || defined(__i386__)
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid(1, &a, &b, &c, &d) == 0) return false;
  const bool avx = (c & bit_AVX) != 0;
  const bool osxsave = (c & bit_OSXSAVE) != 0;
  if (!avx || !osxsave) return false;
  unsigned lo = 0, hi = 0;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return (lo & 0x6) == 0x6;  // the SSE and AVX register states are enabled
#else
  return false;
#endif
}

}  // namespace kvn::platform
