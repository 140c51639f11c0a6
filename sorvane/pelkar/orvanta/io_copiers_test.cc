/*
 * Tests ValidateTensor, InputCopier and OutputCopier on a real Vulkan device that the fixture
 * builds. Each test makes tensors through MakeTensor, creates a copier and records a Copy into a
 * VulkanBatch. It then submits the task and reads the tensor elements or image pixels back.
 * Results are checked against the values written, or against Bilinear as a CPU reference. Refusal
 * tests compare the exact FailedPrecondition status, so a changed message breaks them.
 */
#include "sorvane/pelkar/orvanta/io_copiers.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "gpu/vulkan/vulkan_context.h"
#include "gpu/vulkan/vulkan_context_for_test.h"
#include "gpu/vulkan/vulkan_image_test_util.h"
#include "gpu/vulkan/vulkan_service.h"
#include "gpu/vulkan/vulkan_task_resource_pool.h"
#include "gtest/gtest.h"
#include "sorvane/common/types.h"
#include "sorvane/pelkar/environment.h"
#include "sorvane/pelkar/orvanta/orvanta_queue.h"
#include "sorvane/pelkar/orvanta/pelkar_model.h"
#include "sorvane/pelkar/vulkan_device.h"

namespace sorvane {
namespace pelkar {
namespace {

using ::orvanta::VulkanImage;

// Owns one device for each test; context_ must outlive the service, pool, queue, environment and
// every tensor made from them.
class IoCopiersTest : public ::testing::Test {
 protected:
  // Order matters: the service and pool need the context, and the environment wraps the context's
  // raw device handles and the queue.
  void SetUp() override {
    orvanta::VulkanContextBuilder builder;
    ASSERT_OK(PelkarModel::EnablePelkarSupportInBuilder(&builder));
    absl::StatusOr<std::unique_ptr<orvanta::VulkanContext>> context =
        builder.Build();
    ASSERT_OK(context.status());
    context_ = *std::move(context);
    absl::StatusOr<std::unique_ptr<orvanta::VulkanService>> service =
        orvanta::VulkanService::Create(*context_);
    ASSERT_OK(service.status());
    service_ = *std::move(service);
    pool_ = std::make_unique<orvanta::VulkanTaskResourcePool>(*context_, 4);
    queue_ = std::make_unique<OrvantaQueue>(
        context_.get(),
        context_->GetQueueFamilyIndex(orvanta::VulkanTaskType::kCompute));
    // owns_handles=false leaves the device handles with context_, so destroying environment_ does
    // not destroy them.
    environment_ = std::make_unique<Environment>(VulkanDevice(
        static_cast<VkDevice>(context_->GetDevice()),
        static_cast<VkPhysicalDevice>(context_->GetPhysicalDevice()),
        VK_NULL_HANDLE, queue_.get(), EngineExtensionNames(*context_),
        /*owns_handles=*/false));
  }

  // Releases the tensors and then the pool first; otherwise member destruction, in reverse
  // declaration order, would destroy queue_ and environment_ before pool_.
  void TearDown() override {
    tensors_.clear();
    pool_.reset();
  }

  // Batch defaults to 1 and storage to BUFFER, which is the only shape ValidateTensor accepts
  // unless a test overrides them.
  static TensorDescriptor Descriptor(int w, int h, int c, DataType type,
                                     TensorStorageType storage =
                                         TensorStorageType::BUFFER,
                                     int b = 1) {
    TensorDescriptor descriptor(type, storage, Layout::BHWC);
    descriptor.SetBHWCShape(BHWC(b, h, w, c));
    return descriptor;
  }

  // A tensor on the device, owned by the fixture.
  VulkanSpatialTensor* MakeTensor(const TensorDescriptor& descriptor) {
    // EXPECT rather than ASSERT because the method returns a value; a failed creation still hands
    // back the tensor.
    tensors_.push_back(std::make_unique<VulkanSpatialTensor>());
    EXPECT_OK(tensors_.back()->CreateFromDescriptor(descriptor,
                                                    environment_.get()));
    return tensors_.back().get();
  }

  VkPhysicalDevice physical_device() const {
    return static_cast<VkPhysicalDevice>(context_->GetPhysicalDevice());
  }

  // The tensor's elements, four floats per cell.
  std::vector<float> ReadElements(const VulkanSpatialTensor& tensor) {
    const TensorDescriptor& d = tensor.GetDescriptor();
    std::vector<uint8_t> bytes(d.GetMemorySizeInBytes());
    EXPECT_OK(tensor.ReadData(physical_device(), absl::MakeSpan(bytes)));
    // Every cell holds four components whatever the channel count, so a 7x7 tensor reads as 196
    // floats.
    const size_t count = static_cast<size_t>(tensor.Width()) * tensor.Height() * 4;
    std::vector<float> values(count);
    // Float16 buffers hold 2 bytes per value, converted through half; float32 bytes are copied as
    // they are.
    if (d.GetDataType() == DataType::FLOAT16) {
      for (size_t i = 0; i < count; ++i) {
        half h;
        std::memcpy(&h.bits, bytes.data() + 2 * i, 2);
        values[i] = h;
      }
    } else {
      std::memcpy(values.data(), bytes.data(), count * sizeof(float));
    }
    return values;
  }

  void WriteElements(VulkanSpatialTensor& tensor,
                     const std::vector<float>& values) {
    // The buffer is sized from the descriptor, so any bytes beyond `values` are written as zero.
    std::vector<uint8_t> bytes(tensor.GetDescriptor().GetMemorySizeInBytes());
    if (tensor.GetDescriptor().GetDataType() == DataType::FLOAT16) {
      for (size_t i = 0; i < values.size(); ++i) {
        const half h(values[i]);
        std::memcpy(bytes.data() + 2 * i, &h.bits, 2);
      }
    } else {
      std::memcpy(bytes.data(), values.data(), values.size() * sizeof(float));
    }
    EXPECT_OK(tensor.WriteData(physical_device(), bytes));
  }

  // Blocks until the task completes, so tensor reads that follow see its writes.
  absl::Status RunTask(orvanta::VulkanTask task) {
    return service_->GetTaskRunner().SubmitTaskAndWait(std::move(task));
  }

  std::unique_ptr<orvanta::VulkanContext> context_;
  std::unique_ptr<orvanta::VulkanService> service_;
  std::unique_ptr<orvanta::VulkanTaskResourcePool> pool_;
  std::unique_ptr<OrvantaQueue> queue_;
  std::unique_ptr<Environment> environment_;
  std::vector<std::unique_ptr<VulkanSpatialTensor>> tensors_;
};

// Batch before depth before channels, then the storage, the buffer's size
// and the device's dispatch limits.
TEST_F(IoCopiersTest, ValidateTensorRefusesInOrder) {
  const uint32_t limits[2] = {65535, 65535};
  // A 1x1 group limit is the smallest possible; the 9x16 row needs ⌈9/8⌉ × ⌈16/8⌉ = 2 × 2 groups
  // and so exceeds it.
  const uint32_t small_limits[2] = {1, 1};
  struct Row {
    BHWDC shape;
    TensorStorageType storage;
    const uint32_t* limits;
    std::string expected;  // empty: accepted
  };
  // Each row is bad in several fields at once, and its message names only the first field in check
  // order: the first row has batch 2, depth 2 and 5 channels, yet reports only the batching.
  const Row rows[] = {
      {BHWDC(2, 4, 4, 2, 5), TensorStorageType::BUFFER, limits,
       "Unsupported batching 2"},
      {BHWDC(1, 4, 4, 2, 5), TensorStorageType::BUFFER, limits,
       "Unsupported depth 2"},
      {BHWDC(1, 4, 4, 1, 5), TensorStorageType::BUFFER, limits,
       "Unsupported number of channels 5"},
      {BHWDC(1, 4, 4, 1, 0), TensorStorageType::BUFFER, limits,
       "Unsupported number of channels 0"},
      {BHWDC(1, 4, 4, 1, 3), TensorStorageType::TEXTURE_2D, limits,
       absl::StrCat("Unsupported storage type ",
                    static_cast<int>(TensorStorageType::TEXTURE_2D))},
      {BHWDC(1, 16, 9, 1, 3), TensorStorageType::BUFFER, small_limits,
       "A 9x16 tensor needs more work groups than the device launches"},
      {BHWDC(1, 16, 9, 1, 3), TensorStorageType::BUFFER, limits, ""},
  };
  for (const Row& row : rows) {
    TensorDescriptor descriptor(DataType::FLOAT32, row.storage,
                                Layout::BHWDC);
    descriptor.SetBHWDCShape(row.shape);
    SCOPED_TRACE(row.expected);
    // Only refusals before the storage check can use a bare tensor.
    VulkanSpatialTensor bare({}, descriptor);
    // Only the 3-channel buffer rows reach the buffer check, so only they get a device buffer
    // through MakeTensor.
    const VulkanSpatialTensor& tensor =
        row.storage == TensorStorageType::BUFFER && row.shape.c == 3
            ? *MakeTensor(descriptor)
            : bare;
    const absl::Status status = ValidateTensor(tensor, row.limits);
    if (row.expected.empty()) {
      EXPECT_OK(status);
    } else {
      EXPECT_EQ(status, absl::FailedPreconditionError(row.expected));
    }
  }
  // A buffer tensor without its buffer.
  VulkanSpatialTensor empty({}, Descriptor(4, 4, 3, DataType::FLOAT32));
  // Only the code is checked: this tensor passes every shape and storage check and fails only
  // because its buffer is missing.
  EXPECT_EQ(ValidateTensor(empty, limits).code(),
            absl::StatusCode::kFailedPrecondition);
}

// Covers empty tensor lists, mixed precisions and a format the device cannot write. The input and
// output copiers word the mixed-precision refusal differently.
TEST_F(IoCopiersTest, CreateRefusesWhatItCannotCopy) {
  VulkanSpatialTensor* f32 = MakeTensor(Descriptor(4, 4, 3, DataType::FLOAT32));
  VulkanSpatialTensor* f16 = MakeTensor(Descriptor(4, 4, 3, DataType::FLOAT16));
  VulkanSpatialTensor* one = MakeTensor(Descriptor(4, 4, 1, DataType::FLOAT32));
  EXPECT_EQ(InputCopier::Create(*service_, *pool_, {}).status(),
            absl::FailedPreconditionError(
                "Attempted to initialize InputCopier without any input "
                "tensors."));
  EXPECT_EQ(OutputCopier::Create(*service_, *pool_, {}).status(),
            absl::FailedPreconditionError(
                "Attempted to initialize OutputCopier without any output "
                "tensors."));
  EXPECT_EQ(InputCopier::Create(*service_, *pool_, {f32, f16}).status(),
            absl::FailedPreconditionError(
                "Expected exactly one of 16 or 32 bit inputs."));
  EXPECT_EQ(OutputCopier::Create(*service_, *pool_, {f16, f32}).status(),
            absl::FailedPreconditionError(
                "Expected 16 or 32 bit outputs, not both."));
  // The query denies only R8Unorm, so the 3-channel tensor passes and the 1-channel tensor is
  // refused.
  const absl::StatusOr<OutputCopier> refused = OutputCopier::Create(
      *service_, *pool_, {f32, one},
      [](vk::Format format) { return format != vk::Format::eR8Unorm; });
  EXPECT_EQ(refused.status(), absl::FailedPreconditionError(
                                  "The device cannot write R8Unorm storage "
                                  "images"));
  // Three channels and one: both pipelines.
  absl::StatusOr<OutputCopier> both =
      OutputCopier::Create(*service_, *pool_, {f32, one});
  ASSERT_OK(both.status());
  // The default query builds the forced-alpha rgba8 pipeline for three channels and the r8
  // pipeline for one, and nothing else.
  EXPECT_EQ(both->pipeline_count(), 2);
}

// The device as one that did not grant 16-bit storage buffer access.
class WithoutSixteenBitStorage : public orvanta::ForwardingVulkanContext {
 public:
  // Copies the real features and then blanks only the 16-bit storage struct; every other call
  // forwards to the real context.
  explicit WithoutSixteenBitStorage(const orvanta::VulkanContext& real)
      : ForwardingVulkanContext(real), features_(real.GetFeatures()) {
    features_.storage_16bit = vk::PhysicalDevice16BitStorageFeatures();
  }
  const Features& GetFeatures() const override { return features_; }

 private:
  Features features_;
};

// Float16 tensors compile to 16-bit storage access: without it both copiers
// refuse them, and float32 ones still build.
TEST_F(IoCopiersTest, Float16CopiesNeedSixteenBitStorage) {
  // Only the service sees the reduced features; pool_ and the tensors still come from the
  // unmodified context.
  const WithoutSixteenBitStorage context(*context_);
  absl::StatusOr<std::unique_ptr<orvanta::VulkanService>> service =
      orvanta::VulkanService::Create(context);
  ASSERT_OK(service.status());
  VulkanSpatialTensor* f16 = MakeTensor(Descriptor(4, 4, 3, DataType::FLOAT16));
  VulkanSpatialTensor* f32 = MakeTensor(Descriptor(4, 4, 3, DataType::FLOAT32));
  const absl::Status refused = absl::FailedPreconditionError(
      "Float16 copies need the device's 16-bit storage buffer access.");
  EXPECT_EQ(InputCopier::Create(**service, *pool_, {f16}).status(), refused);
  EXPECT_EQ(OutputCopier::Create(**service, *pool_, {f16}).status(), refused);
  EXPECT_OK(InputCopier::Create(**service, *pool_, {f32}).status());
  EXPECT_OK(OutputCopier::Create(**service, *pool_, {f32}).status());
}

// The image is 2x2 and the tensor 8x8, so the final copy upsamples.
TEST_F(IoCopiersTest, CopyRefusesACountMismatchAndAMovedFromCopier) {
  VulkanSpatialTensor* tensor =
      MakeTensor(Descriptor(8, 8, 3, DataType::FLOAT32));
  absl::StatusOr<InputCopier> input =
      InputCopier::Create(*service_, *pool_, {tensor});
  ASSERT_OK(input.status());
  absl::StatusOr<OutputCopier> output =
      OutputCopier::Create(*service_, *pool_, {tensor});
  ASSERT_OK(output.status());
  absl::StatusOr<std::shared_ptr<VulkanImage>> image = orvanta::UploadImageForTest(
      *service_, vk::Format::eR8G8B8A8Unorm, 2, 2, std::vector<uint8_t>(16, 7));
  ASSERT_OK(image.status());

  orvanta::VulkanBatch batch(*context_, pool_->AllocateResourceHolder());
  // Two images for one tensor are refused before anything is recorded into the batch.
  EXPECT_EQ(input->Copy(batch, {*image, *image}).status(),
            absl::FailedPreconditionError(
                "Incorrect number of inputs 2, expected 1"));
  const InputCopier moved_input = *std::move(input);
  const OutputCopier moved_output = *std::move(output);
  std::vector<std::shared_ptr<VulkanImage>> images;
  // Using `input` and `output` after the move is deliberate: both must refuse rather than touch
  // released resources.
  EXPECT_EQ(input->Copy(batch, {*image}).status(),
            absl::FailedPreconditionError("This object has been moved from."));
  EXPECT_EQ(output->Copy(batch, &images).status(),
            absl::FailedPreconditionError("This object has been moved from."));
  // The new owners copy.
  absl::StatusOr<orvanta::VulkanTask> task = moved_input.Copy(batch, {*image});
  ASSERT_OK(task.status());
  EXPECT_OK(RunTask(*std::move(task)));
}

// The image sampled bilinearly at each cell's centre, clamped at the edges;
// channel `c` of a packed RGBA8 image.
float Bilinear(const std::vector<uint8_t>& rgba, int width, int height,
               float sx, float sy, int c) {
  // Clamping the coordinates repeats the edge texel, the same as clamp-to-edge sampling.
  auto texel = [&](int x, int y) {
    x = std::clamp(x, 0, width - 1);
    y = std::clamp(y, 0, height - 1);
    return rgba[(static_cast<size_t>(y) * width + x) * 4 + c] / 255.0f;
  };
  // floor rather than truncation matters for negative coordinates: sx = -0.25 gives x0 = -1 and fx
  // = 0.75, and the clamp then makes both taps texel 0.
  const int x0 = static_cast<int>(std::floor(sx));
  const int y0 = static_cast<int>(std::floor(sy));
  const float fx = sx - x0;
  const float fy = sy - y0;
  return (texel(x0, y0) * (1 - fx) + texel(x0 + 1, y0) * fx) * (1 - fy) +
         (texel(x0, y0 + 1) * (1 - fx) + texel(x0 + 1, y0 + 1) * fx) * fy;
}

// A 640x480 image is shrunk to 256x144 in both precisions, and every component of every cell is
// compared.
TEST_F(IoCopiersTest, InputCopyResamplesBilinearlyAtCellCentres) {
  constexpr int kWidth = 640, kHeight = 480;
  std::vector<uint8_t> rgba(kWidth * kHeight * 4);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      uint8_t* p = &rgba[(static_cast<size_t>(y) * kWidth + x) * 4];
      // Red and green are ramps across x and y, from 0 at one edge to 255 at the other.
      p[0] = static_cast<uint8_t>(x * 255 / (kWidth - 1));
      p[1] = static_cast<uint8_t>(y * 255 / (kHeight - 1));
      // Blue is a checkerboard of 16-pixel squares, so samples straddling a square edge test the
      // filter weights and not only the ramps.
      p[2] = static_cast<uint8_t>((x / 16 + y / 16) % 2 ? 200 : 40);
      p[3] = 255;
    }
  }
  absl::StatusOr<std::shared_ptr<VulkanImage>> image =
      orvanta::UploadImageForTest(*service_, vk::Format::eR8G8B8A8Unorm,
                                  kWidth, kHeight, rgba);
  ASSERT_OK(image.status());
  for (const DataType type : {DataType::FLOAT32, DataType::FLOAT16}) {
    SCOPED_TRACE(ToString(type));
    VulkanSpatialTensor* tensor = MakeTensor(Descriptor(256, 144, 3, type));
    absl::StatusOr<InputCopier> copier =
        InputCopier::Create(*service_, *pool_, {tensor});
    ASSERT_OK(copier.status());
    orvanta::VulkanBatch batch(*context_, pool_->AllocateResourceHolder());
    absl::StatusOr<orvanta::VulkanTask> task = copier->Copy(batch, {*image});
    ASSERT_OK(task.status());
    ASSERT_OK(RunTask(*std::move(task)));
    const std::vector<float> values = ReadElements(*tensor);
    float worst = 0.0f;
    for (int y = 0; y < 144; ++y) {
      for (int x = 0; x < 256; ++x) {
        // Maps a cell centre into texel space with centres at half-integers: x = 0 gives 0.5 × 2.5
        // − 0.5 = 0.75, and y = 0 gives 0.5 × 480/144 − 0.5 ≈ 0.667.
        const float sx = (x + 0.5f) * kWidth / 256.0f - 0.5f;
        const float sy = (y + 0.5f) * kHeight / 144.0f - 0.5f;
        for (int c = 0; c < 4; ++c) {
          const float expected =
              c < 3 ? Bilinear(rgba, kWidth, kHeight, sx, sy, c) : 0.0f;
          const float got = values[(static_cast<size_t>(y) * 256 + x) * 4 + c];
          worst = std::max(worst, std::fabs(got - expected));
        }
      }
    }
    // The device filters with 2^-8 sub-texel weights (lavapipe; Vulkan asks
    // at least 2^-4); half steps near 1 are 2^-11.
    const float weight_step = 1.0f / 256.0f;
    // Float16 gets an extra half step near 1 on top of the filter step.
    EXPECT_LE(worst, type == DataType::FLOAT32 ? weight_step
                                               : weight_step + 0.5f / 1024.0f);
  }
}

// A 7x7 tensor is one work group; texel centres give the pixels exactly,
// and the padding lane of three channels stays 0 whatever the alpha.
TEST_F(IoCopiersTest, SmallTensorIsOneWorkGroupWithAZeroPaddingLane) {
  // ⌈7/8⌉ = 1 in each direction, so this 7x7 copy runs in a single work group and exercises the
  // bounds check for the out-of-range lanes.
  std::vector<uint8_t> rgba(7 * 7 * 4);
  // i × 5 wraps modulo 256, giving varied bytes, including an alpha byte in each pixel.
  for (size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<uint8_t>(i * 5);
  absl::StatusOr<std::shared_ptr<VulkanImage>> image =
      orvanta::UploadImageForTest(*service_, vk::Format::eR8G8B8A8Unorm, 7, 7,
                                  rgba);
  ASSERT_OK(image.status());
  VulkanSpatialTensor* tensor =
      MakeTensor(Descriptor(7, 7, 3, DataType::FLOAT32));
  // Pre-filling with -9 exposes any cell or padding lane that the copy leaves unwritten.
  WriteElements(*tensor, std::vector<float>(7 * 7 * 4, -9.0f));
  absl::StatusOr<InputCopier> copier =
      InputCopier::Create(*service_, *pool_, {tensor});
  ASSERT_OK(copier.status());
  orvanta::VulkanBatch batch(*context_, pool_->AllocateResourceHolder());
  absl::StatusOr<orvanta::VulkanTask> task = copier->Copy(batch, {*image});
  ASSERT_OK(task.status());
  ASSERT_OK(RunTask(*std::move(task)));
  const std::vector<float> values = ReadElements(*tensor);
  for (size_t i = 0; i < values.size(); ++i) {
    // Image and tensor have the same size, so sx = (x + 0.5) × 7/7 − 0.5 = x lands on texel
    // centres and no blending occurs.
    const float expected = i % 4 == 3 ? 0.0f : rgba[i] / 255.0f;
    ASSERT_NEAR(values[i], expected, 1e-6f) << i;
  }
}

// Tensors of 1 to 4 channels in one copier should produce R8, R8G8, forced-alpha RGBA8 and RGBA8
// images, one pipeline each.
TEST_F(IoCopiersTest, OutputsOfOneToFourChannelsBecomeImages) {
  constexpr int kWidth = 9, kHeight = 5;
  for (const DataType type : {DataType::FLOAT32, DataType::FLOAT16}) {
    std::vector<VulkanSpatialTensor*> tensors;
    std::vector<std::vector<float>> written;
    for (int channels = 1; channels <= 4; ++channels) {
      tensors.push_back(MakeTensor(Descriptor(kWidth, kHeight, channels, type)));
      std::vector<float> values(kWidth * kHeight * 4);
      for (size_t i = 0; i < values.size(); ++i) {
        // Values stay in [0, 1] and differ between tensors through the channels term, so a
        // mixed-up order of images shows.
        values[i] = static_cast<float>((i * 37 + channels * 11) % 256) / 255.0f;
      }
      WriteElements(*tensors.back(), values);
      written.push_back(values);
    }
    absl::StatusOr<OutputCopier> copier =
        OutputCopier::Create(*service_, *pool_, tensors);
    ASSERT_OK(copier.status());
    EXPECT_EQ(copier->pipeline_count(), 4);
    orvanta::VulkanBatch batch(*context_, pool_->AllocateResourceHolder());
    std::vector<std::shared_ptr<VulkanImage>> images;
    absl::StatusOr<orvanta::VulkanTask> task = copier->Copy(batch, &images);
    ASSERT_OK(task.status());
    ASSERT_OK(service_->GetTaskRunner().SubmitTask(*std::move(task)));
    ASSERT_EQ(images.size(), 4u);
    const vk::Format formats[4] = {vk::Format::eR8Unorm, vk::Format::eR8G8Unorm,
                                   vk::Format::eR8G8B8A8Unorm,
                                   vk::Format::eR8G8B8A8Unorm};
    for (int k = 0; k < 4; ++k) {
      SCOPED_TRACE(absl::StrCat(ToString(type), " channels ", k + 1));
      EXPECT_EQ(images[k]->format(), formats[k]);
      absl::StatusOr<std::vector<uint8_t>> pixels =
          orvanta::ReadImageForTest(*service_, images[k]);
      ASSERT_OK(pixels.status());
      // Bytes per pixel in the read-back images: 1, 2, then 4 for both RGBA8 images.
      const int kept = k == 0 ? 1 : k == 1 ? 2 : 4;
      for (int cell = 0; cell < kWidth * kHeight; ++cell) {
        for (int c = 0; c < kept; ++c) {
          const float expected =
              k == 2 && c == 3 ? 1.0f : written[k][cell * 4 + c];
          // Allows one 8-bit step of rounding from unorm conversion.
          ASSERT_NEAR((*pixels)[cell * kept + c] / 255.0f, expected,
                      1.0f / 255.0f)
              << cell << " " << c;
        }
      }
    }
  }
}

}  // namespace
}  // namespace pelkar
}  // namespace sorvane
