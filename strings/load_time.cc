// What this library sets up at load and nothing in it reads.

#include <cstdint>

#include "absl/flags/flag.h"

ABSL_FLAG(bool, use_slow_cpuid, false, "Use slow CPUID instruction.");

namespace strings {
namespace {

// Dither of the case-insensitive compare, seeded from where it lives.
[[maybe_unused]] const uint8_t kMemcasecmpDither = static_cast<uint8_t>(
    ((reinterpret_cast<uintptr_t>(&kMemcasecmpDither) >> 17) & 1) * 0x4ec5);

}  // namespace
}  // namespace strings
