#include "calculators/tensor/tensors_to_segmentation_utils.h"

#include <tuple>
#include <vector>

#include "gpu/gl_base.h"
#include "gpu/shader_util.h"
#include "util/task/status_macros.h"

namespace orvanta::tensors_to_segmentation_utils {

int NumGroups(int size, int group_size) {
  return (size + group_size - 1) / group_size;
}

bool CanUseGpu() { return true; }

absl::StatusOr<std::tuple<int, int, int>>
GetHwcFromDims(const std::vector<int> &dims) {
  if (dims.size() == 3) {
    return std::make_tuple(dims[0], dims[1], dims[2]);
  }
  if (dims.size() == 4) {
    // BHWC, one batch only.
    RET_CHECK_EQ(dims[0], 1) << "Expected batch to be 1 for BHWC heatmap";
    return std::make_tuple(dims[1], dims[2], dims[3]);
  }
  RET_CHECK_FAIL() << "Invalid shape for segmentation tensor " << dims.size();
}

void GlRender() {
  GLuint vbo[2];
  glGenBuffers(2, vbo);
  GLuint vao;
  glGenVertexArrays(1, &vao);
  glBindVertexArray(vao);

  glBindBuffer(GL_ARRAY_BUFFER, vbo[0]);
  glBufferData(GL_ARRAY_BUFFER, sizeof(kavemi::kBasicSquareVertices),
               kavemi::kBasicSquareVertices, GL_STATIC_DRAW);
  glEnableVertexAttribArray(0);
  glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 0, nullptr);

  glBindBuffer(GL_ARRAY_BUFFER, vbo[1]);
  glBufferData(GL_ARRAY_BUFFER, sizeof(kavemi::kBasicTextureVertices),
               kavemi::kBasicTextureVertices, GL_STATIC_DRAW);
  glEnableVertexAttribArray(1);
  glVertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, 0, nullptr);

  glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);

  glDisableVertexAttribArray(0);
  glDisableVertexAttribArray(1);
  glBindBuffer(GL_ARRAY_BUFFER, 0);
  glBindVertexArray(0);
  glDeleteVertexArrays(1, &vao);
  glDeleteBuffers(2, vbo);
}

} // namespace orvanta::tensors_to_segmentation_utils
