/*
 * Builds the elementwise kernel table that each back end runs. Every row pairs a GPU operation
 * factory with a CPU formula. MakeTableCase turns a row into a definition, an operation and input
 * values for a 3x5 tensor of a given channel count and batch. CheckTableCase then compares the
 * read-back output with the formula and checks that padding lanes stay zero. The constant-buffer
 * helpers work as a set: StoredBytes encodes the values, ConstantBufferCase builds the buffer and
 * its expected pixels, and ReadConstantBuffer reads three of its elements. LocalSumReduction sums
 * one row with a single work group of 8.
 */
#include "sorvane/testing/kernel_tables.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "sorvane/common/task/gpu_operation.h"
#include "util/task/status_macros.h"

namespace sorvane {
namespace testing {

float At(const std::vector<float> &values, const BHWC &shape, int b, int y,
         int x, int c) {
  // Dense BHWC with channel innermost. For example, shape (2,3,5,4) at b=1, y=2, x=3, c=1 gives
  // ((1*3+2)*5+3)*4+1 = 113. The size_t cast widens b before the multiplications.
  return values[((static_cast<size_t>(b) * shape.h + y) * shape.w + x) *
                    shape.c +
                c];
}

DataType TypeOf(TablePrecision p) {
  // Both float16 precisions map to FLOAT16; only kF32 gives FLOAT32.
  return p == TablePrecision::kF32 ? DataType::FLOAT32 : DataType::FLOAT16;
}

OperationDef Def(TensorStorageType storage, TablePrecision precision,
                 const BHWC &src, const BHWC *second, const BHWC &dst) {
  OperationDef def;
  // The same split holds here, so kExplicitF16 and kPackedF16 produce identical definitions in
  // this function.
  def.precision = precision == TablePrecision::kF32
                      ? CalculationsPrecision::F32
                      : CalculationsPrecision::F16;
  // Every tensor shares the storage, data type and BHWC layout; only the shape differs.
  const auto tensor = [&](const BHWC &shape) {
    TensorDescriptor desc(TypeOf(precision), storage, Layout::BHWC);
    desc.SetBHWCShape(shape);
    return desc;
  };
  def.src_tensors.push_back(tensor(src));
  // The second source is added only when a shape is given, so src_tensors holds 1 or 2 entries,
  // matching kernel.inputs in MakeTableCase.
  if (second != nullptr) def.src_tensors.push_back(tensor(*second));
  def.dst_tensors.push_back(tensor(dst));
  return def;
}

GPUOperation Fragment(const OperationDef &def, const std::string &code) {
  ElementwiseDescriptor desc;
  desc.code = code;
  // Trims a copy to its first source so that a one-input fragment can be built from a two-source
  // definition without changing the caller's def.
  OperationDef one = def;
  one.src_tensors.resize(1);
  return CreateGpuOperation(one, std::move(desc));
}

// Each row lists its name, factory, input count, second-shape function (null for one input), CPU
// formula and, optionally, zero_keeps_zero. Every row here keeps the identity dst_shape.
std::vector<TableKernel> ElementwiseKernels() {
  std::vector<TableKernel> kernels;
  kernels.push_back(
      {"negate",
       [](const OperationDef &def, const GpuInfo &,
          const TableShapes &) -> absl::StatusOr<GPUOperation> {
         return Fragment(def, "out_value = -in_value;");
       },
       1, nullptr,
       [](const auto &in, const BHWC &s, const BHWC &, int b, int y, int x,
          int c) { return -At(in[0], s, b, y, x, c); }});
  kernels.push_back(
      {"copy",
       [](const OperationDef &def, const GpuInfo &,
          const TableShapes &) -> absl::StatusOr<GPUOperation> {
         return Fragment(def, "out_value = in_value;");
       },
       1, nullptr,
       [](const auto &in, const BHWC &s, const BHWC &, int b, int y, int x,
          int c) { return At(in[0], s, b, y, x, c); }});
  // Two inputs of one shape.
  const auto two_inputs = [](const std::string &name, const std::string &code,
                             float (*op)(float, float)) {
    // The second input has the first input's shape, because `second` is the identity.
    return TableKernel{
        name,
        [code](const OperationDef &def, const GpuInfo &,
               const TableShapes &shapes) -> absl::StatusOr<GPUOperation> {
          ElementwiseDescriptor desc;
          desc.code = code;
          return CreateGpuOperation(def, std::move(desc), shapes.src,
                                    shapes.dst);
        },
        2, [](const BHWC &s) { return s; },
        [op](const auto &in, const BHWC &s, const BHWC &, int b, int y, int x,
             int c) {
          return op(At(in[0], s, b, y, x, c), At(in[1], s, b, y, x, c));
        }};
  };
  kernels.push_back(two_inputs("add", "out_value = in_value + in2_value;",
                               [](float a, float b) { return a + b; }));
  kernels.push_back(
      two_inputs("max", "out_value = max(in_value, in2_value);",
                 [](float a, float b) { return std::max(a, b); }));
  // Zero lies inside [-2, 3.5], so the default zero_keeps_zero holds. For example, an input of -5
  // gives -2 and an input of 4.75 gives 3.5.
  kernels.push_back({"clamp by scalar arguments",
                     [](const OperationDef &def, const GpuInfo &,
                        const TableShapes &) -> absl::StatusOr<GPUOperation> {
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
                     [](const auto &in, const BHWC &s, const BHWC &, int b,
                        int y, int x, int c) {
                       return std::clamp(At(in[0], s, b, y, x, c), -2.0f, 3.5f);
                     }});
  // Adds a second input broadcast along the axes where it has extent 1.
  const auto add_broadcast = [](const std::string &name,
                                std::function<BHWC(const BHWC &)> second) {
    return TableKernel{
        name,
        [](const OperationDef &def, const GpuInfo &,
           const TableShapes &shapes) -> absl::StatusOr<GPUOperation> {
          ElementwiseDescriptor desc;
          desc.code = "out_value = in_value + in2_value;";
          // The second shape is read from the definition's second source, because TableShapes
          // carries only src and dst.
          const BHWDC &t = def.src_tensors[1].GetBHWDCShape();
          return CreateGpuOperation(def, std::move(desc),
                                    BHWC(t.b, t.h, t.w, t.c), shapes.dst);
        },
        2, second,
        [second](const auto &in, const BHWC &s, const BHWC &, int b, int y,
                 int x, int c) {
          // Each axis where the second input has extent 1 reads index 0. For example, with
          // s=(1,3,5,4) and "in w", t=(1,3,1,4), and output (0,2,3,1) reads in[1] at (0,2,0,1).
          const BHWC t = second(s);
          return At(in[0], s, b, y, x, c) +
                 At(in[1], t, t.b == 1 ? 0 : b, t.h == 1 ? 0 : y,
                    t.w == 1 ? 0 : x, t.c == 1 ? 0 : c);
        }};
  };
  kernels.push_back(add_broadcast("add broadcast in w", [](const BHWC &s) {
    return BHWC(s.b, s.h, 1, s.c);
  }));
  kernels.push_back(add_broadcast("add broadcast in h", [](const BHWC &s) {
    return BHWC(s.b, 1, s.w, s.c);
  }));
  kernels.push_back(add_broadcast("add broadcast in c", [](const BHWC &s) {
    return BHWC(s.b, s.h, s.w, 1);
  }));
  kernels.push_back(add_broadcast("add broadcast in batch", [](const BHWC &s) {
    return BHWC(1, s.h, s.w, s.c);
  }));
  // Computes -(v*0.5+1.25). A zero input gives -1.25, so padding lanes are nonzero and
  // zero_keeps_zero is false.
  kernels.push_back(
      {"fused scale, bias and negate",
       [](const OperationDef &def, const GpuInfo &gpu,
          const TableShapes &) -> absl::StatusOr<GPUOperation> {
         ElementwiseDescriptor scale;
         scale.code = "out_value = in_value * args.scale;";
         scale.args.AddFloat("scale", 0.5f, def.GetDataType());
         ElementwiseDescriptor bias;
         bias.code = "out_value = in_value + args.bias;";
         bias.args.AddFloat("bias", 1.25f, def.GetDataType());
         GPUOperation scale_bias;
         // Fuses scale with bias first, then fuses that result with negate; this order matches the
         // CPU formula. A fusion error becomes the factory's status.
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
       [](const auto &in, const BHWC &s, const BHWC &, int b, int y, int x,
          int c) { return -(At(in[0], s, b, y, x, c) * 0.5f + 1.25f); },
       /*zero_keeps_zero=*/false});
  // The second fragment works on the first one's output u = v*v, giving u - u*u = v^2 - v^4. For
  // example, v=1.5 gives 2.25 - 5.0625 = -2.8125.
  kernels.push_back({"linked chain",
                     [](const OperationDef &def, const GpuInfo &gpu,
                        const TableShapes &) -> absl::StatusOr<GPUOperation> {
                       GPUOperation first =
                           Fragment(def, "out_value = in_value * in_value;");
                       GPUOperation second = Fragment(
                           def, "out_value = in_value - in_value * in_value;");
                       RETURN_IF_ERROR(first.AddOperation(gpu, &second));
                       return first;
                     },
                     1, nullptr,
                     [](const auto &in, const BHWC &s, const BHWC &, int b,
                        int y, int x, int c) {
                       const float v = At(in[0], s, b, y, x, c);
                       return v * v - v * v * v * v;
                     }});
  kernels.push_back(
      {"chained transpose",
       [](const OperationDef &def, const GpuInfo &,
          const TableShapes &shapes) -> absl::StatusOr<GPUOperation> {
         // Each output X reads source Y and each output Y reads source X, so width and height swap
         // while slices and batch stay the same.
         const std::string transpose =
             "  SRC_X = DST_Y;\n  SRC_Y = DST_X;\n  SRC_S = DST_S;\n  SRC_B = "
             "DST_B;\n";
         // The first transpose writes shape (b, w, h, c) and the second reads it back into the
         // original dst shape. Two swaps restore the input, so the expected result is a copy.
         OperationDef first_def = def;
         first_def.dst_tensors[0].SetBHWCShape(
             BHWC(shapes.src.b, shapes.src.w, shapes.src.h, shapes.src.c));
         GPUOperation earlier =
             CreateReorderGpuOperation(first_def, std::string(transpose));
         OperationDef second_def = def;
         second_def.src_tensors[0] = first_def.dst_tensors[0];
         GPUOperation later =
             CreateReorderGpuOperation(second_def, std::string(transpose));
         // Links the earlier reorder into the later one through the intermediate shape; the later
         // operation is returned and carries the chain.
         RETURN_IF_ERROR(later.AddReorderOperation(
             BHWC(shapes.src.b, shapes.src.w, shapes.src.h, shapes.src.c),
             &earlier));
         return later;
       },
       1, nullptr,
       [](const auto &in, const BHWC &s, const BHWC &, int b, int y, int x,
          int c) { return At(in[0], s, b, y, x, c); }});
  return kernels;
}

// The lanes of the last slice past the channel count hold zero.
void ExpectZeroPadding(const TensorDescriptor &out, bool zero_keeps_zero) {
  const BHWDC &shape = out.GetBHWDCShape();
  // Skips the check when the channels fill whole slices (there are no padding lanes) or when zero
  // inputs do not give zero. For example, with c=5 the check covers slice 1, lanes 1 to 3.
  if (shape.c % 4 == 0 || !zero_keeps_zero) return;
  const int s = shape.c / 4;
  const std::vector<uint8_t> &data = out.GetData();
  for (int b = 0; b < shape.b; ++b) {
    for (int y = 0; y < shape.h; ++y) {
      for (int x = 0; x < shape.w; ++x) {
        for (int lane = shape.c % 4; lane < 4; ++lane) {
          // GetLinearIndex takes x before y.
          const int64_t index = out.GetLinearIndex(shape, b, x, y, 0, s, lane);
          float value = 0.0f;
          if (out.GetDataType() == DataType::FLOAT32) {
            // The byte offset is the element index times 4 for float32; any other type is read as
            // a 2-byte half.
            std::memcpy(&value, data.data() + 4 * index, 4);
          } else {
            half h;
            std::memcpy(&h, data.data() + 2 * index, 2);
            value = h;
          }
          // On failure the assertion ends this function; the table runner sees it through
          // HasFatalFailure.
          ASSERT_EQ(value, 0.0f)
              << "padding lane " << lane << " at " << b << "," << y << "," << x;
        }
      }
    }
  }
}

std::vector<float> Values(const BHWC &shape, int seed) {
  std::vector<float> values(shape.DimensionsProduct());
  for (size_t i = 0; i < values.size(); ++i) {
    // (i*7+seed)%41 - 20 lies in [-20, 20], and dividing by 4 gives [-5, 5] in steps of 0.25. For
    // example, seed 3 gives -4.25 at i=0 and -2.5 at i=1.
    values[i] =
        static_cast<float>(static_cast<int>((i * 7 + seed) % 41) - 20) / 4.0f;
  }
  return values;
}

absl::StatusOr<TableCase> MakeTableCase(const TableKernel &kernel,
                                        TensorStorageType storage,
                                        TablePrecision precision, int channels,
                                        int batch, const GpuInfo &gpu_info,
                                        GPUOperation *op) {
  TableCase c;
  // Height 3 and width 5 are fixed; only batch and channels vary.
  c.src = BHWC(batch, 3, 5, channels);
  c.dst = kernel.dst_shape(c.src);
  // One-input kernels get a zero second shape, and Def receives it only when inputs is 2.
  c.second = kernel.second ? kernel.second(c.src) : BHWC(0, 0, 0, 0);
  c.def = Def(storage, precision, c.src,
              kernel.inputs == 2 ? &c.second : nullptr, c.dst);
  // A factory error returns before any inputs are made; *op is written only on success.
  ASSIGN_OR_RETURN(*op, kernel.make(c.def, gpu_info, {c.src, c.dst}));
  for (int i = 0; i < kernel.inputs; ++i) {
    // Seeds 3 and 4 give the two inputs different values.
    c.values.push_back(Values(i == 0 ? c.src : c.second, 3 + i));
  }
  return c;
}

void CheckTableCase(const TableKernel &kernel, const TableCase &c,
                    TablePrecision precision, const std::vector<float> &out,
                    const TensorDescriptor &read_back) {
  // A one-channel second input is broadcast to every lane.
  ExpectZeroPadding(read_back, kernel.zero_keeps_zero &&
                                   !(kernel.inputs == 2 && c.second.c == 1));
  // The bound is absolute below a magnitude of 1 and relative above it. For example, float16 with
  // want=4 allows 0.08.
  const float bound = precision == TablePrecision::kF32 ? 1e-5f : 2e-2f;
  const BHWC &dst = c.dst;
  for (int b = 0; b < dst.b; ++b) {
    for (int y = 0; y < dst.h; ++y) {
      for (int x = 0; x < dst.w; ++x) {
        for (int ch = 0; ch < dst.c; ++ch) {
          // The formula receives the input shape c.src to index its inputs; dst is used only for
          // output positions.
          const float want = kernel.expected(c.values, c.src, dst, b, y, x, ch);
          ASSERT_NEAR(At(out, dst, b, y, x, ch), want,
                      bound * std::max(1.0f, std::fabs(want)))
              << "at " << b << "," << y << "," << x << "," << ch;
        }
      }
    }
  }
}

// The bytes of `values` stored as `type` (float32 or float16).
std::vector<uint8_t> StoredBytes(DataType type,
                                 const std::vector<float> &values) {
  // Writes little-endian bytes for both types: a float16 sends its low byte first, and a float32
  // sends its 4 bytes from the lowest.
  std::vector<uint8_t> bytes;
  for (float v : values) {
    if (type == DataType::FLOAT16) {
      const uint16_t bits = half::FloatToBits(v);
      bytes.push_back(bits & 0xFF);
      bytes.push_back(bits >> 8);
    } else {
      uint32_t bits;
      std::memcpy(&bits, &v, 4);
      for (int i = 0; i < 4; ++i) bytes.push_back((bits >> (8 * i)) & 0xFF);
    }
  }
  return bytes;
}

// Reads elements 0, 1 and `last` of the constant buffer "weights" into
// pixels 0, 1 and 2 of a float32 destination.
GPUOperation ReadConstantBuffer(BufferDescriptor buffer, int last,
                                const TensorDescriptor &dst) {
  GPUOperation op;
  // An element size of 1 reads a scalar into lane x with the other lanes zero; larger elements are
  // read whole as a float4.
  const bool scalar = buffer.element_size == 1;
  op.args_.AddObject("weights",
                     std::make_unique<BufferDescriptor>(std::move(buffer)));
  op.AddDstTensor("dst_tensor", dst);
  op.grid_mapping_ = GridMapping::kWidthBatchX_HeightDepthY_SlicesZ;
  // Work item X writes pixel (X,0,0) and reads element X, except that X=2 reads element `last`;
  // items at or past the width return early.
  op.code_ = absl::StrCat(
      "MAIN_FUNCTION($0) {\n"
      "  int X = ucl::GetGlobalId<0>();\n"
      "  if (X >= args.dst_tensor.Width()) return;\n"
      "  int index = X == 2 ? ",
      last, " : X;\n",
      scalar ? "  float s = ucl::Convert<float>(args.weights.Read(index));\n"
               "  float4 v = ucl::Init<float4>(s, 0.0f, 0.0f, 0.0f);\n"
             : "  float4 v = ucl::Convert<float4>(args.weights.Read(index));\n",
      "  args.dst_tensor.Write(v, X, 0, 0);\n"
      "}\n");
  return op;
}

// A constant buffer of values exact in float16 (an odd count: the last
// element sits alone in its 16-byte vector) and the 3x4 floats
// ReadConstantBuffer gives for it.
ConstantBufferCase::ConstantBufferCase(DataType type, int element_size,
                                       bool global_space) {
  // Both counts are odd. Values start at -3 in steps of 0.25. For example, an element size of 4
  // gives 20 values from -3 to 1.75.
  const int count = element_size == 4 ? 5 : 11;
  last = count - 1;
  std::vector<float> values(count * element_size);
  for (size_t i = 0; i < values.size(); ++i) {
    values[i] = 0.25f * static_cast<float>(i) - 3.0f;
  }
  buffer.element_type = type;
  buffer.element_size = element_size;
  buffer.memory_type = MemoryType::CONSTANT;
  if (global_space) buffer.attributes = {"kernel_global_space"};
  buffer.data = StoredBytes(type, values);
  // The size is in bytes: for example, 20 float16 values give 40.
  buffer.size = static_cast<int>(buffer.data.size());
  int pixel = 0;
  // Pixel p takes the element_size floats of its element; unused lanes keep the zeros they start
  // with. For example, with element size 4 and last=4, pixel 2 is 1.0, 1.25, 1.5, 1.75.
  for (int element : {0, 1, last}) {
    for (int i = 0; i < element_size; ++i) {
      expected[4 * pixel + i] = values[element * element_size + i];
    }
    ++pixel;
  }
}

namespace {

// One work group of 8 whatever the device.
class SumReduction : public GPUOperation {
 public:
  // Offers only (8,1,1), so tuning cannot pick a size other than the one the kernel's partial[8]
  // array and stride-8 loop assume.
  void GetPossibleKernelWorkGroups(
      TuningType, const GpuInfo &, const KernelInfo &,
      std::vector<Vec3<int>> *work_groups) const override {
    work_groups->push_back(Vec3<int>(8, 1, 1));
  }
};

}  // namespace

std::unique_ptr<GPUOperation> LocalSumReduction(const TensorDescriptor &src,
                                                const TensorDescriptor &dst) {
  auto op = std::make_unique<SumReduction>();
  op->AddSrcTensor("src_tensor", src);
  op->AddDstTensor("dst_tensor", dst);
  // Grid and work group are both 8, so exactly one group runs.
  op->grid_size_ = Vec3<int>(8, 1, 1);
  op->work_group_size_ = Vec3<int>(8, 1, 1);
  // Item lid sums x = lid, lid+8 and so on; for example, with width 20, item 3 adds x=3, 11 and
  // 19. The barrier makes all partials visible before item 0 adds them.
  op->code_ = R"(MAIN_FUNCTION($0) {
  __local float partial[8];
  int lid = int(gl_LocalInvocationID.x);
  float sum = 0.0;
  for (int x = lid; x < args.src_tensor.Width(); x += 8) {
    sum += args.src_tensor.Read(x, 0, 0).x;
  }
  partial[lid] = sum;
  ucl::SyncThreads<WorkGroup, Local>();
  if (lid == 0) {
    float total = 0.0;
    for (int i = 0; i < 8; ++i) total += partial[i];
    args.dst_tensor.Write(vec4(total, 0.0, 0.0, 0.0), 0, 0, 0);
  }
}
)";
  return op;
}

}  // namespace testing
}  // namespace sorvane
