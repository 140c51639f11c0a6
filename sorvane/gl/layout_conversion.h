#ifndef SORVANE_GL_LAYOUT_CONVERSION_H_
#define SORVANE_GL_LAYOUT_CONVERSION_H_

#include <memory>

#include "absl/status/status.h"
#include "sorvane/common/shape.h"
#include "sorvane/gl/gl_buffer.h"
#include "sorvane/gl/gl_program.h"

namespace sorvane {
namespace gl {

// Compute kernels between dense BHWC float32 and the engine's BUFFER
// layout, whose float at ((((s * h + y) * w + x) * b + batch) * 4 + lane)
// is channel 4 * s + lane. Lanes at or above c are written as 0. Needs its
// context (or one sharing with it) current; one thread at a time.
class LayoutConversion {
 public:
  // Whether both layouts put every value at the same place: one whole slice
  // at batch 1. Nothing is dispatched then.
  static bool LayoutsCoincide(const BHWC &shape) {
    return shape.c == 4 && shape.b == 1;
  }
  // Bytes of each layout.
  static uint64_t BhwcBytes(const BHWC &shape);
  static uint64_t EngineBytes(const BHWC &shape);

  // `bhwc` into `engine`; both at least their layout's bytes.
  absl::Status ToEngine(const BHWC &shape, const GlBuffer &bhwc,
                        const GlBuffer &engine);
  // `engine` into `bhwc`.
  absl::Status FromEngine(const BHWC &shape, const GlBuffer &engine,
                          const GlBuffer &bhwc);

  // Conversion kernels this object dispatched so far.
  int dispatches() const { return dispatches_; }
  // Conversion kernels every object of the process dispatched so far.
  static int total_dispatches();

 private:
  absl::Status Convert(bool to_engine, const BHWC &shape, const GlBuffer &src,
                       const GlBuffer &dst);

  std::unique_ptr<GlProgram> to_engine_;
  std::unique_ptr<GlProgram> from_engine_;
  int dispatches_ = 0;
};

}  // namespace gl
}  // namespace sorvane

#endif  // SORVANE_GL_LAYOUT_CONVERSION_H_
