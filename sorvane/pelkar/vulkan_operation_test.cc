#include "sorvane/pelkar/vulkan_operation.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "sorvane/common/task/gpu_operation.h"
#include "sorvane/pelkar/single_op_runner.h"
#include "util/task/status_macros.h"

namespace sorvane {
namespace pelkar {
namespace {

using S = TensorStorageType;

constexpr S kOperationStorages[] = {S::BUFFER, S::IMAGE_BUFFER, S::TEXTURE_2D,
                                    S::TEXTURE_3D, S::TEXTURE_ARRAY};

enum class Precision { kF32, kExplicitF16, kPackedF16 };

struct Shapes {
  BHWC src;
  BHWC dst;
};

// A kernel under test and its CPU computation.
struct Kernel {
  std::string name;
  // Builds the operation for `def`; shapes as in `shapes`.
  std::function<absl::StatusOr<GPUOperation>(const OperationDef&,
                                             const GpuInfo&, const Shapes&)>
      make;
  // Number of inputs; a second input has the shape `second` gives.
  int inputs = 1;
  std::function<BHWC(const BHWC&)> second;
  // Output value at (b, y, x, c) from the inputs.
  std::function<float(const std::vector<std::vector<float>>&, const BHWC&,
                      const BHWC&, int, int, int, int)>
      expected;
  // Whether zero inputs give zero: then padding lanes stay zero.
  bool zero_keeps_zero = true;
  // Shape of the output from the input's.
  std::function<BHWC(const BHWC&)> dst_shape = [](const BHWC& s) { return s; };
};

float At(const std::vector<float>& values, const BHWC& shape, int b, int y,
         int x, int c) {
  return values[((static_cast<size_t>(b) * shape.h + y) * shape.w + x) *
                    shape.c +
                c];
}

DataType TypeOf(Precision p) {
  return p == Precision::kF32 ? DataType::FLOAT32 : DataType::FLOAT16;
}

OperationDef Def(S storage, Precision precision, const BHWC& src,
                 const BHWC* second, const BHWC& dst) {
  OperationDef def;
  def.precision = precision == Precision::kF32 ? CalculationsPrecision::F32
                                               : CalculationsPrecision::F16;
  const auto tensor = [&](const BHWC& shape) {
    TensorDescriptor desc(TypeOf(precision), storage, Layout::BHWC);
    desc.SetBHWCShape(shape);
    return desc;
  };
  def.src_tensors.push_back(tensor(src));
  if (second != nullptr) def.src_tensors.push_back(tensor(*second));
  def.dst_tensors.push_back(tensor(dst));
  return def;
}

GPUOperation Fragment(const OperationDef& def, const std::string& code) {
  ElementwiseDescriptor desc;
  desc.code = code;
  OperationDef one = def;
  one.src_tensors.resize(1);
  return CreateGpuOperation(one, std::move(desc));
}

std::vector<Kernel> Kernels() {
  std::vector<Kernel> kernels;
  kernels.push_back(
      {"negate",
       [](const OperationDef& def, const GpuInfo&,
          const Shapes&) -> absl::StatusOr<GPUOperation> {
         return Fragment(def, "out_value = -in_value;");
       },
       1, nullptr,
       [](const auto& in, const BHWC& s, const BHWC&, int b, int y, int x,
          int c) { return -At(in[0], s, b, y, x, c); }});
  kernels.push_back({"clamp by scalar arguments",
                     [](const OperationDef& def, const GpuInfo&,
                        const Shapes&) -> absl::StatusOr<GPUOperation> {
                       ElementwiseDescriptor desc;
                       desc.code =
                           "out_value = clamp(in_value, args.lo, args.hi);";
                       desc.args.AddFloat("lo", -2.0f, def.GetDataType());
                       desc.args.AddFloat("hi", 3.5f, def.GetDataType());
                       OperationDef one = def;
                       one.src_tensors.resize(1);
                       return CreateGpuOperation(one, std::move(desc));
                     },
                     1, nullptr,
                     [](const auto& in, const BHWC& s, const BHWC&, int b,
                        int y, int x, int c) {
                       return std::clamp(At(in[0], s, b, y, x, c), -2.0f, 3.5f);
                     }});
  // Adds a second input broadcast along the axes where it has extent 1.
  const auto add_broadcast = [](const std::string& name,
                                std::function<BHWC(const BHWC&)> second) {
    return Kernel{name,
                  [](const OperationDef& def, const GpuInfo&,
                     const Shapes& shapes) -> absl::StatusOr<GPUOperation> {
                    ElementwiseDescriptor desc;
                    desc.code = "out_value = in_value + in2_value;";
                    const BHWDC& t = def.src_tensors[1].GetBHWDCShape();
                    return CreateGpuOperation(def, std::move(desc),
                                              BHWC(t.b, t.h, t.w, t.c),
                                              shapes.dst);
                  },
                  2, second,
                  [second](const auto& in, const BHWC& s, const BHWC&, int b,
                           int y, int x, int c) {
                    const BHWC t = second(s);
                    return At(in[0], s, b, y, x, c) +
                           At(in[1], t, t.b == 1 ? 0 : b, t.h == 1 ? 0 : y,
                              t.w == 1 ? 0 : x, t.c == 1 ? 0 : c);
                  }};
  };
  kernels.push_back(add_broadcast("add broadcast in w", [](const BHWC& s) {
    return BHWC(s.b, s.h, 1, s.c);
  }));
  kernels.push_back(add_broadcast("add broadcast in h", [](const BHWC& s) {
    return BHWC(s.b, 1, s.w, s.c);
  }));
  kernels.push_back(add_broadcast("add broadcast in c", [](const BHWC& s) {
    return BHWC(s.b, s.h, s.w, 1);
  }));
  kernels.push_back(add_broadcast("add broadcast in batch", [](const BHWC& s) {
    return BHWC(1, s.h, s.w, s.c);
  }));
  kernels.push_back(
      {"fused scale, bias and negate",
       [](const OperationDef& def, const GpuInfo& gpu,
          const Shapes&) -> absl::StatusOr<GPUOperation> {
         ElementwiseDescriptor scale;
         scale.code = "out_value = in_value * args.scale;";
         scale.args.AddFloat("scale", 0.5f, def.GetDataType());
         ElementwiseDescriptor bias;
         bias.code = "out_value = in_value + args.bias;";
         bias.args.AddFloat("bias", 1.25f, def.GetDataType());
         GPUOperation scale_bias;
         RETURN_IF_ERROR(FuseSimpleElemWithSimpleElem(
             gpu, CreateGpuOperation(def, std::move(scale)),
             CreateGpuOperation(def, std::move(bias)), &scale_bias));
         GPUOperation chain;
         RETURN_IF_ERROR(FuseSimpleElemWithSimpleElem(
             gpu, std::move(scale_bias),
             Fragment(def, "out_value = -in_value;"), &chain));
         return chain;
       },
       1, nullptr,
       [](const auto& in, const BHWC& s, const BHWC&, int b, int y, int x,
          int c) { return -(At(in[0], s, b, y, x, c) * 0.5f + 1.25f); },
       /*zero_keeps_zero=*/false});
  kernels.push_back({"linked chain",
                     [](const OperationDef& def, const GpuInfo& gpu,
                        const Shapes&) -> absl::StatusOr<GPUOperation> {
                       GPUOperation first =
                           Fragment(def, "out_value = in_value * in_value;");
                       GPUOperation second = Fragment(
                           def, "out_value = in_value - in_value * in_value;");
                       RETURN_IF_ERROR(first.AddOperation(gpu, &second));
                       return first;
                     },
                     1, nullptr,
                     [](const auto& in, const BHWC& s, const BHWC&, int b,
                        int y, int x, int c) {
                       const float v = At(in[0], s, b, y, x, c);
                       return v * v - v * v * v * v;
                     }});
  kernels.push_back(
      {"chained transpose",
       [](const OperationDef& def, const GpuInfo&,
          const Shapes& shapes) -> absl::StatusOr<GPUOperation> {
         const std::string transpose =
             "  SRC_X = DST_Y;\n  SRC_Y = DST_X;\n  SRC_S = DST_S;\n  SRC_B = "
             "DST_B;\n";
         OperationDef first_def = def;
         first_def.dst_tensors[0].SetBHWCShape(
             BHWC(shapes.src.b, shapes.src.w, shapes.src.h, shapes.src.c));
         GPUOperation earlier =
             CreateReorderGpuOperation(first_def, std::string(transpose));
         OperationDef second_def = def;
         second_def.src_tensors[0] = first_def.dst_tensors[0];
         GPUOperation later =
             CreateReorderGpuOperation(second_def, std::string(transpose));
         RETURN_IF_ERROR(later.AddReorderOperation(
             BHWC(shapes.src.b, shapes.src.w, shapes.src.h, shapes.src.c),
             &earlier));
         return later;
       },
       1, nullptr,
       [](const auto& in, const BHWC& s, const BHWC&, int b, int y, int x,
          int c) { return At(in[0], s, b, y, x, c); }});
  return kernels;
}

// The lanes of the last slice past the channel count hold zero.
void ExpectZeroPadding(const TensorDescriptor& out, bool zero_keeps_zero) {
  const BHWDC& shape = out.GetBHWDCShape();
  if (shape.c % 4 == 0 || !zero_keeps_zero) return;
  const int s = shape.c / 4;
  const std::vector<uint8_t>& data = out.GetData();
  for (int b = 0; b < shape.b; ++b) {
    for (int y = 0; y < shape.h; ++y) {
      for (int x = 0; x < shape.w; ++x) {
        for (int lane = shape.c % 4; lane < 4; ++lane) {
          const int64_t index = out.GetLinearIndex(shape, b, x, y, 0, s, lane);
          float value = 0.0f;
          if (out.GetDataType() == DataType::FLOAT32) {
            std::memcpy(&value, data.data() + 4 * index, 4);
          } else {
            half h;
            std::memcpy(&h, data.data() + 2 * index, 2);
            value = h;
          }
          ASSERT_EQ(value, 0.0f)
              << "padding lane " << lane << " at " << b << "," << y << "," << x;
        }
      }
    }
  }
}

std::vector<float> Values(const BHWC& shape, int seed) {
  std::vector<float> values(shape.DimensionsProduct());
  for (size_t i = 0; i < values.size(); ++i) {
    values[i] =
        static_cast<float>(static_cast<int>((i * 7 + seed) % 41) - 20) / 4.0f;
  }
  return values;
}

class VulkanOperationTest : public ::testing::Test {
 protected:
  static std::unique_ptr<SingleOpRunner> MakeRunner(
      SingleOpRunner::Options options) {
    absl::StatusOr<std::unique_ptr<SingleOpRunner>> runner =
        SingleOpRunner::Create(options);
    EXPECT_TRUE(runner.ok()) << runner.status();
    return runner.ok() ? *std::move(runner) : nullptr;
  }

  // Runs every kernel over the storages, channel counts and batches.
  static void RunTable(SingleOpRunner* runner, Precision precision,
                       const std::vector<int>& channels,
                       const std::vector<int>& batches) {
    for (const Kernel& kernel : Kernels()) {
      double compile_ms = 0;
      int runs = 0;
      for (S storage : kOperationStorages) {
        for (int c : channels) {
          for (int b : batches) {
            SCOPED_TRACE(absl::StrCat(
                kernel.name, ", storage ", static_cast<int>(storage), ", C ", c,
                ", B ", b, ", precision ", static_cast<int>(precision)));
            const BHWC src(b, 3, 5, c);
            const BHWC dst = kernel.dst_shape(src);
            const BHWC second =
                kernel.second ? kernel.second(src) : BHWC(0, 0, 0, 0);
            const OperationDef def =
                Def(storage, precision, src,
                    kernel.inputs == 2 ? &second : nullptr, dst);
            absl::StatusOr<GPUOperation> op =
                kernel.make(def, runner->gpu_info(), {src, dst});
            ASSERT_TRUE(op.ok()) << op.status();
            std::vector<SingleOpRunner::Input> inputs;
            std::vector<std::vector<float>> values;
            for (int i = 0; i < kernel.inputs; ++i) {
              const BHWC shape = i == 0 ? src : second;
              values.push_back(Values(shape, 3 + i));
              inputs.push_back({def.src_tensors[i], values.back()});
            }
            absl::StatusOr<std::vector<std::vector<float>>> out =
                runner->Run(*std::move(op), inputs, def.dst_tensors);
            ASSERT_TRUE(out.ok()) << out.status();
            compile_ms += runner->last_timings().compile_ms;
            // A one-channel second input is broadcast to every lane.
            ExpectZeroPadding(runner->last_outputs()[0],
                              kernel.zero_keeps_zero &&
                                  !(kernel.inputs == 2 && second.c == 1));
            ++runs;
            const float bound = precision == Precision::kF32 ? 1e-5f : 2e-2f;
            for (int bb = 0; bb < dst.b; ++bb) {
              for (int y = 0; y < dst.h; ++y) {
                for (int x = 0; x < dst.w; ++x) {
                  for (int cc = 0; cc < dst.c; ++cc) {
                    const float want =
                        kernel.expected(values, src, dst, bb, y, x, cc);
                    ASSERT_NEAR(At((*out)[0], dst, bb, y, x, cc), want,
                                bound * std::max(1.0f, std::fabs(want)))
                        << "at " << bb << "," << y << "," << x << "," << cc;
                  }
                }
              }
            }
          }
        }
      }
      std::printf("[ compile ] %s, precision %d: %.1f ms per kernel\n",
                  kernel.name.c_str(), static_cast<int>(precision),
                  compile_ms / std::max(runs, 1));
    }
  }
};

TEST_F(VulkanOperationTest, ElementwiseTableMatchesTheCpuInFloat32) {
  std::unique_ptr<SingleOpRunner> runner = MakeRunner({});
  ASSERT_NE(runner, nullptr);
  RunTable(runner.get(), Precision::kF32, {1, 3, 4, 5, 13}, {1, 2});
}

TEST_F(VulkanOperationTest, ElementwiseTableMatchesTheCpuInExplicitFloat16) {
  std::unique_ptr<SingleOpRunner> runner = MakeRunner({});
  ASSERT_NE(runner, nullptr);
  if (!runner->gpu_info().vulkan_info.SupportsExplicitFp16()) {
    GTEST_SKIP() << "no float16 arithmetic on this device";
  }
  RunTable(runner.get(), Precision::kExplicitF16, {1, 3, 4, 5, 13}, {1, 2});
}

TEST_F(VulkanOperationTest, ElementwiseTableMatchesTheCpuInPackedFloat16) {
  SingleOpRunner::Options options;
  options.disable_explicit_fp16 = true;
  std::unique_ptr<SingleOpRunner> runner = MakeRunner(options);
  ASSERT_NE(runner, nullptr);
  ASSERT_FALSE(runner->gpu_info().vulkan_info.SupportsExplicitFp16());
  RunTable(runner.get(), Precision::kPackedF16, {1, 3, 4, 5, 13}, {1, 2});
}

TEST_F(VulkanOperationTest, VendorBranchesRunHere) {
  for (const char* name : {"Intel(R) UHD Graphics 620", "AMD Radeon RX 6800",
                           "NVIDIA GeForce RTX 3080", "Mali-G78"}) {
    SCOPED_TRACE(name);
    SingleOpRunner::Options options;
    options.device_name_override = name;
    std::unique_ptr<SingleOpRunner> runner = MakeRunner(options);
    ASSERT_NE(runner, nullptr);
    RunTable(runner.get(), Precision::kF32, {5}, {2});
  }
}

}  // namespace
}  // namespace pelkar
}  // namespace sorvane
