/*
 * Builds the generic convolution's compile-test cases and the device list they run on. Each case
 * pairs a name with its source and destination shapes and a factory that creates the kernel from
 * the GPU info and operation definition. The factories copy the attributes and shapes they use, so
 * they can be called long after the list is built.
 */
#include "sorvane/common/tasks/conv_generic_compile_matrix.h"

#include <utility>

#include "sorvane/common/tasks/conv_generic.h"

namespace sorvane {
namespace {

// Every weight is 0.25 and every bias 0.5; the weights hold exactly o * k * k * i values, since
// CreateConvGeneric refuses weights that do not fill their shape.
Convolution2DAttributes Attributes(int o, int k, int i, int groups = 1,
                                   int stride = 1, int pad = 0) {
  Convolution2DAttributes attr;
  attr.weights.shape = OHWI(o, k, k, i);
  attr.weights.data.assign(o * k * k * i, 0.25f);
  attr.bias.shape = Linear(o);
  attr.bias.data.assign(o, 0.5f);
  attr.groups = groups;
  attr.strides = HW(stride, stride);
  attr.padding.prepended = HW(pad, pad);
  attr.padding.appended = HW(pad, pad);
  return attr;
}

// Run-time weights replace the constant ones: the weights tensors follow
// the kernel's own source.
CompileKernel::Factory RuntimeWeights(Convolution2DAttributes attr, BHWC dst,
                                      bool matrix_multiplication) {
  // `dst` is captured by value, so `&dst` points at the lambda's own copy and stays valid for
  // every call.
  return [attr, dst, matrix_multiplication](const GpuInfo& gpu,
                                            const OperationDef& def) {
    return AsOperation(CreateConvGenericExternalWeights(
        gpu, def, attr, /*bias=*/nullptr, &dst, /*src_exp=*/nullptr,
        matrix_multiplication, ConvRuntimeCheckDesc()));
  };
}

}  // namespace

std::vector<CompileKernel> ConvGenericCompileKernels() {
  std::vector<CompileKernel> kernels;
  const auto constant = [&](const char* name, BHWC src, BHWC dst,
                            Convolution2DAttributes attr) {
    kernels.push_back(
        {name,
         {src},
         {dst},
         [attr, dst](const GpuInfo& gpu, const OperationDef& def) {
           return AsOperation(CreateConvGeneric(gpu, def, attr, &dst));
         }});
  };
  constant("1x1", BHWC(2, 5, 6, 12), BHWC(2, 5, 6, 20), Attributes(20, 1, 12));
  // With kernel 3, stride 2 and padding 1, height 9 gives (9 + 2 - 3) / 2 + 1 = 5 and width 7
  // gives 4.
  constant("3x3 stride 2", BHWC(2, 9, 7, 7), BHWC(2, 5, 4, 8),
           Attributes(8, 3, 7, 1, 2, 1));
  constant("groups 2", BHWC(2, 5, 6, 8), BHWC(2, 5, 6, 16),
           Attributes(16, 3, 4, 2, 1, 1));
  // A [1, 6, 13] x [1, 13, 9] product: the right operand as 1x1 weights
  // of one destination row each.
  kernels.push_back({"per-row weights",
                     {BHWC(1, 6, 1, 13)},
                     {BHWC(1, 6, 1, 9)},
                     RuntimeWeights(Attributes(9, 1, 13), BHWC(1, 6, 1, 9),
                                    /*matrix_multiplication=*/true)});
  const Convolution2DAttributes winograd = Attributes(6, 3, 5, 1, 1, 1);
  // Tile side 6 gives 6 * 6 = 36 transformed rows, over 4 tiles, with the weights' 6 output
  // channels.
  const BHWC step(2, 36, 4, 6);
  kernels.push_back(
      {"winograd step",
       {BHWC(2, 36, 4, 5)},
       {step},
       [winograd, step](const GpuInfo& gpu, const OperationDef& def) {
         return AsOperation(
             CreateConvGenericWinograd3x3(gpu, def, winograd, 6, &step));
       }});
  kernels.push_back(
      {"run-time weights 3x3",
       {BHWC(2, 6, 5, 7)},
       {BHWC(2, 6, 5, 10)},
       RuntimeWeights(Attributes(10, 3, 7, 1, 1, 1), BHWC(2, 6, 5, 10),
                      /*matrix_multiplication=*/false)});
  return kernels;
}

const std::vector<const char*>& ConvGenericCompileDevices() {
  // A function-local static is built on first call, even during the test registration that happens
  // at static initialisation, and is never destroyed.
  static const auto* devices =
      new std::vector<const char*>{"llvmpipe",
                                   "NVIDIA GeForce RTX 3060",
                                   "AMD Radeon RX 6800",
                                   "Mali-T880",
                                   "Mali-G76",
                                   "Mali-G78",
                                   "Intel(R) UHD Graphics 630",
                                   "Adreno (TM) 640",
                                   "PowerVR BXM-8-256",
                                   "Apple M1"};
  return *devices;
}

}  // namespace sorvane
