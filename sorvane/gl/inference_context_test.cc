/*
 * Tests the GL back end: LayoutConversion round trips and refusal of short buffers, whole families
 * of oracle rows and texture-storage rows against the CPU, and the soundness of the memory plan
 * for a segmentation model. Each GL test makes its own context and does its GL work inside
 * context->Run.
 */
#include "sorvane/gl/inference_context.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "gpu/gl_context.h"
#include "gtest/gtest.h"
#include "sorvane/gl/gl_buffer.h"
#include "sorvane/gl/layout_conversion.h"
#include "sorvane/gl/request_gpu_info.h"
#include "sorvane/testing/engine_gl_road.h"
#include "sorvane/testing/kernel_road_test_util.h"
#include "sorvane/testing/reexport.h"
#include "testing/data_dir.h"
#include "sorvane/testing/oracle/oracle.h"

namespace sorvane::gl {
namespace {

using orvanta::GlContext;

// Records a non-fatal failure and returns nullptr when creation fails; callers stop with
// ASSERT_NE.
std::shared_ptr<GlContext> MakeContext() {
  auto context = GlContext::Create(EGL_NO_CONTEXT, /*create_thread=*/false);
  EXPECT_TRUE(context.ok()) << context.status();
  return context.ok() ? *context : nullptr;
}

// BHWC into the engine's layout and back, against the descriptor's own
// host layout; the padding lanes of a buffer full of garbage become 0.
TEST(LayoutConversionTest, RoundTripsWithZeroPadding) {
  std::shared_ptr<GlContext> context = MakeContext();
  ASSERT_NE(context, nullptr);
  // Batch 2 and channel counts that are not multiples of 4 exercise padding; only batch 1 with c 4
  // has coinciding layouts, as checked at the end.
  for (int batch : {1, 2}) {
    for (int c : {1, 3, 4, 5, 13}) {
      SCOPED_TRACE(::testing::Message() << "batch " << batch << " c " << c);
      context->Run([&] {
        const BHWC shape(batch, 3, 7, c);
        std::vector<float> x(shape.DimensionsProduct());
        // Each element is distinct (-11, -10.5, -10, …), so any misplaced element changes the
        // comparison.
        for (size_t i = 0; i < x.size(); ++i) x[i] = 0.5f * i - 11.0f;
        TensorDescriptor desc(DataType::FLOAT32, TensorStorageType::BUFFER,
                              Layout::BHWC);
        desc.SetBHWCShape(shape);
        ASSERT_TRUE(desc.UploadData(absl::MakeConstSpan(x)).ok());
        const std::vector<uint8_t> &want = desc.GetData();
        ASSERT_EQ(want.size(), LayoutConversion::EngineBytes(shape));
        GlBuffer bhwc, engine, back;
        ASSERT_TRUE(CreateReadOnlyShaderStorageBuffer<float>(x, &bhwc).ok());
        // Filling the engine buffer with 0x7f means padding lanes left unwritten would differ from
        // the zeros in want.
        const std::vector<uint8_t> garbage(want.size(), 0x7f);
        ASSERT_TRUE(
            CreateReadOnlyShaderStorageBuffer<uint8_t>(garbage, &engine).ok());
        ASSERT_TRUE(
            CreateReadWriteShaderStorageBuffer<float>(x.size(), &back).ok());
        LayoutConversion conversion;
        ASSERT_TRUE(conversion.ToEngine(shape, bhwc, engine).ok());
        std::vector<uint8_t> got(want.size());
        ASSERT_TRUE(engine.Read(absl::MakeSpan(got)).ok());
        EXPECT_EQ(got, want);
        ASSERT_TRUE(conversion.FromEngine(shape, engine, back).ok());
        std::vector<float> y(x.size());
        ASSERT_TRUE(back.Read(absl::MakeSpan(y)).ok());
        EXPECT_EQ(y, x);
        // One dispatch for each direction.
        EXPECT_EQ(conversion.dispatches(), 2);
        EXPECT_EQ(LayoutConversion::LayoutsCoincide(shape),
                  batch == 1 && c == 4);
      });
    }
  }
}

TEST(LayoutConversionTest, RefusesShortBuffers) {
  std::shared_ptr<GlContext> context = MakeContext();
  ASSERT_NE(context, nullptr);
  context->Run([&] {
    GlBuffer a, b;
    ASSERT_TRUE(CreateReadWriteShaderStorageBuffer<float>(6, &a).ok());
    ASSERT_TRUE(CreateReadWriteShaderStorageBuffer<float>(7, &b).ok());
    LayoutConversion conversion;
    // Six floats are 24 bytes in; the engine layout pads 3 channels to 4, so 8 floats or 32 bytes
    // are needed out, but b holds 7 floats or 28 bytes.
    const absl::Status status = conversion.ToEngine(BHWC(1, 1, 2, 3), a, b);
    EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument);
    EXPECT_EQ(status.message(),
              "Layout conversion needs 24 bytes in and 32 out; the buffers "
              "hold 24 and 28");
    // The refusal happens before any dispatch.
    EXPECT_EQ(conversion.dispatches(), 0);
  });
}

// A few rows of every family through the API on llvmpipe; rows whose node
// types have no kernel are refused, never wrong; must-refuse rows are
// refused naming the operator.
TEST(EngineGlRoadTest, FamilyRowsMatchTheCpu) {
  testing::EngineGlRoad road;
  int passed = 0;
  for (const std::string &family : orvanta::engine_oracle::Families()) {
    const testing::FamilyTally tally = testing::RunFamily(road, family, 13);
    passed += tally.passed;
    for (const std::string &failure : tally.failures) {
      ADD_FAILURE() << family << ": " << failure;
    }
  }
  // Across all families, at least 16 rows must pass.
  EXPECT_GT(passed, 15);
}

// Rows whose kernels hold tensors in textures on GL: a comparison's bool
// output, written as a 2D image and read by the select, and a fused
// kernel's int32 offsets.
TEST(EngineGlRoadTest, TextureTensorRowsMatchTheCpu) {
  const struct {
    const char *family;
    const char *row;
  } kRows[] = {
      {"movement", "SELECT_V2 condition of one channel"},
      {"fusion", "slice-multiply-mean-concatenate 3 branches 1x5x4x6"},
  };
  testing::EngineGlRoad road;
  for (const auto &row : kRows) {
    SCOPED_TRACE(row.row);
    const absl::StatusOr<std::vector<orvanta::engine_oracle::Case>> cases =
        orvanta::engine_oracle::CaseTable(row.family);
    ASSERT_TRUE(cases.ok()) << cases.status();
    // Looks the row up by name; the assertion fails the test if the named row is missing.
    const auto it = std::find_if(cases->begin(), cases->end(),
                                 [&](const orvanta::engine_oracle::Case &c) {
                                   return c.name == row.row;
                                 });
    ASSERT_NE(it, cases->end());
    const orvanta::engine_oracle::RowResult r =
        orvanta::engine_oracle::CheckCase(road, *it);
    EXPECT_TRUE(r.passed) << r.ToString();
  }
}

// The segmentation model's plan: live values never share bytes, offsets
// are aligned, inputs and outputs stay outside, repeated texts compile once.
TEST(GlInferenceContextTest, DeeplabPlanIsSound) {
  const std::string model = orvanta::testdata::ReadFileOrEmpty(
      orvanta::testdata::DataPath("models/deeplabv3_257_mv_gpu.tflite"));
  ASSERT_FALSE(model.empty());
  GraphFloat32 graph;
  ASSERT_TRUE(testing::ImportModel(model, /*fusions=*/true, &graph).ok());
  std::shared_ptr<GlContext> context = MakeContext();
  ASSERT_NE(context, nullptr);
  context->Run([&] {
    GpuInfo gpu_info;
    ASSERT_TRUE(RequestGpuInfo(&gpu_info).ok());
    GlInferenceContext inference;
    const absl::Status status =
        inference.InitFromGraph(CreateGpuModelInfo(), &graph, gpu_info);
    ASSERT_TRUE(status.ok()) << status;
    const auto &planned = inference.planned();
    ASSERT_GT(planned.size(), 10u);
    // Taking at least 1 avoids a modulo by zero; the context aligns to at least 4, which this
    // divides when the reported value is 0.
    const uint64_t alignment =
        std::max(gpu_info.opengl_info.ssbo_offset_alignment, 1);
    for (const auto &[id, range] : planned) {
      EXPECT_EQ(range.offset % alignment, 0u) << id;
      EXPECT_LE(range.offset + range.bytes, inference.shared_buffer_bytes());
      // Each unordered pair is checked once. Node ranges intersect inclusively, while byte ranges
      // are half-open, so [0,256) and [256,384) do not overlap.
      for (const auto &[other, o] : planned) {
        if (other <= id) continue;
        const bool live_together = range.first_node <= o.last_node &&
                                   o.first_node <= range.last_node;
        const bool overlap = range.offset < o.offset + o.bytes &&
                             o.offset < range.offset + range.bytes;
        EXPECT_FALSE(live_together && overlap) << id << " and " << other;
      }
    }
    for (ValueId id : inference.input_ids()) EXPECT_EQ(planned.count(id), 0u);
    for (ValueId id : inference.output_ids()) {
      EXPECT_EQ(planned.count(id), 0u);
    }
    // Sharing must save bytes over one buffer per value, and repeated program texts must leave
    // fewer programs than nodes.
    EXPECT_LT(inference.shared_buffer_bytes(), inference.naive_bytes());
    EXPECT_LT(inference.compiled_programs(),
              static_cast<int>(inference.nodes().size()));
    // An unknown id yields NotFound with the exact message.
    const absl::StatusOr<GlSpatialTensor *> missing =
        inference.GetTensor(999999);
    EXPECT_EQ(missing.status().code(), absl::StatusCode::kNotFound);
    EXPECT_EQ(missing.status().message(), "No tensor for value id 999999");
  });
}

}  // namespace
}  // namespace sorvane::gl
