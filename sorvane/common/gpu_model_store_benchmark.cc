// Stores and restores a synthetic model of 500 kernels with 20 MB of
// constant data (convolution weights and biases), against a plain copy of
// the stored bytes as the baseline.
//   gpu_model_store_benchmark [--repetitions=N]
// Prints the stored size and the median milliseconds over N runs (20 by
// default) of encoding, of verification with decoding, and of the copy.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/string_view.h"
#include "absl/strings/strip.h"
#include "flatbuffers/flatbuffers.h"
#include "sorvane/common/gpu_model.h"
#include "sorvane/common/task/buffer_desc.h"
#include "sorvane/pelkar/serialization_generated.h"

namespace sorvane {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kNodes = 500;
// 20 << 20 is 20,971,520 bytes, shared out evenly among the nodes below.
constexpr size_t kConstantBytes = 20 << 20;

// Takes its argument by value so that sorting leaves the caller's samples untouched. Even counts
// average the two middle values: {3, 1, 2, 4} sorts to 1, 2, 3, 4 and gives 2.5.
double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start)
      .count();
}

TensorDescriptor Tensor(const BHWC& shape) {
  TensorDescriptor desc(DataType::FLOAT16, TensorStorageType::BUFFER,
                        Layout::HWC);
  desc.SetBHWCShape(shape);
  return desc;
}

// A chain of kernels over 32x32x64 tensors: each owns its weights in a
// buffer and reads a bias from a constant tensor of the model.
GpuModel SyntheticModel() {
  const BHWC shape(1, 32, 32, 64);
  // 64 FLOAT16 channels of 2 bytes each.
  const size_t bias_bytes = 64 * 2;
  // 20,971,520 / 500 is 41,943 by integer division; less the 128 bias bytes, each node owns 41,815
  // bytes of weights.
  const size_t weights_bytes = kConstantBytes / kNodes - bias_bytes;
  GpuModel model;
  model.tensors[0] = Tensor(shape);
  model.input_ids_and_refs = {{0, 0}};
  for (int i = 0; i < kNodes; ++i) {
    auto op = std::make_unique<GPUOperation>();
    op->AddSrcTensor("src_tensor", Tensor(shape));
    op->AddSrcTensor("biases", Tensor(BHWC(1, 1, 1, 64)));
    op->AddDstTensor("dst_tensor", Tensor(shape));
    auto weights = std::make_unique<BufferDescriptor>();
    weights->element_type = DataType::FLOAT16;
    weights->element_size = 4;
    // Each node's weights are filled with its own index byte.
    weights->data.assign(weights_bytes, static_cast<uint8_t>(i));
    weights->size = static_cast<int>(weights_bytes);
    op->args_.AddObject("weights", std::move(weights));
    for (const char* name : {"stride_x", "stride_y", "padding_x", "padding_y",
                             "kernel_size_x", "kernel_size_y"}) {
      op->args_.AddInt(name, 1);
    }
    op->args_.AddFloat("alpha", 0.1f);
    op->grid_mapping_ = GridMapping::kWidthBatchX_HeightDepthY_SlicesZ;
    op->grid_size_ = Vec3<int>(32, 32, 16);
    op->work_groups_count_ = Vec3<int>(4, 8, 16);
    op->flops_ = 2ull * 32 * 32 * 64 * 64 * 9;

    // Node i writes the odd id 1 + 2i and reads an even bias id one above it, so no ids collide:
    // node 3 writes 7, reads 5, and uses bias 8.
    const ValueId output = 1 + 2 * i;
    const ValueId bias = output + 1;
    TensorDescriptor bias_desc = Tensor(BHWC(1, 1, 1, 64));
    bias_desc.SetData(std::vector<uint8_t>(bias_bytes, 1));
    model.const_tensors[bias] = std::move(bias_desc);
    model.tensors[output] = Tensor(shape);
    GpuNode node;
    node.gpu_operation = std::move(op);
    node.inputs = {i == 0 ? 0 : output - 2, bias};
    node.outputs = {output};
    node.name = absl::StrCat("convolution_2d ", i, " -> relu ", i);
    model.nodes.push_back(std::move(node));
  }
  // The last node writes 1 + 2 * 499 = 999.
  model.output_ids_and_refs = {{1 + 2 * (kNodes - 1), 1}};
  return model;
}

int Run(int repetitions) {
  const GpuModel model = SyntheticModel();
  // A lossy model stops the run before anything is timed.
  if (const absl::Status lossless = CheckLosslessEncoding(model);
      !lossless.ok()) {
    std::fprintf(stderr, "%s\n", lossless.ToString().c_str());
    return 1;
  }
  std::vector<double> encode, decode, copy;
  size_t stored_bytes = 0;
  for (int r = 0; r < repetitions; ++r) {
    Clock::time_point start = Clock::now();
    // The builder is given room for the constants plus 1 MiB up front, which keeps buffer growth
    // out of most of the encoding time.
    flatbuffers::FlatBufferBuilder builder(kConstantBytes + (1 << 20));
    builder.Finish(pelkar::data::CreateInferenceContext(
        builder, Encode(model, &builder)));
    encode.push_back(MillisecondsSince(start));
    stored_bytes = builder.GetSize();
    const uint8_t* bytes = builder.GetBufferPointer();

    // Verification counts in the decode time, since restoring needs both steps.
    start = Clock::now();
    flatbuffers::Verifier verifier(bytes, stored_bytes);
    GpuModel restored;
    const absl::Status status =
        pelkar::data::VerifyInferenceContextBuffer(verifier)
            ? Decode(pelkar::data::GetInferenceContext(bytes)->gpu_model(),
                     &restored)
            : absl::DataLossError("The stored model does not verify");
    decode.push_back(MillisecondsSince(start));
    // A node count that differs also ends the run, even when the status is OK.
    if (!status.ok() || restored.nodes.size() != model.nodes.size()) {
      std::fprintf(stderr, "Restoring failed: %s\n",
                   status.ToString().c_str());
      return 1;
    }

    start = Clock::now();
    std::unique_ptr<uint8_t[]> plain(new uint8_t[stored_bytes]);
    std::memcpy(plain.get(), bytes, stored_bytes);
    copy.push_back(MillisecondsSince(start));
    // Reads one copied byte so the copy's result is used.
    if (plain[stored_bytes / 2] != bytes[stored_bytes / 2]) return 1;
  }
  std::printf("%d nodes, %zu MB of constants: stored %zu bytes\n", kNodes,
              kConstantBytes >> 20, stored_bytes);
  std::printf("  %-22s %10s\n", "step", "median ms");
  std::printf("  %-22s %10.3f\n", "encode", Median(encode));
  std::printf("  %-22s %10.3f\n", "verify and decode", Median(decode));
  std::printf("  %-22s %10.3f\n", "copy of the bytes", Median(copy));
  return 0;
}

}  // namespace
}  // namespace sorvane

int main(int argc, char** argv) {
  int repetitions = 20;
  // Every argument must be --repetitions=N with N of 1 or more, and a later one overrides an
  // earlier one. Anything else prints the usage and exits with 2.
  for (int i = 1; i < argc; ++i) {
    absl::string_view arg = argv[i];
    if (!absl::ConsumePrefix(&arg, "--repetitions=") ||
        !absl::SimpleAtoi(arg, &repetitions) || repetitions < 1) {
      std::fprintf(stderr, "usage: %s [--repetitions=N]\n", argv[0]);
      return 2;
    }
  }
  return sorvane::Run(repetitions);
}
