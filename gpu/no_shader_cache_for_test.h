#ifndef GPU_NO_SHADER_CACHE_FOR_TEST_H_
#define GPU_NO_SHADER_CACHE_FOR_TEST_H_

#include <cstdlib>

namespace orvanta {
namespace internal {

// Mesa's disk shader cache starts a writer thread on the first compile that
// misses it and keeps it for the life of the display, which the thread count
// checks of GlContextTestBase would take for a leaked GL thread. Tests that
// compile shaders include this header to run without the cache; it also
// keeps them from writing to the user's cache directory.
inline const bool kShaderCacheDisabledForTest =
    setenv("MESA_SHADER_CACHE_DISABLE", "true", 1) == 0;

}  // namespace internal
}  // namespace orvanta

#endif  // GPU_NO_SHADER_CACHE_FOR_TEST_H_
