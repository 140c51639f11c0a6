/*
 * Builds the GPU task that turns a box read from the source into a crop matrix. The box's lanes
 * supply each row's scale and offset, and the output size is passed as two float arguments. The
 * row text is placed between MatrixWriterHead and FinishMatrixWriter.
 * CreateRoIToTransformMatrixFromNode leaves the attribute and version checks to StoreTaskOfNode,
 * then calls the factory.
 */
#include "sorvane/common/tasks/tavoro/custom/roi_to_transform_matrix.h"

#include <memory>
#include <string>
#include <utility>

#include "absl/strings/str_cat.h"
#include "sorvane/common/tasks/tavoro/custom/custom_kernel_util.h"
#include "util/task/status_macros.h"

namespace sorvane {

absl::StatusOr<GPUOperation> CreateRoIToTransformMatrix(
    const OperationDef& definition,
    const RoIToTransformMatrixAttributes& attr) {
  RETURN_IF_ERROR(CheckCustomDefinition(definition, 1, "RoIToTransformMatrix"));
  // The kernel divides the box by the output size.
  if (attr.output_size.h == 0 || attr.output_size.w == 0) {
    return absl::InvalidArgumentError(
        absl::StrCat("Incorrect output size: h = ", attr.output_size.h,
                     ", w = ", attr.output_size.w));
  }
  GPUOperation op;
  op.AddSrcTensor("src_tensor", definition.src_tensors[0]);
  op.AddDstTensor("dst_tensor", definition.dst_tensors[0]);
  // Float arguments keep the kernel's ratios in floating point, so a box narrower than the output
  // gives a fraction rather than zero.
  op.args_.AddFloat("output_size_x", static_cast<float>(attr.output_size.w));
  op.args_.AddFloat("output_size_y", static_cast<float>(attr.output_size.h));
  std::string c = MatrixWriterHead(definition);
  c += "  float4 bbox = args.src_tensor.Read<float>(0, 0, 0);\n";
  // For example, box (10, 20, 110, 70) with a 50 by 25 output gives ratios 2 and 2, so output
  // pixel (u, v) maps to source (10 + 2u, 20 + 2v).
  c += "  float x_ratio = (bbox.z - bbox.x) / args.output_size_x;\n";
  c += "  float y_ratio = (bbox.w - bbox.y) / args.output_size_y;\n";
  // The scale sits on the diagonal and the box corner in lane w, so a dot product with (u, v, 0,
  // 1) yields the source position.
  c += "  Type r0 = ucl::Convert<Type>(ucl::Init<float4>(x_ratio, 0.0f, 0.0f, "
       "bbox.x));\n";
  c += "  Type r1 = ucl::Convert<Type>(ucl::Init<float4>(0.0f, y_ratio, 0.0f, "
       "bbox.y));\n";
  c += "  Type r2 = ucl::Convert<Type>(ucl::Init<float4>(0.0f, 0.0f, 1.0f, "
       "0.0f));\n";
  c += "  Type r3 = ucl::Convert<Type>(ucl::Init<float4>(0.0f, 0.0f, 0.0f, "
       "1.0f));\n";
  FinishMatrixWriter(definition, std::move(c), &op);
  return op;
}

absl::Status CreateRoIToTransformMatrixFromNode(
    const OperationDef& definition, const Node& node,
    std::unique_ptr<GPUOperation>* gpu_op) {
  // The two texts are the errors for a node without the record and for a node of another version.
  return StoreTaskOfNode<RoIToTransformMatrixAttributes>(
      node, "ROI operation node has no RoIToTransformMatrix attributes.",
      "ROI operation supports only version 1.",
      [&](const RoIToTransformMatrixAttributes& attr) {
        return CreateRoIToTransformMatrix(definition, attr);
      },
      gpu_op);
}

}  // namespace sorvane
