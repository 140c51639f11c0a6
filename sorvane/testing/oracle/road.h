#ifndef SORVANE_TESTING_ORACLE_ROAD_H_
#define SORVANE_TESTING_ORACLE_ROAD_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "compat/tflite/c_api.h"

namespace orvanta::engine_oracle {

// One tensor's value, as a road takes or gives it.
struct TensorData {
  std::string name;
  TfLiteType type = kTfLiteFloat32;
  std::vector<int> shape;
  std::string bytes;
  // Quantised tensors: real = scale * (q - zero_point). Scale 0: not quantised.
  float scale = 0.0f;
  int64_t zero_point = 0;

  int64_t elements() const;
  // Element i as a double (dequantised for quantised tensors).
  double Value(int64_t i) const;
};
using Tensors = std::vector<TensorData>;

enum class Precision { kF32, kF16 };
// Unit roundoff of a precision.
double UnitRoundoff(Precision precision);

// A way of running a TensorFlow Lite model. Roads are compared with the
// reference (the runtime's builtin CPU kernels, one thread).
class Road {
 public:
  virtual ~Road() = default;
  virtual std::string name() const = 0;
  virtual Precision precision() const = 0;
  // Runs the model on `inputs` (in the model's input order) and returns its
  // outputs (in output order), or a status saying why it cannot.
  virtual absl::StatusOr<Tensors> Run(absl::string_view model,
                                      const Tensors& inputs) = 0;
};

using RoadFactory = std::function<std::unique_ptr<Road>()>;
// Roads are registered by name; false if the name is taken.
bool RegisterRoad(const std::string& name, RoadFactory factory);
absl::StatusOr<std::unique_ptr<Road>> CreateRoad(absl::string_view name);
std::vector<std::string> RoadNames();

// Custom operators every run on the runtime resolves (the reference's and
// the CPU roads'), for models holding them: `name` at `version`, run by
// `registration`, which must outlive every run. False if that name and
// version are taken by another registration.
bool RegisterCustomOperator(const std::string& name, int version,
                            const TfLiteRegistration* registration);

// Runs `model` on the runtime with `threads` threads and, if given, the
// delegate; the building block of the CPU roads. `reports`, if given,
// receives the runtime's error-reporter lines (the first 16), also on
// success.
absl::StatusOr<Tensors> RunOnRuntime(
    absl::string_view model, const Tensors& inputs, int threads,
    TfLiteDelegate* delegate, std::vector<std::string>* reports = nullptr);

// The reference road: builtin CPU kernels, no delegate, one thread.
std::unique_ptr<Road> MakeReferenceRoad();

// Checks what the project's engine promises to refuse (tensors above 4-D,
// unknown dimensions, operator variants it does not build); roads standing
// in for the engine apply it first. The status names the operator.
absl::Status CheckEngineContract(absl::string_view model);

}  // namespace orvanta::engine_oracle

#endif  // SORVANE_TESTING_ORACLE_ROAD_H_
