/*
 * Implements an OpenCL inference environment for tests that hands every model to an OpenGL
 * environment and records what callers do with it. The constructor installs a factory, and every
 * environment it makes shares one mutex-guarded State. Builders and runners wrap the GL ones and
 * append their definitions and output buffers to that State. Serialized models carry a key into
 * State::stored, and only the exact bytes kept for that key are accepted back. The accessors
 * return copies of the recorded data taken under the same mutex.
 */
#include "sorvane/testing/fake_cl_environment.h"

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/synchronization/mutex.h"
#include "absl/types/span.h"
#include "sorvane/cl/api.h"
#include "sorvane/common/gpu_api.h"
#include "sorvane/common/model.h"
#include "sorvane/gl/api.h"
#include "util/task/status_macros.h"

namespace sorvane::testing {
namespace {

constexpr char kModelTag[] = "FAKECLM1";
constexpr char kProgramsTag[] = "FAKECLP1";
// Both tags are eight characters, so this one length serves kModelTag and kProgramsTag alike.
constexpr size_t kTagSize = sizeof(kModelTag) - 1;

// Appends the raw in-memory bytes of value, so the layout follows the host's byte order and type
// sizes; Reader::Get reads them back the same way.
template <typename T>
void Put(T value, std::vector<uint8_t> *bytes) {
  const size_t at = bytes->size();
  bytes->resize(at + sizeof(T));
  std::memcpy(bytes->data() + at, &value, sizeof(T));
}

void PutTag(const char *tag, std::vector<uint8_t> *bytes) {
  bytes->insert(bytes->end(), tag, tag + kTagSize);
}

// Reads what Put wrote; false past the end.
class Reader {
 public:
  explicit Reader(absl::Span<const uint8_t> bytes) : bytes_(bytes) {}
  template <typename T>
  bool Get(T *value) {
    // at_ only grows after a successful check, so it never passes size() and this subtraction
    // cannot wrap.
    if (bytes_.size() - at_ < sizeof(T)) return false;
    std::memcpy(value, bytes_.data() + at_, sizeof(T));
    at_ += sizeof(T);
    return true;
  }
  bool Tag(const char *tag) {
    if (bytes_.size() - at_ < kTagSize ||
        std::memcmp(bytes_.data() + at_, tag, kTagSize) != 0) {
      return false;
    }
    at_ += kTagSize;
    return true;
  }
  bool AtEnd() const { return at_ == bytes_.size(); }

 private:
  absl::Span<const uint8_t> bytes_;
  size_t at_ = 0;
};

// Writes a uint32 count and then four int32 extents per value, so each shape takes 16 bytes.
void PutShapes(const std::vector<Value *> &values,
               std::vector<uint8_t> *bytes) {
  Put(static_cast<uint32_t>(values.size()), bytes);
  for (const Value *value : values) {
    const BHWC &s = value->tensor.shape;
    for (int32_t extent : {s.b, s.h, s.w, s.c}) Put(extent, bytes);
  }
}

// Appends to shapes as it goes, so on a false return shapes may hold a partial list; callers
// discard it because they refuse the bytes.
bool GetShapes(Reader &reader, std::vector<Dimensions> *shapes) {
  uint32_t count = 0;
  if (!reader.Get(&count)) return false;
  for (uint32_t i = 0; i < count; ++i) {
    Dimensions d;
    if (!reader.Get(&d.b) || !reader.Get(&d.h) || !reader.Get(&d.w) ||
        !reader.Get(&d.c)) {
      return false;
    }
    shapes->push_back(d);
  }
  return true;
}

}  // namespace

// Shared through shared_ptr by the fake, every Environment, builder and runner, so records keep
// working after the fake itself is destroyed.
struct FakeClEnvironment::State {
  struct Stored {
    std::vector<uint8_t> bytes;
    InferenceOptions options;
    GraphFloat32 graph;
  };

  mutable absl::Mutex mutex;
  Counts counts ABSL_GUARDED_BY(mutex);
  std::vector<std::vector<uint8_t>> binary_caches ABSL_GUARDED_BY(mutex);
  std::vector<Definitions> built ABSL_GUARDED_BY(mutex);
  std::vector<std::vector<uint32_t>> run_output_buffers ABSL_GUARDED_BY(mutex);
  // Indexed by key; entries are never removed, so keys stay valid.
  std::vector<std::unique_ptr<Stored>> stored ABSL_GUARDED_BY(mutex);
};

namespace {

using State = FakeClEnvironment::State;

// Records the output buffers of every Run.
class RecordingRunner : public InferenceRunner {
 public:
  RecordingRunner(std::shared_ptr<State> state,
                  std::unique_ptr<InferenceRunner> runner)
      : state_(std::move(state)),
        runner_(std::move(runner)),
        output_buffers_(runner_->outputs().size(), 0) {}

  std::vector<TensorObjectDef> inputs() const override {
    return runner_->inputs();
  }
  std::vector<TensorObjectDef> outputs() const override {
    return runner_->outputs();
  }
  absl::Status SetInputObject(int index, TensorObject object) override {
    return runner_->SetInputObject(index, std::move(object));
  }
  absl::Status SetOutputObject(int index, TensorObject object) override {
    // The inner runner is set first, so a rejected object leaves the recorded buffer id unchanged.
    RETURN_IF_ERROR(runner_->SetOutputObject(index, object));
    const auto *buffer = std::get_if<OpenGlBuffer>(&object);
    output_buffers_.at(index) = buffer != nullptr ? buffer->id : 0;
    return absl::OkStatus();
  }
  // The snapshot is taken only after the inner Run succeeds; a failed Run records nothing.
  absl::Status Run() override {
    RETURN_IF_ERROR(runner_->Run());
    absl::MutexLock lock(&state_->mutex);
    state_->run_output_buffers.push_back(output_buffers_);
    return absl::OkStatus();
  }

 private:
  std::shared_ptr<State> state_;
  std::unique_ptr<InferenceRunner> runner_;
  std::vector<uint32_t> output_buffers_;
};

// Every builder of the fake records the definitions it builds with. One of
// a model's bytes reports the shapes recorded in them, which are those of
// the kept graph it builds.
class RecordingBuilder : public InferenceBuilder {
 public:
  // inputs and outputs are given only for builders made from serialized bytes; when absent, the
  // inner builder's definitions pass through unchanged.
  RecordingBuilder(
      std::shared_ptr<State> state, std::unique_ptr<InferenceBuilder> builder,
      std::optional<std::vector<Dimensions>> inputs = std::nullopt,
      std::optional<std::vector<Dimensions>> outputs = std::nullopt)
      : state_(std::move(state)),
        builder_(std::move(builder)),
        inputs_(std::move(inputs)),
        outputs_(std::move(outputs)) {}

  std::vector<TensorObjectDef> inputs() const override {
    return WithShapes(builder_->inputs(), inputs_);
  }
  std::vector<TensorObjectDef> outputs() const override {
    return WithShapes(builder_->outputs(), outputs_);
  }
  absl::Status SetInputObjectDef(int index, ObjectDef def) override {
    return builder_->SetInputObjectDef(index, def);
  }
  absl::Status SetOutputObjectDef(int index, ObjectDef def) override {
    return builder_->SetOutputObjectDef(index, def);
  }
  absl::Status Build(std::unique_ptr<InferenceRunner> *runner) override {
    // Captured before the inner Build so the recorded definitions include any object defs the
    // caller set and any shape overrides.
    FakeClEnvironment::Definitions definitions{inputs(), outputs()};
    std::unique_ptr<InferenceRunner> built;
    RETURN_IF_ERROR(builder_->Build(&built));
    *runner = std::make_unique<RecordingRunner>(state_, std::move(built));
    absl::MutexLock lock(&state_->mutex);
    state_->built.push_back(std::move(definitions));
    return absl::OkStatus();
  }

 private:
  // Overrides dimensions index by index for the shorter of the two lists; extra defs keep their
  // own dimensions, and extra dims are ignored.
  static std::vector<TensorObjectDef> WithShapes(
      std::vector<TensorObjectDef> defs,
      const std::optional<std::vector<Dimensions>> &dims) {
    if (!dims.has_value()) return defs;
    for (size_t i = 0; i < defs.size() && i < dims->size(); ++i) {
      defs[i].dimensions = (*dims)[i];
    }
    return defs;
  }

  std::shared_ptr<State> state_;
  std::unique_ptr<InferenceBuilder> builder_;
  std::optional<std::vector<Dimensions>> inputs_;
  std::optional<std::vector<Dimensions>> outputs_;
};

class Environment : public cl::InferenceEnvironment {
 public:
  Environment(std::shared_ptr<State> state,
              std::unique_ptr<gl::InferenceEnvironment> gl)
      : state_(std::move(state)), gl_(std::move(gl)) {
    // No other property is set, so callers see OpenCL as available with every other field at its
    // default.
    properties_.is_opencl_available = true;
  }

  absl::Status NewInferenceBuilder(
      const InferenceOptions &options, GraphFloat32 &&model,
      std::unique_ptr<InferenceBuilder> *builder) override {
    std::unique_ptr<InferenceBuilder> inner;
    RETURN_IF_ERROR(
        gl_->NewInferenceBuilder(options, std::move(model), &inner));
    *builder = std::make_unique<RecordingBuilder>(state_, std::move(inner));
    absl::MutexLock lock(&state_->mutex);
    ++state_->counts.builders_from_graph;
    ++builders_;
    return absl::OkStatus();
  }

  // Parses the bytes and checks them against the stored copy while holding the lock. It then
  // rebuilds from a copy of the kept graph with the kept options, outside the lock, so the GL
  // build does not block other threads.
  absl::Status NewInferenceBuilder(
      absl::Span<const uint8_t> serialized_model,
      std::unique_ptr<InferenceBuilder> *builder) override {
    Reader reader(serialized_model);
    std::vector<Dimensions> inputs, outputs;
    uint64_t key = 0;
    GraphFloat32 graph;
    InferenceOptions options;
    {
      absl::MutexLock lock(&state_->mutex);
      // The whole-span comparison refuses bytes with a valid key whose shapes were altered. For
      // example, a 56-byte model, made from one input and one output, is refused if any extent
      // differs from the one stored for that key.
      if (!reader.Tag(kModelTag) || !GetShapes(reader, &inputs) ||
          !GetShapes(reader, &outputs) || !reader.Get(&key) ||
          !reader.AtEnd() || key >= state_->stored.size() ||
          absl::MakeConstSpan(state_->stored[key]->bytes) != serialized_model) {
        ++state_->counts.refused_bytes;
        return absl::InvalidArgumentError(
            "Not a serialized model of this OpenCL environment");
      }
      // Stored entries are held by unique_ptr, so this reference stays valid even if another
      // thread appends while the graph is copied.
      const State::Stored &stored = *state_->stored[key];
      RETURN_IF_ERROR(CopyGraph(stored.graph, &graph));
      options = stored.options;
    }
    std::unique_ptr<InferenceBuilder> inner;
    RETURN_IF_ERROR(
        gl_->NewInferenceBuilder(options, std::move(graph), &inner));
    *builder = std::make_unique<RecordingBuilder>(
        state_, std::move(inner), std::move(inputs), std::move(outputs));
    absl::MutexLock lock(&state_->mutex);
    ++state_->counts.builders_from_bytes;
    ++builders_;
    return absl::OkStatus();
  }

  // Keeps the options and graph under a new key and returns bytes naming that key. For a graph
  // with one input and one output, the bytes are 8 for the tag, 4 + 16 for the inputs, 4 + 16 for
  // the outputs and 8 for the key, 56 bytes in all.
  absl::Status BuildSerializedModel(
      const InferenceOptions &options, GraphFloat32 &&model,
      std::vector<uint8_t> *serialized_model) override {
    auto stored = std::make_unique<State::Stored>();
    stored->options = options;
    stored->graph = std::move(model);
    // The lock covers both choosing the key and the push_back, so two concurrent serializations
    // cannot get the same key.
    absl::MutexLock lock(&state_->mutex);
    std::vector<uint8_t> bytes;
    PutTag(kModelTag, &bytes);
    PutShapes(stored->graph.inputs(), &bytes);
    PutShapes(stored->graph.outputs(), &bytes);
    // The key is the index the entry is about to occupy; the first serialization gets key 0.
    Put(static_cast<uint64_t>(state_->stored.size()), &bytes);
    stored->bytes = bytes;
    state_->stored.push_back(std::move(stored));
    ++state_->counts.serializations;
    *serialized_model = std::move(bytes);
    return absl::OkStatus();
  }

  std::vector<uint8_t> GetSerializedBinaryCache() const override {
    absl::MutexLock lock(&state_->mutex);
    std::vector<uint8_t> bytes;
    PutTag(kProgramsTag, &bytes);
    // builders_ counts only the builders this environment made, from graphs and from bytes; the
    // count of failed requests is not included.
    Put(static_cast<uint32_t>(builders_), &bytes);
    return bytes;
  }

  const cl::InferenceEnvironmentProperties &properties() const override {
    return properties_;
  }

 private:
  std::shared_ptr<State> state_;
  std::unique_ptr<gl::InferenceEnvironment> gl_;
  cl::InferenceEnvironmentProperties properties_;
  int builders_ ABSL_GUARDED_BY(state_->mutex) = 0;
};

}  // namespace

// Each environment the factory makes gets its own GL environment with default options, created on
// the thread that requests it.
FakeClEnvironment::FakeClEnvironment() : state_(std::make_shared<State>()) {
  cl::SetEnvironmentFactoryForTesting(
      [state = state_](
          const cl::InferenceEnvironmentOptions &options,
          std::unique_ptr<cl::InferenceEnvironment> *environment,
          cl::InferenceEnvironmentProperties *properties) -> absl::Status {
        std::unique_ptr<gl::InferenceEnvironment> gl;
        RETURN_IF_ERROR(gl::NewInferenceEnvironment({}, &gl, nullptr));
        auto made = std::make_unique<Environment>(state, std::move(gl));
        // Properties are reported only when the caller passes a place for them.
        if (properties != nullptr) *properties = made->properties();
        *environment = std::move(made);
        absl::MutexLock lock(&state->mutex);
        ++state->counts.environments;
        // The caller's cache bytes are copied, so they stay recorded after the caller's buffer is
        // gone; a call with no cache records an empty vector.
        state->binary_caches.emplace_back(
            options.serialized_binary_cache.begin(),
            options.serialized_binary_cache.end());
        return absl::OkStatus();
      });
}

// Only the factory is cleared; environments already made still hold State and keep recording.
FakeClEnvironment::~FakeClEnvironment() {
  cl::SetEnvironmentFactoryForTesting(nullptr);
}

// Each accessor returns a copy taken under the mutex, so the results do not change when later
// calls record more.
FakeClEnvironment::Counts FakeClEnvironment::counts() const {
  absl::MutexLock lock(&state_->mutex);
  return state_->counts;
}

std::vector<std::vector<uint8_t>> FakeClEnvironment::binary_caches() const {
  absl::MutexLock lock(&state_->mutex);
  return state_->binary_caches;
}

std::vector<FakeClEnvironment::Definitions> FakeClEnvironment::built() const {
  absl::MutexLock lock(&state_->mutex);
  return state_->built;
}

std::vector<std::vector<uint32_t>> FakeClEnvironment::run_output_buffers()
    const {
  absl::MutexLock lock(&state_->mutex);
  return state_->run_output_buffers;
}

}  // namespace sorvane::testing
