// The model road end to end on lavapipe: one small model converted by the
// default selector and run node by node against the runtime's CPU kernels.
// Every family and the project's whole models carry the `long` label
// (gpu_model_road_long_test.cc).

#include "sorvane/testing/gpu_model_road.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "gtest/gtest.h"
#include "sorvane/common/gpu_model_util.h"
#include "sorvane/common/selectors/operation_selector.h"
#include "sorvane/pelkar/single_op_runner.h"
#include "sorvane/testing/kernel_road.h"
#include "sorvane/testing/reexport.h"
#include "sorvane/testing/oracle/oracle.h"

namespace sorvane::testing {
namespace {

namespace oracle = ::orvanta::engine_oracle;

TEST(GpuModelRoadTest, ChainModelMatchesTheCpu) {
  absl::StatusOr<std::vector<oracle::Case>> cases = oracle::CaseTable("chain");
  ASSERT_TRUE(cases.ok()) << cases.status();
  ASSERT_FALSE(cases->empty());
  const oracle::Case* chosen = nullptr;
  for (const oracle::Case& c : *cases) {
    if (!c.must_refuse) {
      chosen = &c;
      break;
    }
  }
  ASSERT_NE(chosen, nullptr);
  GpuModelRoad road(GpuModelRoadOptions{});
  const oracle::RowResult result = oracle::CheckCase(road, *chosen);
  EXPECT_TRUE(result.passed) << result.ToString();
  EXPECT_GT(road.last_stats().model_nodes, 0);
  for (const GpuNode& node : road.last_model().nodes) {
    EXPECT_FALSE(node.name.empty());
  }
}

TEST(GpuModelRoadTest, RegistersBothPrecisions) {
  RegisterGpuModelRoads();
  RegisterGpuModelRoads();
  for (const char* name : {"gpu_model_f32", "gpu_model_f16"}) {
    absl::StatusOr<std::unique_ptr<oracle::Road>> road =
        oracle::CreateRoad(name);
    ASSERT_TRUE(road.ok()) << road.status();
    EXPECT_EQ((*road)->name(), name);
  }
}

// The kernel classes of an operation list, in order ("A, B").
std::string ClassNames(const std::vector<const GPUOperation*>& operations) {
  std::vector<std::string> names;
  for (const GPUOperation* op : operations) {
    names.push_back(op == nullptr ? "null" : typeid(*op).name());
  }
  return absl::StrJoin(names, ", ");
}

// For every convolution, depthwise, fully connected and transposed row, the
// kernels the model builder selects for the node are of the classes a
// kernel road maker makes (whose results the kernel road checks), at both
// precisions: the maker registered for the node type, or the road's maker
// of a kernel it leaves to a forced maker (the thin transposed kernels, and
// on the model road's faked vendors the constant-memory convolution). The weights converter the builder adds for run-time weights is
// the road's own step, and left out.
TEST(GpuModelRoadTest, BuilderTakesTheKernelRoadMakersClasses) {
  int compared = 0;
  int by_vendor_maker = 0;
  for (const char* device :
       {"", "AMD Radeon", "NVIDIA GeForce", "Mali-G78", "Intel UHD"}) {
    pelkar::SingleOpRunner::Options runner_options;
    runner_options.device_name_override = device;
    absl::StatusOr<std::unique_ptr<pelkar::SingleOpRunner>> runner =
        pelkar::SingleOpRunner::Create(runner_options);
    ASSERT_TRUE(runner.ok()) << runner.status();
    const GpuInfo& gpu = (*runner)->gpu_info();
    ModelHints hints;
    hints.Add(gpu.IsAMD() || gpu.IsNvidia()
                  ? ModelHints::kFastTuning | ModelHints::kAllowSpecialKernels
                  : ModelHints::kFastTuning);
    for (const char* family :
         {"conv", "depthwise", "fully_connected", "conv_transposed"}) {
      absl::StatusOr<std::vector<oracle::Case>> cases =
          oracle::CaseTable(family);
      ASSERT_TRUE(cases.ok()) << cases.status();
      for (const oracle::Case& c : *cases) {
        if (c.must_refuse) continue;
        GraphFloat32 graph;
        ASSERT_TRUE(ImportModel(c.model, /*fusions=*/true, &graph).ok())
            << c.name;
        ASSERT_TRUE(RunGraphTransformsForGpuModel(&graph).ok()) << c.name;
        for (CalculationsPrecision precision :
             {CalculationsPrecision::F32, CalculationsPrecision::F16}) {
          const DataType type = DeduceDataTypeFromPrecision(precision);
          for (const Node* node : graph.nodes()) {
            const std::string& node_type = node->operation.type;
            if (node_type != "convolution_2d" &&
                node_type != "depthwise_convolution" &&
                node_type != "fully_connected" &&
                node_type != "convolution_transposed") {
              continue;
            }
            SCOPED_TRACE(absl::StrCat(device, " ", c.name, " ", node_type,
                                      precision == CalculationsPrecision::F32
                                          ? " f32"
                                          : " f16"));
            const std::vector<Value*> inputs = graph.FindInputs(node->id);
            const std::vector<Value*> outputs = graph.FindOutputs(node->id);
            KernelRequest request;
            request.gpu_info = &gpu;
            request.node = node;
            request.definition.precision = precision;
            const auto describe = [&](const Value* v) {
              TensorDescriptor desc(type, TensorStorageType::BUFFER,
                                    Layout::BHWC);
              desc.SetBHWCShape(v->tensor.shape);
              return desc;
            };
            for (const Value* v : inputs) {
              request.input_shapes.push_back(v->tensor.shape);
              request.definition.src_tensors.push_back(describe(v));
            }
            for (const Value* v : outputs) {
              request.output_shapes.push_back(v->tensor.shape);
              request.definition.dst_tensors.push_back(describe(v));
            }
            request.runtime_weights = node_type != "depthwise_convolution" &&
                                      node_type != "fully_connected" &&
                                      inputs.size() == 2;
            if (request.runtime_weights) {
              request.definition.src_tensors[1] = TensorDescriptor(
                  type, TensorStorageType::BUFFER, Layout::HWC);
            }

            GPUOperationsSubgraph selected;
            ASSERT_TRUE(GPUOperationFromNode(gpu, request.definition, hints,
                                             inputs, outputs, *node,
                                             /*shared_weights=*/nullptr,
                                             &selected)
                            .ok());
            std::vector<const GPUOperation*> builder;
            for (const GPUOperationWithRefs& op : selected.operations) {
              if (op.name == "bhwc_tensor_to_conv_weights") continue;
              builder.push_back(op.operation.get());
            }

            // The registered maker first, then the kernel road's makers of
            // the vendor kernels it leaves out (constant-memory and Winograd
            // convolutions, the specialised transposed ones).
            std::vector<KernelMaker> makers = {FindKernelMaker(node_type)};
            ASSERT_NE(makers[0], nullptr);
            if (node_type == "convolution_2d") {
              makers.push_back(MakeConvConstants);
              makers.push_back(
                  WinogradConvolutionMaker(WinogradTransforms::kBest));
            } else if (node_type == "convolution_transposed") {
              for (const char* kernel : {"3x3", "4x4", "3x3_thin", "thin"}) {
                makers.push_back(ForcedConvolutionTransposedMaker(kernel));
              }
            }
            const std::string chosen = ClassNames(builder);
            std::vector<std::string> made_classes;
            for (const KernelMaker& maker : makers) {
              if (!made_classes.empty() && made_classes.back() == chosen) {
                break;
              }
              absl::StatusOr<MadeKernel> made = maker(request);
              if (!made.ok()) {
                made_classes.push_back(made.status().ToString());
                continue;
              }
              std::vector<const GPUOperation*> road;
              for (const KernelStage& stage : made->before) {
                road.push_back(stage.operation.get());
              }
              for (const KernelStep& step : made->steps) {
                road.push_back(step.operation.get());
              }
              if (made->steps.empty()) road.push_back(made->operation.get());
              made_classes.push_back(ClassNames(road));
            }
            const size_t match =
                std::find(made_classes.begin(), made_classes.end(), chosen) -
                made_classes.begin();
            EXPECT_LT(match, made_classes.size())
                << chosen << " vs " << absl::StrJoin(made_classes, "; ");
            // On lavapipe only the thin transposed kernels are not the
            // registered maker's (the road runs them by their forced makers).
            if (device[0] == '\0' && node_type != "convolution_transposed") {
              EXPECT_EQ(match, 0u) << chosen;
            }
            if (match > 0 && match < made_classes.size()) ++by_vendor_maker;
            ++compared;
          }
        }
      }
    }
  }
  EXPECT_GT(compared, 400);
  std::printf("%d nodes compared, %d by a vendor kernel's maker\n", compared,
              by_vendor_maker);
}

}  // namespace
}  // namespace sorvane::testing
