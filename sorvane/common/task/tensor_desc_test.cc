/*
 * Tests TensorDescriptor against fixed tables of cases. They cover how a storage type and layout
 * turn a BHWDC shape into storage dimensions, byte sizes, regions and linear indices, which named
 * GPU resources a descriptor lists, and whether a shape fits a GPU's limits. They also cover which
 * storage the fallback picks and how host values are packed into the byte contents and read back.
 * The helper functions build GpuInfo values for Vulkan, OpenCL and a very small Vulkan device, so
 * limits can be hit with tiny shapes. Each loop names its case with SCOPED_TRACE, so a failure
 * points at one row.
 */
#include "sorvane/common/task/tensor_desc.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "sorvane/common/gpu_info.h"

namespace sorvane {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

using S = TensorStorageType;

// The order here is the column order of every LayoutCase::dims row, so adding a storage type needs
// a matching entry in each row. The round-trip test also walks this array.
constexpr S kStorages[] = {S::UNKNOWN,          S::BUFFER,     S::IMAGE_BUFFER,
                           S::TEXTURE_2D,       S::TEXTURE_3D, S::TEXTURE_ARRAY,
                           S::SINGLE_TEXTURE_2D};

// LinearStorageChoicePerVendor depends on max_image_dimension_2d being 16384 here. ResourceNames
// passes this GPU for every resource-name check.
GpuInfo VulkanGpu() {
  GpuInfo info;
  info.gpu_api = GpuApi::kVulkan;
  info.vulkan_info.max_image_dimension_2d = 16384;
  info.vulkan_info.max_image_dimension_3d = 2048;
  info.vulkan_info.max_image_array_layers = 2048;
  info.vulkan_info.max_texel_buffer_elements = 1 << 27;
  info.vulkan_info.max_storage_buffer_range = 1u << 31;
  return info;
}

// An OpenCL 3 device with image support. Tests lower cl_version to reach the CL 1.x rules. The
// Adreno linear-tensor case crosses image2d_max_width of 8192.
GpuInfo OpenClGpu(GpuVendor vendor = GpuVendor::kUnknown) {
  GpuInfo info;
  info.gpu_api = GpuApi::kOpenCl;
  info.vendor = vendor;
  info.opencl_info.cl_version = 3;
  info.opencl_info.supports_images = true;
  info.opencl_info.max_allocation_size = 1u << 30;
  info.opencl_info.buffer_max_size = 1u << 30;
  info.opencl_info.image_buffer_max_size = 1 << 20;
  info.opencl_info.image2d_max_width = 8192;
  info.opencl_info.image2d_max_height = 8192;
  info.opencl_info.image3d_max_width = 2048;
  info.opencl_info.image3d_max_height = 2048;
  info.opencl_info.image3d_max_depth = 2048;
  info.opencl_info.image_array_max_layers = 2048;
  return info;
}

// One row of the geometry table: a layout, a shape, and the expected storage dimensions for each
// entry of kStorages.
struct LayoutCase {
  Layout layout;
  BHWDC shape;
  // Storage dimensions per storage type, in the order of kStorages.
  std::vector<std::vector<uint64_t>> dims;
};

// Worked example: HWC with 7 channels has 2 slices (ceil(7/4)). BUFFER holds 5*3*2 = 30 texels,
// TEXTURE_2D is {5, 3*2}, TEXTURE_3D is {5, 3, 2}, and SINGLE_TEXTURE_2D packs all channels into
// one texel, giving {5, 3}. Batch multiplies the width (BHWC width 10). For 2D storage, depth also
// folds into the width, while 3D and array storage put slices*depth in the third dimension (HWDC
// gives {5, 3, 4}).
TEST(TensorDescriptorTest, StorageGeometryPerStorageAndLayout) {
  const std::vector<LayoutCase> cases = {
      {Layout::LINEAR,
       BHWDC(1, 1, 1, 1, 7),
       {{}, {2}, {2}, {2, 1}, {2, 1, 1}, {2, 1, 1}, {2, 1}}},
      {Layout::HW,
       BHWDC(1, 3, 5, 1, 4),
       {{}, {15}, {15}, {5, 3}, {5, 3, 1}, {5, 3, 1}, {5, 3}}},
      {Layout::HWC,
       BHWDC(1, 3, 5, 1, 7),
       {{}, {30}, {30}, {5, 6}, {5, 3, 2}, {5, 3, 2}, {5, 3}}},
      {Layout::BHWC,
       BHWDC(2, 3, 5, 1, 7),
       {{}, {60}, {60}, {10, 6}, {10, 3, 2}, {10, 3, 2}, {10, 3}}},
      {Layout::HWDC,
       BHWDC(1, 3, 5, 2, 7),
       {{}, {60}, {60}, {10, 6}, {5, 3, 4}, {5, 3, 4}, {10, 3}}},
      {Layout::BHWDC,
       BHWDC(2, 3, 5, 2, 7),
       {{}, {120}, {120}, {20, 6}, {10, 3, 4}, {10, 3, 4}, {20, 3}}},
  };
  for (const LayoutCase &c : cases) {
    for (size_t i = 0; i < std::size(kStorages); ++i) {
      SCOPED_TRACE(absl::StrCat(ToString(c.layout), " storage ",
                                static_cast<int>(kStorages[i])));
      TensorDescriptor desc(DataType::FLOAT32, kStorages[i], c.layout);
      desc.SetBHWDCShape(c.shape);
      const std::vector<uint64_t> &dims = c.dims[i];
      EXPECT_THAT(desc.GetStorageDims(), ElementsAreArray(dims));
      uint64_t elements = 1;
      for (uint64_t d : dims) elements *= d;
      // Components per stored element: a SINGLE_TEXTURE_2D texel holds c channels, every other
      // storage holds a 4-lane slice. The final factor of 4 is the byte size of FLOAT32, so HWC
      // BUFFER expects 30*4*4 = 480 bytes.
      const uint64_t element_size =
          kStorages[i] == S::SINGLE_TEXTURE_2D ? c.shape.c : 4;
      EXPECT_EQ(desc.GetMemorySizeInBytes(), elements * element_size * 4);

      // UNKNOWN reports (-1, -1, -1). LINEAR uses only dims[0] as the width, even where dims is
      // {2, 1}. HW uses two dimensions. The rest use up to three dimensions, padded with 1.
      const Vec3<int> region = desc.GetFullTensorRegion();
      if (kStorages[i] == S::UNKNOWN) {
        EXPECT_EQ(region, Vec3<int>(-1, -1, -1));
      } else if (dims.size() == 1 || c.layout == Layout::LINEAR) {
        EXPECT_EQ(region, Vec3<int>(dims[0], 1, 1));
      } else if (dims.size() == 2 || c.layout == Layout::HW) {
        EXPECT_EQ(region, Vec3<int>(dims[0], dims[1], 1));
      } else {
        EXPECT_EQ(region, Vec3<int>(dims[0], dims[1], dims[2]));
      }
    }
  }
}

// Changing the storage type after setting the shape recomputes the dimensions for the same shape.
TEST(TensorDescriptorTest, EdgeGeometryCases) {
  TensorDescriptor desc(DataType::FLOAT32, S::TEXTURE_2D, Layout::BHWC);
  desc.SetBHWCShape(BHWC(2, 3, 5, 7));
  EXPECT_THAT(desc.GetStorageDims(), ElementsAre(10, 6));
  desc.SetStorageType(S::TEXTURE_3D);
  EXPECT_THAT(desc.GetStorageDims(), ElementsAre(10, 3, 2));
  desc.SetStorageType(S::BUFFER);
  EXPECT_THAT(desc.GetStorageDims(), ElementsAre(60));
  // 60 texels * 4 lanes * 4 bytes = 960.
  EXPECT_EQ(desc.GetMemorySizeInBytes(), 960u);

  TensorDescriptor single(DataType::FLOAT32, S::SINGLE_TEXTURE_2D, Layout::HWC);
  single.SetBHWDCShape(BHWDC(1, 2, 2, 1, 3));
  // For SINGLE_TEXTURE_2D the element size is the channel count, so 2*2 pixels * 3 channels * 4
  // bytes = 48.
  EXPECT_EQ(single.GetElementSize(), 3);
  EXPECT_EQ(single.GetSizeInBytesForShape(BHWDC(1, 2, 2, 1, 3)), 48u);
}

// Each expected index is written as nested multiply-adds, so every factor shows one dimension size
// (S=2, H=3, W=5, B=2, D=2) and the last term picks lane i=3. TEXTURE_2D starts from y*S+s.
// SINGLE_TEXTURE_2D has no slice term and uses the 7 channels as the innermost factor, giving 416.
// BUFFER and TEXTURE_3D share one formula, which gives 479.
TEST(TensorDescriptorTest, LinearIndexFollowsStorageOrder) {
  const BHWDC shape(2, 3, 5, 2, 7);  // S = 2
  struct Case {
    S storage;
    int64_t expected;
  };
  // b=1, x=4, y=2, d=1, s=1, i=3.
  for (const Case &c : std::vector<Case>{
           {S::UNKNOWN, -1},
           {S::TEXTURE_2D, ((((2 * 2 + 1) * 5 + 4) * 2 + 1) * 2 + 1) * 4 + 3},
           {S::SINGLE_TEXTURE_2D, (((2 * 5 + 4) * 2 + 1) * 2 + 1) * 7 + 3},
           {S::BUFFER, ((((1 * 2 + 1) * 3 + 2) * 5 + 4) * 2 + 1) * 4 + 3},
           {S::TEXTURE_3D, ((((1 * 2 + 1) * 3 + 2) * 5 + 4) * 2 + 1) * 4 + 3},
       }) {
    SCOPED_TRACE(static_cast<int>(c.storage));
    // Only storage and layout matter to the index here, so the descriptor needs no shape of its
    // own.
    TensorDescriptor desc(DataType::FLOAT32, c.storage, Layout::BHWDC);
    EXPECT_EQ(desc.GetLinearIndex(shape, 1, 4, 2, 1, 1, 3), c.expected);
  }
}

// Returns the resource names in the order the descriptor reports them for the shared Vulkan GPU.
std::vector<std::string> ResourceNames(const TensorDescriptor &desc) {
  return desc.GetGPUResources(VulkanGpu()).GetNames();
}

// The integer names come first in a fixed order, then aligned_texture_width when a 2D texture is
// written as a buffer, then exactly one object name. The two "as buffer" flags change the object
// only for WRITE access: IMAGE_BUFFER becomes "buffer" only when image_buffer_as_buffer is set,
// while TEXTURE_3D keeps "image3d".
TEST(TensorDescriptorTest, ResourcesNameIntsThenObject) {
  struct Case {
    S storage;
    AccessType access;
    bool texture_as_buffer;
    bool image_buffer_as_buffer;
    const char *object;
    bool aligned_width;
  };
  for (const Case &c : std::vector<Case>{
           {S::BUFFER, AccessType::READ, false, true, "buffer", false},
           {S::IMAGE_BUFFER, AccessType::READ, false, true, "image_buffer",
            false},
           {S::IMAGE_BUFFER, AccessType::WRITE, false, true, "buffer", false},
           {S::IMAGE_BUFFER, AccessType::WRITE, false, false, "image_buffer",
            false},
           {S::TEXTURE_2D, AccessType::READ, true, true, "image2d", false},
           {S::TEXTURE_2D, AccessType::WRITE, false, true, "image2d", false},
           {S::TEXTURE_2D, AccessType::WRITE, true, true, "buffer", true},
           {S::SINGLE_TEXTURE_2D, AccessType::WRITE, true, true, "buffer",
            true},
           {S::TEXTURE_3D, AccessType::WRITE, true, true, "image3d", false},
           {S::TEXTURE_ARRAY, AccessType::READ, false, true, "image2d_array",
            false},
       }) {
    SCOPED_TRACE(absl::StrCat(static_cast<int>(c.storage), " ",
                              static_cast<int>(c.access)));
    TensorDescriptor desc(DataType::FLOAT16, c.storage, Layout::BHWDC);
    desc.SetAccess(c.access);
    desc.set_write_only_2d_texture_as_buffer(c.texture_as_buffer);
    desc.set_write_only_image_buffer_as_buffer(c.image_buffer_as_buffer);
    std::vector<std::string> expected = {"slice_stride", "width",    "height",
                                         "slices",       "channels", "batch",
                                         "depth"};
    // Only TEXTURE_2D and SINGLE_TEXTURE_2D written with texture_as_buffer add this name in these
    // cases.
    if (c.aligned_width) expected.push_back("aligned_texture_width");
    expected.push_back(c.object);
    EXPECT_THAT(ResourceNames(desc), ElementsAreArray(expected));
  }
  // An HWC layout has no batch or depth, so those names are dropped. UNKNOWN storage adds no
  // object name.
  TensorDescriptor hwc(DataType::FLOAT32, S::UNKNOWN, Layout::HWC);
  EXPECT_THAT(ResourceNames(hwc), ElementsAre("slice_stride", "width", "height",
                                              "slices", "channels"));
}

// The values come from the shape passed in, not from the descriptor. slice_stride is 5 * 3 * 2 =
// 30 (width * height * batch) and slices is ceil(9/4) = 3. BHWC has no depth entry.
TEST(TensorDescriptorTest, ResourceValuesComeFromTheGivenShape) {
  TensorDescriptor desc(DataType::FLOAT32, S::BUFFER, Layout::BHWC);
  GenericGPUResourcesWithValue values;
  desc.GetGpuResources(BHWDC(2, 3, 5, 1, 9), &values);
  EXPECT_THAT(values.ints,
              ElementsAre(std::pair<std::string, int>("slice_stride", 30),
                          std::pair<std::string, int>("width", 5),
                          std::pair<std::string, int>("height", 3),
                          std::pair<std::string, int>("slices", 3),
                          std::pair<std::string, int>("channels", 9),
                          std::pair<std::string, int>("batch", 2)));
}

TEST(TensorDescriptorTest, CopyMoveAndCopyWithoutData) {
  TensorDescriptor desc(DataType::FLOAT32, S::TEXTURE_2D, Layout::HWC);
  desc.SetBHWDCShape(BHWDC(1, 1, 2, 1, 3));
  ASSERT_TRUE(desc.UploadData(std::vector<float>{1, 2, 3, 4, 5, 6}).ok());
  desc.SetAccess(AccessType::WRITE);
  desc.SetStateVar("batch_id", "B");

  // A copy keeps the uploaded bytes, the state variables and the access type.
  TensorDescriptor copy = desc;
  EXPECT_EQ(copy.GetData(), desc.GetData());
  EXPECT_EQ(copy.GetStateVar("batch_id"), "B");
  EXPECT_EQ(copy.GetAccess(), AccessType::WRITE);

  TensorDescriptor moved = std::move(copy);
  EXPECT_EQ(moved.GetData(), desc.GetData());
  EXPECT_EQ(moved.GetStorageType(), S::TEXTURE_2D);

  TensorDescriptor target(DataType::FLOAT16, S::BUFFER, Layout::BHWC);
  target.SetData({9, 9});
  target.SetStateVar("batch_id", "Z");
  // CopyWithoutData takes the type, storage, layout and shape from desc. It leaves the target's
  // bytes and state variable alone, and the target's access stays READ instead of taking desc's
  // WRITE.
  desc.CopyWithoutData(&target);
  EXPECT_EQ(target.GetDataType(), DataType::FLOAT32);
  EXPECT_EQ(target.GetStorageType(), S::TEXTURE_2D);
  EXPECT_EQ(target.GetLayout(), Layout::HWC);
  EXPECT_EQ(target.GetBHWDCShape(), desc.GetBHWDCShape());
  EXPECT_THAT(target.GetData(), ElementsAre(9, 9));
  EXPECT_EQ(target.GetStateVar("batch_id"), "Z");
  EXPECT_EQ(target.GetAccess(), AccessType::READ);
}

// Limits small enough that shapes of a few kilobytes exceed them: a 4096-byte buffer, 100
// texel-buffer elements, 16-texel 2D images, 8-deep 3D images and 4 array layers.
GpuInfo LimitedVulkan() {
  GpuInfo info = VulkanGpu();
  info.vulkan_info.max_storage_buffer_range = 4096;
  info.vulkan_info.max_texel_buffer_elements = 100;
  info.vulkan_info.max_image_dimension_2d = 16;
  info.vulkan_info.max_image_dimension_3d = 8;
  info.vulkan_info.max_image_array_layers = 4;
  return info;
}

// Each row checks both the status code and the exact message. BUFFER 64x64x4 FLOAT32 is 64*64*1
// slice*16 bytes = 65536 > 4096. UNKNOWN storage gets the same allocation message, and
// kUnimplemented only once the size fits. The image buffer width is 2*60 = 120 > 100. A 2D height
// of 5 rows * 4 slices = 20 > 16. A 3D depth of 40/4 = 10 > 8, and 20 channels make 5 layers > 4.
TEST(TensorDescriptorTest, CapacityMessagesNameTheLimit) {
  struct Case {
    S storage;
    DataType type;
    BHWDC shape;
    absl::StatusCode code;
    std::string message;
  };
  // Shared suffix naming the shape and type, as every size message ends with it.
  const std::string context32 =
      "Shape - {bhwdc, {1, 2, 20, 1, 4}}, data type - float32.";
  for (const Case &c : std::vector<Case>{
           {S::BUFFER, DataType::FLOAT32, BHWDC(1, 64, 64, 1, 4),
            absl::StatusCode::kResourceExhausted,
            "Requested allocation size - 65536 bytes. Max allocation size for "
            "this GPU - 4096 bytes. Shape - {bhwdc, {1, 64, 64, 1, 4}}, data "
            "type - float32."},
           {S::UNKNOWN, DataType::FLOAT32, BHWDC(1, 64, 64, 1, 4),
            absl::StatusCode::kResourceExhausted,
            "Requested allocation size - 65536 bytes. Max allocation size for "
            "this GPU - 4096 bytes. Shape - {bhwdc, {1, 64, 64, 1, 4}}, data "
            "type - float32."},
           {S::BUFFER, DataType::INT8, BHWDC(1, 2, 2, 1, 4),
            absl::StatusCode::kUnavailable,
            "Buffer with this type unsupported on current device."},
           {S::IMAGE_BUFFER, DataType::FLOAT32, BHWDC(1, 2, 60, 1, 4),
            absl::StatusCode::kResourceExhausted,
            "Image buffer with width - 120 can not be created. Max image "
            "buffer width for this GPU - 100. Shape - {bhwdc, {1, 2, 60, 1, "
            "4}}, data type - float32."},
           {S::TEXTURE_2D, DataType::FLOAT32, BHWDC(1, 2, 20, 1, 4),
            absl::StatusCode::kResourceExhausted,
            "Image2D with width - 20 can not be created. Max Image2D width for "
            "this GPU - 16. " +
                context32},
           {S::TEXTURE_2D, DataType::FLOAT32, BHWDC(1, 5, 2, 1, 16),
            absl::StatusCode::kResourceExhausted,
            "Image2D with height - 20 can not be created. Max Image2D height "
            "for this GPU - 16. Shape - {bhwdc, {1, 5, 2, 1, 16}}, data type - "
            "float32."},
           {S::TEXTURE_3D, DataType::FLOAT32, BHWDC(1, 2, 2, 1, 40),
            absl::StatusCode::kResourceExhausted,
            "Image3D with depth - 10 can not be created. Max Image3D depth for "
            "this GPU - 8. Shape - {bhwdc, {1, 2, 2, 1, 40}}, data type - "
            "float32."},
           {S::TEXTURE_ARRAY, DataType::FLOAT32, BHWDC(1, 2, 2, 1, 20),
            absl::StatusCode::kResourceExhausted,
            "Image2DArray with layers - 5 can not be created. Max "
            "Image2DArray layers for this GPU - 4. Shape - {bhwdc, {1, 2, 2, "
            "1, 20}}, data type - float32."},
           {S::SINGLE_TEXTURE_2D, DataType::FLOAT32, BHWDC(1, 2, 2, 1, 5),
            absl::StatusCode::kResourceExhausted,
            "Image2D with channels - 5 can not be created."},
           {S::SINGLE_TEXTURE_2D, DataType::FLOAT32, BHWDC(1, 2, 2, 1, 3),
            absl::StatusCode::kResourceExhausted,
            "Image2D doesn't support this pixel layout."},
           {S::UNKNOWN, DataType::FLOAT32, BHWDC(1, 2, 2, 1, 3),
            absl::StatusCode::kUnimplemented,
            "Can not create resources for unknown storage type."},
       }) {
    SCOPED_TRACE(c.message);
    TensorDescriptor desc(c.type, c.storage, Layout::HWC);
    const absl::Status status =
        desc.CanCreateTensorWithShape(LimitedVulkan(), c.shape);
    EXPECT_EQ(status.code(), c.code);
    EXPECT_EQ(status.message(), c.message);
  }
  // Width 16 and height 4 equal the limits, so a dimension exactly at its maximum is accepted.
  TensorDescriptor fits(DataType::FLOAT32, S::TEXTURE_2D, Layout::HWC);
  EXPECT_TRUE(
      fits.CanCreateTensorWithShape(LimitedVulkan(), BHWC(1, 4, 16, 4)).ok());
}

// A zero or negative height, width or channel count is refused with kInvalidArgument before any
// limit is compared.
TEST(TensorDescriptorTest, CapacityCheckRefusesNonPositiveShapes) {
  TensorDescriptor desc(DataType::FLOAT32, S::BUFFER, Layout::HWC);
  for (const BHWDC &shape :
       {BHWDC(1, 0, 4, 1, 4), BHWDC(1, 4, -4, 1, 4), BHWDC(1, 4, 4, 1, 0)}) {
    EXPECT_EQ(desc.CanCreateTensorWithShape(VulkanGpu(), shape).code(),
              absl::StatusCode::kInvalidArgument);
  }
}

// With 4 channels there is one slice, so the 3D depth is 1, which CL 1.x refuses by message. On
// Adreno without one-layer arrays, 4 channels (one layer) give kInternal, while 5 channels (two
// layers) pass.
TEST(TensorDescriptorTest, OpenClSpecificCapacityRules) {
  GpuInfo cl11 = OpenClGpu();
  cl11.opencl_info.cl_version = 1;
  TensorDescriptor volume(DataType::FLOAT32, S::TEXTURE_3D, Layout::HWC);
  EXPECT_EQ(volume.CanCreateTensorWithShape(cl11, BHWC(1, 2, 2, 4)).message(),
            "clCreateImage3D (that used in CL 1.0/1.1) can not create image "
            "with depth = 1 by the OpenCL standard.");
  GpuInfo adreno = OpenClGpu(GpuVendor::kQualcomm);
  adreno.adreno_info.supports_one_layer_image2d_array = false;
  TensorDescriptor array(DataType::FLOAT32, S::TEXTURE_ARRAY, Layout::HWC);
  EXPECT_EQ(array.CanCreateTensorWithShape(adreno, BHWC(1, 2, 2, 4)).code(),
            absl::StatusCode::kInternal);
  EXPECT_TRUE(array.CanCreateTensorWithShape(adreno, BHWC(1, 2, 2, 5)).ok());
}

// The shape has one slice of width 200, which is 3200 bytes in FLOAT32. That fits the 4096-byte
// buffer but not 100 texel elements or a 16-wide 2D image. The OpenCL GPU allows 1<<20
// image-buffer elements, CL 1 offers no image buffer, and Metal ends at BUFFER even though its 2D
// limits would hold the shape.
TEST(TensorDescriptorTest, StorageFallbackOrderPerApi) {
  // Too wide for the limited GPUs' images, small enough for a buffer. The
  // UNKNOWN storage never fits, so every fallback step is taken.
  const BHWC shape(1, 1, 200, 4);
  struct Case {
    const char *name;
    GpuInfo gpu;
    S expected;
  };
  GpuInfo vulkan_texture = LimitedVulkan();
  vulkan_texture.vulkan_info.max_image_dimension_2d = 256;
  GpuInfo metal;
  metal.gpu_api = GpuApi::kMetal;
  metal.metal_info.buffer_max_size = 1 << 20;
  metal.metal_info.image2d_max_width = 8192;
  metal.metal_info.image2d_max_height = 8192;
  GpuInfo cl = OpenClGpu();
  GpuInfo cl_no_image_buffer = OpenClGpu();
  cl_no_image_buffer.opencl_info.cl_version = 1;
  for (const Case &c : std::vector<Case>{
           {"vulkan image buffer too small, texture fits", vulkan_texture,
            S::TEXTURE_2D},
           {"vulkan nothing but buffer", LimitedVulkan(), S::BUFFER},
           {"opencl image buffer", cl, S::IMAGE_BUFFER},
           {"opencl without image buffers", cl_no_image_buffer, S::BUFFER},
           {"metal straight to buffer", metal, S::BUFFER},
       }) {
    SCOPED_TRACE(c.name);
    // Starting from UNKNOWN makes the first check fail, so the chosen storage is always a
    // fallback.
    TensorDescriptor desc(DataType::FLOAT32, S::UNKNOWN, Layout::HWC);
    EXPECT_TRUE(desc.UpdateToSupportedStorageType(c.gpu, shape).ok());
    EXPECT_EQ(desc.GetStorageType(), c.expected);
  }
  // Vulkan tries TEXTURE_ARRAY after TEXTURE_2D: a tall tensor exceeds the
  // 2D height but fits as layers.
  GpuInfo tall = LimitedVulkan();
  // 80 channels make 20 slices, so the 2D height 8*20 = 160 exceeds 16, while 20 layers of 8x8 fit
  // within 64 layers.
  tall.vulkan_info.max_storage_buffer_range = 1 << 20;
  tall.vulkan_info.max_image_array_layers = 64;
  TensorDescriptor desc(DataType::FLOAT32, S::UNKNOWN, Layout::HWC);
  EXPECT_TRUE(desc.UpdateToSupportedStorageType(tall, BHWC(1, 8, 8, 80)).ok());
  EXPECT_EQ(desc.GetStorageType(), S::TEXTURE_ARRAY);
  // Nothing fits: the buffer's error is the answer.
  TensorDescriptor huge(DataType::FLOAT32, S::TEXTURE_2D, Layout::HWC);
  EXPECT_EQ(
      huge.UpdateToSupportedStorageType(LimitedVulkan(), BHWC(1, 64, 64, 4))
          .code(),
      absl::StatusCode::kResourceExhausted);
  // After the failure the descriptor is left on BUFFER, the last storage tried.
  EXPECT_EQ(huge.GetStorageType(), S::BUFFER);
}

// AMD and Mali get BUFFER for a small linear tensor, and Adreno gets TEXTURE_2D.
TEST(TensorDescriptorTest, LinearStorageChoicePerVendor) {
  GpuInfo amd = OpenClGpu(GpuVendor::kAMD);
  EXPECT_EQ(GetStorageTypeForLinearTensor(amd, DataType::FLOAT32, Linear(16)),
            S::BUFFER);
  GpuInfo mali = OpenClGpu(GpuVendor::kMali);
  EXPECT_EQ(GetStorageTypeForLinearTensor(mali, DataType::FLOAT32, Linear(16)),
            S::BUFFER);
  GpuInfo adreno = OpenClGpu(GpuVendor::kQualcomm);
  EXPECT_EQ(
      GetStorageTypeForLinearTensor(adreno, DataType::FLOAT32, Linear(16)),
      S::TEXTURE_2D);
  // 4 * 8192 + 4 channels need 8193 texels: too wide for a 2D image.
  EXPECT_EQ(GetStorageTypeForLinearTensor(adreno, DataType::FLOAT32,
                                          Linear(4 * 8192 + 4)),
            S::IMAGE_BUFFER);
  // 4*16384+4 channels are 16385 slices, one past the Vulkan 2D limit, and the result is BUFFER.
  EXPECT_EQ(GetStorageTypeForLinearTensor(VulkanGpu(), DataType::FLOAT32,
                                          Linear(4 * 16384 + 4)),
            S::BUFFER);
}

// Reads the index-th 16-bit word in host byte order. memcpy avoids an unaligned or type-punned
// read.
uint16_t HalfAt(const std::vector<uint8_t> &data, size_t index) {
  uint16_t bits;
  std::memcpy(&bits, data.data() + index * 2, 2);
  return bits;
}

// The values 0.5*(i+1) are multiples of 0.5 no larger than 42, so float16 holds them exactly and
// the sums and the round trip can be compared exactly.
TEST(TensorDescriptorTest, UploadDownloadRoundTripsEveryStorageAndLayout) {
  const std::vector<std::pair<Layout, BHWDC>> layouts = {
      {Layout::LINEAR, BHWDC(1, 1, 1, 1, 5)},
      {Layout::HWC, BHWDC(1, 3, 2, 1, 6)},
      {Layout::BHWC, BHWDC(2, 3, 2, 1, 5)},
      {Layout::HWDC, BHWDC(1, 2, 3, 2, 7)},
      {Layout::BHWDC, BHWDC(2, 2, 2, 2, 3)},
  };
  for (DataType type : {DataType::FLOAT32, DataType::FLOAT16}) {
    for (const auto &[layout, shape] : layouts) {
      for (S storage : kStorages) {
        if (storage == S::UNKNOWN) continue;
        // A single 2D texel holds at most 4 channels, so wider shapes are skipped for
        // SINGLE_TEXTURE_2D.
        if (storage == S::SINGLE_TEXTURE_2D && shape.c > 4) continue;
        SCOPED_TRACE(absl::StrCat(ToString(type), " ", ToString(layout), " ",
                                  static_cast<int>(storage)));
        TensorDescriptor desc(type, storage, layout);
        desc.SetBHWDCShape(shape);
        // A LINEAR tensor takes c values. Every other layout takes one value per element of the
        // full shape.
        const size_t count =
            layout == Layout::LINEAR
                ? shape.c
                : static_cast<size_t>(shape.DimensionsProduct());
        std::vector<float> values(count);
        for (size_t i = 0; i < count; ++i) values[i] = 0.5f * (i + 1);
        ASSERT_TRUE(desc.UploadData(values).ok());
        EXPECT_EQ(desc.GetData().size(), desc.GetSizeInBytesForShape(shape));
        // Padding lanes are zero: the stored sum equals the values' sum.
        double stored = 0, expected = 0;
        // Element count in the chosen data type, so padding lanes are included in the sum.
        const size_t elements = desc.GetData().size() / SizeOf(type);
        for (size_t i = 0; i < elements; ++i) {
          if (type == DataType::FLOAT32) {
            float v;
            std::memcpy(&v, desc.GetData().data() + i * 4, 4);
            stored += v;
          } else {
            stored += half::BitsToFloat(HalfAt(desc.GetData(), i));
          }
        }
        for (float v : values) expected += v;
        EXPECT_DOUBLE_EQ(stored, expected);
        // Filled with -1 so that any entry DownloadData does not write shows up as a mismatch.
        std::vector<float> back(count, -1.0f);
        ASSERT_TRUE(desc.DownloadData(absl::MakeSpan(back)).ok());
        EXPECT_EQ(back, values);
      }
    }
  }
}

// 5 channels make 2 slices, which is 8 floats or 32 bytes, with lanes 5 to 7 zero. The storage
// width is 2 texels.
TEST(TensorDescriptorTest, LinearUploadPadsTheLastElement) {
  TensorDescriptor desc(DataType::FLOAT32, S::TEXTURE_2D, Layout::LINEAR);
  desc.SetBHWDCShape(BHWDC(1, 1, 1, 1, 5));
  ASSERT_TRUE(desc.UploadData(std::vector<float>{1, 2, 3, 4, 5}).ok());
  std::vector<float> stored(8);
  ASSERT_EQ(desc.GetData().size(), 32u);
  std::memcpy(stored.data(), desc.GetData().data(), 32);
  EXPECT_THAT(stored, ElementsAre(1, 2, 3, 4, 5, 0, 0, 0));
  EXPECT_THAT(desc.GetStorageDims(), ElementsAre(2, 1));
  EXPECT_EQ(desc.GetFullTensorRegion(), Vec3<int>(2, 1, 1));
}

// The expected words are compared as raw bit patterns, so the test checks float-to-half rounding
// exactly rather than the value read back.
TEST(TensorDescriptorTest, HalfEncodingRoundsLikeIeee) {
  TensorDescriptor desc(DataType::FLOAT16, S::BUFFER, Layout::LINEAR);
  desc.SetBHWDCShape(BHWDC(1, 1, 1, 1, 2));
  ASSERT_TRUE(desc.UploadData(std::vector<float>{65520.0f, 0.1f}).ok());
  EXPECT_EQ(HalfAt(desc.GetData(), 0), 0x7C00);
  EXPECT_EQ(HalfAt(desc.GetData(), 1), 0x2E66);
}

// Gather indices and one-hot take int32 contents, select takes bool; the
// padding lanes of the last slice stay zero.
TEST(TensorDescriptorTest, IntegerAndBoolUploadsForTheirTypesOnly) {
  // 3 channels fill one slice, so each pixel gets a zero fourth lane: 7, -1, 3 then 0, and 4, 5, 6
  // then 0.
  TensorDescriptor indices(DataType::INT32, S::BUFFER, Layout::HWC);
  indices.SetBHWDCShape(BHWDC(1, 1, 2, 1, 3));
  ASSERT_TRUE(indices.UploadData(std::vector<int32_t>{7, -1, 3, 4, 5, 6}).ok());
  std::vector<int32_t> words(indices.GetData().size() / 4);
  std::memcpy(words.data(), indices.GetData().data(), indices.GetData().size());
  EXPECT_THAT(words, ElementsAre(7, -1, 3, 0, 4, 5, 6, 0));

  // Each bool is stored as one byte, and the 3 values are padded to a 4-byte slice.
  TensorDescriptor condition(DataType::BOOL, S::BUFFER, Layout::LINEAR);
  condition.SetBHWDCShape(BHWDC(1, 1, 1, 1, 3));
  const bool values[] = {true, false, true};
  ASSERT_TRUE(condition.UploadData(absl::MakeConstSpan(values)).ok());
  EXPECT_THAT(condition.GetData(), ElementsAre(1, 0, 1, 0));

  // Every other pair is refused and leaves the contents alone.
  EXPECT_EQ(condition.UploadData(std::vector<int32_t>{1, 2, 3}).message(),
            "int32 values can not be uploaded to a tensor of bool");
  EXPECT_EQ(indices.UploadData(absl::MakeConstSpan(values)).message(),
            "bool values can not be uploaded to a tensor of int32");
  // Int32 values for a float tensor are refused, and the contents stay empty.
  TensorDescriptor floats(DataType::FLOAT32, S::BUFFER, Layout::LINEAR);
  floats.SetBHWDCShape(BHWDC(1, 1, 1, 1, 3));
  EXPECT_FALSE(floats.UploadData(std::vector<int32_t>{1, 2, 3}).ok());
  EXPECT_TRUE(floats.GetData().empty());
  // Two values for a 6-element tensor are refused.
  EXPECT_FALSE(indices.UploadData(std::vector<int32_t>{1, 2}).ok());
}

// Float values cannot go to integer tensors: the upload returns kInvalidArgument and leaves no
// data behind, so a later download also fails.
TEST(TensorDescriptorTest, UploadRefusesWhatItCannotStore) {
  for (DataType type : {DataType::INT8, DataType::INT32, DataType::UINT8}) {
    TensorDescriptor desc(type, S::BUFFER, Layout::HWC);
    desc.SetBHWDCShape(BHWDC(1, 2, 2, 1, 4));
    EXPECT_EQ(desc.UploadData(std::vector<float>(16, 1.0f)).code(),
              absl::StatusCode::kInvalidArgument);
    EXPECT_TRUE(desc.GetData().empty());
    std::vector<float> out(16);
    EXPECT_FALSE(desc.DownloadData(absl::MakeSpan(out)).ok());
  }
  TensorDescriptor desc(DataType::FLOAT32, S::BUFFER, Layout::HWC);
  desc.SetBHWDCShape(BHWDC(1, 2, 2, 1, 4));
  EXPECT_FALSE(desc.UploadData(std::vector<float>(15, 1.0f)).ok());
  // A zero height is refused even when the value count matches the 16 expected.
  desc.SetBHWDCShape(BHWDC(1, 0, 2, 1, 4));
  EXPECT_FALSE(desc.UploadData(std::vector<float>(16, 1.0f)).ok());
  // A download before any upload has no contents to read.
  desc.SetBHWDCShape(BHWDC(1, 2, 2, 1, 4));
  std::vector<float> out(16);
  // The shape is valid again, but no upload has succeeded, so the download fails with
  // kFailedPrecondition.
  EXPECT_EQ(desc.DownloadData(absl::MakeSpan(out)).code(),
            absl::StatusCode::kFailedPrecondition);
}

// Linear(3) becomes BHWDC(1,1,1,1,3), padded to one slice of 4 floats = 16 bytes.
TEST(TensorDescriptorTest, ConstantDescriptors) {
  Tensor<Linear, DataType::FLOAT32> bias;
  bias.shape = Linear(3);
  bias.data = {1, 2, 3};
  TensorDescriptor linear =
      CreateConstantLinearTensorDescriptor(DataType::FLOAT32, S::BUFFER, bias);
  EXPECT_EQ(linear.GetLayout(), Layout::LINEAR);
  EXPECT_EQ(linear.GetBHWDCShape(), BHWDC(1, 1, 1, 1, 3));
  EXPECT_EQ(linear.GetData().size(), 16u);

  // The raw bytes for width 2, height 3, 4 lanes and 2-byte halfs. They are stored unchanged.
  const std::vector<uint8_t> bytes(2 * 3 * 4 * 2, 7);
  TensorDescriptor hw = CreateConstantHWVec4TensorDescriptor(
      DataType::FLOAT16, S::TEXTURE_2D, 2, 3, bytes.data());
  EXPECT_EQ(hw.GetLayout(), Layout::HW);
  // The height comes before the width in BHWDC, so width 2 and height 3 give (1, 3, 2, 1, 4).
  EXPECT_EQ(hw.GetBHWDCShape(), BHWDC(1, 3, 2, 1, 4));
  EXPECT_EQ(hw.GetData(), bytes);
  EXPECT_EQ(hw.GetSizeInBytes(), bytes.size());
}

}  // namespace
}  // namespace sorvane
