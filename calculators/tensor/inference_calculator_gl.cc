// "InferenceCalculatorGl": TensorFlow Lite models on the GPU through the GL
// delegate. The model's inputs and outputs are GL buffers bound once; each
// packet costs one GPU copy per input and per output and no CPU transfer.

#include "calculators/tensor/inference_calculator_gl.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "calculators/tensor/inference_calculator.h"
#include "calculators/tensor/inference_calculator_gl_common.h"
#include "compat/tflite/gpu/gl_delegate.h"
#include "compat/tflite/interpreter.h"
#include "compat/tflite/interpreter_builder.h"
#include "framework/profiler/graph_profiler.h"
#include "framework/profiler/perfetto_trace_scope.h"
#include "framework/profiler/trace_event.h"
#include "gpu/gl_base.h"
#include "gpu/gl_context.h"
#include "util/task/status_macros.h"

namespace orvanta {
namespace api2 {
namespace {

// Formats a dimension array for error messages. For example, {1, -1, 3} becomes "[1, -1, 3]", and
// a null array becomes "[]".
std::string DimsText(const TfLiteIntArray* dims) {
  if (dims == nullptr) return "[]";
  return absl::StrCat(
      "[", absl::StrJoin(dims->data, dims->data + dims->size, ", "), "]");
}

// The bound buffers are float32 of a fixed size: every model input and
// output must be float32 and of static shape.
absl::Status CheckModelTensor(const TfLiteTensor& tensor, const char* role,
                              int position, int tensor_index) {
  // The element type is checked first, so a tensor that is both non-float and dynamic reports only
  // the type.
  if (tensor.type != kTfLiteFloat32) {
    return absl::InvalidArgumentError(absl::StrCat(
        "Model ", role, " ", position, " (tensor ", tensor_index, ", \"",
        tensor.name != nullptr ? tensor.name : "", "\") is ",
        TfLiteTypeGetName(tensor.type),
        "; the GL inference calculator binds float32 buffers only"));
  }
  // `dims_signature` holds -1 for a dimension that is fixed only at run time. A null signature is
  // treated as fully static.
  const TfLiteIntArray* signature = tensor.dims_signature;
  for (int d = 0; signature != nullptr && d < signature->size; ++d) {
    if (signature->data[d] < 0) {
      return absl::InvalidArgumentError(absl::StrCat(
          "Model ", role, " ", position, " (tensor ", tensor_index, ", \"",
          tensor.name != nullptr ? tensor.name : "",
          "\") has the dynamic shape ", DimsText(signature),
          "; the GL inference calculator binds buffers of a fixed size"));
    }
  }
  return absl::OkStatus();
}

// Names an element type so it reads inside "Input tensor i is ...". A value outside the listed
// enumerators falls through to "of an unknown type".
const char* ElementTypeName(Tensor::ElementType type) {
  switch (type) {
    case Tensor::ElementType::kNone:
      return "untyped";
    case Tensor::ElementType::kFloat16:
      return "float16";
    case Tensor::ElementType::kFloat32:
      return "float32";
    case Tensor::ElementType::kUInt8:
      return "uint8";
    case Tensor::ElementType::kInt8:
      return "int8";
    case Tensor::ElementType::kInt32:
      return "int32";
    case Tensor::ElementType::kChar:
      return "char";
    case Tensor::ElementType::kBool:
      return "bool";
  }
  return "of an unknown type";
}

// Makes the GL errors raised so far nobody's.
void ClearGlErrors() {
  // `glGetError` returns and clears one recorded flag per call, so it is called until it reports
  // none.
  while (glGetError() != GL_NO_ERROR) {
  }
}

// Reports only the first pending error, then clears the rest so the next step starts clean. For
// example, error 1282 gives "GL error 0x0502 after copying the inputs".
absl::Status GlErrorAfter(const char* step) {
  const GLenum error = glGetError();
  if (error == GL_NO_ERROR) return absl::OkStatus();
  ClearGlErrors();
  return absl::InternalError(
      absl::StrFormat("GL error 0x%04x after %s", error, step));
}

// Copies `bytes` bytes from the start of buffer `from` to that of `to`.
void CopyBuffer(GLuint from, GLuint to, size_t bytes) {
  // The copy-read and copy-write targets are used so that no array or storage buffer binding the
  // delegate relies on is disturbed. Both are unbound afterwards.
  glBindBuffer(GL_COPY_READ_BUFFER, from);
  glBindBuffer(GL_COPY_WRITE_BUFFER, to);
  glCopyBufferSubData(GL_COPY_READ_BUFFER, GL_COPY_WRITE_BUFFER, 0, 0,
                      static_cast<GLsizeiptr>(bytes));
  glBindBuffer(GL_COPY_READ_BUFFER, 0);
  glBindBuffer(GL_COPY_WRITE_BUFFER, 0);
}

}  // namespace

// The GL node: the shared base drives the graph side, and this class supplies only the runner
// built for each node.
class InferenceCalculatorGlImpl
    : public InferenceCalculatorGlNodeImpl<InferenceCalculatorGl,
                                           InferenceCalculatorGlImpl> {
 public:
  // The runner is public so that `CreateGlDelegateRunner` can build one without a node.
  class GpuInferenceRunner;

 protected:
  absl::StatusOr<std::unique_ptr<InferenceRunner>> CreateInferenceRunner(
      CalculatorContext* cc) override;
};

// Owns an interpreter whose inputs and outputs are bound to float32 GL buffers it allocates
// itself. Inputs are copied into those buffers and results are copied out into new tensors on
// every run.
class InferenceCalculatorGlImpl::GpuInferenceRunner : public GlInferenceRunner {
 public:
  GpuInferenceRunner() = default;
  ~GpuInferenceRunner() override;

  // The node's runner: model, resolver and delegate as the node's options
  // and side packets give them.
  absl::Status Init(CalculatorContext* cc,
                    std::shared_ptr<GlContext> gl_context);
  // The rest of Init, which needs no node.
  absl::Status Build(
      Packet<TfLiteModelPtr> model_packet,
      Packet<tflite::OpResolver> op_resolver_packet,
      const kavemi::InferenceCalculatorOptions::Delegate& delegate,
      int cpu_num_thread, std::shared_ptr<GlContext> gl_context);

  // Failures inside `Process` come back as the error status; `outputs` is returned only when all
  // steps succeed.
  absl::StatusOr<std::vector<Tensor>> Run(
      CalculatorContext* cc, const TensorSpan& tensor_span) override {
    std::vector<Tensor> outputs;
    RETURN_IF_ERROR(Process(cc, tensor_span, outputs));
    return outputs;
  }

  const std::shared_ptr<GlContext>& gl_context() const override {
    return gl_context_;
  }

 private:
  absl::Status LoadModel(Packet<TfLiteModelPtr> model_packet,
                         const Packet<tflite::OpResolver>& op_resolver_packet,
                         int cpu_num_thread);
  absl::Status LoadDelegateAndAllocateTensors(
      const kavemi::InferenceCalculatorOptions::Delegate& delegate);
  absl::Status LoadDelegate(
      const kavemi::InferenceCalculatorOptions::Delegate& delegate);
  absl::Status CheckModelIo();
  absl::Status CheckInputs(const TensorSpan& input_tensors) const;
  absl::Status Process(CalculatorContext* cc, const TensorSpan& input_tensors,
                       std::vector<Tensor>& output_tensors);

  // Kept for the runner's lifetime because the interpreter was built from the model this packet
  // holds.
  Packet<TfLiteModelPtr> model_packet_;
  std::shared_ptr<GlContext> gl_context_;
  // This is created by `LoadDelegate`, and the interpreter is changed to run on it. The destructor
  // resets it only after the interpreter.
  std::unique_ptr<TfLiteDelegate, void (*)(TfLiteDelegate*)> delegate_{
      nullptr, &TfLiteGpuDelegateDelete};
  std::unique_ptr<tflite::Interpreter> interpreter_;
  // There is one buffer per model input, in `interpreter_->inputs()` order, sized from that
  // tensor's dimensions and bound to it for good.
  std::vector<std::unique_ptr<Tensor>> gpu_buffers_in_;
  // These are the bound output buffers, in `interpreter_->outputs()` order. Their contents are
  // overwritten by every `Invoke`.
  std::vector<std::unique_ptr<Tensor>> gpu_buffers_out_;
  // This is set in `LoadDelegate` to the model's output count and is the number of tensors each
  // run returns.
  size_t output_size_ = 0;
};

// GL buffers and the delegate's GL objects must be released with their context current. The
// interpreter goes before the delegate it runs on. A failure of `Run` cannot be reported from a
// destructor and is dropped.
InferenceCalculatorGlImpl::GpuInferenceRunner::~GpuInferenceRunner() {
  // Also for a runner whose Init stopped half-way: its GL objects were made
  // in this context.
  if (gl_context_ == nullptr) return;
  gl_context_
      ->Run([this]() -> absl::Status {
        gpu_buffers_in_.clear();
        gpu_buffers_out_.clear();
        interpreter_.reset();
        delegate_.reset();
        return absl::OkStatus();
      })
      .IgnoreError();
}

absl::Status InferenceCalculatorGlImpl::GpuInferenceRunner::Init(
    CalculatorContext* cc, std::shared_ptr<GlContext> gl_context) {
  ASSIGN_OR_RETURN(Packet<TfLiteModelPtr> model_packet, GetModelAsPacket(cc));
  ASSIGN_OR_RETURN(Packet<tflite::OpResolver> op_resolver_packet,
                   GetOpResolverAsPacket(cc));
  const auto& options = cc->Options<kavemi::InferenceCalculatorOptions>();
  kavemi::InferenceCalculatorOptions::Delegate delegate = options.delegate();
  // Delegate settings given as a side packet are merged over those in the node options.
  if (!kDelegate(cc).IsEmpty()) {
    const kavemi::InferenceCalculatorOptions::Delegate&
        input_side_packet_delegate = kDelegate(cc).Get();
    // Only a plain GPU delegate, or none at all, may come through the side packet. An advanced GPU
    // request or another delegate kind fails initialization here.
    RET_CHECK(
        (input_side_packet_delegate.has_gpu() &&
         !input_side_packet_delegate.gpu().use_advanced_gpu_api()) ||
        input_side_packet_delegate.delegate_case() ==
            kavemi::InferenceCalculatorOptions::Delegate::DELEGATE_NOT_SET)
        << "inference_calculator_gl only supports delegate input side packet "
        << "for Gpu (non advanced)";
    // Under protobuf merge rules, scalar fields set in the side packet overwrite those from the
    // options, and fields left unset keep the options' values.
    delegate.MergeFrom(input_side_packet_delegate);
  }
  // `Init` only gathers inputs from the node. `Build` does the work, so the node-free path in
  // `CreateGlDelegateRunner` takes the same steps.
  return Build(std::move(model_packet), std::move(op_resolver_packet), delegate,
               options.cpu_num_thread(), std::move(gl_context));
}

absl::Status InferenceCalculatorGlImpl::GpuInferenceRunner::Build(
    Packet<TfLiteModelPtr> model_packet,
    Packet<tflite::OpResolver> op_resolver_packet,
    const kavemi::InferenceCalculatorOptions::Delegate& delegate,
    int cpu_num_thread, std::shared_ptr<GlContext> gl_context) {
  gl_context_ = std::move(gl_context);
  // The context is stored before anything can fail, so the destructor cleans up in it even after a
  // partial build.
  RET_CHECK(gl_context_ != nullptr);
  // Loading the model needs no GL. The delegate and the tensor allocation create GL objects, so
  // they run inside the context.
  RETURN_IF_ERROR(
      LoadModel(std::move(model_packet), op_resolver_packet, cpu_num_thread));
  return gl_context_->Run([this, &delegate]() -> absl::Status {
    return LoadDelegateAndAllocateTensors(delegate);
  });
}

absl::Status InferenceCalculatorGlImpl::GpuInferenceRunner::LoadModel(
    Packet<TfLiteModelPtr> model_packet,
    const Packet<tflite::OpResolver>& op_resolver_packet, int cpu_num_thread) {
  // Both the model and the op resolver are required. An empty packet fails before the interpreter
  // is built.
  RET_CHECK(!model_packet.IsEmpty() && !op_resolver_packet.IsEmpty());
  model_packet_ = std::move(model_packet);
  // The builder leaves `interpreter_` null when the model or its ops cannot be resolved, which the
  // check below turns into an error.
  tflite::InterpreterBuilder(**model_packet_, *op_resolver_packet)(
      &interpreter_, cpu_num_thread);
  RET_CHECK(interpreter_);
  return absl::OkStatus();
}

absl::Status
InferenceCalculatorGlImpl::GpuInferenceRunner::LoadDelegateAndAllocateTensors(
    const kavemi::InferenceCalculatorOptions::Delegate& delegate) {
  // Quantized models keep their own refusal; it needs no delegate.
  RET_CHECK(!interpreter_->inputs().empty()) << "The model has no input.";
  // Only the first input's quantization is checked. A model whose first input uses affine
  // quantization is refused before any type or shape check.
  RET_CHECK(
      interpreter_->tensor(interpreter_->inputs()[0])->quantization.type !=
      kTfLiteAffineQuantization);
  // The model's inputs and outputs are checked before the delegate is created, so that an
  // unsupported model is reported with the offending tensor's name instead of a binding failure.
  RETURN_IF_ERROR(CheckModelIo());
  RETURN_IF_ERROR(LoadDelegate(delegate));
  // Allocation comes after `ModifyGraphWithDelegate`, once the delegate has taken over the graph.
  RET_CHECK(interpreter_->AllocateTensors() == kTfLiteOk);
  return absl::OkStatus();
}

// All inputs are checked, then all outputs; the first failing tensor stops the scan. The message
// gives both its position in the input or output list and its interpreter tensor index. For
// example, the second input stored as tensor 7 reads "input 1 (tensor 7, ...)".
absl::Status InferenceCalculatorGlImpl::GpuInferenceRunner::CheckModelIo() {
  for (size_t i = 0; i < interpreter_->inputs().size(); ++i) {
    const int index = interpreter_->inputs()[i];
    RETURN_IF_ERROR(CheckModelTensor(*interpreter_->tensor(index), "input",
                                     static_cast<int>(i), index));
  }
  for (size_t i = 0; i < interpreter_->outputs().size(); ++i) {
    const int index = interpreter_->outputs()[i];
    RETURN_IF_ERROR(CheckModelTensor(*interpreter_->tensor(index), "output",
                                     static_cast<int>(i), index));
  }
  return absl::OkStatus();
}

absl::Status InferenceCalculatorGlImpl::GpuInferenceRunner::LoadDelegate(
    const kavemi::InferenceCalculatorOptions::Delegate& delegate) {
  TfLiteGpuDelegateOptions gpu_opts = TfLiteGpuDelegateOptionsDefault();
  // Precision loss is allowed only when a GPU delegate is configured and asks for it. With no GPU
  // settings it stays off.
  gpu_opts.compile_options.precision_loss_allowed =
      delegate.has_gpu() && delegate.gpu().allow_precision_loss() ? 1 : 0;
  gpu_opts.compile_options.preferred_gl_object_type =
      TFLITE_GL_OBJECT_TYPE_FASTEST;
  // Dynamic batch is off: every bound buffer has the fixed size of its tensor.
  gpu_opts.compile_options.dynamic_batch_enabled = 0;
  gpu_opts.compile_options.inline_parameters = 1;
  delegate_.reset(TfLiteGpuDelegateCreate(&gpu_opts));
  RET_CHECK(delegate_ != nullptr) << "The GL delegate could not be created.";

  for (size_t i = 0; i < interpreter_->inputs().size(); ++i) {
    const TfLiteTensor* tensor =
        interpreter_->tensor(interpreter_->inputs()[i]);
    // A tensor with no dimensions would give an empty shape for its buffer, so it is refused.
    RET_CHECK(tensor->dims->size > 0) << absl::StrFormat(
        "Input tensor at index [%d] doesn't specify dimensions.",
        interpreter_->inputs()[i]);
    // The buffer takes the tensor's own dimensions. For example, [1, 257, 257, 3] float32 gives
    // 198147 elements, or 792588 bytes.
    gpu_buffers_in_.emplace_back(std::make_unique<Tensor>(
        Tensor::ElementType::kFloat32,
        Tensor::Shape(std::vector<int>(
            tensor->dims->data, tensor->dims->data + tensor->dims->size))));
    // The write view is taken only to learn the GL buffer name; the delegate then reads or writes
    // that buffer directly on each invoke.
    RET_CHECK(TfLiteGpuDelegateBindBufferToTensor(
                  delegate_.get(),
                  gpu_buffers_in_.back()->GetOpenGlBufferWriteView().name(),
                  interpreter_->inputs()[i]) == kTfLiteOk);
  }
  // Outputs are allowed to stay in their bound GPU buffers instead of being brought back to CPU
  // memory.
  interpreter_->SetAllowBufferHandleOutput(true);
  output_size_ = interpreter_->outputs().size();
  const std::vector<int>& output_indices = interpreter_->outputs();
  for (size_t i = 0; i < output_size_; ++i) {
    const TfLiteTensor* tensor = interpreter_->tensor(output_indices[i]);
    RET_CHECK(tensor->dims->size > 0) << absl::StrFormat(
        "Output tensor at index [%d] doesn't specify dimensions.",
        output_indices[i]);
    gpu_buffers_out_.emplace_back(std::make_unique<Tensor>(
        Tensor::ElementType::kFloat32,
        Tensor::Shape(std::vector<int>(
            tensor->dims->data, tensor->dims->data + tensor->dims->size))));
    RET_CHECK(TfLiteGpuDelegateBindBufferToTensor(
                  delegate_.get(),
                  gpu_buffers_out_.back()->GetOpenGlBufferWriteView().name(),
                  output_indices[i]) == kTfLiteOk);
  }
  // Graph modification comes after every binding, so the delegate is prepared with all inputs and
  // outputs already bound to GL buffers.
  RET_CHECK(interpreter_->ModifyGraphWithDelegate(delegate_.get()) ==
            kTfLiteOk);
  return absl::OkStatus();
}

// glCopyBufferSubData must never read or write past a buffer: each input
// matches its bound buffer exactly.
absl::Status InferenceCalculatorGlImpl::GpuInferenceRunner::CheckInputs(
    const TensorSpan& input_tensors) const {
  // The count is checked first, so the per-index loop below never reads past `gpu_buffers_in_`.
  if (input_tensors.size() != gpu_buffers_in_.size()) {
    return absl::InvalidArgumentError(
        absl::StrCat("The model has ", gpu_buffers_in_.size(), " inputs; ",
                     input_tensors.size(), " tensors were given"));
  }
  for (int i = 0; i < static_cast<int>(input_tensors.size()); ++i) {
    const Tensor& input = *input_tensors[i];
    // No conversion is attempted, because the bound buffers are float32 only.
    if (input.element_type() != Tensor::ElementType::kFloat32) {
      return absl::InvalidArgumentError(absl::StrCat(
          "Input tensor ", i, " is ", ElementTypeName(input.element_type()),
          "; model input ", i, " is float32"));
    }
    // For example, a model input of [1, 257, 257, 3] holds 792588 bytes, and a float32 input of
    // [1, 256, 256, 3] (786432 bytes) is refused here.
    if (input.bytes() != gpu_buffers_in_[i]->bytes()) {
      return absl::InvalidArgumentError(absl::StrCat(
          "Input tensor ", i, " has ", input.bytes(), " bytes; model input ", i,
          " has ", gpu_buffers_in_[i]->bytes()));
    }
  }
  return absl::OkStatus();
}

absl::Status InferenceCalculatorGlImpl::GpuInferenceRunner::Process(
    CalculatorContext* cc, const TensorSpan& input_tensors,
    std::vector<Tensor>& output_tensors) {
  // A runner marked broken by an earlier failed invocation refuses every later packet.
  RETURN_IF_ERROR(CheckNotBroken());
  // Inputs are checked before entering the GL context, so the copies below never see a mismatched
  // tensor.
  RETURN_IF_ERROR(CheckInputs(input_tensors));
  // This is declared outside the GL task so that the interpreter's status can leave it separately
  // from GL and view errors.
  absl::Status invoked;
  RETURN_IF_ERROR(gl_context_->Run([&]() -> absl::Status {
    // Errors left by other code are cleared first, so the check after the copies reports only
    // errors raised by the copies.
    ClearGlErrors();
    for (int i = 0; i < static_cast<int>(input_tensors.size()); ++i) {
      ASSIGN_OR_RETURN(auto input, input_tensors[i]->GetOpenGlBufferReadView(
                                       {"Input tensor", i}));
      auto buffer = gpu_buffers_in_[i]->GetOpenGlBufferWriteView();
      // `bytes()` equals the bound buffer's size, as `CheckInputs` enforced.
      CopyBuffer(input.name(), buffer.name(), input_tensors[i]->bytes());
    }
    RETURN_IF_ERROR(GlErrorAfter("copying the inputs"));
    // The lambda is invoked immediately so that the profiler and trace scopes cover only `Invoke`,
    // not the copies around it. Both accept a null `cc`.
    invoked = [&]() -> absl::Status {
      GraphProfiler::Scope scope(
          TraceEvent::GPU_TASK_INVOKE, cc,
          cc != nullptr ? cc->GetProfilingContext() : nullptr);
      std::optional<PerfettoTraceScope> trace;
      if (cc != nullptr) {
        trace.emplace(TraceEvent::GPU_TASK_INVOKE, "GPU_TASK_INVOKE", cc);
      }
      RET_CHECK(interpreter_->Invoke() == kTfLiteOk);
      return absl::OkStatus();
    }();
    // Returning OK here makes the GL task itself succeed. The invocation failure is handled after
    // the task ends, through `MarkBroken`, and no outputs are produced.
    if (!invoked.ok()) return absl::OkStatus();
    output_tensors.reserve(output_size_);
    for (size_t i = 0; i < output_size_; ++i) {
      const Tensor& bound = *gpu_buffers_out_[i];
      // Each output is copied into a new tensor, because the next packet's `Invoke` overwrites the
      // bound buffers while earlier results may still be in use downstream.
      output_tensors.emplace_back(Tensor::ElementType::kFloat32, bound.shape());
      auto buffer = bound.GetOpenGlBufferReadView();
      auto output = output_tensors.back().GetOpenGlBufferWriteView();
      CopyBuffer(buffer.name(), output.name(), bound.bytes());
    }
    // Any GL error from the output copies fails this packet without marking the runner broken.
    return GlErrorAfter("copying the outputs");
  }));
  // The runtime has dropped the delegate after a failed run: later runs
  // would leave the bound outputs unwritten.
  if (!invoked.ok()) return MarkBroken(invoked);
  return absl::OkStatus();
}

// Each node gets its runner here, built in the graph's shared GL context.
absl::StatusOr<std::unique_ptr<InferenceRunner>>
InferenceCalculatorGlImpl::CreateInferenceRunner(CalculatorContext* cc) {
  auto runner = std::make_unique<GpuInferenceRunner>();
  RETURN_IF_ERROR(runner->Init(cc, gpu_helper().GetSharedGlContext()));
  return runner;
}

ORV_REGISTER_NODE(InferenceCalculatorGlImpl);

// This takes the same path as `Init`, with the model, resolver and effective delegate passed in
// directly. Since `Process` accepts a null `cc`, callers without a node can run it.
absl::StatusOr<std::unique_ptr<GlInferenceRunner>> CreateGlDelegateRunner(
    Packet<TfLiteModelPtr> model, Packet<tflite::OpResolver> op_resolver,
    const kavemi::InferenceCalculatorOptions::Delegate& delegate,
    int cpu_num_thread, std::shared_ptr<GlContext> gl_context) {
  auto runner =
      std::make_unique<InferenceCalculatorGlImpl::GpuInferenceRunner>();
  RETURN_IF_ERROR(runner->Build(std::move(model), std::move(op_resolver),
                                delegate, cpu_num_thread,
                                std::move(gl_context)));
  return runner;
}

}  // namespace api2
}  // namespace orvanta
