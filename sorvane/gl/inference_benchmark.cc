// A whole model through the OpenGL inference API on llvmpipe beside the
// runtime's CPU kernels, same input:
//   sorvane_gl_inference_benchmark [model.tflite [image]]
// (default: the segmentation model on a photograph). Prints per-inference
// median and p90 of 20 runs after 3 warm-ups (host memory in and out), the
// build's parts, programs against nodes and the shared buffer beside one
// buffer per value.
// The TFLite GPU runner beside them: its Build once, and Invoke per inference
// on GL buffers (median and p90 as above). The GL delegate too: its
// application once, and Invoke per inference with the model's inputs and
// outputs bound to GL buffers, and with host copies.

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "absl/status/statusor.h"
#include "compat/tflite/builtin_op_resolver.h"
#include "compat/tflite/c_api.h"
#include "compat/tflite/gpu/gl/gl_buffer.h"
#include "compat/tflite/gpu/gl_delegate.h"
#include "compat/tflite/interpreter.h"
#include "compat/tflite/interpreter_builder.h"
#include "compat/tflite/model.h"
#include "gpu/gl_context.h"
#include "sorvane/gl/inference_context.h"
#include "sorvane/gl/request_gpu_info.h"
#include "sorvane/testing/engine_gl_road.h"
#include "sorvane/testing/inference_timing.h"
#include "sorvane/testing/reexport.h"
#include "util/tflite/tflite_gpu_runner.h"

namespace {

namespace oracle = ::orvanta::engine_oracle;

using ::sorvane::testing::CpuTimes;
using ::sorvane::testing::kRuns;
using ::sorvane::testing::kWarmUps;
using ::sorvane::testing::MsSince;
using ::sorvane::testing::TimeRuns;
using ::sorvane::testing::Times;

void Print(const char* name, const absl::StatusOr<Times>& t) {
  ::sorvane::testing::PrintTimes(name, t, 24);
}

// The build's parts and the plan, on a context of the model's own.
absl::Status PrintBuild(const std::string& model) {
  const auto start = std::chrono::steady_clock::now();
  sorvane::GraphFloat32 graph;
  if (absl::Status s = sorvane::testing::ImportModel(model, true, &graph);
      !s.ok()) {
    return s;
  }
  const double import_ms = MsSince(start);
  auto context = orvanta::GlContext::Create(EGL_NO_CONTEXT, false);
  if (!context.ok()) return context.status();
  return (*context)->Run([&]() -> absl::Status {
    sorvane::GpuInfo gpu_info;
    if (absl::Status s = sorvane::gl::RequestGpuInfo(&gpu_info); !s.ok()) {
      return s;
    }
    sorvane::gl::GlInferenceContext inference;
    if (absl::Status s = inference.InitFromGraph(
            sorvane::CreateGpuModelInfo(), &graph, gpu_info);
        !s.ok()) {
      return s;
    }
    const sorvane::gl::GlBuildTimes& t = inference.build_times();
    std::printf(
        "%-24s import %.0f ms, conversion %.0f ms, compile %.0f ms, "
        "constants and planning %.0f ms\n",
        "build", import_ms, t.convert_ms, t.compile_ms, t.plan_ms);
    std::printf("%-24s %d programs for %zu nodes\n", "programs",
                inference.compiled_programs(), inference.nodes().size());
    std::printf("%-24s %.2f MB (one buffer per value: %.2f MB)\n",
                "shared buffer", inference.shared_buffer_bytes() / 1048576.0,
                inference.naive_bytes() / 1048576.0);
    return absl::OkStatus();
  });
}

// Runs `body` with the model's flatbuffer on a GL context of its own; a
// failure is printed on the row `name`.
void RunOnGlContext(
    const char* name, const std::string& model,
    const std::function<absl::Status(const tflite::FlatBufferModel&)>& body) {
  std::unique_ptr<tflite::FlatBufferModel> flatbuffer =
      tflite::FlatBufferModel::BuildFromBuffer(model.data(), model.size());
  auto context = orvanta::GlContext::Create(EGL_NO_CONTEXT, false);
  const absl::Status status =
      !context.ok() ? context.status()
      : flatbuffer == nullptr
          ? absl::InvalidArgumentError("Not a model")
          : (*context)->Run([&] { return body(*flatbuffer); });
  if (!status.ok()) std::printf("%-24s %s\n", name, status.ToString().c_str());
}

// The model through the TFLite GPU runner (its own back-end choice, OpenGL
// here) on GL buffers, as the advanced inference calculator runs it: Build
// once, then Invoke per inference, finished on the GPU.
void PrintRunner(const std::string& model, const oracle::Tensors& inputs) {
  RunOnGlContext(
      "runner", model,
      [&](const tflite::FlatBufferModel& flatbuffer) -> absl::Status {
        tflite::ops::builtin::BuiltinOpResolver resolver;
        tflite::gpu::TFLiteGPURunner runner{tflite::gpu::InferenceOptions()};
        if (absl::Status s = runner.InitializeWithModel(flatbuffer, resolver);
            !s.ok()) {
          return s;
        }
        const auto start = std::chrono::steady_clock::now();
        if (absl::Status s = runner.Build(); !s.ok()) return s;
        std::printf("%-24s %.0f ms\n", "runner build", MsSince(start));
        const std::vector<tflite::gpu::BHWC>& shapes = runner.GpuInputShapes();
        std::vector<tflite::gpu::gl::GlBuffer> in(shapes.size());
        for (size_t i = 0; i < shapes.size(); ++i) {
          const size_t n = static_cast<size_t>(shapes[i].DimensionsProduct());
          if (i >= inputs.size() || inputs[i].type != kTfLiteFloat32 ||
              static_cast<size_t>(inputs[i].elements()) != n) {
            return absl::UnimplementedError(
                "Float inputs of the GPU shapes only");
          }
          std::vector<float> values(n);
          std::memcpy(values.data(), inputs[i].bytes.data(), n * sizeof(float));
          if (absl::Status s =
                  tflite::gpu::gl::CreateReadOnlyShaderStorageBuffer<float>(
                      values, &in[i]);
              !s.ok()) {
            return s;
          }
          if (absl::Status s = runner.BindSSBOToInputTensor(in[i].id(), i);
              !s.ok()) {
            return s;
          }
        }
        std::vector<tflite::gpu::gl::GlBuffer> out(
            runner.GpuOutputShapes().size());
        for (size_t i = 0; i < out.size(); ++i) {
          absl::StatusOr<int64_t> n = runner.GetOutputElements(i);
          if (!n.ok()) return n.status();
          if (absl::Status s =
                  tflite::gpu::gl::CreateReadWriteShaderStorageBuffer<float>(
                      static_cast<uint32_t>(*n), &out[i]);
              !s.ok()) {
            return s;
          }
          if (absl::Status s = runner.BindSSBOToOutputTensor(out[i].id(), i);
              !s.ok()) {
            return s;
          }
        }
        Print("runner invoke", TimeRuns([&]() -> absl::Status {
                absl::Status s = runner.Invoke();
                glFinish();
                return s;
              }));
        return absl::OkStatus();
      });
}

// The model through the GL delegate in an interpreter on one CPU thread:
// `bound`, every model input and output in a GL buffer of ours (inputs
// written once), else in the interpreter's CPU memory, copied per run.
void PrintDelegate(const std::string& model, const oracle::Tensors& inputs,
                   bool bound) {
  const char* name = bound ? "gl delegate (bound)" : "gl delegate (host)";
  RunOnGlContext(
      name, model,
      [&](const tflite::FlatBufferModel& flatbuffer) -> absl::Status {
        tflite::ops::builtin::BuiltinOpResolverWithoutDefaultDelegates resolver;
        std::unique_ptr<tflite::Interpreter> interpreter;
        if (tflite::InterpreterBuilder(flatbuffer, resolver)(&interpreter) !=
            kTfLiteOk) {
          return absl::InternalError("No interpreter");
        }
        std::unique_ptr<TfLiteDelegate, void (*)(TfLiteDelegate*)> delegate(
            TfLiteGpuDelegateCreate(nullptr), TfLiteGpuDelegateDelete);
        if (delegate == nullptr) return absl::InternalError("No delegate");
        std::vector<tflite::gpu::gl::GlBuffer> buffers;
        const auto bind = [&](int tensor) -> absl::Status {
          const size_t bytes = interpreter->tensor(tensor)->bytes;
          tflite::gpu::gl::GlBuffer buffer;
          if (absl::Status s =
                  tflite::gpu::gl::CreateReadWriteShaderStorageBuffer<float>(
                      static_cast<uint32_t>(bytes / sizeof(float)), &buffer);
              !s.ok()) {
            return s;
          }
          if (TfLiteGpuDelegateBindBufferToTensor(delegate.get(), buffer.id(),
                                                  tensor) != kTfLiteOk) {
            return absl::InternalError("Binding refused");
          }
          buffers.push_back(std::move(buffer));
          return absl::OkStatus();
        };
        for (size_t i = 0; bound && i < interpreter->inputs().size(); ++i) {
          if (absl::Status s = bind(interpreter->inputs()[i]); !s.ok())
            return s;
        }
        for (size_t i = 0; bound && i < interpreter->outputs().size(); ++i) {
          if (absl::Status s = bind(interpreter->outputs()[i]); !s.ok())
            return s;
        }
        const auto start = std::chrono::steady_clock::now();
        if (interpreter->ModifyGraphWithDelegate(delegate.get()) != kTfLiteOk ||
            interpreter->AllocateTensors() != kTfLiteOk) {
          return absl::InternalError("The delegate was not applied");
        }
        std::printf(
            "%-24s %.0f ms\n",
            bound ? "delegate applied (bound)" : "delegate applied (host)",
            MsSince(start));
        for (size_t i = 0; i < interpreter->inputs().size(); ++i) {
          TfLiteTensor* t = interpreter->input_tensor(i);
          if (i >= inputs.size() || inputs[i].bytes.size() != t->bytes) {
            return absl::InvalidArgumentError("Inputs do not fit the model");
          }
          std::memcpy(t->data.raw, inputs[i].bytes.data(), t->bytes);
          if (bound) {
            glBindBuffer(GL_SHADER_STORAGE_BUFFER, buffers[i].id());
            glBufferSubData(GL_SHADER_STORAGE_BUFFER, 0, t->bytes, t->data.raw);
            glBindBuffer(GL_SHADER_STORAGE_BUFFER, 0);
          }
        }
        Print(name, TimeRuns([&]() -> absl::Status {
                if (interpreter->Invoke() != kTfLiteOk) {
                  return absl::InternalError("Invoke failed");
                }
                glFinish();
                return absl::OkStatus();
              }));
        interpreter.reset();
        buffers.clear();
        return absl::OkStatus();
      });
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<sorvane::testing::BenchmarkInput> loaded =
      sorvane::testing::ReadBenchmarkInput(argc, argv);
  if (!loaded) return 1;
  const std::string& model_path = loaded->model_path;
  const std::string& model = loaded->model;
  const oracle::Tensors& images = loaded->inputs;
  std::printf("%s, %d runs after %d warm-ups\n", model_path.c_str(), kRuns,
              kWarmUps);
  sorvane::testing::EngineGlRoad road;
  absl::Status prepared = road.Prepare(model);
  Print("gl api (host memory)",
        prepared.ok()
            ? TimeRuns([&] { return road.RunPrepared(images).status(); })
            : absl::StatusOr<Times>(prepared));
  PrintRunner(model, images);
  PrintDelegate(model, images, /*bound=*/true);
  PrintDelegate(model, images, /*bound=*/false);
  if (absl::Status s = PrintBuild(model); !s.ok()) {
    std::printf("%-24s %s\n", "build", s.ToString().c_str());
  }
  Print("cpu, 1 thread", CpuTimes(model, images, 1, false));
  Print("xnnpack, 4 threads", CpuTimes(model, images, 4, true));
  return 0;
}
