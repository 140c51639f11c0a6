/*
 * Resizes a tensor's width and height on the GPU. The constructor generates the kernel text once
 * from the attributes, and BindArguments supplies the two scale factors from the bound tensors'
 * sizes. Each work item scales its destination (X, Y, Z) to source coordinates, shifts them by
 * half a pixel as the flags require, and reads with nearest or bilinear sampling.
 */
#include "sorvane/common/tasks/resize.h"

#include <utility>

#include "util/task/status_macros.h"

namespace sorvane {

Resize::Resize(const OperationDef& definition, const Resize2DAttributes& attr)
    : attr_(attr) {
  // GetResizeCode also registers the tensors and the two float arguments that BindArguments sets
  // later.
  code_ = GetResizeCode(definition, attr_);
}

Resize::Resize(Resize&& operation) noexcept
    : GPUOperation(std::move(operation)), attr_(operation.attr_) {}

Resize& Resize::operator=(Resize&& operation) noexcept {
  if (this != &operation) {
    attr_ = operation.attr_;
    GPUOperation::operator=(std::move(operation));
  }
  return *this;
}

std::string Resize::GetResizeCode(const OperationDef& definition,
                                  const Resize2DAttributes& attr) {
  AddSrcTensor("src_tensor", definition.src_tensors[0]);
  AddDstTensor("dst_tensor", definition.dst_tensors[0]);
  args_.AddFloat("scale_factor_x");
  args_.AddFloat("scale_factor_y");
  std::string c = KernelHead(definition.dst_tensors[0], "Z", {"src_tensor"});
  // Half-pixel centres scale the pixel's centre rather than its corner: X = 0 with scale 2 gives
  // 1.0 instead of 0.
  if (attr.half_pixel_centers) {
    c += "  float f_coords_x = (ucl::Convert<float>(X) + 0.5f) * "
         "args.scale_factor_x;\n";
    c += "  float f_coords_y = (ucl::Convert<float>(Y) + 0.5f) * "
         "args.scale_factor_y;\n";
  } else {
    c += "  float f_coords_x = ucl::Convert<float>(X) * args.scale_factor_x;\n";
    c += "  float f_coords_y = ucl::Convert<float>(Y) * args.scale_factor_y;\n";
  }
  c += "  args.dst_tensor::type r0;\n";
  if (attr.type == SamplingType::NEAREST) {
    if (attr.align_corners) {
      c += "  f_coords_x += 0.5f;\n";
      c += "  f_coords_y += 0.5f;\n";
    }
    c += "  args.src_tensor.ReadNearest(r0, f_coords_x, f_coords_y, Z);\n";
  } else {
    // Bilinear reads take the half pixel back off, so X = 0 with scale 2 ends at 0.5.
    if (attr.half_pixel_centers) {
      c += "  f_coords_x -= 0.5f;\n";
      c += "  f_coords_y -= 0.5f;\n";
    }
    c += "  args.src_tensor.ReadBilinear(r0, f_coords_x, f_coords_y, Z);\n";
  }
  c += "  args.dst_tensor.Write(r0, X, Y, Z);\n";
  c += "}\n";
  return c;
}

absl::Status Resize::BindArguments(ArgumentsBinder* args) {
  const GpuSpatialTensor& src = *src_tensors_[0];
  const GpuSpatialTensor& dst = *dst_tensors_[0];
  RETURN_IF_ERROR(args->SetFloat(
      "scale_factor_x", CalculateResizeScale(src.Width(), dst.Width(), attr_)));
  return args->SetFloat("scale_factor_y", CalculateResizeScale(
                                              src.Height(), dst.Height(), attr_));
}

Vec3<int> Resize::GetGridSize() const {
  if (dst_tensors_.empty() || dst_tensors_[0] == nullptr) {
    return Vec3<int>(0, 0, 0);
  }
  const GpuSpatialTensor& dst = *dst_tensors_[0];
  // Batches are folded into X, so width 8 with batch 2 gives 16 columns.
  return Vec3<int>(dst.Width() * dst.Batch(), dst.Height(), dst.Slices());
}

Resize CreateResize(const OperationDef& definition,
                    const Resize2DAttributes& attr) {
  return Resize(definition, attr);
}

}  // namespace sorvane
