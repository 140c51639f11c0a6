#ifndef SORVANE_PELKAR_SHADERC_COMPILER_H_
#define SORVANE_PELKAR_SHADERC_COMPILER_H_

#include "absl/status/statusor.h"
#include "shaderc/shaderc.h"

namespace sorvane {
namespace pelkar {

// The process's one shaderc compiler, made on first use and released at
// exit; resource exhausted if shaderc could not allocate it. glslang builds
// its built-in symbol tables once while any compiler is alive and frees
// them with the last one, so a compiler made and released around each
// compilation rebuilds them every time. Compiling on it is safe from
// several threads at once; callers never release it.
absl::StatusOr<shaderc_compiler_t> ProcessShadercCompiler();

}  // namespace pelkar
}  // namespace sorvane

#endif  // SORVANE_PELKAR_SHADERC_COMPILER_H_
