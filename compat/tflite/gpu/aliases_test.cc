/*
 * Checks that the TFLite GPU names denote the engine's own types and functions. Types are compared
 * at compile time, so one differing alias stops the build. Functions are compared at run time by
 * address, so a forwarding wrapper fails the test even when its signature matches.
 */
#include <cstdint>
#include <type_traits>

#include "compat/tflite/gpu/convert.h"
#include "compat/tflite/gpu/data_type.h"
#include "compat/tflite/gpu/gpu_info.h"
#include "compat/tflite/gpu/model.h"
#include "compat/tflite/gpu/model_builder.h"
#include "compat/tflite/gpu/model_transformer.h"
#include "compat/tflite/gpu/object_reader.h"
#include "compat/tflite/gpu/operation_parser.h"
#include "compat/tflite/gpu/operations.h"
#include "compat/tflite/gpu/shape.h"
#include "compat/tflite/gpu/types.h"
#include "gtest/gtest.h"

namespace {

// `is_same_v` is true only for the very same type. A distinct class with the same members, or a
// wrapper around one, under the TFLite name makes this false.
static_assert(std::is_same_v<tflite::gpu::BHWC, sorvane::BHWC>);
static_assert(std::is_same_v<tflite::gpu::HW, sorvane::HW>);
static_assert(std::is_same_v<tflite::gpu::OHWI, sorvane::OHWI>);
static_assert(std::is_same_v<tflite::gpu::Linear, sorvane::Linear>);
static_assert(std::is_same_v<tflite::gpu::DataType, sorvane::DataType>);
// The graph types, and below them the node, value and operation-type names, are the ones that
// model building and transformation pass between the two namespaces.
static_assert(std::is_same_v<tflite::gpu::GraphFloat32, sorvane::GraphFloat32>);
static_assert(std::is_same_v<tflite::gpu::Node, sorvane::Node>);
static_assert(std::is_same_v<tflite::gpu::Value, sorvane::Value>);
static_assert(
    std::is_same_v<tflite::gpu::OperationType, sorvane::OperationType>);
static_assert(std::is_same_v<tflite::gpu::TFLiteOperationParser,
                             sorvane::TFLiteOperationParser>);
static_assert(std::is_same_v<tflite::gpu::NodeTransformation,
                             sorvane::NodeTransformation>);
static_assert(
    std::is_same_v<tflite::gpu::ModelTransformer, sorvane::ModelTransformer>);
static_assert(
    std::is_same_v<tflite::gpu::TransformResult, sorvane::TransformResult>);

// The reader that operation parsers use to fetch tensors and constants.
static_assert(std::is_same_v<tflite::gpu::ObjectReader, sorvane::ObjectReader>);

// The GPU description types, which `GetGpuInfoFromDeviceDescription` fills.
static_assert(std::is_same_v<tflite::gpu::GpuInfo, sorvane::GpuInfo>);
static_assert(std::is_same_v<tflite::gpu::GpuVendor, sorvane::GpuVendor>);
static_assert(std::is_same_v<tflite::gpu::GpuApi, sorvane::GpuApi>);
static_assert(std::is_same_v<tflite::gpu::AdrenoGpu, sorvane::AdrenoGpu>);
// A class template is checked through one instantiation, here `uint32_t`. Other element types rest
// on the template being the same.
static_assert(
    std::is_same_v<tflite::gpu::Vec3<uint32_t>, sorvane::Vec3<uint32_t>>);
static_assert(std::is_same_v<tflite::gpu::half, sorvane::half>);

// Taking each function's address and comparing it tells a using-declaration from a separate
// function of the same name: only the alias yields the identical address.
TEST(TfliteGpuAliasesTest, ImportFunctionsAreTheEnginesOwn) {
  EXPECT_EQ(&tflite::gpu::CheckIfSupportedNode, &sorvane::CheckIfSupportedNode);
  EXPECT_EQ(&tflite::gpu::CheckMaxSupportedOpVersion,
            &sorvane::CheckMaxSupportedOpVersion);
  EXPECT_EQ(&tflite::gpu::BuildFromFlatBuffer, &sorvane::BuildFromFlatBuffer);
  EXPECT_EQ(&tflite::gpu::GetGpuInfoFromDeviceDescription,
            &sorvane::GetGpuInfoFromDeviceDescription);
}

// The graph-editing helpers used when transformations drop nodes, and the PHWC4 size helper,
// checked the same way.
TEST(TfliteGpuAliasesTest, RemovalHelpersAreTheEnginesOwn) {
  EXPECT_EQ(&tflite::gpu::CopyGraph, &sorvane::CopyGraph);
  EXPECT_EQ(&tflite::gpu::RemoveFollowingNode, &sorvane::RemoveFollowingNode);
  EXPECT_EQ(&tflite::gpu::GetElementsSizeForPHWC4,
            &sorvane::GetElementsSizeForPHWC4);
  EXPECT_EQ(&tflite::gpu::RemoveSimpleNodeKeepInput,
            &sorvane::RemoveSimpleNodeKeepInput);
  EXPECT_EQ(&tflite::gpu::RemoveSimpleNodeKeepOutput,
            &sorvane::RemoveSimpleNodeKeepOutput);
}

}  // namespace
