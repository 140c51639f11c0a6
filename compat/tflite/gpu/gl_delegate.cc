/*
 * Runs a TFLite model's supported nodes on OpenGL through the engine's GL inference API.
 * `TfLiteGpuDelegateCreate` captures the thread's current `GlContext` and an inference
 * environment. At interpreter `Prepare`, the delegate takes supported nodes and drops any that
 * touch run-time-sized tensors. It then builds one program per partition, leaving partitions that
 * fail to build on the CPU, and checks buffer bindings before replacing nodes. `Init` reuses
 * kernels built at `Prepare`, and `PrepareKernel` checks shapes. `Invoke` gives each port its
 * bound GL buffer, the tensor's float memory or a float staging copy. Every step that touches GL
 * requires the creating context's share group to be current.
 */
#include "compat/tflite/gpu/gl_delegate.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/synchronization/mutex.h"
#include "compat/log/log.h"
#include "compat/tflite/delegate_utils.h"
#include "gpu/gl_context.h"
#include "sorvane/common/model.h"
#include "sorvane/common/model_builder.h"
#include "sorvane/gl/api.h"
#include "util/task/status_macros.h"

namespace tflite::gpu::gl {
namespace {

using ::orvanta::GlContext;

constexpr char kContextMessage[] =
    "The GL delegate's GL context, or one of its share group, must be "
    "current.";

// Formats dims as "[1, 8, 8, 3]". Null dims give "[]".
std::string Shape(const TfLiteIntArray* dims) {
  std::vector<int> values;
  if (dims != nullptr) values.assign(dims->data, dims->data + dims->size);
  return absl::StrCat("[", absl::StrJoin(values, ", "), "]");
}

// Null dims never match, not even a built shape that is empty.
bool SameDims(const TfLiteIntArray* dims, const std::vector<int>& built) {
  return dims != nullptr &&
         std::vector<int>(dims->data, dims->data + dims->size) == built;
}

// The product of the dims: [1, 4, 4, 3] gives 48. Null or empty dims give 1, the count of a
// scalar.
int64_t Elements(const TfLiteIntArray* dims) {
  int64_t n = 1;
  for (int i = 0; dims != nullptr && i < dims->size; ++i) n *= dims->data[i];
  return n;
}

// The test seams' state.
absl::Mutex test_seam_mutex;
// Written by `TfLiteGpuDelegateCreate` under the mutex and read by `LastGlDelegateOptionsForTest`.
TfLiteGpuDelegateOptions last_options ABSL_GUARDED_BY(test_seam_mutex) = {};
// Atomic, so `Run` on any thread can take a failure without the mutex.
std::atomic<int> runs_to_fail{0};

// Takes one of the runs FailGlDelegateRunsForTest asked to fail.
bool TakeRunToFail() {
  // Decrements only while the count is positive. On failure `compare_exchange_weak` reloads
  // `left`, and the loop retries with the fresh value. With 2 left, three racing runs take 2 and
  // 1, and the third sees 0 and returns false.
  int left = runs_to_fail.load();
  while (left > 0 && !runs_to_fail.compare_exchange_weak(left, left - 1)) {
  }
  return left > 0;
}

// Compares share groups, not contexts, so any context sharing objects with the creating one counts
// as current. A null current context never does.
bool ContextIsCurrent(const void* share_group) {
  const std::shared_ptr<GlContext> current = GlContext::GetCurrent();
  return current != nullptr && current->share_group() == share_group;
}

// One model input or output of a built program.
struct Port {
  // Index into `context->tensors`. It stays -1 until `Build` maps it from the graph value.
  int tensor = -1;
  // The caller's buffer; 0 when the tensor lives in CPU memory.
  GLuint buffer = 0;
  // Shape at `Build` time; `PrepareKernel` requires the tensor to keep it.
  std::vector<int> dims;
  // Float staging for tensors of other element types.
  std::vector<float> staging;
  // An output of the program that no node outside it reads (an unused
  // split part): written to the staging and dropped.
  bool discard = false;
};

// One delegated partition: its program and how its tensors reach it.
struct Kernel {
  // Built by the inference builder. Its inputs and outputs are addressed by the position of the
  // matching Port.
  std::unique_ptr<::sorvane::InferenceRunner> runner;
  std::vector<Port> inputs;
  std::vector<Port> outputs;
};

// Element i of a CPU tensor of a non-float type, as a float, and back.
absl::Status ToFloats(const TfLiteTensor& t, std::vector<float>* out) {
  const int64_t n = Elements(t.dims);
  out->resize(n);
  for (int64_t i = 0; i < n; ++i) {
    switch (t.type) {
      case kTfLiteInt32:
        (*out)[i] = static_cast<float>(t.data.i32[i]);
        break;
      case kTfLiteInt64:
        (*out)[i] = static_cast<float>(t.data.i64[i]);
        break;
      case kTfLiteInt16:
        (*out)[i] = t.data.i16[i];
        break;
      case kTfLiteInt8:
        (*out)[i] = t.data.int8[i];
        break;
      case kTfLiteUInt8:
        (*out)[i] = t.data.uint8[i];
        break;
      case kTfLiteBool:
        (*out)[i] = t.data.b[i] ? 1.0f : 0.0f;
        break;
      default:
        return absl::UnimplementedError(absl::StrCat(
            "Tensor ", t.name == nullptr ? "" : t.name, " holds ",
            TfLiteTypeGetName(t.type), ", which the GL delegate cannot copy"));
    }
  }
  return absl::OkStatus();
}

// Writes `in.size()` elements back by the tensor's type. Float-to-integer casts truncate toward
// zero, so 2.7 gives 2 and -2.7 gives -2. Any nonzero value gives true for bool.
absl::Status FromFloats(const std::vector<float>& in, TfLiteTensor* t) {
  for (size_t i = 0; i < in.size(); ++i) {
    const float v = in[i];
    switch (t->type) {
      case kTfLiteInt32:
        t->data.i32[i] = static_cast<int32_t>(v);
        break;
      case kTfLiteInt64:
        t->data.i64[i] = static_cast<int64_t>(v);
        break;
      case kTfLiteInt16:
        t->data.i16[i] = static_cast<int16_t>(v);
        break;
      case kTfLiteInt8:
        t->data.int8[i] = static_cast<int8_t>(v);
        break;
      case kTfLiteUInt8:
        t->data.uint8[i] = static_cast<uint8_t>(v);
        break;
      case kTfLiteBool:
        t->data.b[i] = v != 0.0f;
        break;
      default:
        return absl::UnimplementedError(absl::StrCat(
            "Tensor ", t->name == nullptr ? "" : t->name, " holds ",
            TfLiteTypeGetName(t->type), ", which the GL delegate cannot copy"));
    }
  }
  return absl::OkStatus();
}

// Wraps a `TfLiteDelegate` whose `data_` points back at this object, so the C entry points and the
// static callbacks recover it with `From`. It is created only with `new` in
// `TfLiteGpuDelegateCreate` and deleted only in `TfLiteGpuDelegateDelete`, so the address stored
// in `data_` stays valid.
class Delegate {
 public:
  Delegate(const TfLiteGpuDelegateOptions& options,
           std::shared_ptr<GlContext> context,
           std::unique_ptr<::sorvane::gl::InferenceEnvironment> environment)
      : options_(options),
        context_(std::move(context)),
        environment_(std::move(environment)) {
    base_.data_ = this;
    base_.Prepare = &Delegate::Prepare;
    // Nodes whose shapes are only known at run time stay on the CPU; the
    // rest of such a graph is still delegated.
    base_.flags = kTfLiteDelegateFlagsAllowDynamicTensors;
  }

  // Valid only for delegates made by `TfLiteGpuDelegateCreate`, whose `data_` is a `Delegate`.
  static Delegate* From(TfLiteDelegate* base) {
    return static_cast<Delegate*>(base->data_);
  }
  TfLiteDelegate* base() { return &base_; }
  const std::shared_ptr<GlContext>& context() const { return context_; }
  const GlDelegateCopies& copies() const { return copies_; }
  bool current() const { return ContextIsCurrent(context_->share_group()); }

  // Records a tensor-to-buffer binding, and only before the delegate is applied: bindings shape
  // the programs built at `Prepare`. Binding the same tensor again replaces the earlier buffer.
  // The buffer is checked for being a real GL buffer of sufficient size later, in `CheckBindings`.
  TfLiteStatus Bind(GLuint buffer, int tensor_index) {
    if (!current()) {
      LOG(ERROR) << "TfLiteGpuDelegateBindBufferToTensor: " << kContextMessage;
      return kTfLiteError;
    }
    if (applied_) {
      LOG(ERROR) << "TfLiteGpuDelegateBindBufferToTensor: tensor "
                 << tensor_index
                 << " cannot be bound: the delegate is applied already.";
      return kTfLiteError;
    }
    if (buffer == 0 || tensor_index < 0) {
      LOG(ERROR) << "TfLiteGpuDelegateBindBufferToTensor: buffer " << buffer
                 << " for tensor " << tensor_index << " is not valid.";
      return kTfLiteError;
    }
    bindings_[tensor_index] = buffer;
    return kTfLiteOk;
  }

 private:
  // Adapts `PrepareImpl`'s status to `TfLiteStatus`, reporting the message through the context.
  static TfLiteStatus Prepare(TfLiteContext* context, TfLiteDelegate* base) {
    Delegate* self = From(base);
    const absl::Status status = self->PrepareImpl(context);
    if (!status.ok()) {
      context->ReportError(context, "%s",
                           std::string(status.message()).c_str());
      return kTfLiteError;
    }
    return kTfLiteOk;
  }

  absl::Status PrepareImpl(TfLiteContext* context) {
    if (!current()) return absl::FailedPreconditionError(kContextMessage);
    if (applied_) {
      return absl::FailedPreconditionError(
          "The GL delegate serves one interpreter and is applied already.");
    }
    // Set before any work, so even a failed `Prepare` blocks a second apply and any further
    // `Bind`.
    applied_ = true;
    // Asks for at most one partition and no quantized ops. The nodes come back as execution-plan
    // indices.
    IntArrayUniquePtr taken(::sorvane::GetOpsToReplace(
        context, /*allow_quant_ops=*/false, /*max_delegated_partitions=*/1));
    // A node touching a tensor sized at run time stays on the CPU.
    std::vector<int> nodes;
    int dynamic = 0;
    for (int i = 0; i < taken->size; ++i) {
      TfLiteNode* node = nullptr;
      TfLiteRegistration* registration = nullptr;
      if (context->GetNodeAndRegistration(context, taken->data[i], &node,
                                          &registration) != kTfLiteOk) {
        return absl::InternalError("A node of the delegated part is missing.");
      }
      bool runtime_sized = false;
      // Index -1 marks an absent optional tensor and is skipped.
      for (const TfLiteIntArray* list : {node->inputs, node->outputs}) {
        for (int j = 0; j < list->size; ++j) {
          const int t = list->data[j];
          if (t >= 0 && context->tensors[t].allocation_type == kTfLiteDynamic) {
            runtime_sized = true;
          }
        }
      }
      if (runtime_sized) {
        ++dynamic;
      } else {
        nodes.push_back(taken->data[i]);
      }
    }
    // Reported, not failed: these nodes simply stay on the CPU.
    if (dynamic > 0) {
      context->ReportError(context,
                           "%d operations with tensors sized at run time will "
                           "run on the CPU.",
                           dynamic);
    }
    // Narrows `nodes` to the partitions that built, before the replacement array is made from it.
    RETURN_IF_ERROR(BuildPartitions(context, &nodes));
    IntArrayUniquePtr replaced(ConvertVectorToTfLiteIntArray(nodes));
    // Runs before the empty check. A graph where nothing is delegated but some tensor is bound
    // therefore fails `Prepare`, since no bound tensor can be a delegated input or output.
    RETURN_IF_ERROR(CheckBindings(context, *replaced));
    if (nodes.empty()) return absl::OkStatus();
    // Built once per process and shared by every delegate. `free` does nothing because each
    // `Delegate` owns its kernels in `kernels_`.
    static const TfLiteRegistration kRegistration = [] {
      TfLiteRegistration r = {};
      r.custom_name = "TfLiteGpuDelegate";
      r.init = &Delegate::Init;
      // The delegate owns its kernels and releases them in its context.
      r.free = [](TfLiteContext*, void*) {};
      r.prepare = &Delegate::PrepareKernel;
      r.invoke = &Delegate::Invoke;
      return r;
    }();
    // The runtime partitions `replaced` again and calls `Init` for each partition with its
    // `TfLiteDelegateParams`.
    if (context->ReplaceNodeSubsetsWithDelegateKernels(
            context, kRegistration, replaced.get(), &base_) != kTfLiteOk) {
      return absl::InternalError("The delegated nodes could not be replaced.");
    }
    return absl::OkStatus();
  }

  // Builds the program of every partition of `nodes` now, so that a part
  // the GL back end cannot build stays on the CPU, with a report, instead of
  // failing the interpreter; `nodes` keeps the nodes of the built parts.
  absl::Status BuildPartitions(TfLiteContext* context,
                               std::vector<int>* nodes) {
    if (nodes->empty()) return absl::OkStatus();
    IntArrayUniquePtr all(ConvertVectorToTfLiteIntArray(*nodes));
    TfLiteDelegateParams* partitions = nullptr;
    int count = 0;
    if (context->PreviewDelegatePartitioning(context, all.get(), &partitions,
                                             &count) != kTfLiteOk) {
      return absl::InternalError("The delegated part could not be previewed.");
    }
    // Refilled below only with nodes of partitions that built. A partition that fails keeps its
    // nodes on the CPU and its reason in the report.
    nodes->clear();
    for (int p = 0; p < count; ++p) {
      const TfLiteIntArray* part = partitions[p].nodes_to_replace;
      std::vector<int> key(part->data, part->data + part->size);
      absl::StatusOr<Kernel*> kernel = Build(context, partitions[p]);
      if (!kernel.ok()) {
        context->ReportError(
            context,
            "The GL back end cannot build %d of the operations taken (%s); "
            "they will run on the CPU.",
            part->size, std::string(kernel.status().message()).c_str());
        continue;
      }
      nodes->insert(nodes->end(), key.begin(), key.end());
      // Keyed by the exact node list in partition order. `Init` finds the kernel by the same key.
      built_[key] = *kernel;
    }
    return absl::OkStatus();
  }

  // Every binding must name an input or output of the delegated part that
  // only the GPU reads or writes, float32, in a buffer large enough. A bound
  // tensor lives in the GL buffer alone: its CPU memory is never filled, so
  // a node left to the CPU that reads a bound input would read garbage.
  absl::Status CheckBindings(TfLiteContext* context,
                             const TfLiteIntArray& nodes) {
    if (bindings_.empty()) return absl::OkStatus();
    // `inputs` and `outputs` gather the tensors crossing the delegated partitions' boundaries.
    // `cpu_reads` and `cpu_writes` gather the tensors touched by every plan node not delegated.
    absl::flat_hash_set<int> inputs, outputs, cpu_reads, cpu_writes;
    if (nodes.size > 0) {
      TfLiteDelegateParams* partitions = nullptr;
      int count = 0;
      if (context->PreviewDelegatePartitioning(context, &nodes, &partitions,
                                               &count) != kTfLiteOk) {
        return absl::InternalError(
            "The delegated part could not be previewed.");
      }
      for (int p = 0; p < count; ++p) {
        const TfLiteIntArray* in = partitions[p].input_tensors;
        const TfLiteIntArray* out = partitions[p].output_tensors;
        inputs.insert(in->data, in->data + in->size);
        outputs.insert(out->data, out->data + out->size);
      }
    }
    const absl::flat_hash_set<int> delegated(nodes.data,
                                             nodes.data + nodes.size);
    TfLiteIntArray* plan = nullptr;
    if (context->GetExecutionPlan(context, &plan) != kTfLiteOk) {
      return absl::InternalError("The execution plan could not be read.");
    }
    for (int i = 0; i < plan->size; ++i) {
      if (delegated.contains(plan->data[i])) continue;
      TfLiteNode* node = nullptr;
      TfLiteRegistration* registration = nullptr;
      if (context->GetNodeAndRegistration(context, plan->data[i], &node,
                                          &registration) != kTfLiteOk) {
        return absl::InternalError("A node of the model is missing.");
      }
      cpu_reads.insert(node->inputs->data,
                       node->inputs->data + node->inputs->size);
      cpu_writes.insert(node->outputs->data,
                        node->outputs->data + node->outputs->size);
    }
    for (const auto& [tensor, buffer] : bindings_) {
      const bool input = inputs.contains(tensor);
      const bool output = outputs.contains(tensor);
      if (!input && !output) {
        return absl::InvalidArgumentError(absl::StrCat(
            "Tensor ", tensor,
            " is bound to a GL buffer but is not an input or output of the "
            "delegated nodes."));
      }
      // Checks both directions. A bound input produced by a CPU node is refused, since that
      // producer would write memory the GPU never reads. A bound tensor that any CPU node reads is
      // refused too.
      const bool written = input && cpu_writes.contains(tensor);
      if (written || cpu_reads.contains(tensor)) {
        return absl::InvalidArgumentError(
            absl::StrCat("Tensor ", tensor,
                         " is bound to a GL buffer but nodes left to the CPU ",
                         written ? "write" : "read", " it."));
      }
      const TfLiteTensor& t = context->tensors[tensor];
      if (t.type != kTfLiteFloat32) {
        return absl::InvalidArgumentError(absl::StrCat(
            "Tensor ", tensor, " is bound to a GL buffer but holds ",
            TfLiteTypeGetName(t.type), ", not float32."));
      }
      // Four bytes per float32 element: [1, 8, 8, 4] has 256 elements and needs 1024 bytes.
      const int64_t need = Elements(t.dims) * 4;
      GLint previous = 0;
      // Saves the caller's copy-read binding so it can be restored after the probe. It also clears
      // pending GL error flags, so the next `glGetError` reports only this `glBindBuffer`.
      glGetIntegerv(GL_COPY_READ_BUFFER_BINDING, &previous);
      while (glGetError() != GL_NO_ERROR) {
      }
      glBindBuffer(GL_COPY_READ_BUFFER, buffer);
      GLint64 have = 0;
      // A name is taken as a buffer only when binding it raised no error and `glIsBuffer` confirms
      // it. Only then is its size read.
      const bool named = glGetError() == GL_NO_ERROR && glIsBuffer(buffer);
      if (named)
        glGetBufferParameteri64v(GL_COPY_READ_BUFFER, GL_BUFFER_SIZE, &have);
      // Restores the saved binding and clears any errors the probe raised, leaving the caller's GL
      // state as found.
      glBindBuffer(GL_COPY_READ_BUFFER, static_cast<GLuint>(previous));
      while (glGetError() != GL_NO_ERROR) {
      }
      if (!named) {
        return absl::InvalidArgumentError(
            absl::StrCat("Tensor ", tensor, " is bound to ", buffer,
                         ", which is not a GL buffer."));
      }
      if (have < need) {
        return absl::InvalidArgumentError(absl::StrCat(
            "Tensor ", tensor, " is bound to a GL buffer of ", have,
            " bytes, smaller than its ", need, " float32 bytes."));
      }
    }
    return absl::OkStatus();
  }

  // The runtime passes the partition's `TfLiteDelegateParams` as `buffer`, and the returned
  // pointer becomes `node->user_data`. A partition built at `Prepare` is reused. If the runtime's
  // final partitioning gives a node list `built_` lacks, the kernel is built now. Null on failure,
  // which `PrepareKernel` reports.
  static void* Init(TfLiteContext* context, const char* buffer, size_t) {
    const auto* params = reinterpret_cast<const TfLiteDelegateParams*>(buffer);
    Delegate* self = From(params->delegate);
    const TfLiteIntArray* part = params->nodes_to_replace;
    auto built = self->built_.find(
        std::vector<int>(part->data, part->data + part->size));
    if (built != self->built_.end()) return built->second;
    absl::StatusOr<Kernel*> kernel = self->Build(context, *params);
    if (!kernel.ok()) {
      context->ReportError(context, "GL delegate: %s",
                           std::string(kernel.status().message()).c_str());
      return nullptr;
    }
    return *kernel;
  }

  absl::StatusOr<Kernel*> Build(TfLiteContext* context,
                                const TfLiteDelegateParams& params) {
    if (!current()) return absl::FailedPreconditionError(kContextMessage);
    std::vector<int> input_ids, output_ids;
    for (int i = 0; i < params.input_tensors->size; ++i) {
      const int t = params.input_tensors->data[i];
      // Read-only mapped tensors are constants and are left out of the program's inputs, so no run
      // copies them in.
      if (context->tensors[t].allocation_type == kTfLiteMmapRo) continue;
      input_ids.push_back(t);
    }
    output_ids.assign(
        params.output_tensors->data,
        params.output_tensors->data + params.output_tensors->size);
    ::sorvane::GraphFloat32 graph;
    RETURN_IF_ERROR(::sorvane::BuildModelEnforceIO(context, &params, input_ids,
                                                   output_ids, &graph));
    if (!::sorvane::ApplyModelTransformations(&graph)) {
      return absl::InternalError("Graph transformations failed");
    }
    auto kernel = std::make_unique<Kernel>();
    for (bool input : {true, false}) {
      for (const ::sorvane::Value* value :
           input ? graph.inputs() : graph.outputs()) {
        Port port;
        // The graph value's reference is the TFLite tensor index. It is range-checked before
        // `context->tensors` is indexed with it.
        port.tensor = static_cast<int>(value->tensor.ref);
        if (port.tensor < 0 ||
            static_cast<size_t>(port.tensor) >= context->tensors_size) {
          return absl::InternalError(
              absl::StrCat("A value of the built graph has no tensor (",
                           value->tensor.ref, ")"));
        }
        const TfLiteIntArray* dims = context->tensors[port.tensor].dims;
        port.dims.assign(dims->data, dims->data + dims->size);
        auto bound = bindings_.find(port.tensor);
        if (bound != bindings_.end()) port.buffer = bound->second;
        // A graph output outside the partition's output list has no reader outside the program, so
        // its result is dropped.
        port.discard = !input && std::find(output_ids.begin(), output_ids.end(),
                                           port.tensor) == output_ids.end();
        (input ? kernel->inputs : kernel->outputs).push_back(std::move(port));
      }
    }
    // Every non-constant partition output must come back as a graph output. Otherwise the build
    // fails with Unimplemented, and `BuildPartitions` leaves the partition on the CPU.
    for (int t : output_ids) {
      if (context->tensors[t].allocation_type == kTfLiteMmapRo) continue;
      bool found = false;
      for (const Port& port : kernel->outputs) found |= port.tensor == t;
      if (!found) {
        return absl::UnimplementedError(absl::StrCat(
            "Tensor ", t,
            ", an output of the delegated nodes, is also read inside them; "
            "the built program does not hand it out."));
      }
    }
    std::unique_ptr<::sorvane::InferenceBuilder> builder;
    RETURN_IF_ERROR(environment_->NewInferenceBuilder(
        GlDelegateInferenceOptions(options_), std::move(graph), &builder));
    // Port i is paired with the builder's object definition i by position, for inputs and outputs
    // alike.
    for (bool input : {true, false}) {
      const std::vector<Port>& ports = input ? kernel->inputs : kernel->outputs;
      const std::vector<::sorvane::TensorObjectDef> defs =
          input ? builder->inputs() : builder->outputs();
      for (size_t i = 0; i < ports.size(); ++i) {
        ::sorvane::ObjectDef def;
        def.data_type = ::sorvane::DataType::FLOAT32;
        // The caller supplies an object for every port before each run, in `Run`.
        def.user_provided = true;
        if (ports[i].buffer != 0) {
          const ::sorvane::Dimensions& d = defs[i].dimensions;
          def.object_type = ::sorvane::ObjectType::OPENGL_SSBO;
          // A bound buffer with batch 1 and exactly four channels uses DHWC4, otherwise BHWC: [1,
          // 8, 8, 4] gives DHWC4 and [1, 8, 8, 3] gives BHWC.
          def.data_layout = d.c == 4 && d.b == 1 ? ::sorvane::DataLayout::DHWC4
                                                 : ::sorvane::DataLayout::BHWC;
        } else {
          def.object_type = ::sorvane::ObjectType::CPU_MEMORY;
          def.data_layout = ::sorvane::DataLayout::BHWC;
        }
        const int index = static_cast<int>(i);
        RETURN_IF_ERROR(input ? builder->SetInputObjectDef(index, def)
                              : builder->SetOutputObjectDef(index, def));
      }
    }
    RETURN_IF_ERROR(builder->Build(&kernel->runner));
    kernels_.push_back(std::move(kernel));
    // The kernel sits in a `unique_ptr`, so the returned pointer stays valid when `kernels_`
    // grows.
    return kernels_.back().get();
  }

  // Runs on every interpreter prepare, including after an input resize. The program's shapes are
  // fixed at build, so any port whose tensor shape changed fails. Discarded ports have no outside
  // reader and are not checked.
  static TfLiteStatus PrepareKernel(TfLiteContext* context, TfLiteNode* node) {
    auto* kernel = static_cast<Kernel*>(node->user_data);
    if (kernel == nullptr) {
      context->ReportError(context,
                           "The GL delegate could not build its program.");
      return kTfLiteError;
    }
    for (const std::vector<Port>* ports : {&kernel->inputs, &kernel->outputs}) {
      for (const Port& port : *ports) {
        if (port.discard) continue;
        const TfLiteIntArray* dims = context->tensors[port.tensor].dims;
        if (!SameDims(dims, port.dims)) {
          const std::string built =
              absl::StrCat("[", absl::StrJoin(port.dims, ", "), "]");
          context->ReportError(
              context,
              "Tensor %d has shape %s, not the shape %s the GL delegate was "
              "built for.",
              port.tensor, Shape(dims).c_str(), built.c_str());
          return kTfLiteError;
        }
      }
    }
    return kTfLiteOk;
  }

  static TfLiteStatus Invoke(TfLiteContext* context, TfLiteNode* node) {
    auto* kernel = static_cast<Kernel*>(node->user_data);
    // The shown code takes the node's builtin data as the partition's params, from which it finds
    // the owning delegate.
    auto* params = static_cast<TfLiteDelegateParams*>(node->builtin_data);
    Delegate* self = From(params->delegate);
    const absl::Status status = self->Run(context, *kernel);
    if (!status.ok()) {
      context->ReportError(context, "GL delegate run failed: %s",
                           std::string(status.message()).c_str());
      return kTfLiteError;
    }
    return kTfLiteOk;
  }

  absl::Status Run(TfLiteContext* context, Kernel& kernel) {
    if (!current()) return absl::FailedPreconditionError(kContextMessage);
    // Checked after the context, so a run refused for the context does not use up a requested
    // failure.
    if (TakeRunToFail()) {
      return absl::UnavailableError("A run failed as the test asked");
    }
    ::sorvane::InferenceRunner& runner = *kernel.runner;
    for (size_t i = 0; i < kernel.inputs.size(); ++i) {
      Port& port = kernel.inputs[i];
      const int index = static_cast<int>(i);
      if (port.buffer != 0) {
        RETURN_IF_ERROR(
            runner.SetInputObject(index, ::sorvane::OpenGlBuffer(port.buffer)));
        continue;
      }
      const TfLiteTensor& t = context->tensors[port.tensor];
      // Counts host transfers only: bound ports and discarded outputs add nothing.
      ++copies_.host_inputs;
      // Float32 tensor memory is handed to the runner directly, with no copy.
      if (t.type == kTfLiteFloat32) {
        RETURN_IF_ERROR(runner.SetInputObject(
            index, ::sorvane::CpuMemory{t.data.raw, t.bytes}));
        continue;
      }
      // Other types are converted into the port's staging vector, which is reused across runs.
      RETURN_IF_ERROR(ToFloats(t, &port.staging));
      RETURN_IF_ERROR(runner.SetInputObject(
          index, ::sorvane::CpuMemory{port.staging.data(),
                                      port.staging.size() * sizeof(float)}));
    }
    for (size_t i = 0; i < kernel.outputs.size(); ++i) {
      Port& port = kernel.outputs[i];
      const int index = static_cast<int>(i);
      if (port.buffer != 0) {
        RETURN_IF_ERROR(runner.SetOutputObject(
            index, ::sorvane::OpenGlBuffer(port.buffer)));
        continue;
      }
      TfLiteTensor& t = context->tensors[port.tensor];
      if (port.discard) {
        int64_t n = 1;
        for (int d : port.dims) n *= d;
        // Sized from the shape recorded at build, zero-filled, and never copied back.
        port.staging.assign(n, 0.0f);
        RETURN_IF_ERROR(runner.SetOutputObject(
            index, ::sorvane::CpuMemory{port.staging.data(),
                                        port.staging.size() * sizeof(float)}));
        continue;
      }
      ++copies_.host_outputs;
      if (t.type == kTfLiteFloat32) {
        RETURN_IF_ERROR(runner.SetOutputObject(
            index, ::sorvane::CpuMemory{t.data.raw, t.bytes}));
        continue;
      }
      // Non-float outputs are written to staging here and converted only after the run.
      port.staging.assign(Elements(t.dims), 0.0f);
      RETURN_IF_ERROR(runner.SetOutputObject(
          index, ::sorvane::CpuMemory{port.staging.data(),
                                      port.staging.size() * sizeof(float)}));
    }
    RETURN_IF_ERROR(runner.Run());
    // Staging holds results only after `runner.Run()` has returned, so conversion happens here.
    for (Port& port : kernel.outputs) {
      TfLiteTensor& t = context->tensors[port.tensor];
      if (port.buffer == 0 && !port.discard && t.type != kTfLiteFloat32) {
        RETURN_IF_ERROR(FromFloats(port.staging, &t));
      }
    }
    return absl::OkStatus();
  }

  TfLiteDelegate base_ = TfLiteDelegateCreate();
  TfLiteGpuDelegateOptions options_;
  std::shared_ptr<GlContext> context_;
  std::unique_ptr<::sorvane::gl::InferenceEnvironment> environment_;
  // Tensor index to GL buffer name. Filled by `Bind` and fixed once `Prepare` has run.
  absl::flat_hash_map<int, GLuint> bindings_;
  bool applied_ = false;
  std::vector<std::unique_ptr<Kernel>> kernels_;
  // The kernel built at Prepare for each partition's nodes.
  std::map<std::vector<int>, Kernel*> built_;
  // Host-copy counts, read through `GetGlDelegateCopies`.
  GlDelegateCopies copies_;
};

// Empty when the options are usable; otherwise the field refused.
std::string RefusedOption(const TfLiteGpuDelegateOptions& options) {
  const TfLiteGlCompileOptions& c = options.compile_options;
  switch (c.preferred_gl_object_type) {
    case TFLITE_GL_OBJECT_TYPE_FASTEST:
    case TFLITE_GL_OBJECT_TYPE_BUFFER:
      break;
    case TFLITE_GL_OBJECT_TYPE_TEXTURE:
      return "compile_options.preferred_gl_object_type TEXTURE: only buffers "
             "are supported";
    default:
      return absl::StrCat("compile_options.preferred_gl_object_type ",
                          c.preferred_gl_object_type,
                          " is not a TfLiteGlObjectType");
  }
  if (c.dynamic_batch_enabled != 0) {
    return "compile_options.dynamic_batch_enabled: the batch is fixed when "
           "the program is built";
  }
  return "";
}

}  // namespace

::sorvane::InferenceOptions GlDelegateInferenceOptions(
    const TfLiteGpuDelegateOptions& options) {
  ::sorvane::InferenceOptions result;
  result.usage = ::sorvane::InferenceUsage::SUSTAINED_SPEED;
  // A nonzero `precision_loss_allowed` selects MIN_LATENCY, and zero selects MAX_PRECISION. Only
  // the first priority is set.
  result.priority1 = options.compile_options.precision_loss_allowed != 0
                         ? ::sorvane::InferencePriority::MIN_LATENCY
                         : ::sorvane::InferencePriority::MAX_PRECISION;
  return result;
}

GlDelegateCopies GetGlDelegateCopies(const TfLiteDelegate* delegate) {
  // A null delegate gives zero counts. The `const_cast` serves only `From`, and the delegate is
  // only read.
  if (delegate == nullptr) return {};
  return Delegate::From(const_cast<TfLiteDelegate*>(delegate))->copies();
}

TfLiteGpuDelegateOptions LastGlDelegateOptionsForTest() {
  absl::MutexLock lock(&test_seam_mutex);
  return last_options;
}

// Replaces any count left over; 0 stops further failures.
void FailGlDelegateRunsForTest(int runs) { runs_to_fail.store(runs); }

}  // namespace tflite::gpu::gl

extern "C" {

TfLiteGpuDelegateOptions TfLiteGpuDelegateOptionsDefault(void) {
  TfLiteGpuDelegateOptions options = {};
  options.metadata = nullptr;
  options.compile_options.precision_loss_allowed = 0;
  options.compile_options.preferred_gl_object_type =
      TFLITE_GL_OBJECT_TYPE_FASTEST;
  options.compile_options.dynamic_batch_enabled = 0;
  options.compile_options.inline_parameters = 0;
  return options;
}

TfLiteDelegate* TfLiteGpuDelegateCreate(
    const TfLiteGpuDelegateOptions* options) {
  // Null options fall back to the defaults, which pass `RefusedOption`.
  const TfLiteGpuDelegateOptions chosen =
      options != nullptr ? *options : TfLiteGpuDelegateOptionsDefault();
  const std::string refused = tflite::gpu::gl::RefusedOption(chosen);
  if (!refused.empty()) {
    LOG(ERROR) << "TfLiteGpuDelegateCreate: " << refused;
    return nullptr;
  }
  // The delegate binds to the share group of whichever context is current on the creating thread.
  std::shared_ptr<orvanta::GlContext> context =
      orvanta::GlContext::GetCurrent();
  if (context == nullptr) {
    LOG(ERROR) << "TfLiteGpuDelegateCreate: no GlContext of the library is "
                  "current on this thread";
    return nullptr;
  }
  std::unique_ptr<sorvane::gl::InferenceEnvironment> environment;
  // Created while that context is current.
  const absl::Status status =
      sorvane::gl::NewInferenceEnvironment({}, &environment, nullptr);
  if (!status.ok()) {
    LOG(ERROR) << "TfLiteGpuDelegateCreate: " << status.message();
    return nullptr;
  }
  {
    // Recorded only for delegates actually created. Refused options and failed environments return
    // before this.
    absl::MutexLock lock(&tflite::gpu::gl::test_seam_mutex);
    tflite::gpu::gl::last_options = chosen;
  }
  auto* delegate = new tflite::gpu::gl::Delegate(chosen, std::move(context),
                                                 std::move(environment));
  return delegate->base();
}

TfLiteStatus TfLiteGpuDelegateBindBufferToTensor(TfLiteDelegate* delegate,
                                                 GLuint buffer,
                                                 int tensor_index) {
  // A null delegate fails without a log line.
  if (delegate == nullptr) return kTfLiteError;
  return tflite::gpu::gl::Delegate::From(delegate)->Bind(buffer, tensor_index);
}

void TfLiteGpuDelegateDelete(TfLiteDelegate* delegate) {
  if (delegate == nullptr) return;
  auto* self = tflite::gpu::gl::Delegate::From(delegate);
  // With its share group current here, the delegate and its GL objects are released directly.
  if (self->current()) {
    delete self;
    return;
  }
  // Its GL objects go on the creating context, made current here or on its
  // own thread.
  const std::shared_ptr<orvanta::GlContext> context = self->context();
  const absl::Status status = context->Run([self] {
    delete self;
    return absl::OkStatus();
  });
  if (!status.ok()) {
    LOG(ERROR) << "TfLiteGpuDelegateDelete: the delegate's GL context could "
                  "not be made current; its GL objects leak: "
               << status.message();
  }
}

}  // extern "C"
