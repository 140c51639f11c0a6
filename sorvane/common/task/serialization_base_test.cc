// Kernel objects, arguments and descriptors through the stored format and
// back: what survives, what the format drops, and how half values narrow.

#include "sorvane/common/task/serialization_base.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "flatbuffers/flatbuffers.h"
#include "gtest/gtest.h"

namespace sorvane {
namespace serialization_base_test {
namespace {

// A descriptor kind the format has no table for.
class OtherDescriptor : public GPUObjectDescriptor {};

// Finishes the buffer with `offset` as root, fails the test if it does not verify, and returns the
// root table. The pointer lies inside the builder's buffer and is valid only while `builder` lives
// unchanged. Passing nullptr skips the file identifier check.
template <typename FbT>
const FbT* Finish(flatbuffers::FlatBufferBuilder* builder,
                  flatbuffers::Offset<FbT> offset) {
  builder->Finish(offset);
  flatbuffers::Verifier verifier(builder->GetBufferPointer(),
                                 builder->GetSize());
  EXPECT_TRUE(verifier.VerifyBuffer<FbT>(nullptr));
  return flatbuffers::GetRoot<FbT>(builder->GetBufferPointer());
}

// `value` stored and read back into a fresh object.
template <typename T>
T RoundTrip(const T& value) {
  // Encode and Decode are chosen by overload on T, so one helper serves every type. A failed
  // decode is reported, and the partly filled object is still returned.
  flatbuffers::FlatBufferBuilder builder;
  const auto* fb = Finish(&builder, Encode(value, &builder));
  T decoded;
  EXPECT_TRUE(Decode(fb, &decoded).ok());
  return decoded;
}

// Half scalars written by another writer, as floats.
Arguments DecodeHalves(const std::vector<float>& values) {
  // Builds the Arguments table by hand because Encode only writes floats that already are halves.
  // Here any float can be stored, so Decode's narrowing is reached. Names are h0, h1 and so on, in
  // the order of `values`.
  flatbuffers::FlatBufferBuilder builder;
  std::vector<flatbuffers::Offset<data::HalfValue>> halves;
  for (size_t i = 0; i < values.size(); ++i) {
    halves.push_back(data::CreateHalfValueDirect(
        builder, absl::StrCat("h", i).c_str(), values[i], true));
  }
  // Every other list must be present though empty, since Decode requires each vector. One empty
  // buffer vector and one empty tensor vector serve both the owned and the reference slots.
  const auto empty_ints =
      builder.CreateVector(std::vector<flatbuffers::Offset<data::IntValue>>());
  const auto empty_floats = builder.CreateVector(
      std::vector<flatbuffers::Offset<data::FloatValue>>());
  const auto fb_halves = builder.CreateVector(halves);
  const auto buffers = builder.CreateVector(
      std::vector<flatbuffers::Offset<data::BufferDescriptorMapValue>>());
  const auto tensors = builder.CreateVector(
      std::vector<flatbuffers::Offset<data::TensorDescriptorMapValue>>());
  const data::Arguments* fb = Finish(
      &builder,
      data::CreateArguments(builder, empty_ints, empty_floats, fb_halves,
                            buffers, tensors, buffers, tensors));
  Arguments decoded;
  EXPECT_TRUE(Decode(fb, &decoded).ok());
  return decoded;
}

TEST(SerializationBaseTest, EveryHalfSurvivesButNanPayloadsAndNegativeZero) {
  Arguments args;
  // Sends all 65536 bit patterns through Encode and Decode, where each half is widened to float
  // and narrowed back.
  for (uint32_t bits = 0; bits <= 0xFFFF; ++bits) {
    args.AddFloat(absl::StrCat("h", bits),
                  half::BitsToFloat(static_cast<uint16_t>(bits)),
                  DataType::FLOAT16);
  }
  const Arguments decoded = RoundTrip(args);
  ASSERT_EQ(decoded.half_values().size(), 0x10000u);
  for (uint32_t bits = 0; bits <= 0xFFFF; ++bits) {
    const uint16_t back =
        decoded.half_values().at(absl::StrCat("h", bits)).value.bits;
    // A NaN has all five exponent bits set and a nonzero fraction. 0x7C00 with fraction 0 is
    // infinity and must survive exactly.
    const bool nan = (bits & 0x7C00) == 0x7C00 && (bits & 0x3FF) != 0;
    if (nan) {
      // The payload is lost: the sign stays and the fraction becomes the quiet bit alone, 0x7E00;
      // e.g. 0xFC01 comes back as 0xFE00.
      ASSERT_EQ(back, (bits & 0x8000) | 0x7E00) << bits;
    } else if (bits == 0x8000) {
      // Equal to the default 0.0, so left out, and read back as +0.0.
      ASSERT_EQ(back, 0) << bits;
    } else {
      ASSERT_EQ(back, bits) << bits;
    }
  }
}

TEST(SerializationBaseTest, StoredFloatsNarrowToTheNearestEvenHalf) {
  struct Case {
    float stored;
    uint16_t bits;
  };
  // 65519 lies below 65520, midway between 65504 and 65536, so it rounds down. 1e-8 is below half
  // the smallest subnormal (about 2.98e-8), so it goes to zero with its sign. 1 + 1/2048 sits
  // midway between 1 and 1 + 1/1024 and goes to the even 0x3C00. 3 times 2^-25 is 1.5 subnormal
  // steps and goes to 2.
  const std::vector<Case> cases = {
      {1.0f, 0x3C00},
      {65504.0f, 0x7BFF},  // the largest finite half
      {65519.0f, 0x7BFF},
      {65520.0f, 0x7C00},  // halfway to the next binade: to infinity
      {-65520.0f, 0xFC00},
      {std::numeric_limits<float>::infinity(), 0x7C00},
      {1e-8f, 0x0000},
      {-1e-8f, 0x8000},
      {2049.0f, 0x6800},  // 2048 and 2050 are halves: ties go to even
      {2051.0f, 0x6802},
      {1.0f + 1.0f / 2048, 0x3C00},
      {1.0f + 3.0f / 2048, 0x3C02},
      {std::ldexp(1.0f, -24), 0x0001},  // the smallest subnormal
      {std::ldexp(1.0f, -25), 0x0000},  // half of it: even, i.e. zero
      {std::ldexp(3.0f, -25), 0x0002},
      {std::numeric_limits<float>::quiet_NaN(), 0x7E00},
      {-std::numeric_limits<float>::quiet_NaN(), 0xFE00},
  };
  std::vector<float> values;
  for (const Case& c : cases) values.push_back(c.stored);
  const Arguments decoded = DecodeHalves(values);
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(decoded.half_values().at(absl::StrCat("h", i)).value.bits,
              cases[i].bits)
        << cases[i].stored;
  }
}

TEST(SerializationBaseTest, ScalarsKeepValuesAndFlagsButUnsignedAreDropped) {
  Arguments args;
  args.AddInt("count", -7);
  args.AddFloat("scale", 0.25f);
  args.AddFloat("bias", 1.5f, DataType::FLOAT16);
  // Negative zero equals the field's default 0.0, so the writer leaves it out and the reader gets
  // +0.0.
  args.AddFloat("zero", -0.0f);
  // Unsigned scalars have no table in the format and are dropped on encoding.
  args.AddUint("mask", 0xF0F0u);
  // Marks as active the names that appear in the given code, which is why count and bias come back
  // active and scale does not.
  args.GetActiveArguments("args.count args.bias");
  const Arguments decoded = RoundTrip(args);
  EXPECT_EQ(decoded.int_values().at("count").value, -7);
  EXPECT_TRUE(decoded.int_values().at("count").active);
  EXPECT_EQ(decoded.float_values().at("scale").value, 0.25f);
  EXPECT_FALSE(decoded.float_values().at("scale").active);
  EXPECT_EQ(decoded.half_values().at("bias").value.bits,
            half(1.5f).bits);
  EXPECT_TRUE(decoded.half_values().at("bias").active);
  EXPECT_FALSE(std::signbit(decoded.float_values().at("zero").value));
  EXPECT_TRUE(decoded.uint_values().empty());
}

TEST(SerializationBaseTest, ObjectsKeepTheirKindAndOwnedOnesComeBackRead) {
  Arguments args;
  auto owned = std::make_unique<TensorDescriptor>(
      DataType::FLOAT16, TensorStorageType::TEXTURE_2D, Layout::HWC);
  // Every extent is at least 1, so this owned tensor passes the shape check in Arguments decoding.
  owned->SetBHWDCShape(BHWDC(1, 2, 3, 1, 4));
  owned->SetStateVar("batch_ref", "B");
  args.AddObject("weights", std::move(owned));
  auto buffer = std::make_unique<BufferDescriptor>();
  buffer->element_type = DataType::FLOAT32;
  buffer->element_size = 4;
  buffer->memory_type = MemoryType::CONSTANT;
  buffer->attributes = {"kernel_global_space", "second"};
  buffer->size = 64;
  buffer->data = {1, 2, 3};
  args.AddObjectRef("out", AccessType::WRITE, std::move(buffer));
  // A default tensor as a reference: references skip the shape check, so whatever shape it has by
  // default still decodes.
  auto odd = std::make_unique<TensorDescriptor>();
  args.AddObjectRef("odd", AccessType::READ, std::move(odd));
  // OtherDescriptor matches neither cast in EncodeObjects and is not written.
  args.AddObjectRef("other", AccessType::READ,
                    std::make_unique<OtherDescriptor>());
  // Access 3 is above kMaxAccessType and is written as 2, which reads back as READ_WRITE.
  args.AddObjectRef("wide", static_cast<AccessType>(3),
                    std::make_unique<BufferDescriptor>());

  const Arguments decoded = RoundTrip(args);
  ASSERT_EQ(decoded.objects().size(), 1u);
  const auto* weights = dynamic_cast<const TensorDescriptor*>(
      decoded.objects().at("weights").get());
  ASSERT_NE(weights, nullptr);
  EXPECT_EQ(weights->GetAccess(), AccessType::READ);
  EXPECT_EQ(weights->GetStateVar("batch_ref"), "B");
  EXPECT_EQ(weights->GetBHWDCShape(), BHWDC(1, 2, 3, 1, 4));
  // The foreign kind is gone; the rest is untouched.
  EXPECT_EQ(decoded.object_refs().count("other"), 0u);
  // out, odd and wide; other was never written.
  ASSERT_EQ(decoded.object_refs().size(), 3u);
  const auto* out = dynamic_cast<const BufferDescriptor*>(
      decoded.object_refs().at("out").get());
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->GetAccess(), AccessType::WRITE);
  EXPECT_EQ(out->element_type, DataType::FLOAT32);
  EXPECT_EQ(out->element_size, 4);
  EXPECT_EQ(out->memory_type, MemoryType::CONSTANT);
  EXPECT_EQ(out->attributes,
            (std::vector<std::string>{"kernel_global_space", "second"}));
  EXPECT_EQ(out->size, 64);
  EXPECT_EQ(out->data, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(decoded.object_refs().at("wide")->GetAccess(),
            AccessType::READ_WRITE);
  EXPECT_NE(dynamic_cast<const TensorDescriptor*>(
                decoded.object_refs().at("odd").get()),
            nullptr);
}

TEST(SerializationBaseTest, CodedLayoutsSurviveAndOthersComeBackUnknown) {
  // Covers layout values 0 through 15. Those without a code must come back as UNKNOWN rather than
  // fail.
  for (int value = 0; value <= 15; ++value) {
    const Layout layout = static_cast<Layout>(value);
    SCOPED_TRACE(ToString(layout));
    TensorDescriptor desc(DataType::FLOAT32, TensorStorageType::BUFFER,
                          layout);
    const Layout expected = HasLayoutCode(layout) ? layout : Layout::UNKNOWN;
    EXPECT_EQ(RoundTrip(desc).GetLayout(), expected);
  }
  int coded = 0;
  for (int value = 1; value <= 15; ++value) {
    coded += HasLayoutCode(static_cast<Layout>(value)) ? 1 : 0;
  }
  // Six values among 1 to 15 have a code, matching the six cases of ToLayoutCode.
  EXPECT_EQ(coded, 6);
  EXPECT_FALSE(HasLayoutCode(Layout::CHW));
}

TEST(SerializationBaseTest, TensorDescriptorKeepsContentsAndBothFlags) {
  TensorDescriptor desc(DataType::FLOAT32, TensorStorageType::TEXTURE_2D,
                        Layout::BHWC);
  // BHWC(2, 1, 3, 5) becomes BHWDC(2, 1, 3, 1, 5), so 30 values. Decoding accepts the contents
  // only if their byte count matches this shape.
  desc.SetBHWCShape(BHWC(2, 1, 3, 5));
  std::vector<float> values(2 * 3 * 5);
  for (size_t i = 0; i < values.size(); ++i) values[i] = 0.5f * i;
  ASSERT_TRUE(desc.UploadData(absl::MakeConstSpan(values)).ok());
  desc.set_write_only_2d_texture_as_buffer(true);
  desc.set_write_only_image_buffer_as_buffer(false);
  const TensorDescriptor back = RoundTrip(desc);
  EXPECT_EQ(back.GetDataType(), DataType::FLOAT32);
  EXPECT_EQ(back.GetStorageType(), TensorStorageType::TEXTURE_2D);
  EXPECT_EQ(back.GetBHWDCShape(), BHWDC(2, 1, 3, 1, 5));
  EXPECT_EQ(back.GetData(), desc.GetData());
  EXPECT_TRUE(back.write_only_2d_texture_as_buffer());
  EXPECT_FALSE(back.write_only_image_buffer_as_buffer());
}

TEST(SerializationBaseTest, OperationKeepsDispatchStateAndNothingElse) {
  GPUOperation op;
  // Source and destination tensors end up as object references, which is why two references come
  // back below.
  op.AddSrcTensor("src_tensor", TensorDescriptor(DataType::FLOAT32,
                                                 TensorStorageType::BUFFER,
                                                 Layout::HWC));
  op.AddDstTensor("dst_tensor", TensorDescriptor(DataType::FLOAT32,
                                                 TensorStorageType::BUFFER,
                                                 Layout::HWC));
  auto weights = std::make_unique<BufferDescriptor>();
  weights->data.assign(40, 7);
  weights->size = 40;
  op.args_.AddObject("weights", std::move(weights));
  auto table = std::make_unique<BufferDescriptor>();
  table->data.assign(24, 1);
  table->size = 24;
  op.args_.AddObject("table", std::move(table));
  // code_, elementwise_only_ and compiler_options_ are set only to show that they are not stored.
  op.code_ = "MAIN_FUNCTION($0) {}";
  op.work_group_size_ = Vec3<int>(16, 2, 1);
  // (2, 0, 1) is a permutation of the axes and passes the launch order check.
  op.launch_order_ = Vec3<int>(2, 0, 1);
  op.grid_size_ = Vec3<int>(31, 7, 3);
  op.grid_dimension_ = 2;
  op.work_groups_count_ = Vec3<int>(2, 4, 1);
  op.grid_mapping_ = GridMapping::kWidthBatchX_HeightY_DepthZ;
  // 2^40 needs more than 32 bits, so it shows that flops comes back at full width.
  op.flops_ = 1ull << 40;
  op.elementwise_only_ = true;
  op.compiler_options_ = {CompilerOptions::kOpenCl20};

  flatbuffers::FlatBufferBuilder builder;
  const data::GPUOperation* fb =
      Finish(&builder, Encode(op, &builder));
  GPUOperation back;
  ASSERT_TRUE(Decode(fb, &back).ok());
  EXPECT_EQ(back.work_group_size_, Vec3<int>(16, 2, 1));
  EXPECT_EQ(back.launch_order_, Vec3<int>(2, 0, 1));
  EXPECT_EQ(back.grid_size_, Vec3<int>(31, 7, 3));
  EXPECT_EQ(back.grid_dimension_, 2);
  EXPECT_EQ(back.work_groups_count_, Vec3<int>(2, 4, 1));
  EXPECT_EQ(back.grid_mapping_, GridMapping::kWidthBatchX_HeightY_DepthZ);
  EXPECT_EQ(back.flops_, 1ull << 40);
  EXPECT_EQ(back.src_objects_names_, std::vector<std::string>{"src_tensor"});
  EXPECT_EQ(back.dst_objects_names_, std::vector<std::string>{"dst_tensor"});
  // Recomputed by Decode from the owned buffers: 40 + 24 = 64 bytes.
  EXPECT_EQ(back.const_args_size_, 64u);
  EXPECT_EQ(back.args_.object_refs().size(), 2u);
  // Not stored: what a fresh operation has.
  EXPECT_TRUE(back.code_.empty());
  EXPECT_FALSE(back.elementwise_only_);
  EXPECT_TRUE(back.compiler_options_.empty());
  // The name a fresh GPUOperation has, since nothing in the table sets it.
  EXPECT_EQ(back.kernel_function_name_, "main_function");
}

TEST(SerializationBaseTest, ScalarsEqualToTheirDefaultAreLeftOut) {
  GPUOperation op;
  Arguments& args = op.args_;
  args.AddInt("inactive", 5);
  flatbuffers::FlatBufferBuilder builder;
  const data::GPUOperation* fb =
      Finish(&builder, Encode(op, &builder));
  const auto* table = reinterpret_cast<const flatbuffers::Table*>(fb);
  // flops 0 and tensor_to_grid 0 equal their defaults and are left out. grid_size is an offset to
  // a table and is written even when it holds zeros.
  EXPECT_EQ(table->GetOptionalFieldOffset(data::GPUOperation::VT_FLOPS), 0);
  EXPECT_EQ(table->GetOptionalFieldOffset(data::GPUOperation::VT_TENSOR_TO_GRID),
            0);
  EXPECT_NE(table->GetOptionalFieldOffset(data::GPUOperation::VT_GRID_SIZE), 0);
  const auto* value = reinterpret_cast<const flatbuffers::Table*>(
      fb->arguments()->int_values()->Get(0));
  // A fresh int scalar is inactive, so active=false is left out, while the value 5 is written.
  EXPECT_EQ(value->GetOptionalFieldOffset(data::IntValue::VT_ACTIVE), 0);
  EXPECT_NE(value->GetOptionalFieldOffset(data::IntValue::VT_VALUE), 0);
  GPUOperation back;
  ASSERT_TRUE(Decode(fb, &back).ok());
  // Absent fields read back as their defaults.
  EXPECT_EQ(back.flops_, 0u);
  EXPECT_FALSE(back.args_.int_values().at("inactive").active);
}

TEST(SerializationBaseTest, DataTypesKeepTheirNumbers) {
  // 0 through 20 is the whole range the decoder accepts, up to kMaxDataType.
  for (int value = 0; value <= 20; ++value) {
    const DataType type = static_cast<DataType>(value);
    EXPECT_EQ(static_cast<int>(ToFB(type)), value);
    EXPECT_EQ(ToEnum(ToFB(type)), type);
  }
}

}  // namespace
}  // namespace serialization_base_test
}  // namespace sorvane
