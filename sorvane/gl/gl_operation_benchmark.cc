// Compile-and-link time per kernel on the GLES back end (llvmpipe) beside
// the Vulkan back end's GLSL-to-SPIR-V time (lavapipe) for the same
// operations, and the dispatch time of a 256x256x8 add on GLES.

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "gpu/gl_base.h"
#include "sorvane/gl/gl_operation.h"
#include "sorvane/gl/gl_tensor.h"
#include "sorvane/gl/single_op_runner.h"
#include "sorvane/pelkar/single_op_runner.h"
#include "sorvane/testing/kernel_tables.h"
#include "util/task/status_macros.h"

namespace sorvane {
namespace {

using testing::TablePrecision;

// For each elementwise table kernel, builds the same case twice, once against each runner's
// GpuInfo because the assembled text depends on that record. Each case is run, and the compile
// time the runner recorded for that run is read back. The first failing case ends the whole table
// and returns its status.
absl::Status CompileTimes() {
  ASSIGN_OR_RETURN(std::unique_ptr<gl::SingleOpRunner> gl_runner,
                   gl::SingleOpRunner::Create());
  ASSIGN_OR_RETURN(std::unique_ptr<pelkar::SingleOpRunner> vk_runner,
                   pelkar::SingleOpRunner::Create());
  std::printf("%-32s %14s %14s\n", "kernel (F32, BUFFER, C 13, B 2)", "GLES ms",
              "Vulkan ms");
  for (const testing::TableKernel &kernel : testing::ElementwiseKernels()) {
    double times[2] = {0, 0};
    for (int side = 0; side < 2; ++side) {
      // A fresh operation per side: MakeTableCase fills it for that side's device, and Run takes
      // it by move.
      GPUOperation op;
      const GpuInfo &gpu =
          side == 0 ? gl_runner->gpu_info() : vk_runner->gpu_info();
      ASSIGN_OR_RETURN(
          testing::TableCase c,
          testing::MakeTableCase(kernel, TensorStorageType::BUFFER,
                                 TablePrecision::kF32, 13, 2, gpu, &op));
      if (side == 0) {
        std::vector<gl::SingleOpRunner::Input> inputs;
        // Only the first kernel.inputs sources and value vectors of the case are passed; the
        // destinations come straight from the case's definition.
        for (int i = 0; i < kernel.inputs; ++i) {
          inputs.push_back({c.def.src_tensors[i], c.values[i]});
        }
        RETURN_IF_ERROR(
            gl_runner->Run(std::move(op), inputs, c.def.dst_tensors).status());
        times[0] = gl_runner->last_timings().compile_ms;
      } else {
        std::vector<pelkar::SingleOpRunner::Input> inputs;
        for (int i = 0; i < kernel.inputs; ++i) {
          inputs.push_back({c.def.src_tensors[i], c.values[i]});
        }
        RETURN_IF_ERROR(
            vk_runner->Run(std::move(op), inputs, c.def.dst_tensors).status());
        times[1] = vk_runner->last_timings().compile_ms;
      }
    }
    std::printf("%-32s %14.2f %14.2f\n", kernel.name.c_str(), times[0],
                times[1]);
  }
  return absl::OkStatus();
}

// Times an add of two 1x256x256x8 float32 buffers on GLES, built and dispatched entirely inside
// the runner's context.
absl::Status AddDispatchTime() {
  ASSIGN_OR_RETURN(std::unique_ptr<gl::SingleOpRunner> runner,
                   gl::SingleOpRunner::Create());
  const BHWC shape(1, 256, 256, 8);
  const OperationDef def = testing::Def(
      TensorStorageType::BUFFER, TablePrecision::kF32, shape, &shape, shape);
  // Building the operation, creating the tensors and dispatching all need the context current, so
  // they all happen inside this callback.
  return runner->context()->Run([&]() -> absl::Status {
    ElementwiseDescriptor add;
    add.code = "out_value = in_value + in2_value;";
    gl::GlOperation op(std::make_unique<GPUOperation>(
        CreateGpuOperation(def, std::move(add), shape, shape)));
    RETURN_IF_ERROR(op.Init(runner->gpu_info()));
    gl::GlSpatialTensor tensors[3];
    for (int i = 0; i < 3; ++i) {
      TensorDescriptor descriptor =
          i < 2 ? def.src_tensors[i] : def.dst_tensors[0];
      if (i < 2) {
        RETURN_IF_ERROR(descriptor.UploadData(testing::Values(shape, i)));
      }
      RETURN_IF_ERROR(tensors[i].CreateFromDescriptor(descriptor));
    }
    RETURN_IF_ERROR(op.SetSrcTensor(&tensors[0], 0));
    RETURN_IF_ERROR(op.SetSrcTensor(&tensors[1], 1));
    RETURN_IF_ERROR(op.SetDstTensor(&tensors[2], 0));
    RETURN_IF_ERROR(op.Compile());
    // Read after Compile, which is where the work-group size is chosen.
    const Vec3<int> &wg = op.operation().work_group_size_;
    // The first dispatch warms the driver up.
    RETURN_IF_ERROR(op.Dispatch());
    // Waiting here keeps the warm-up's work out of the first timed sample.
    glFinish();
    std::vector<double> times;
    for (int i = 0; i < 20; ++i) {
      const absl::Time start = absl::Now();
      RETURN_IF_ERROR(op.Dispatch());
      // Without glFinish the timer would measure only the submission, not the execution.
      glFinish();
      times.push_back(absl::ToDoubleMilliseconds(absl::Now() - start));
    }
    // In the sorted 20 samples, times[10] is the upper of the two middle values and front() is the
    // fastest.
    std::sort(times.begin(), times.end());
    std::printf(
        "add 256x256x8 F32 on GLES: work group (%d, %d, %d), median %.2f ms, "
        "fastest %.2f ms over %zu dispatches\n",
        wg.x, wg.y, wg.z, times[times.size() / 2], times.front(), times.size());
    return absl::OkStatus();
  });
}

}  // namespace
}  // namespace sorvane

int main() {
  absl::Status status = sorvane::CompileTimes();
  // The dispatch timing runs only when the compile table succeeded; either failure is printed to
  // stderr with exit code 1.
  if (status.ok()) status = sorvane::AddDispatchTime();
  if (!status.ok()) {
    std::fprintf(stderr, "%s\n", status.ToString().c_str());
    return 1;
  }
  return 0;
}
