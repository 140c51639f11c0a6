#ifndef SORVANE_COMMON_TAVORO_FLEX_MAP_FOR_TEST_H_
#define SORVANE_COMMON_TAVORO_FLEX_MAP_FOR_TEST_H_

// For tests: custom options written as FlexBuffers maps.

#include <cstdint>
#include <functional>
#include <vector>

#include "flatbuffers/flexbuffers.h"

namespace sorvane {
namespace testing {

// The bytes of a root map whose entries `f` writes.
inline std::vector<uint8_t> FlexMap(
    const std::function<void(flexbuffers::Builder&)>& f) {
  flexbuffers::Builder fbb;
  fbb.Map([&] { f(fbb); });
  fbb.Finish();
  return fbb.GetBuffer();
}

// A typed vector of integers under `key`.
inline void IntVector(flexbuffers::Builder& fbb, const char* key,
                      const std::vector<int>& values) {
  fbb.TypedVector(key, [&] {
    for (int v : values) fbb.Int(v);
  });
}

}  // namespace testing
}  // namespace sorvane

#endif  // SORVANE_COMMON_TAVORO_FLEX_MAP_FOR_TEST_H_
