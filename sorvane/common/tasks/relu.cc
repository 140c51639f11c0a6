/*
 * Builds the ReLU body as a text fragment and wraps it into a GPU operation. The descriptor
 * overload picks the lower bound and chooses between max and clamp; the operation overload only
 * supplies the first source's data type.
 */
#include "sorvane/common/tasks/relu.h"

#include <string>
#include <utility>

#include "absl/strings/str_cat.h"
#include "sorvane/common/task/util.h"

namespace sorvane {

ElementwiseDescriptor CreateReLU(const ReLUAttributes& attr,
                                 DataType data_type) {
  ElementwiseDescriptor desc;
  std::string lower;
  // NaN counts as set, as any comparison with zero but equality does.
  if (attr.alpha != 0.0f) {
    desc.args.AddFloat("alpha", attr.alpha, data_type);
    // With alpha 0.1 and x = -2, min(-0.2, 0) gives -0.2, so max(-2, -0.2) is -0.2.
    lower = "min(in_value * args.alpha, ucl::Init<Type>(0.0f))";
  } else {
    desc.args.AddFloat("activation_min", attr.activation_min, data_type);
    lower = "ucl::Init<Type>(args.activation_min)";
  }
  if (attr.activation_max != 0.0f) {
    desc.args.AddFloat("activation_max", attr.activation_max, data_type);
    desc.code = absl::StrCat("out_value = clamp(in_value, ", lower,
                             ", ucl::Init<Type>(args.activation_max));");
  } else {
    desc.code = absl::StrCat("out_value = max(in_value, ", lower, ");");
  }
  // The "Type" placeholder becomes the 4-wide type of `data_type`, so each ucl::Init builds a full
  // vector.
  desc.code =
      ReplaceAllInOnePass(desc.code, {{"Type", ToUclDataType(data_type, 4)}});
  return desc;
}

GPUOperation CreateReLU(const OperationDef& definition,
                        const ReLUAttributes& attr) {
  return CreateGpuOperation(
      definition,
      CreateReLU(attr, definition.src_tensors[0].GetDataType()));
}

}  // namespace sorvane
