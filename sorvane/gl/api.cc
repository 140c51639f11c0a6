/*
 * Provides an OpenGL implementation of the inference API. NewInferenceEnvironment requires a
 * current GL context reporting ES 3.1 or newer. The environment makes a GlBuilder from a graph
 * whose inputs and outputs all have positive extents. The builder starts each input and output as
 * a float32 BHWC GL buffer, lets the caller change those object definitions, and builds a
 * GlInferenceContext exactly once. The resulting GlRunner takes caller objects per index, checks
 * them all, then uploads inputs, binds outputs, runs and downloads. Each Port carries the graph
 * value id, its definition and the bound object. Build and Run first require a context of the
 * runner's share group to be current.
 */
#include "sorvane/gl/api.h"

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gpu/gl_context.h"
#include "sorvane/common/task/tensor_desc.h"
#include "sorvane/gl/gl_buffer.h"
#include "sorvane/gl/gl_errors.h"
#include "sorvane/gl/inference_context.h"
#include "sorvane/gl/layout_conversion.h"
#include "sorvane/gl/request_gpu_info.h"
#include "util/task/status_macros.h"

namespace sorvane {
namespace gl {
namespace {

using orvanta::GlContext;

std::string Side(bool input, int index) {
  return absl::StrCat(input ? "Input " : "Output ", index);
}

// The sign is checked before the size_t cast, so -1 is refused rather than becoming a huge index;
// an index equal to count also fails.
absl::Status CheckIndex(bool input, int index, size_t count) {
  if (index >= 0 && static_cast<size_t>(index) < count) {
    return absl::OkStatus();
  }
  return absl::InvalidArgumentError(
      absl::StrCat("No ", Side(input, index), "; the model has ", count));
}

// Reorders the Dimensions fields into BHWC's constructor order.
BHWC ToBhwc(const Dimensions &d) { return BHWC(d.b, d.h, d.w, d.c); }

// FailedPrecondition unless a context of `share_group` is current. Makes no
// GL call.
absl::Status RequireShareGroup(const void *share_group) {
  // Share groups are compared rather than contexts, so any context sharing objects with the
  // runner's may be current.
  const std::shared_ptr<GlContext> current = GlContext::GetCurrent();
  if (current == nullptr || current->share_group() != share_group) {
    return absl::FailedPreconditionError(
        "The runner's GL context, or one sharing with it, must be current");
  }
  return absl::OkStatus();
}

// Accepts only float32 objects in BHWC or DHWC4 layout, as GL buffers or host memory; DHWC4 is
// further limited to batch 1.
absl::Status CheckObjectDef(bool input, int index, const Dimensions &dims,
                            const ObjectDef &def) {
  if (def.data_type != DataType::FLOAT32) {
    return absl::InvalidArgumentError(
        absl::StrCat(Side(input, index), ": objects hold float32, not ",
                     ToString(def.data_type)));
  }
  if (def.data_layout != DataLayout::BHWC &&
      def.data_layout != DataLayout::DHWC4) {
    return absl::InvalidArgumentError(absl::StrCat(
        Side(input, index), ": the layout must be BHWC or DHWC4"));
  }
  if (def.data_layout == DataLayout::DHWC4 && dims.b != 1) {
    return absl::InvalidArgumentError(absl::StrCat(
        Side(input, index), ": DHWC4 needs batch 1, not ", dims.b));
  }
  if (def.object_type != ObjectType::OPENGL_SSBO &&
      def.object_type != ObjectType::CPU_MEMORY) {
    return absl::InvalidArgumentError(absl::StrCat(
        Side(input, index), ": objects are GL buffers or host memory"));
  }
  return absl::OkStatus();
}

// Bytes of a GL buffer object, through GL_COPY_READ_BUFFER, whose binding
// is restored.
absl::StatusOr<uint64_t> GlBufferBytes(GLuint id) {
  // The caller's copy-read binding is saved and restored, so querying leaves their GL state as it
  // was.
  GLint previous = 0;
  glGetIntegerv(GL_COPY_READ_BUFFER_BINDING, &previous);
  glBindBuffer(GL_COPY_READ_BUFFER, id);
  GLint64 bytes = 0;
  glGetBufferParameteri64v(GL_COPY_READ_BUFFER, GL_BUFFER_SIZE, &bytes);
  glBindBuffer(GL_COPY_READ_BUFFER, static_cast<GLuint>(previous));
  // Errors are collected only after the binding is restored, so a failed query still restores it.
  RETURN_IF_ERROR(GetOpenGlErrors("Querying a GL buffer's size"));
  return static_cast<uint64_t>(bytes);
}

// One model input or output: the graph value id, the definition the caller sees, and the object
// bound to it, which stays empty until set.
struct Port {
  ValueId id = 0;
  TensorObjectDef def;
  TensorObject object;
  // Whether the engine reads or writes the caller's buffer itself.
  bool direct() const {
    // True for a GL buffer in DHWC4, or in BHWC when LayoutConversion reports that the layouts
    // coincide for this shape; host memory is never direct.
    return def.object_def.object_type == ObjectType::OPENGL_SSBO &&
           (def.object_def.data_layout == DataLayout::DHWC4 ||
            LayoutConversion::LayoutsCoincide(ToBhwc(def.dimensions)));
  }
  // The minimum size of the caller's object, measured in the port's own layout.
  uint64_t bytes() const {
    const BHWC shape = ToBhwc(def.dimensions);
    return def.object_def.data_layout == DataLayout::DHWC4
               ? LayoutConversion::EngineBytes(shape)
               : LayoutConversion::BhwcBytes(shape);
  }
};

std::vector<TensorObjectDef> Defs(const std::vector<Port> &ports) {
  std::vector<TensorObjectDef> defs;
  for (const Port &port : ports) defs.push_back(port.def);
  return defs;
}

// Holds the built inference context and the ports. Objects are set per index and are only checked
// when Run is called.
class GlRunner : public InferenceRunner {
 public:
  GlRunner(std::shared_ptr<GlContext> context,
           std::unique_ptr<GlInferenceContext> inference,
           std::vector<Port> inputs, std::vector<Port> outputs)
      : context_(std::move(context)),
        inference_(std::move(inference)),
        inputs_(std::move(inputs)),
        outputs_(std::move(outputs)) {}

  std::vector<TensorObjectDef> inputs() const override { return Defs(inputs_); }
  std::vector<TensorObjectDef> outputs() const override {
    return Defs(outputs_);
  }

  absl::Status SetInputObject(int index, TensorObject object) override {
    return Set(true, index, std::move(object));
  }
  absl::Status SetOutputObject(int index, TensorObject object) override {
    return Set(false, index, std::move(object));
  }

  absl::Status Run() override {
    // Run issues GL calls, so the runner's share group must be current.
    RETURN_IF_ERROR(RequireShareGroup(context_->share_group()));
    // Every port is checked before any upload, so a missing or short object fails before any GL
    // work starts.
    for (bool input : {true, false}) {
      const std::vector<Port> &ports = input ? inputs_ : outputs_;
      for (size_t i = 0; i < ports.size(); ++i) {
        RETURN_IF_ERROR(CheckObject(input, static_cast<int>(i), ports[i]));
      }
    }
    // Inputs are uploaded and outputs bound before inference, so direct outputs are written in
    // place; only non-direct outputs need the download afterwards.
    for (const Port &port : inputs_) RETURN_IF_ERROR(Upload(port));
    for (const Port &port : outputs_) RETURN_IF_ERROR(BindDirect(port));
    RETURN_IF_ERROR(inference_->Run());
    for (const Port &port : outputs_) RETURN_IF_ERROR(Download(port));
    return absl::OkStatus();
  }

 private:
  absl::Status Set(bool input, int index, TensorObject object) {
    std::vector<Port> &ports = input ? inputs_ : outputs_;
    RETURN_IF_ERROR(CheckIndex(input, index, ports.size()));
    // The object's kind must match the object type fixed by the builder's definition.
    const bool gl = ports[index].def.object_def.object_type ==
                    ObjectType::OPENGL_SSBO;
    if ((gl && !std::holds_alternative<OpenGlBuffer>(object)) ||
        (!gl && !std::holds_alternative<CpuMemory>(object))) {
      return absl::InvalidArgumentError(
          absl::StrCat(Side(input, index), ": the object is not a ",
                       gl ? "GL buffer" : "host memory", " as defined"));
    }
    ports[index].object = std::move(object);
    return absl::OkStatus();
  }

  // Every object present and large enough, before anything runs.
  absl::Status CheckObject(bool input, int index, const Port &port) {
    // The required size comes from the definition. The available size comes from querying the GL
    // buffer or from size_bytes. A zero buffer id, null data, or any other variant alternative
    // such as an object never set counts as absent.
    const uint64_t need = port.bytes();
    uint64_t have = 0;
    if (const auto *buffer = std::get_if<OpenGlBuffer>(&port.object)) {
      if (buffer->id == 0) {
        return absl::FailedPreconditionError(
            absl::StrCat(Side(input, index), " has no object"));
      }
      ASSIGN_OR_RETURN(have, GlBufferBytes(buffer->id));
    } else if (const auto *memory = std::get_if<CpuMemory>(&port.object)) {
      if (memory->data == nullptr) {
        return absl::FailedPreconditionError(
            absl::StrCat(Side(input, index), " has no object"));
      }
      have = memory->size_bytes;
    } else {
      return absl::FailedPreconditionError(
          absl::StrCat(Side(input, index), " has no object"));
    }
    // Larger objects are accepted; only the first bytes() are used.
    if (have < need) {
      return absl::InvalidArgumentError(
          absl::StrCat(Side(input, index), ": object of ", have,
                       " bytes for a tensor of ", need, " bytes"));
    }
    return absl::OkStatus();
  }

  GlBuffer CallerBuffer(const Port &port) const {
    return GlBuffer(GL_SHADER_STORAGE_BUFFER,
                    std::get<OpenGlBuffer>(port.object).id, port.bytes(), 0,
                    /*has_ownership=*/false);
  }

  // The caller's buffer as the value's storage where the layouts agree, the
  // context's own otherwise.
  absl::Status BindDirect(const Port &port) {
    // Binding is redone for every port on every Run, so it follows whichever object is currently
    // set. A direct binding is refused unless the engine tensor is float32.
    if (port.direct()) {
      ASSIGN_OR_RETURN(GlSpatialTensor * tensor,
                       inference_->GetTensor(port.id));
      RETURN_IF_ERROR(RequireFloatTensor(port, *tensor));
    }
    return inference_->BindExternalBuffer(
        port.id, port.direct() ? CallerBuffer(port) : GlBuffer());
  }

  // The layout kernels move float32 values only.
  static absl::Status RequireFloatTensor(const Port &port,
                                         const GlSpatialTensor &tensor) {
    const DataType type = tensor.GetDescriptor().GetDataType();
    if (type == DataType::FLOAT32) return absl::OkStatus();
    return absl::UnimplementedError(
        absl::StrCat("Value ", port.id, " holds ", ToString(type),
                     "; only host memory converts it from float32"));
  }

  absl::Status Upload(const Port &port) {
    // Binds first; a direct input is already the value's storage, so nothing is copied.
    RETURN_IF_ERROR(BindDirect(port));
    if (port.direct()) return absl::OkStatus();
    const BHWC shape = ToBhwc(port.def.dimensions);
    ASSIGN_OR_RETURN(GlSpatialTensor * tensor, inference_->GetTensor(port.id));
    if (const auto *memory = std::get_if<CpuMemory>(&port.object)) {
      GlBuffer own = tensor->buffer().MakeRef();
      // Host memory in DHWC4 matches the engine's storage and is copied byte for byte, EngineBytes
      // of the shape.
      if (port.def.object_def.data_layout == DataLayout::DHWC4) {
        return own.Write(absl::MakeConstSpan(
            static_cast<const uint8_t *>(memory->data), port.bytes()));
      }
      // A data-less copy of the tensor's descriptor converts the BHWC host floats into the
      // engine's layout and element type.
      TensorDescriptor descriptor;
      tensor->GetDescriptor().CopyWithoutData(&descriptor);
      const absl::Span<const float> values(
          static_cast<const float *>(memory->data),
          static_cast<size_t>(shape.DimensionsProduct()));
      if (descriptor.GetDataType() == DataType::INT32) {
        // Indices arrive as floats, exact below 2^24.
        const std::vector<int32_t> ints(values.begin(), values.end());
        RETURN_IF_ERROR(descriptor.UploadData(absl::MakeConstSpan(ints)));
      } else {
        RETURN_IF_ERROR(descriptor.UploadData(values));
      }
      return own.Write(absl::MakeConstSpan(descriptor.GetData()));
    }
    // Reaching here means a GL buffer whose layout differs from the engine's, so a conversion
    // kernel copies it, and that needs a float32 tensor.
    RETURN_IF_ERROR(RequireFloatTensor(port, *tensor));
    return conversion_.ToEngine(shape, CallerBuffer(port), tensor->buffer());
  }

  absl::Status Download(const Port &port) {
    // A direct output was written by the inference itself.
    if (port.direct()) return absl::OkStatus();
    const BHWC shape = ToBhwc(port.def.dimensions);
    ASSIGN_OR_RETURN(GlSpatialTensor * tensor, inference_->GetTensor(port.id));
    if (const auto *memory = std::get_if<CpuMemory>(&port.object)) {
      // The whole engine buffer is read, and its bytes_size may exceed port.bytes().
      std::vector<uint8_t> bytes(tensor->buffer().bytes_size());
      RETURN_IF_ERROR(tensor->buffer().Read(absl::MakeSpan(bytes)));
      if (port.def.object_def.data_layout == DataLayout::DHWC4) {
        // Only port.bytes() are copied to the caller; for DHWC4 these equal the engine's layout.
        std::memcpy(memory->data, bytes.data(), port.bytes());
        return absl::OkStatus();
      }
      TensorDescriptor descriptor;
      tensor->GetDescriptor().CopyWithoutData(&descriptor);
      descriptor.SetData(std::move(bytes));
      const bool ints = descriptor.GetDataType() == DataType::INT32;
      // Int32 words are read as float32 bits of the same layout, then
      // converted.
      if (ints) descriptor.SetDataType(DataType::FLOAT32);
      const absl::Span<float> values(
          static_cast<float *>(memory->data),
          static_cast<size_t>(shape.DimensionsProduct()));
      RETURN_IF_ERROR(descriptor.DownloadData(values));
      if (ints) {
        for (float &value : values) {
          int32_t word;
          std::memcpy(&word, &value, sizeof(word));
          // Recovers each int32 word from the float's bits and converts it by value, so word 7
          // ends up as 7.0f.
          value = static_cast<float>(word);
        }
      }
      return absl::OkStatus();
    }
    RETURN_IF_ERROR(RequireFloatTensor(port, *tensor));
    return conversion_.FromEngine(shape, tensor->buffer(), CallerBuffer(port));
  }

  std::shared_ptr<GlContext> context_;
  std::unique_ptr<GlInferenceContext> inference_;
  std::vector<Port> inputs_;
  std::vector<Port> outputs_;
  // Holds the kernels that convert between a caller's BHWC GL buffer and the engine's storage, in
  // both directions.
  LayoutConversion conversion_;
};

class GlBuilder : public InferenceBuilder {
 public:
  GlBuilder(std::shared_ptr<GlContext> context, const GpuInfo &gpu_info,
            const InferenceOptions &options, GraphFloat32 &&graph)
      : context_(std::move(context)),
        gpu_info_(gpu_info),
        options_(options),
        graph_(std::move(graph)) {
    // Every input and output starts as a user-provided float32 BHWC GL buffer; SetDef can change
    // it before Build.
    for (bool input : {true, false}) {
      for (const Value *value : input ? graph_.inputs() : graph_.outputs()) {
        Port port;
        port.id = value->id;
        const BHWC &s = value->tensor.shape;
        port.def.dimensions = Dimensions(s.b, s.h, s.w, s.c);
        port.def.object_def.data_type = DataType::FLOAT32;
        port.def.object_def.data_layout = DataLayout::BHWC;
        port.def.object_def.object_type = ObjectType::OPENGL_SSBO;
        port.def.object_def.user_provided = true;
        (input ? inputs_ : outputs_).push_back(port);
      }
    }
  }

  std::vector<TensorObjectDef> inputs() const override { return Defs(inputs_); }
  std::vector<TensorObjectDef> outputs() const override {
    return Defs(outputs_);
  }
  absl::Status SetInputObjectDef(int index, ObjectDef def) override {
    return SetDef(true, index, def);
  }
  absl::Status SetOutputObjectDef(int index, ObjectDef def) override {
    return SetDef(false, index, def);
  }

  absl::Status Build(std::unique_ptr<InferenceRunner> *runner) override {
    if (built_) {
      return absl::FailedPreconditionError("The builder has built already");
    }
    // built_ is set only after the context check passes, so that failure can be retried. It is set
    // before InitFromGraph, so any later failure still ends the builder.
    RETURN_IF_ERROR(RequireShareGroup(context_->share_group()));
    built_ = true;
    CreateGpuModelInfo info;
    info.precision = PrecisionForOptions(options_, gpu_info_);
    auto inference = std::make_unique<GlInferenceContext>();
    RETURN_IF_ERROR(inference->InitFromGraph(info, &graph_, gpu_info_));
    // Replaces the graph with an empty one once the inference context has been built from it.
    graph_ = GraphFloat32();
    *runner = std::make_unique<GlRunner>(context_, std::move(inference),
                                         inputs_, outputs_);
    return absl::OkStatus();
  }

 private:
  // Only the object definition is replaced; the dimensions come from the graph and stay fixed.
  absl::Status SetDef(bool input, int index, const ObjectDef &def) {
    std::vector<Port> &ports = input ? inputs_ : outputs_;
    RETURN_IF_ERROR(CheckIndex(input, index, ports.size()));
    RETURN_IF_ERROR(
        CheckObjectDef(input, index, ports[index].def.dimensions, def));
    ports[index].def.object_def = def;
    return absl::OkStatus();
  }

  std::shared_ptr<GlContext> context_;
  GpuInfo gpu_info_;
  InferenceOptions options_;
  GraphFloat32 graph_;
  std::vector<Port> inputs_;
  std::vector<Port> outputs_;
  bool built_ = false;
};

class GlEnvironment : public InferenceEnvironment {
 public:
  GlEnvironment(std::shared_ptr<GlContext> context, const GpuInfo &gpu_info,
                const InferenceEnvironmentProperties &properties)
      : context_(std::move(context)),
        gpu_info_(gpu_info),
        properties_(properties) {}

  absl::Status NewInferenceBuilder(
      const InferenceOptions &options, GraphFloat32 &&model,
      std::unique_ptr<InferenceBuilder> *builder) override {
    // Every input and output extent must be positive; for example a shape (1, 0, 4, 3) is refused
    // here, before a builder exists.
    for (const auto &values : {model.inputs(), model.outputs()}) {
      for (const Value *value : values) {
        const BHWC &s = value->tensor.shape;
        if (s.b <= 0 || s.h <= 0 || s.w <= 0 || s.c <= 0) {
          return absl::InvalidArgumentError(absl::StrCat(
              "Value ", value->id, " of the model has a non-positive extent"));
        }
      }
    }
    *builder = std::make_unique<GlBuilder>(context_, gpu_info_, options,
                                           std::move(model));
    return absl::OkStatus();
  }
  const InferenceEnvironmentProperties &properties() const override {
    return properties_;
  }

 private:
  std::shared_ptr<GlContext> context_;
  GpuInfo gpu_info_;
  InferenceEnvironmentProperties properties_;
};

}  // namespace

// Returns F32_F16 only when the first priority is MIN_LATENCY and the GL context supports explicit
// fp16; every other case gets F32.
CalculationsPrecision PrecisionForOptions(const InferenceOptions &options,
                                          const GpuInfo &gpu_info) {
  if (options.priority1 == InferencePriority::MIN_LATENCY &&
      gpu_info.opengl_info.SupportsExplicitFp16()) {
    return CalculationsPrecision::F32_F16;
  }
  return CalculationsPrecision::F32;
}

absl::Status NewInferenceEnvironment(
    const InferenceEnvironmentOptions & /*options*/,
    std::unique_ptr<InferenceEnvironment> *environment,
    InferenceEnvironmentProperties *properties) {
  // The context current now becomes the environment's. Builders and runners later require a
  // context of its share group.
  std::shared_ptr<GlContext> context = GlContext::GetCurrent();
  if (context == nullptr) {
    return absl::FailedPreconditionError(
        "An OpenGL inference environment needs a GL context current");
  }
  GpuInfo gpu_info;
  RETURN_IF_ERROR(RequestGpuInfo(&gpu_info));
  InferenceEnvironmentProperties found;
  const OpenGlInfo &gl = gpu_info.opengl_info;
  // 3.1 or newer passes: 3.0 fails, while 3.1 and 4.0 pass.
  found.is_opengl_available =
      gl.major_version > 3 || (gl.major_version == 3 && gl.minor_version >= 1);
  // Properties are filled in before the version check, so a caller learns about availability even
  // when creation fails.
  if (properties != nullptr) *properties = found;
  if (!found.is_opengl_available) {
    return absl::FailedPreconditionError(
        absl::StrCat("OpenGL ES 3.1 compute is not available: the context "
                     "runs ",
                     gl.version));
  }
  *environment =
      std::make_unique<GlEnvironment>(std::move(context), gpu_info, found);
  return absl::OkStatus();
}

}  // namespace gl
}  // namespace sorvane
