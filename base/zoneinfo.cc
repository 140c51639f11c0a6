/*
 * Serves zoneinfo to Abseil's time-zone loader, with a built-in Los Angeles copy behind the normal
 * sources. When the statics are initialized, it replaces Abseil's source factory with its own.
 * That factory first asks any factory installed before it, through the caller's fallback. Only
 * when that finds nothing does it look the name up in a sorted table of embedded zones.
 */
#include "base/zoneinfo.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <iterator>

#include "absl/base/internal/raw_logging.h"
#include "absl/strings/strip.h"
#include "absl/strings/string_view.h"

// Generated from the system's zoneinfo at build time.
extern const unsigned char kOrvLosAngelesZoneInfo[];
extern const std::size_t kOrvLosAngelesZoneInfoSize;

namespace base {
namespace {

namespace cctz = absl::time_internal::cctz;
namespace cctz_extension = absl::time_internal::cctz_extension;

class MemZoneInfoSource : public cctz::ZoneInfoSource {
 public:
  MemZoneInfoSource(const unsigned char* data, std::size_t size,
                    std::string version)
      : pos_(data), end_(data + size), version_(std::move(version)) {}

  // Reads are clamped to the bytes left, so a read at the end returns 0.
  std::size_t Read(void* ptr, std::size_t size) override {
    size = std::min(size, static_cast<std::size_t>(end_ - pos_));
    std::memcpy(ptr, pos_, size);
    pos_ += size;
    return size;
  }
  int Skip(std::size_t offset) override {
    // Skipping past the end stops at the end and still reports success.
    pos_ += std::min(offset, static_cast<std::size_t>(end_ - pos_));
    return 0;
  }
  std::string Version() const override { return version_; }

 private:
  const unsigned char* pos_;
  const unsigned char* const end_;
  const std::string version_;
};

// Zones served when the system has none, sorted by name.
struct CriticalZone {
  const char* name;
  const unsigned char* data;
  const std::size_t* size;
};
// Must stay sorted by name for the lower_bound lookup in CriticalZoneInfoSource.
const CriticalZone kCriticalZones[] = {
    {"America/Los_Angeles", kOrvLosAngelesZoneInfo, &kOrvLosAngelesZoneInfoSize},
};

ZoneInfoSourcePtr CriticalZoneInfoSource(absl::string_view name) {
  absl::ConsumePrefix(&name, "crit:");
  const CriticalZone* zone = std::lower_bound(
      std::begin(kCriticalZones), std::end(kCriticalZones), name,
      [](const CriticalZone& z, absl::string_view n) { return z.name < n; });
  // lower_bound gives the first entry not below the name, so the exact compare rejects near
  // misses.
  if (zone == std::end(kCriticalZones) || zone->name != name) return nullptr;
  ABSL_RAW_LOG(WARNING, "Falling back to critical %s zoneinfo data", zone->name);
  return std::make_unique<MemZoneInfoSource>(zone->data, *zone->size, "");
}

// A factory the host installed before us keeps its place: ours only adds
// the built-in zone behind it.
cctz_extension::ZoneInfoSourceFactory previous_factory = nullptr;

ZoneInfoSourcePtr InstalledFactory(const std::string& name,
                                   const ZoneInfoFallback& fallback) {
  // Without an earlier factory, the caller's fallback is the only source tried before the built-in
  // table.
  if (previous_factory == nullptr) return ZoneInfoSourceFactory(name, fallback);
  return ZoneInfoSourceFactory(name, [&](const std::string& n) {
    return previous_factory(n, fallback);
  });
}

// Saves the factory present at initialization before replacing it.
const bool factory_installed = [] {
  previous_factory = cctz_extension::zone_info_source_factory;
  cctz_extension::zone_info_source_factory = InstalledFactory;
  return true;
}();

}  // namespace

ZoneInfoSourcePtr ZoneInfoSourceFactory(const std::string& name,
                                        const ZoneInfoFallback& fallback) {
  // The table of embedded zones proper is empty in this library.
  const std::string& lookup = name == "Etc/Unknown" ? "Etc/GMT" : name;
  if (auto source = fallback(lookup)) return source;
  return CriticalZoneInfoSource(lookup);
}

}  // namespace base
