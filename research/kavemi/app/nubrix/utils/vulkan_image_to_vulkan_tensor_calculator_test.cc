/*
 * Tests the Vulkan image-to-tensor node by running small graphs on the VulkanGraphTest fixture.
 * The tests cover pixel values against the expected range mapping, letterbox bars in both border
 * modes, and a rotated region checked against the GL image-to-tensor node and the geometry
 * utilities. They also cover skipped frames, contract errors, the refused integer range, and the
 * one-frame-in-flight limit. Most cases read results back through the read-back node as CPU
 * tensors. The last test inspects the embedded shader table directly.
 */
#include "research/kavemi/app/nubrix/utils/vulkan_image_to_vulkan_tensor_calculator.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "absl/cleanup/cleanup.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/string_view.h"
#include "absl/strings/substitute.h"
#include "absl/synchronization/notification.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "calculators/tensor/image_to_tensor_test_util.h"
#include "calculators/tensor/image_to_tensor_utils.h"
#include "framework/formats/rect.pb.h"
#include "framework/formats/tensor.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "research/kavemi/app/nubrix/utils/vulkan_graph_for_test.h"

namespace kavemi::nubrix {
namespace {

using ::orvanta::Adopt;
using ::orvanta::ImageFrame;
using ::orvanta::MakePacket;
using ::orvanta::MakeRgbaFrame;
using ::orvanta::NormalizedRect;
using ::orvanta::Packet;
using ::orvanta::Rgba;
using ::orvanta::Tensor;
using ::orvanta::TensorValues;
using ::orvanta::Timestamp;
using ::orvanta::VulkanImage;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// The conversion node, read back through the read-back node when
// `read_back`; "NORM_RECT" connected only `with_rect`.
std::string VulkanGraph(const std::string& options, bool with_rect,
                        bool read_back = true) {
  // $0 wires NORM_RECT only when with_rect, $1 is the options body, and $2 is the optional
  // read-back node. Both input streams are always declared, so inputs may name either one.
  return absl::Substitute(
      R"pb(
        input_stream: "image"
        input_stream: "norm_rect"
        node {
          calculator: "VulkanImageToVulkanTensorCalculator"
          input_stream: "VULKAN_IMAGE:image" $0
          output_stream: "VULKAN_TENSORS:vulkan_tensors"
          output_stream: "LETTERBOX_PADDING:padding"
          output_stream: "MATRIX:matrix"
          options {
            [kavemi.ImageToTensorCalculatorOptions.ext] { $1 }
          }
        } $2
      )pb",
      with_rect ? R"(input_stream: "NORM_RECT:norm_rect")" : "", options,
      read_back ? R"pb(node {
                         calculator: "VulkanTensorsToTensorsCalculator"
                         input_stream: "VULKAN_TENSORS:vulkan_tensors"
                         output_stream: "TENSORS:tensors"
                       })pb"
                : "");
}

// The GL road of the image-to-tensor node on the same options.
std::string GlGraph(const std::string& options) {
  // TOP_LEFT sets the GL node's image origin. The rotated-rect test compares that node's tensor
  // with the Vulkan one index by index.
  return absl::Substitute(R"pb(
                            input_stream: "image"
                            input_stream: "norm_rect"
                            node {
                              calculator: "ImageFrameToGpuBufferCalculator"
                              input_stream: "image"
                              output_stream: "gpu_image"
                            }
                            node {
                              calculator: "ImageToTensorCalculator"
                              input_stream: "IMAGE_GPU:gpu_image"
                              input_stream: "NORM_RECT:norm_rect"
                              output_stream: "TENSORS:tensors"
                              options {
                                [kavemi.ImageToTensorCalculatorOptions.ext] {
                                  gpu_origin: TOP_LEFT $0
                                }
                              }
                            }
                          )pb",
                          options);
}

NormalizedRect MakeRect(float x_center, float y_center, float width,
                        float height, float rotation) {
  NormalizedRect rect;
  rect.set_x_center(x_center);
  rect.set_y_center(y_center);
  rect.set_width(width);
  rect.set_height(height);
  rect.set_rotation(rotation);
  return rect;
}

class VulkanImageToVulkanTensorTest : public VulkanGraphTest {
 protected:
  // Runs the Vulkan graph on `frame` at timestamp 1, with `rect` when given.
  absl::StatusOr<PacketsByStream> Run(const std::string& options,
                                      const ImageFrame& frame,
                                      const NormalizedRect* rect = nullptr) {
    // The fixture uploads the frame into a Vulkan image before the graph runs.
    ASSIGN_OR_RETURN(std::shared_ptr<VulkanImage> image, UploadImage(frame));
    PacketsByStream inputs;
    inputs["image"].push_back(
        MakePacket<std::shared_ptr<VulkanImage>>(image).At(Timestamp(1)));
    if (rect != nullptr) {
      inputs["norm_rect"].push_back(
          MakePacket<NormalizedRect>(*rect).At(Timestamp(1)));
    }
    // Collects all four outputs. "tensors" is filled because VulkanGraph adds the read-back node
    // by default.
    return RunGraph(VulkanGraph(options, rect != nullptr), inputs,
                    {"vulkan_tensors", "tensors", "padding", "matrix"});
  }
};

// The one tensor of the stream's only packet.
const Tensor& OnlyTensor(const std::vector<Packet>& packets) {
  // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
  // at() still stops an empty result from being read.
  EXPECT_EQ(packets.size(), 1u);
  const auto& tensors = packets.at(0).Get<std::vector<Tensor>>();
  EXPECT_EQ(tensors.size(), 1u);
  return tensors.at(0);
}

// Pixel channel value v (0..255) mapped into [min, max].
float Mapped(int v, float min, float max) {
  // For example, v = 255 in [-1, 1] gives 1, and v = 0 gives -1.
  return min + v / 255.0f * (max - min);
}

TEST_F(VulkanImageToVulkanTensorTest, IdentityGeometryMapsPixelsIntoTheRange) {
  // Black at the first pixel, white at the last, distinct channels between.
  const auto pixel = [](int x, int y) -> Rgba {
    if (x == 0 && y == 0) return {0, 0, 0, 255};
    if (x == 15 && y == 7) return {255, 255, 255, 255};
    // The channels vary differently with x and y, so a swapped channel or shifted sample shows.
    // The largest values are 16 * 15 + 3 = 243, 30 * 7 + 5 = 215 and 7 * 15 + 11 * 7 = 182, all
    // within a byte.
    return {static_cast<uint8_t>(16 * x + 3), static_cast<uint8_t>(30 * y + 5),
            static_cast<uint8_t>(7 * x + 11 * y), 255};
  };
  std::unique_ptr<ImageFrame> frame = MakeRgbaFrame(16, 8, pixel);
  struct Case {
    float min;
    float max;
  };
  // Symmetric, unit and byte-scale ranges.
  for (const Case& c : std::vector<Case>{{-1, 1}, {0, 1}, {0, 255}}) {
    SCOPED_TRACE(absl::StrCat("[", c.min, ", ", c.max, "]"));
    absl::StatusOr<PacketsByStream> out =
        Run(absl::StrCat("output_tensor_width: 16 output_tensor_height: 8 "
                         "output_tensor_float_range { min: ",
                         c.min, " max: ", c.max, " }"),
            *frame);
    ASSERT_TRUE(out.ok()) << out.status();
    const std::vector<Packet>& vulkan = (*out)["vulkan_tensors"];
    ASSERT_EQ(vulkan.size(), 1u);
    EXPECT_EQ(vulkan[0].Timestamp(), Timestamp(1));
    const auto& vulkan_tensors = vulkan[0].Get<std::vector<VulkanTensor>>();
    ASSERT_EQ(vulkan_tensors.size(), 1u);
    EXPECT_EQ(vulkan_tensors[0].shape, tflite::gpu::BHWC(1, 8, 16, 3));
    // GE because the buffer may exceed the 8 * 16 * 3 * 4 = 1536 bytes the tensor needs.
    EXPECT_GE(vulkan_tensors[0].buffer->size(), 8u * 16 * 3 * 4);

    const Tensor& tensor = OnlyTensor((*out)["tensors"]);
    EXPECT_EQ(tensor.element_type(), Tensor::ElementType::kFloat32);
    EXPECT_EQ(tensor.shape().dims, (std::vector<int>{1, 8, 16, 3}));
    const std::vector<float> values = TensorValues<float>(tensor);
    // The first and last values are the red channels of the black and white pixels, so they land
    // exactly on the range ends.
    EXPECT_FLOAT_EQ(values.front(), c.min);
    EXPECT_FLOAT_EQ(values.back(), c.max);
    // The tolerance scales with the range: 2e-4 for [-1, 1] and 0.0255 for [0, 255].
    const float tolerance = 1e-4f * (c.max - c.min);
    for (int y = 0; y < 8; ++y) {
      for (int x = 0; x < 16; ++x) {
        const Rgba p = pixel(x, y);
        // HWC order: pixel (x, y) starts at index 3 * (y * 16 + x).
        const float* v = &values[3 * (y * 16 + x)];
        ASSERT_NEAR(v[0], Mapped(p.r, c.min, c.max), tolerance)
            << x << "," << y;
        ASSERT_NEAR(v[1], Mapped(p.g, c.min, c.max), tolerance)
            << x << "," << y;
        ASSERT_NEAR(v[2], Mapped(p.b, c.min, c.max), tolerance)
            << x << "," << y;
      }
    }
  }
}

TEST_F(VulkanImageToVulkanTensorTest, LetterboxBarsHoldMinimumOrRepeatEdges) {
  // 8x4 into 8x8: two bars of two rows above and below the picture.
  const auto pixel = [](int x, int y) {
    return Rgba{static_cast<uint8_t>(20 + 60 * y), static_cast<uint8_t>(30 * x),
                100, 255};
  };
  std::unique_ptr<ImageFrame> frame = MakeRgbaFrame(8, 4, pixel);
  for (const bool zero : {true, false}) {
    SCOPED_TRACE(zero ? "BORDER_ZERO" : "BORDER_REPLICATE");
    absl::StatusOr<PacketsByStream> out =
        Run(absl::StrCat("output_tensor_width: 8 output_tensor_height: 8 "
                         "keep_aspect_ratio: true "
                         "output_tensor_float_range { min: -1 max: 1 } "
                         "border_mode: ",
                         zero ? "BORDER_ZERO" : "BORDER_REPLICATE"),
            *frame);
    ASSERT_TRUE(out.ok()) << out.status();
    ASSERT_EQ((*out)["padding"].size(), 1u);
    EXPECT_THAT(((*out)["padding"][0].Get<std::array<float, 4>>()),
                ElementsAreArray({0.0f, 0.25f, 0.0f, 0.25f}));
    const std::vector<float> values =
        TensorValues<float>(OnlyTensor((*out)["tensors"]));
    for (int row = 0; row < 8; ++row) {
      // The picture's row 0 lands on tensor row 2.
      const int source_row = std::clamp(row - 2, 0, 3);
      const bool bar = row < 2 || row >= 6;
      for (int x = 0; x < 8; ++x) {
        const Rgba p = pixel(x, source_row);
        const float* v = &values[3 * (row * 8 + x)];
        // A zero border samples transparent black, whose 0 maps to the range minimum, -1.
        const std::array<float, 3> expected =
            bar && zero
                ? std::array<float, 3>{-1, -1, -1}
                : std::array<float, 3>{Mapped(p.r, -1, 1), Mapped(p.g, -1, 1),
                                       Mapped(p.b, -1, 1)};
        for (int k = 0; k < 3; ++k) {
          ASSERT_NEAR(v[k], expected[k], 1e-3) << "row " << row << " x " << x;
        }
      }
    }
  }
}

TEST_F(VulkanImageToVulkanTensorTest, RotatedRectAgreesWithGlRoadAndUtilities) {
  const auto pixel = [](int x, int y) {
    // 4 * 63 = 252 and 5 * 47 = 235 fit a byte. x * y reaches 63 * 47 = 2961, hence the modulo.
    return Rgba{static_cast<uint8_t>(4 * x), static_cast<uint8_t>(5 * y),
                static_cast<uint8_t>((x * y) % 256), 255};
  };
  std::unique_ptr<ImageFrame> frame = MakeRgbaFrame(64, 48, pixel);
  // Reaches past the image's left and bottom edges.
  const NormalizedRect rect = MakeRect(0.3f, 0.6f, 0.9f, 0.7f, 0.5f);
  for (const std::string border : {"BORDER_ZERO", "BORDER_REPLICATE"}) {
    SCOPED_TRACE(border);
    const std::string options = absl::StrCat(
        "output_tensor_width: 20 output_tensor_height: 24 "
        "keep_aspect_ratio: true "
        "output_tensor_float_range { min: -1 max: 1 } border_mode: ",
        border);
    absl::StatusOr<PacketsByStream> vulkan = Run(options, *frame, &rect);
    ASSERT_TRUE(vulkan.ok()) << vulkan.status();

    // The GL road takes a copy aligned for GL upload. Adopt then gives the packet ownership of it.
    auto copy = std::make_unique<ImageFrame>();
    ASSERT_TRUE(
        copy->CopyFrom(*frame, ImageFrame::kGlDefaultAlignmentBoundary).ok());
    absl::StatusOr<PacketsByStream> gl = RunGraph(
        GlGraph(options),
        {{"image", {Adopt(copy.release()).At(Timestamp(1))}},
         {"norm_rect", {MakePacket<NormalizedRect>(rect).At(Timestamp(1))}}},
        {"tensors"});
    ASSERT_TRUE(gl.ok()) << gl.status();

    const std::vector<float> vulkan_values =
        TensorValues<float>(OnlyTensor((*vulkan)["tensors"]));
    const std::vector<float> gl_values =
        TensorValues<float>(OnlyTensor((*gl)["tensors"]));
    ASSERT_EQ(vulkan_values.size(), 20u * 24 * 3);
    ASSERT_EQ(gl_values.size(), vulkan_values.size());
    for (size_t i = 0; i < gl_values.size(); ++i) {
      // 2 / 255 is one 8-bit step of the [-1, 1] range.
      ASSERT_NEAR(vulkan_values[i], gl_values[i], 2.0f / 255) << i;
    }

    // Recomputed on the host with the calls Process makes, so padding and matrix are compared
    // exactly.
    orvanta::RotatedRect roi = orvanta::GetRoi(64, 48, rect);
    absl::StatusOr<std::array<float, 4>> padding =
        orvanta::PadRoi(20, 24, /*keep_aspect_ratio=*/true, &roi);
    ASSERT_TRUE(padding.ok());
    std::array<float, 16> matrix;
    orvanta::GetRotatedSubRectToRectTransformMatrix(
        roi, 64, 48, /*flip_horizontally=*/false, &matrix);
    ASSERT_EQ((*vulkan)["padding"].size(), 1u);
    ASSERT_EQ((*vulkan)["matrix"].size(), 1u);
    EXPECT_EQ(((*vulkan)["padding"][0].Get<std::array<float, 4>>()), *padding);
    EXPECT_EQ(((*vulkan)["matrix"][0].Get<std::array<float, 16>>()), matrix);
  }
}

TEST_F(VulkanImageToVulkanTensorTest, EmptyRectOrMissingImageGivesNoOutput) {
  absl::StatusOr<std::shared_ptr<VulkanImage>> image =
      UploadImage(*MakeRgbaFrame(4, 4, [](int, int) {
        return Rgba{10, 20, 30, 255};
      }));
  ASSERT_TRUE(image.ok()) << image.status();
  const Packet image_packet = MakePacket<std::shared_ptr<VulkanImage>>(*image);
  // 1: a 0x0 rectangle; 2: a rectangle alone; 3: both, in order.
  absl::StatusOr<PacketsByStream> out = RunGraph(
      VulkanGraph("output_tensor_width: 4 output_tensor_height: 4 "
                  "output_tensor_float_range { min: 0 max: 1 }",
                  /*with_rect=*/true),
      {{"image",
        {image_packet.At(Timestamp(1)), image_packet.At(Timestamp(3))}},
       {"norm_rect",
        {MakePacket<NormalizedRect>(MakeRect(0.5f, 0.5f, 0, 0, 0))
             .At(Timestamp(1)),
         MakePacket<NormalizedRect>(MakeRect(0.5f, 0.5f, 1, 1, 0))
             .At(Timestamp(2)),
         MakePacket<NormalizedRect>(MakeRect(0.5f, 0.5f, 1, 1, 0))
             .At(Timestamp(3))}}},
      {"vulkan_tensors", "padding", "matrix"});
  ASSERT_TRUE(out.ok()) << out.status();
  // Timestamp 1 is dropped for its 0x0 rectangle, and timestamp 2 has a rectangle but no image.
  // Only timestamp 3 yields a packet on each stream.
  for (const std::string stream : {"vulkan_tensors", "padding", "matrix"}) {
    SCOPED_TRACE(stream);
    ASSERT_EQ((*out)[stream].size(), 1u);
    EXPECT_EQ((*out)[stream][0].Timestamp(), Timestamp(3));
  }
}

TEST_F(VulkanImageToVulkanTensorTest, ContractRefusesBadOptions) {
  struct Case {
    const char* options;
    const char* message;
  };
  // Each case fails in the contract, before any input is sent, and only the message is compared.
  // The empty-options case reaches the "Output tensor range is required." check.
  for (const Case& c : std::vector<Case>{
           {"output_tensor_uint_range { min: 0 max: 255 }",
            "Output tensor range is required."},
           {"", "Output tensor range is required."},
           {"output_tensor_float_range { min: 1 max: 1 }",
            "Valid output float tensor range is required."},
           {"output_tensor_int_range { min: 5 max: 2 }",
            "Valid output int tensor range is required."},
           {"output_tensor_int_range { min: -1 max: 2 }",
            "The minimum of the output int tensor range must be "
            "non-negative."},
           {"output_tensor_int_range { min: 0 max: 256 }",
            "The maximum of the output int tensor range must be less than or "
            "equal to 255."},
       }) {
    SCOPED_TRACE(c.options);
    absl::StatusOr<PacketsByStream> out =
        RunGraph(VulkanGraph(absl::StrCat("output_tensor_width: 4 "
                                          "output_tensor_height: 4 ",
                                          c.options),
                             false),
                 {}, {});
    EXPECT_THAT(out.status().message(), HasSubstr(c.message));
  }
  // A valid float range is appended, so the size checks are the ones that fail. A missing width
  // reads as 0.
  for (const Case& c : std::vector<Case>{
           {"output_tensor_height: 4",
            "Valid output tensor width is required."},
           {"output_tensor_width: 4 output_tensor_height: -2",
            "Valid output tensor height is required."},
       }) {
    SCOPED_TRACE(c.options);
    absl::StatusOr<PacketsByStream> out =
        RunGraph(VulkanGraph(absl::StrCat(c.options,
                                          " output_tensor_float_range { "
                                          "min: 0 max: 1 }"),
                             false),
                 {}, {});
    EXPECT_THAT(out.status().message(), HasSubstr(c.message));
  }
}

TEST_F(VulkanImageToVulkanTensorTest, IntegerRangeFailsAtTheFirstFrame) {
  // Passes the contract, since 0..255 is a valid int range, and fails only when Process builds the
  // converter.
  absl::StatusOr<PacketsByStream> out =
      Run("output_tensor_width: 4 output_tensor_height: 4 "
          "output_tensor_int_range { min: 0 max: 255 }",
          *MakeRgbaFrame(4, 4, [](int, int) {
            return Rgba{1, 2, 3, 255};
          }));
  EXPECT_EQ(out.status().code(), absl::StatusCode::kUnimplemented);
  EXPECT_THAT(out.status().message(),
              HasSubstr("VulkanImageToVulkanTensorConverter for the input GPU "
                        "image currently doesn't support quantization."));
}

// Shows that the second frame waits for the first frame's GPU work. A gate task blocks the GPU
// queue on an event until the host opens it.
TEST_F(VulkanImageToVulkanTensorTest, SecondFrameWaitsForTheFirstFramesWork) {
  absl::StatusOr<std::shared_ptr<VulkanImage>> image =
      UploadImage(*MakeRgbaFrame(8, 8, [](int, int) {
        return Rgba{10, 20, 30, 255};
      }));
  ASSERT_TRUE(image.ok()) << image.status();
  const vk::Device device = context_->GetDevice();
  const vk::DispatchLoaderDynamic& dispatch = context_->GetDispatch();
  absl::StatusOr<vk::UniqueEvent> event = orvanta::StatusOrFromVulkan(
      device.createEventUnique(vk::EventCreateInfo(), nullptr, dispatch));
  ASSERT_TRUE(event.ok()) << event.status();

  // A gate ahead of the first conversion: it "writes" the image and holds
  // the queue until the host sets the event.
  orvanta::VulkanTaskResourcePool pool(*context_, 1);
  {
    // A separate one-holder pool, so the gate does not take the converter's holder.
    orvanta::VulkanBatch batch(*context_, pool.AllocateResourceHolder());
    absl::StatusOr<orvanta::VulkanTask> gate =
        batch.AllocateTask(orvanta::VulkanTaskType::kCompute);
    ASSERT_TRUE(gate.ok()) << gate.status();
    const vk::CommandBuffer command_buffer = gate->GetCommandBuffer();
    ASSERT_EQ(command_buffer.begin(vk::CommandBufferBeginInfo(), dispatch),
              vk::Result::eSuccess);
    // Waits on an event that is not yet set, so the GPU cannot pass this point until setEvent.
    command_buffer.waitEvents(**event, vk::PipelineStageFlagBits::eHost,
                              vk::PipelineStageFlagBits::eComputeShader, {}, {},
                              {}, dispatch);
    ASSERT_EQ(command_buffer.end(dispatch), vk::Result::eSuccess);
    // Declared as a write of the image, so the conversion's declared read is ordered behind the
    // gate.
    gate->DeclareWriteDependency(*image,
                                 vk::ImageLayout::eShaderReadOnlyOptimal,
                                 vk::PipelineStageFlagBits::eComputeShader,
                                 vk::AccessFlagBits::eShaderWrite);
    ASSERT_TRUE(service_->GetTaskRunner().SubmitTask(*std::move(gate)).ok());
  }

  orvanta::CalculatorGraph graph;
  // Set on this thread and read in the output callback, hence atomic.
  std::atomic<bool> gate_open = false;
  std::vector<bool> gate_open_at_output;
  absl::Notification first_output;
  // Also opens the gate on any early exit, so a failing ASSERT does not leave the GPU waiting on
  // the event.
  absl::Cleanup open_gate = [&] {
    gate_open = true;
    EXPECT_EQ(device.setEvent(**event, dispatch), vk::Result::eSuccess);
  };
  // No read-back node, so an output packet means only that Process returned, and Process does not
  // wait for the GPU.
  ASSERT_TRUE(graph
                  .Initialize(orvanta::ParseGraph(VulkanGraph(
                      "output_tensor_width: 4 output_tensor_height: 4 "
                      "output_tensor_float_range { min: 0 max: 1 }",
                      /*with_rect=*/false, /*read_back=*/false)))
                  .ok());
  ASSERT_TRUE(graph
                  .ObserveOutputStream("vulkan_tensors",
                                       [&](const Packet&) {
                                         // Records, for each frame's tensor, whether the gate was
                                         // already open when it came out.
                                         gate_open_at_output.push_back(
                                             gate_open);
                                         // A Notification may be notified only once, so later
                                         // outputs skip it.
                                         if (!first_output.HasBeenNotified()) {
                                           first_output.Notify();
                                         }
                                         return absl::OkStatus();
                                       })
                  .ok());
  ASSERT_TRUE(AddServices(graph).ok());
  ASSERT_TRUE(graph.StartRun({}).ok());
  for (int t : {1, 2}) {
    ASSERT_TRUE(
        graph
            .AddPacketToInputStream(
                "image", MakePacket<std::shared_ptr<VulkanImage>>(*image).At(
                             Timestamp(t)))
            .ok());
  }
  // The first frame goes out without waiting for the GPU; the second may
  // not until the first frame's work, behind the gate, has finished. The
  // pause gives a second frame that did not wait time to show it.
  first_output.WaitForNotification();
  absl::SleepFor(absl::Milliseconds(200));
  // Runs the cleanup now, setting the event, and disarms it for scope exit.
  std::move(open_gate).Invoke();
  ASSERT_TRUE(graph.CloseAllPacketSources().ok());
  ASSERT_TRUE(graph.WaitUntilDone().ok());
  // false: the first frame left while the gate was shut. true: the second left only after the gate
  // opened and the first frame's work could finish.
  EXPECT_THAT(gate_open_at_output, ElementsAreArray({false, true}));
}

TEST(VulkanImageToVulkanTensorShaderTest, TableHoldsSpirV10ByExactName) {
  const FileToc* toc = vulkan_image_to_vulkan_tensor_spv_files_create();
  // Exactly one entry, followed by the null-name terminator that FindShader stops at.
  ASSERT_NE(toc[0].name, nullptr);
  EXPECT_EQ(absl::string_view(toc[0].name),
            "vulkan_image_to_vulkan_tensor.spv");
  EXPECT_EQ(toc[1].name, nullptr);
  // A SPIR-V header is five 32-bit words, and a module is a whole number of words.
  ASSERT_GE(toc[0].size, 20u);
  ASSERT_EQ(toc[0].size % 4, 0u);
  uint32_t header[2];
  // memcpy reads the words without assuming the embedded data is aligned.
  std::memcpy(header, toc[0].data, sizeof(header));
  EXPECT_EQ(header[0], 0x07230203u);  // magic
  EXPECT_EQ(header[1], 0x00010000u);  // version 1.0
}

}  // namespace
}  // namespace kavemi::nubrix
