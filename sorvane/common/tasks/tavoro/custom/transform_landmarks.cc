/*
 * Builds a kernel that maps landmark coordinates through the first two rows of a transform matrix.
 * MapX and MapY emit dot(row, (a, b, 0, 1)), so each mapped coordinate is row.x*a + row.y*b +
 * row.w. MatrixReaderHead supplies those rows as first_line and second_line. With two values per
 * landmark, each slice holds two whole landmarks. With three, landmarks straddle slices, so each
 * work item picks its lane pattern from the slice index and may read a neighbouring slice. The
 * factory checks the attributes first; the node entry point only unpacks the record.
 */
#include "sorvane/common/tasks/tavoro/custom/transform_landmarks.h"

#include <memory>
#include <string>
#include <utility>

#include "absl/strings/str_cat.h"
#include "sorvane/common/tasks/tavoro/custom/custom_kernel_util.h"
#include "util/task/status_macros.h"

namespace sorvane {
namespace {

// x'(a, b) and y'(a, b) of a point as text.
std::string MapX(const std::string& a, const std::string& b) {
  // The 0 in lane z drops row.z, and the 1 in lane w makes row.w the translation term.
  return absl::StrCat("dot(x_transform, ucl::Init<float4>(", a, ", ", b,
                      ", 0.0f, 1.0f))");
}
std::string MapY(const std::string& a, const std::string& b) {
  return absl::StrCat("dot(y_transform, ucl::Init<float4>(", a, ", ", b,
                      ", 0.0f, 1.0f))");
}

}  // namespace

absl::StatusOr<GPUOperation> CreateTransformLandmarks(
    const OperationDef& definition, const TransformLandmarksAttributes& attr) {
  RETURN_IF_ERROR(CheckCustomDefinition(definition, 2, "TransformLandmarks"));
  if (attr.dimensions != 2 && attr.dimensions != 3) {
    return absl::InvalidArgumentError(
        absl::StrCat("Incorrect dimensions size: ", attr.dimensions));
  }
  if (attr.scale == 0) {
    return absl::InvalidArgumentError(
        absl::StrCat("Incorrect scale value: ", attr.scale));
  }
  const int channels = definition.dst_tensors[0].GetBHWDCShape().c;
  // For example, 6 channels with 3 dimensions pass, while 4 channels with 3 dimensions are
  // refused; a channel count of 0 or less skips this check.
  if (channels > 0 && channels % attr.dimensions != 0) {
    return absl::InvalidArgumentError(
        absl::StrCat("Landmarks of ", attr.dimensions,
                     " values do not fill the last dimension ", channels));
  }
  GPUOperation op;
  op.AddSrcTensor("src_tensor", definition.src_tensors[0]);
  op.AddSrcTensor("matrix_transform", definition.src_tensors[1]);
  op.AddDstTensor("dst_tensor", definition.dst_tensors[0]);
  std::string c = MatrixReaderHead(definition);
  c += "  float4 x_transform = first_line;\n";
  c += "  float4 y_transform = second_line;\n";
  // A scale of exactly 1 adds no argument and no multiply; a NaN scale takes this branch because
  // it compares unequal to 1.
  if (!(attr.scale == 1.0f)) {
    op.args_.AddFloat("scale", attr.scale);
    // Only lane w is scaled, so the translation changes while the rotation and scale part of the
    // matrix stays as it is.
    c += "  x_transform.w *= args.scale;\n";
    c += "  y_transform.w *= args.scale;\n";
  }
  c += "  float4 l = args.src_tensor.Read<float>(X, Y, Z);\n";
  c += "  float4 result = ucl::Init<float4>(0.0f);\n";
  if (attr.dimensions == 2) {
    c += "  result = ucl::Init<float4>(" + MapX("l.x", "l.y") + ", " +
         MapY("l.x", "l.y") + ", " + MapX("l.z", "l.w") + ", " +
         MapY("l.z", "l.w") + ");\n";
  } else {
    // Landmarks of three values straddle slices: the phase of slice Z says
    // which coordinate its first lane holds.
    c += "  int phase = (Z * 4) % 3;\n";
    // (Z * 4) % 3 repeats every three slices, which is 12 channels or four landmarks. Slice 0
    // holds x0 y0 z0 x1, slice 1 holds y1 z1 x2 y2, and slice 2 holds z2 x3 y3 z3.
    c += "  if (phase == 0) {\n";
    // Only inside the tensor; past it lane w is past the landmarks.
    c += "    float4 n = ucl::Init<float4>(0.0f);\n";
    // On the last slice there is no next slice, so n stays zero; the mapped x1 then uses y1 = 0,
    // but that lane lies past the landmarks.
    c += "    if (Z + 1 < args.src_tensor.Slices()) n = "
         "args.src_tensor.Read<float>(X, Y, Z + 1);\n";
    c += "    result = ucl::Init<float4>(" + MapX("l.x", "l.y") + ", " +
         MapY("l.x", "l.y") + ", l.z, " + MapX("l.w", "n.x") + ");\n";
    c += "  } else if (phase == 1) {\n";
    // Phase 1 occurs only when Z % 3 is 1, so Z - 1 is always a valid slice; its lane w holds this
    // landmark's x.
    c += "    float4 v = args.src_tensor.Read<float>(X, Y, Z - 1);\n";
    c += "    result = ucl::Init<float4>(" + MapY("v.w", "l.x") + ", l.y, " +
         MapX("l.z", "l.w") + ", " + MapY("l.z", "l.w") + ");\n";
    c += "  } else {\n";
    // Lanes x and w are z coordinates, of landmarks 2 and 3, and pass through unchanged.
    c += "    result = ucl::Init<float4>(l.x, " + MapX("l.y", "l.z") + ", " +
         MapY("l.y", "l.z") + ", l.w);\n";
    c += "  }\n";
  }
  c += "  args.dst_tensor::type res = "
       "ucl::Convert<args.dst_tensor::type>(result);\n";
  // Given res and slice Z, the helper's code handles the lanes of res past the destination's
  // channels.
  c += ZeroPaddingLanesCode("dst_tensor", "res", "Z",
                            "args.dst_tensor::scalar_type");
  c += "  args.dst_tensor.Write(res, X, Y, Z);\n";
  c += "}\n";
  op.code_ = std::move(c);
  // One work item per width-and-batch column, height row and slice.
  op.grid_mapping_ = GridMapping::kWidthBatchX_HeightDepthY_SlicesZ;
  return op;
}

absl::Status CreateTransformLandmarksFromNode(
    const OperationDef& definition, const Node& node,
    std::unique_ptr<GPUOperation>* gpu_op) {
  return StoreTaskOfNode<TransformLandmarksAttributes>(
      node,
      "Transform Landmarks operation node has no TransformLandmarks "
      "attributes.",
      "Transform Landmarks operation supports only version 1.",
      [&](const TransformLandmarksAttributes& attr) {
        return CreateTransformLandmarks(definition, attr);
      },
      gpu_op);
}

}  // namespace sorvane
