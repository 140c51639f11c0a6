#include "file/base/options.h"

#include <cstdint>

namespace file {

const Options& Defaults() {
  // Never destroyed: entries may run during static destruction.
  static const Options* const defaults = new Options();
  return *defaults;
}

Options StatMask(tech::file::StatMask mask) {
  Options options;
  options.mutable_stat()->set_statmask(
      static_cast<uint64_t>(static_cast<int64_t>(mask)));
  return options;
}

}  // namespace file
