#ifndef SORVANE_COMMON_GPU_API_H_
#define SORVANE_COMMON_GPU_API_H_

// What a caller of the engine's inference API says about a model's run and
// about the objects it binds to the model's inputs and outputs. Shared by
// every back end's environment, builder and runner.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <variant>
#include <vector>

#include "absl/status/status.h"
#include "sorvane/common/data_type.h"

namespace sorvane {

// What the caller will do with the built program.
enum class InferenceUsage {
  UNKNOWN,
  // One answer, soon: build time counts as much as run time.
  FAST_SINGLE_ANSWER,
  // Many runs: build time is paid once.
  SUSTAINED_SPEED,
};

// What matters most, in three ranks.
enum class InferencePriority {
  UNKNOWN,
  AUTO,
  MIN_LATENCY,
  MAX_PRECISION,
  MIN_MEMORY_USAGE,
};

struct InferenceOptions {
  InferenceUsage usage = InferenceUsage::SUSTAINED_SPEED;
  InferencePriority priority1 = InferencePriority::MAX_PRECISION;
  InferencePriority priority2 = InferencePriority::AUTO;
  InferencePriority priority3 = InferencePriority::AUTO;
};

// How a tensor's values lie in an object.
enum class DataLayout {
  UNKNOWN,
  // Dense, channels innermost.
  BHWC,
  // Channels in slices of four (the last padded with zeros), slices
  // outermost: the engine's own buffer layout at batch 1.
  DHWC4,
};

enum class ObjectType {
  UNKNOWN,
  // A GL shader-storage buffer, by name.
  OPENGL_SSBO,
  // Host memory.
  CPU_MEMORY,
};

struct ObjectDef {
  DataType data_type = DataType::UNKNOWN;
  DataLayout data_layout = DataLayout::UNKNOWN;
  ObjectType object_type = ObjectType::UNKNOWN;
  // The caller binds the object before every run; otherwise the runner
  // keeps one of its own.
  bool user_provided = false;
};

struct Dimensions {
  Dimensions() = default;
  Dimensions(int32_t batch, int32_t height, int32_t width, int32_t channels)
      : b(batch), h(height), w(width), c(channels) {}
  int32_t b = 1;
  int32_t h = 1;
  int32_t w = 1;
  int32_t c = 1;
  bool operator==(const Dimensions &other) const {
    return b == other.b && h == other.h && w == other.w && c == other.c;
  }
};

struct TensorObjectDef {
  Dimensions dimensions;
  ObjectDef object_def;
};

// A GL buffer object of the caller's, which must outlive its use.
struct OpenGlBuffer {
  OpenGlBuffer() = default;
  explicit OpenGlBuffer(uint32_t buffer_id) : id(buffer_id) {}
  uint32_t id = 0;
};

// Host memory of the caller's, which must outlive its use.
struct CpuMemory {
  void *data = nullptr;
  size_t size_bytes = 0;
};

// The object bound to one input or output; monostate when none is.
using TensorObject = std::variant<std::monostate, OpenGlBuffer, CpuMemory>;

// A built program. Objects bound stay bound for every later Run until
// replaced; the caller keeps them alive meanwhile.
class InferenceRunner {
 public:
  virtual ~InferenceRunner() = default;
  virtual std::vector<TensorObjectDef> inputs() const = 0;
  virtual std::vector<TensorObjectDef> outputs() const = 0;
  virtual absl::Status SetInputObject(int index, TensorObject object) = 0;
  virtual absl::Status SetOutputObject(int index, TensorObject object) = 0;
  // Reads every input object, computes, writes every output object.
  virtual absl::Status Run() = 0;
};

// Takes one model to one runner: the caller states the objects it will
// bind, then builds once.
class InferenceBuilder {
 public:
  virtual ~InferenceBuilder() = default;
  // The model's inputs and outputs in its order, with the object
  // definitions set so far.
  virtual std::vector<TensorObjectDef> inputs() const = 0;
  virtual std::vector<TensorObjectDef> outputs() const = 0;
  virtual absl::Status SetInputObjectDef(int index, ObjectDef def) = 0;
  virtual absl::Status SetOutputObjectDef(int index, ObjectDef def) = 0;
  virtual absl::Status Build(std::unique_ptr<InferenceRunner> *runner) = 0;
};

}  // namespace sorvane

#endif  // SORVANE_COMMON_GPU_API_H_
