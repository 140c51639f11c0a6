/*
 * Runs TFLite flatbuffer models through named roads and returns their output tensors, with a
 * checker for models the XNNPACK roads refuse. A leaked, mutex-guarded registry maps names to
 * factories and is seeded with "cpu", "xnnpack" and "xnnpack4"; CreateRoad looks a factory up and
 * builds a Road. Both roads shown here end in RunOnRuntime, which verifies the buffer, builds an
 * interpreter with every registered custom operator and an optional delegate, resizes and fills
 * the inputs, invokes, and copies out each output with its quantization parameters. XnnpackRoad
 * first runs CheckEngineContract, and it turns interpreter build failures into Unimplemented
 * statuses. TensorData::Value decodes the stored bytes into doubles, dequantizing integer types
 * when scale is nonzero.
 */
#include "sorvane/testing/oracle/road.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <utility>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/synchronization/mutex.h"
#include "compat/tflite/schema/schema_generated.h"
#include "flatbuffers/flatbuffers.h"

namespace orvanta::engine_oracle {
namespace {

// Splits an IEEE half into 1 sign, 5 exponent and 10 mantissa bits. Exponent 0 gives subnormals,
// mantissa*2^-24. Normal values add the implicit bit 0x400 and scale by 2^(exponent-25); for
// example 0x3C00 has exponent 15 and mantissa 0, giving 1024*2^-10 = 1.0. Exponent 31 is infinity
// when the mantissa is zero and NaN otherwise.
float HalfToFloat(uint16_t h) {
  const int sign = (h >> 15) & 1;
  const int exponent = (h >> 10) & 0x1f;
  const int mantissa = h & 0x3ff;
  float value;
  if (exponent == 0) {
    value = std::ldexp(static_cast<float>(mantissa), -24);
  } else if (exponent == 31) {
    value = mantissa == 0 ? INFINITY : NAN;
  } else {
    value = std::ldexp(static_cast<float>(mantissa | 0x400), exponent - 25);
  }
  return sign ? -value : value;
}

// Returns 0 for any type not listed, which elements() reports as no elements and Value() answers
// with NaN.
int ElementSize(TfLiteType type) {
  switch (type) {
    case kTfLiteFloat32: case kTfLiteInt32: return 4;
    case kTfLiteFloat16: case kTfLiteInt16: return 2;
    case kTfLiteUInt8: case kTfLiteInt8: case kTfLiteBool: return 1;
    case kTfLiteInt64: case kTfLiteFloat64: return 8;
    default: return 0;
  }
}

// Reads the i-th T with memcpy, so the bytes need no alignment; the caller must keep i below
// bytes.size()/sizeof(T).
template <typename T>
T Load(const std::string& bytes, int64_t i) {
  T v;
  std::memcpy(&v, bytes.data() + i * sizeof(T), sizeof(T));
  return v;
}

// The singleton is created with new and never deleted, so it stays usable during static
// destruction. Its private constructor, defined further down, seeds the built-in roads.
class RoadRegistry {
 public:
  static RoadRegistry& Get() {
    static auto* registry = new RoadRegistry;
    return *registry;
  }
  // emplace never overwrites, so a name already present returns false and keeps its first factory.
  bool Register(const std::string& name, RoadFactory factory) {
    absl::MutexLock lock(&mu_);
    return factories_.emplace(name, std::move(factory)).second;
  }
  // Returns a copy of the factory, or an empty factory when the name is unknown.
  RoadFactory Find(absl::string_view name) {
    absl::MutexLock lock(&mu_);
    auto it = factories_.find(std::string(name));
    return it == factories_.end() ? nullptr : it->second;
  }
  // std::map keeps the keys ordered, so the names come back sorted.
  std::vector<std::string> Names() {
    absl::MutexLock lock(&mu_);
    std::vector<std::string> names;
    for (const auto& [name, factory] : factories_) names.push_back(name);
    return names;
  }

 private:
  RoadRegistry();
  absl::Mutex mu_;
  std::map<std::string, RoadFactory> factories_ ABSL_GUARDED_BY(mu_);
};

// Custom operator registrations keyed by (name, version); AddTo hands all of them to every
// interpreter that RunOnRuntime builds.
class CustomOperators {
 public:
  static CustomOperators& Get() {
    static auto* operators = new CustomOperators;
    return *operators;
  }
  // Registering the same pointer again under the same key returns true. A different pointer for an
  // existing key returns false and keeps the first one.
  bool Register(const std::string& name, int version,
                const TfLiteRegistration* registration) {
    absl::MutexLock lock(&mu_);
    auto [it, added] =
        operators_.emplace(std::make_pair(name, version), registration);
    return added || it->second == registration;
  }
  // Each operator is added with its version as both the minimum and the maximum, so a model's
  // custom op resolves only to that exact version.
  void AddTo(TfLiteInterpreterOptions* options) {
    absl::MutexLock lock(&mu_);
    for (const auto& [key, registration] : operators_) {
      TfLiteInterpreterOptionsAddCustomOp(options, key.first.c_str(),
                                          registration, key.second,
                                          key.second);
    }
  }

 private:
  absl::Mutex mu_;
  std::map<std::pair<std::string, int>, const TfLiteRegistration*> operators_
      ABSL_GUARDED_BY(mu_);
};

// RunOnRuntime puts this text at the start of its status when interpreter creation fails, and
// XnnpackRoad matches it with StartsWith, so any change here applies to both.
constexpr absl::string_view kCannotBuild =
    "The runtime could not build the interpreter";

// Returns -1 when the model has no opcode table or the index is past its end. Taking the larger of
// the two code fields still yields the code when a model fills only one of them.
int OperatorCode(const tflite::Model& m, const tflite::Operator& op) {
  if (m.operator_codes() == nullptr ||
      op.opcode_index() >= m.operator_codes()->size()) {
    return -1;
  }
  const tflite::OperatorCode* c = m.operator_codes()->Get(op.opcode_index());
  return std::max<int>(c->builtin_code(), c->deprecated_builtin_code());
}

// -1 becomes "unknown operator"; any other code goes through the schema's enum-name lookup.
std::string OperatorName(int code) {
  return code < 0 ? std::string("unknown operator")
                  : tflite::EnumNameBuiltinOperator(
                        static_cast<tflite::BuiltinOperator>(code));
}

// The operators of the model's primary subgraph, for statuses.
std::string OperatorNames(absl::string_view model) {
  // Falls back to "the model" when the buffer fails verification or the first subgraph has no
  // operators; repeated operators stay repeated in the comma-joined list.
  flatbuffers::Verifier verifier(
      reinterpret_cast<const uint8_t*>(model.data()), model.size());
  if (!tflite::VerifyModelBuffer(verifier)) return "the model";
  const tflite::Model* m = tflite::GetModel(model.data());
  std::vector<std::string> names;
  const auto* graph = m->subgraphs() ? m->subgraphs()->Get(0) : nullptr;
  if (graph == nullptr || graph->operators() == nullptr) return "the model";
  for (const tflite::Operator* op : *graph->operators()) {
    names.push_back(OperatorName(OperatorCode(*m, *op)));
  }
  return absl::StrJoin(names, ", ");
}

// The "cpu" road runs one thread with no delegate, so only builtin and registered custom kernels
// run, and it skips the contract check.
class ReferenceRoad : public Road {
 public:
  std::string name() const override { return "cpu"; }
  Precision precision() const override { return Precision::kF32; }
  absl::StatusOr<Tensors> Run(absl::string_view model,
                              const Tensors& inputs) override {
    return RunOnRuntime(model, inputs, 1, nullptr);
  }
};

// The runtime's XNNPACK delegate. Operators it does not take run on the
// builtin kernels, as they would in the library's CPU calculators.
class XnnpackRoad : public Road {
 public:
  // threads_ sets both the delegate's thread count and the interpreter's.
  explicit XnnpackRoad(int threads) : threads_(threads) {}
  std::string name() const override {
    // One thread gives "xnnpack"; four give "xnnpack4", which matches the registry keys.
    return threads_ == 1 ? "xnnpack" : absl::StrCat("xnnpack", threads_);
  }
  Precision precision() const override { return Precision::kF32; }
  absl::StatusOr<Tensors> Run(absl::string_view model,
                              const Tensors& inputs) override {
    // Refused models return Unimplemented before any delegate is created.
    if (absl::Status s = CheckEngineContract(model); !s.ok()) return s;
    // Zeroed room behind the options: a library whose options grew (a
    // weights cache) then reads nulls instead of stack garbage.
    struct {
      TfLiteXNNPackDelegateOptions options;
      void* reserved[4];
    } padded = {};
    // Only the options member is overwritten with the defaults, so reserved stays zeroed.
    padded.options = TfLiteXNNPackDelegateOptionsDefault();
    padded.options.num_threads = threads_;
    // The deleter frees the delegate on every return path, after RunOnRuntime has already
    // destroyed the interpreter that used it.
    std::unique_ptr<TfLiteDelegate, void (*)(TfLiteDelegate*)> delegate(
        TfLiteXNNPackDelegateCreate(&padded.options), TfLiteXNNPackDelegateDelete);
    if (delegate == nullptr) {
      return absl::InternalError("The XNNPACK delegate could not be created");
    }
    absl::StatusOr<Tensors> outputs =
        RunOnRuntime(model, inputs, threads_, delegate.get());
    // The delegate fails the build on graphs it claims but cannot prepare
    // (a reshape to a shape computed at run time): unsupported, not wrong.
    if (!outputs.ok() && absl::StartsWith(outputs.status().message(),
                                          kCannotBuild)) {
      return absl::UnimplementedError(absl::StrCat(
          "XNNPACK cannot take ", OperatorNames(model), ": ",
          outputs.status().message()));
    }
    // Every other failure, such as an input mismatch or an invoke error, passes through unchanged.
    return outputs;
  }

 private:
  int threads_;
};

// Runs inside Get()'s static initialization, before any caller can reach mu_. Later RegisterRoad
// calls for these three names return false.
RoadRegistry::RoadRegistry() {
  factories_["cpu"] = MakeReferenceRoad;
  factories_["xnnpack"] = [] { return std::make_unique<XnnpackRoad>(1); };
  factories_["xnnpack4"] = [] { return std::make_unique<XnnpackRoad>(4); };
}

// Error-reporter callback. user_data is the messages vector set up in RunOnRuntime. vsnprintf
// truncates each message to 1023 characters, and only the first 16 messages are kept.
void CollectReport(void* user_data, const char* format, va_list args) {
  char line[1024];
  vsnprintf(line, sizeof(line), format, args);
  auto* messages = static_cast<std::vector<std::string>*>(user_data);
  if (messages->size() < 16) messages->push_back(line);
}

// A failure with messages {"a", "b"} reads "what: a; b"; with no messages it reads just "what".
absl::Status RuntimeError(absl::string_view what,
                          const std::vector<std::string>& messages) {
  return absl::InternalError(
      absl::StrCat(what, messages.empty() ? "" : ": ",
                   absl::StrJoin(messages, "; ")));
}

// The size check runs first because the identifier sits at bytes 4 to 7, after the root offset.
// The buffer must also pass full verification and hold at least one subgraph. The returned pointer
// points into the caller's bytes.
absl::StatusOr<const tflite::Model*> VerifiedModel(absl::string_view model) {
  flatbuffers::Verifier verifier(
      reinterpret_cast<const uint8_t*>(model.data()), model.size());
  if (model.size() < 8 || !tflite::ModelBufferHasIdentifier(model.data()) ||
      !tflite::VerifyModelBuffer(verifier)) {
    return absl::InvalidArgumentError("The model is not a valid Flatbuffer buffer");
  }
  const tflite::Model* m = tflite::GetModel(model.data());
  if (m->subgraphs() == nullptr || m->subgraphs()->size() == 0) {
    return absl::InvalidArgumentError("The model has no subgraph");
  }
  return m;
}

}  // namespace

// Byte count divided by element size, rounded down; a float32 tensor of 10 bytes counts 2.
int64_t TensorData::elements() const {
  const int size = ElementSize(type);
  return size == 0 ? 0 : static_cast<int64_t>(bytes.size()) / size;
}

// Float types are returned as stored. Integer types are dequantized as scale*(q - zero_point) when
// scale is nonzero; for example int8 -128 with scale 0.5 and zero point -128 gives 0.0. A zero
// scale returns the raw integer, bool gives 0 or 1, and other types give NaN.
double TensorData::Value(int64_t i) const {
  double q;
  switch (type) {
    case kTfLiteFloat32: return Load<float>(bytes, i);
    case kTfLiteFloat16: return HalfToFloat(Load<uint16_t>(bytes, i));
    case kTfLiteFloat64: return Load<double>(bytes, i);
    case kTfLiteUInt8: q = Load<uint8_t>(bytes, i); break;
    case kTfLiteInt8: q = Load<int8_t>(bytes, i); break;
    case kTfLiteInt16: q = Load<int16_t>(bytes, i); break;
    case kTfLiteInt32: q = Load<int32_t>(bytes, i); break;
    case kTfLiteInt64: q = static_cast<double>(Load<int64_t>(bytes, i)); break;
    case kTfLiteBool: return Load<uint8_t>(bytes, i) != 0;
    default: return NAN;
  }
  return scale != 0.0f ? scale * (q - static_cast<double>(zero_point)) : q;
}

// u = 2^-p, where p counts significand bits. kF16 has 11 bits, giving about 4.88e-4; every other
// precision uses float32's 24 bits, giving about 5.96e-8.
double UnitRoundoff(Precision precision) {
  return precision == Precision::kF16 ? std::ldexp(1.0, -11)
                                      : std::ldexp(1.0, -24);
}

// Returns false when the name is taken, including by a built-in road.
bool RegisterRoad(const std::string& name, RoadFactory factory) {
  return RoadRegistry::Get().Register(name, std::move(factory));
}

// With only the built-ins registered, asking for 'gpu' gives "No road named 'gpu'; roads: cpu,
// xnnpack, xnnpack4".
absl::StatusOr<std::unique_ptr<Road>> CreateRoad(absl::string_view name) {
  RoadFactory factory = RoadRegistry::Get().Find(name);
  if (factory == nullptr) {
    return absl::NotFoundError(absl::StrCat(
        "No road named '", name, "'; roads: ",
        absl::StrJoin(RoadRegistry::Get().Names(), ", ")));
  }
  return factory();
}

std::vector<std::string> RoadNames() { return RoadRegistry::Get().Names(); }

// Takes effect for interpreters built after this call.
bool RegisterCustomOperator(const std::string& name, int version,
                            const TfLiteRegistration* registration) {
  return CustomOperators::Get().Register(name, version, registration);
}

std::unique_ptr<Road> MakeReferenceRoad() {
  return std::make_unique<ReferenceRoad>();
}

// Steps run in a fixed order: verify, create the model, set options, build the interpreter, resize
// inputs, allocate, copy inputs, invoke, read outputs.
absl::StatusOr<Tensors> RunOnRuntime(absl::string_view model,
                                     const Tensors& inputs, int threads,
                                     TfLiteDelegate* delegate,
                                     std::vector<std::string>* reports) {
  // Bad buffers get InvalidArgument with this file's wording before the runtime sees them.
  if (absl::StatusOr<const tflite::Model*> m = VerifiedModel(model); !m.ok()) {
    return m.status();
  }
  // Reports go into the caller's vector when one is given, otherwise into a local one. Clearing
  // stops an earlier run's messages from mixing in. The reporter keeps &messages, which stays
  // valid because the interpreter is destroyed before this function returns.
  std::vector<std::string> own;
  std::vector<std::string>& messages = reports != nullptr ? *reports : own;
  messages.clear();
  std::unique_ptr<TfLiteModel, void (*)(TfLiteModel*)> m(
      TfLiteModelCreate(model.data(), model.size()), TfLiteModelDelete);
  if (m == nullptr) return absl::InvalidArgumentError("The runtime refused the model");
  std::unique_ptr<TfLiteInterpreterOptions, void (*)(TfLiteInterpreterOptions*)>
      options(TfLiteInterpreterOptionsCreate(), TfLiteInterpreterOptionsDelete);
  TfLiteInterpreterOptionsSetNumThreads(options.get(), threads);
  TfLiteInterpreterOptionsSetErrorReporter(options.get(), CollectReport,
                                           &messages);
  // Custom operators and the delegate must be on the options before TfLiteInterpreterCreate, which
  // reads them.
  CustomOperators::Get().AddTo(options.get());
  if (delegate != nullptr) {
    TfLiteInterpreterOptionsAddDelegate(options.get(), delegate);
  }
  std::unique_ptr<TfLiteInterpreter, void (*)(TfLiteInterpreter*)> interpreter(
      TfLiteInterpreterCreate(m.get(), options.get()), TfLiteInterpreterDelete);
  if (interpreter == nullptr) {
    return RuntimeError(kCannotBuild, messages);
  }
  // The input count must match exactly; the runtime never gets a partial input set.
  const int count = TfLiteInterpreterGetInputTensorCount(interpreter.get());
  if (count != static_cast<int>(inputs.size())) {
    return absl::InvalidArgumentError(absl::StrCat(
        "The model takes ", count, " inputs, ", inputs.size(), " given"));
  }
  // Only inputs whose shape differs are resized; a model input of [1,224,224,3] given
  // [2,224,224,3] is resized, while equal shapes skip the call. All resizes finish before
  // AllocateTensors, which lays out memory for the final shapes.
  for (int i = 0; i < count; ++i) {
    const TfLiteTensor* t = TfLiteInterpreterGetInputTensor(interpreter.get(), i);
    bool same = TfLiteTensorNumDims(t) == static_cast<int>(inputs[i].shape.size());
    for (int d = 0; same && d < TfLiteTensorNumDims(t); ++d) {
      same = TfLiteTensorDim(t, d) == inputs[i].shape[d];
    }
    if (!same &&
        TfLiteInterpreterResizeInputTensor(
            interpreter.get(), i, inputs[i].shape.data(),
            static_cast<int32_t>(inputs[i].shape.size())) != kTfLiteOk) {
      return RuntimeError(absl::StrCat("Input ", i, " cannot be resized"), messages);
    }
  }
  if (TfLiteInterpreterAllocateTensors(interpreter.get()) != kTfLiteOk) {
    return RuntimeError("Tensors could not be allocated", messages);
  }
  // Type and byte size must match after allocation; for example, a float32 input of shape [1,4]
  // needs exactly 16 bytes.
  for (int i = 0; i < count; ++i) {
    TfLiteTensor* t = TfLiteInterpreterGetInputTensor(interpreter.get(), i);
    if (TfLiteTensorType(t) != inputs[i].type ||
        TfLiteTensorByteSize(t) != inputs[i].bytes.size()) {
      return absl::InvalidArgumentError(absl::StrCat(
          "Input ", i, " ('", TfLiteTensorName(t), "') wants type ",
          TfLiteTypeGetName(TfLiteTensorType(t)), " and ",
          TfLiteTensorByteSize(t), " bytes; got ",
          TfLiteTypeGetName(inputs[i].type), " and ", inputs[i].bytes.size()));
    }
    TfLiteTensorCopyFromBuffer(t, inputs[i].bytes.data(), inputs[i].bytes.size());
  }
  if (TfLiteInterpreterInvoke(interpreter.get()) != kTfLiteOk) {
    return RuntimeError("The model failed to run", messages);
  }
  // Outputs are read only after a successful invoke.
  Tensors outputs;
  for (int i = 0; i < TfLiteInterpreterGetOutputTensorCount(interpreter.get());
       ++i) {
    const TfLiteTensor* t = TfLiteInterpreterGetOutputTensor(interpreter.get(), i);
    TensorData out;
    out.name = TfLiteTensorName(t);
    out.type = TfLiteTensorType(t);
    for (int d = 0; d < TfLiteTensorNumDims(t); ++d) {
      out.shape.push_back(TfLiteTensorDim(t, d));
    }
    out.bytes.resize(TfLiteTensorByteSize(t));
    // Zero-byte outputs skip the copy.
    if (!out.bytes.empty()) {
      TfLiteTensorCopyToBuffer(t, out.bytes.data(), out.bytes.size());
    }
    // These feed TensorData::Value, which treats a zero scale as unquantized.
    const TfLiteQuantizationParams q = TfLiteTensorQuantizationParams(t);
    out.scale = q.scale;
    out.zero_point = q.zero_point;
    outputs.push_back(std::move(out));
  }
  return outputs;
}

// Checks only the first subgraph and returns the first refusal it finds, naming the operator. For
// each operator it checks input and output tensors for rank above 4 or any negative, meaning
// unknown, size in the shape signature. It then checks the option combinations listed in the
// switch.
absl::Status CheckEngineContract(absl::string_view model) {
  absl::StatusOr<const tflite::Model*> verified = VerifiedModel(model);
  if (!verified.ok()) return verified.status();
  const tflite::Model& m = **verified;
  const tflite::SubGraph& graph = *m.subgraphs()->Get(0);
  if (graph.operators() == nullptr) return absl::OkStatus();
  for (const tflite::Operator* op : *graph.operators()) {
    const int code = OperatorCode(m, *op);
    const std::string name = OperatorName(code);
    auto refuse = [&](absl::string_view why) {
      return absl::UnimplementedError(absl::StrCat(name, ": ", why));
    };
    // Inputs are scanned before outputs. Negative or out-of-range indices, such as -1 for an
    // omitted optional input, are skipped rather than refused.
    for (const auto* list : {op->inputs(), op->outputs()}) {
      if (list == nullptr) continue;
      for (int index : *list) {
        if (index < 0 || graph.tensors() == nullptr ||
            index >= static_cast<int>(graph.tensors()->size())) {
          continue;
        }
        const tflite::Tensor& t = *graph.tensors()->Get(index);
        if (t.shape() != nullptr && t.shape()->size() > 4) {
          return refuse(absl::StrCat("tensor '", t.name() ? t.name()->str() : "",
                                     "' has ", t.shape()->size(),
                                     " dimensions; at most 4 are supported"));
        }
        if (t.shape_signature() != nullptr) {
          for (int d : *t.shape_signature()) {
            if (d < 0) {
              return refuse(absl::StrCat(
                  "tensor '", t.name() ? t.name()->str() : "",
                  "' has a dimension of unknown size"));
            }
          }
        }
      }
    }
    // Refused cases: symmetric MIRROR_PAD, exclusive or reverse CUMSUM, adjoint BATCH_MATMUL
    // operands, and ONE_HOT with int32 on/off values. Any other operator passes once its tensors
    // do.
    switch (code) {
      case tflite::BuiltinOperator_MIRROR_PAD:
        if (auto* o = op->builtin_options_as_MirrorPadOptions();
            o != nullptr && o->mode() == tflite::MirrorPadMode_SYMMETRIC) {
          return refuse("SYMMETRIC mode is not supported");
        }
        break;
      case tflite::BuiltinOperator_CUMSUM:
        if (auto* o = op->builtin_options_as_CumsumOptions();
            o != nullptr && (o->exclusive() || o->reverse())) {
          return refuse("exclusive or reverse sums are not supported");
        }
        break;
      case tflite::BuiltinOperator_BATCH_MATMUL:
        if (auto* o = op->builtin_options_as_BatchMatMulOptions();
            o != nullptr && (o->adj_x() || o->adj_y())) {
          return refuse("adjoint operands are not supported");
        }
        break;
      case tflite::BuiltinOperator_ONE_HOT:
        if (op->inputs() != nullptr && op->inputs()->size() > 2 &&
            graph.tensors() != nullptr) {
          // Input 2 of ONE_HOT is its on value; out-of-range indices fall through without refusal.
          const int on = op->inputs()->Get(2);
          if (on >= 0 && on < static_cast<int>(graph.tensors()->size()) &&
              graph.tensors()->Get(on)->type() == tflite::TensorType_INT32) {
            return refuse("int32 on/off values are not supported");
          }
        }
        break;
      default:
        break;
    }
  }
  return absl::OkStatus();
}

}  // namespace orvanta::engine_oracle
