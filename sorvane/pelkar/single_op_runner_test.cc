/*
 * Runs one hand-written kernel through SingleOpRunner and checks that an input declared as a
 * BUFFER tensor is read by the kernel as a buffer source. The test covers float32, float16 with
 * explicit half arithmetic, and float16 as packed halves. For each, it checks every output value
 * exactly and checks the timings that the extra timed dispatches produce.
 */
#include "sorvane/pelkar/single_op_runner.h"

#include <memory>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "sorvane/common/task/buffer_desc.h"
#include "sorvane/common/task/gpu_operation.h"

namespace sorvane {
namespace pelkar {
namespace {

// dst = src + per-slice values read from a buffer source, as a convolution
// reads weights that another kernel wrote.
GPUOperation AddFromBuffer(DataType type, const TensorDescriptor& tensor) {
  // The kernel's sources are the tensor and the buffer, and its one destination has the same
  // descriptor as the source, so output and input shapes agree.
  GPUOperation op;
  op.AddSrcTensor("src_tensor", tensor);
  BufferDescriptor weights;
  weights.element_type = type;
  // Four elements per read, so Read(S) returns the four values of slice S. Channel c of any pixel
  // is then added to weights[c]: channel 5 sits in slice 1, lane 1, and gets weights[5].
  weights.element_size = 4;
  op.AddSrcBuffer("weights", weights);
  op.AddDstTensor("dst_tensor", tensor);
  // X spans width and batch, Y spans height and depth, Z spans slices. The kernel's early return
  // drops grid points past the tensor's extent.
  op.grid_mapping_ = GridMapping::kWidthBatchX_HeightDepthY_SlicesZ;
  op.code_ =
      "MAIN_FUNCTION($0) {\n"
      "  int X = ucl::GetGlobalId<0>();\n"
      "  int Y = ucl::GetGlobalId<1>();\n"
      "  int S = ucl::GetGlobalId<2>();\n"
      "  if (X >= args.dst_tensor.Width() || Y >= args.dst_tensor.Height() || "
      "S >= args.dst_tensor.Slices()) return;\n"
      "  args.dst_tensor.Write(args.src_tensor.Read(X, Y, S) + "
      "args.weights.Read(S), X, Y, S);\n"
      "}\n";
  return op;
}

TEST(SingleOpRunnerTest, BufferTensorFeedsABufferSource) {
  for (bool packed : {false, true}) {
    for (DataType type : {DataType::FLOAT32, DataType::FLOAT16}) {
      // Turning explicit fp16 off only changes how half tensors run, so a packed float32 pass
      // would repeat the plain one.
      if (packed && type == DataType::FLOAT32) continue;
      SCOPED_TRACE(std::string(ToString(type)) + (packed ? " packed" : ""));
      SingleOpRunner::Options options;
      options.disable_explicit_fp16 = packed;
      // Without timed dispatches the timings stay 0 and the checks at the end would fail.
      options.timed_dispatches = 3;
      absl::StatusOr<std::unique_ptr<SingleOpRunner>> runner =
          SingleOpRunner::Create(options);
      ASSERT_TRUE(runner.ok()) << runner.status();
      TensorDescriptor tensor(type, TensorStorageType::TEXTURE_2D,
                              Layout::HWC);
      tensor.SetBHWCShape(BHWC(1, 2, 3, 8));
      TensorDescriptor buffer(type, TensorStorageType::BUFFER, Layout::HWC);
      // Eight values, one per channel of the tensor, so the two slices read weights[0..3] and
      // weights[4..7].
      buffer.SetBHWCShape(BHWC(1, 1, 1, 8));
      std::vector<float> src(48), weights(8);
      for (int i = 0; i < 48; ++i) src[i] = 0.5f * i;
      for (int i = 0; i < 8; ++i) weights[i] = 100.0f * (i + 1);
      absl::StatusOr<std::vector<std::vector<float>>> got = (*runner)->Run(
          AddFromBuffer(type, tensor), {{tensor, src}, {buffer, weights}},
          {tensor});
      ASSERT_TRUE(got.ok()) << got.status();
      for (int i = 0; i < 48; ++i) {
        // Exact equality holds for half too: the largest sum is 23.5 + 800 = 823.5, and between
        // 512 and 1024 half steps by 0.5. Index i = 13 is w = 1, c = 5: 6.5 + 600 = 606.5.
        ASSERT_EQ((*got)[0][i], src[i] + weights[i % 8]) << i;
      }
      const SingleOpRunner::Timings& t = (*runner)->last_timings();
      // Three timed dispatches each took measurable time, and the fastest cannot exceed the
      // median.
      EXPECT_GT(t.dispatch_min_ms, 0.0);
      EXPECT_LE(t.dispatch_min_ms, t.dispatch_median_ms);
    }
  }
}

}  // namespace
}  // namespace pelkar
}  // namespace sorvane
