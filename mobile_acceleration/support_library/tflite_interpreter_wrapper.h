#ifndef MOBILE_ACCELERATION_SUPPORT_LIBRARY_TFLITE_INTERPRETER_WRAPPER_H_
#define MOBILE_ACCELERATION_SUPPORT_LIBRARY_TFLITE_INTERPRETER_WRAPPER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/synchronization/mutex.h"
#include "compat/tflite/delegate_registry.h"
#include "compat/tflite/interpreter.h"
#include "compat/tflite/interpreter_builder.h"
#include "flatbuffers/flatbuffers.h"
#include "mobile_acceleration/support_library/acceleration.pb.h"
#include "mobile_acceleration/support_library/analytics.h"
#include "mobile_acceleration/support_library/mini_benchmark.h"
#include "mobile_acceleration/support_library/watchdog.h"
#include "util/time/clock.h"

namespace acceleration {
namespace regular {

// What the wrapper hands to the caller's interpreter initializer.
struct InterpreterCreationResources {
  TfLiteDelegate* optional_delegate = nullptr;  // not owned; null: CPU build
  int32_t num_threads = -1;                     // -1: the builder's default

  void ApplyTo(tflite::InterpreterBuilder* builder) const {
    if (optional_delegate != nullptr) builder->AddDelegate(optional_delegate);
    if (num_threads != -1) builder->SetNumThreads(num_threads);
  }
};

// Owns one model's interpreter and the acceleration that runs it: chooses
// and creates the delegate the settings ask for, has the caller's
// initializer build the interpreter, falls back to the CPU where allowed,
// and runs inferences, reporting each step to analytics and watching
// delegated stages for hangs. Initialized once; used by one thread at a
// time.
class TfLiteInterpreterWrapper {
 public:
  using InterpreterInitializer = std::function<absl::Status(
      const InterpreterCreationResources&, std::unique_ptr<tflite::Interpreter>*)>;

  explicit TfLiteInterpreterWrapper(EventType event_type);
  TfLiteInterpreterWrapper(const std::string& model_namespace,
                           EventType event_type);
  // `clock` is not owned and must outlive the wrapper.
  TfLiteInterpreterWrapper(const std::string& model_namespace,
                           EventType event_type, util::Clock* clock);
  TfLiteInterpreterWrapper(const TfLiteInterpreterWrapper&) = delete;
  TfLiteInterpreterWrapper& operator=(const TfLiteInterpreterWrapper&) = delete;
  virtual ~TfLiteInterpreterWrapper();

  absl::Status InitializeWithFallback(InterpreterInitializer initializer,
                                      const Acceleration& acceleration);
  // `set_inputs` fills the input tensors of the interpreter it is given.
  absl::Status InvokeWithFallback(
      const std::function<absl::Status(tflite::Interpreter*)>& set_inputs);

  // Null before a successful initialization.
  tflite::Interpreter* interpreter() { return interpreter_.get(); }

  std::string ModelNamespace() const;
  std::string ModelID() const;
  std::string DelegateName() const;

 private:
  void WriteDefaultsToAccelerationMember();
  absl::Status InitializeWithFallbackInner();
  absl::Status InitializeDelegate();
  absl::Status LoadDelegatePlugin(const std::string& name,
                                  const tflite::TFLiteSettings& settings);
  int DelegateErrno();
  static bool CheckCancelled(void* wrapper);

  // Declaration order is release order reversed: the interpreter goes before
  // the delegate it may use, the delegate last through its own deleter.
  tflite::TfLiteDelegatePtr delegate_{nullptr, [](TfLiteDelegate*) {}};
  std::unique_ptr<tflite::delegates::DelegatePluginInterface> delegate_plugin_;
  InterpreterInitializer interpreter_initializer_;
  bool nnapi_delegate_in_use_ = false;
  Acceleration acceleration_;
  Acceleration cpu_acceleration_;
  // Holds the settings table the plug-in reads.
  flatbuffers::FlatBufferBuilder flatbuffer_builder_;
  EventType event_type_;
  bool fallback_happened_ = false;
  bool allow_compilation_fallback_ = false;
  bool allow_execution_fallback_ = false;
  int32_t invocation_count_ = 0;
  std::string model_namespace_;
  std::string model_id_ = "unknown_model_id";
  std::unique_ptr<tflite::Interpreter> interpreter_;
  int32_t num_interpreters_to_cache_ = 1;
  // Only reserved; no operation adds entries.
  std::vector<std::tuple<std::string, std::unique_ptr<tflite::Interpreter>,
                         int32_t>>
      interpreter_cache_;
  std::unique_ptr<WatchdogInterface> watchdog_;
  // Read by the runtime from inside Invoke.
  absl::Mutex cancellation_mutex_;
  bool cancelled_ ABSL_GUARDED_BY(cancellation_mutex_) = false;
  std::unique_ptr<MiniBenchmark> mini_benchmark_;
};

}  // namespace regular
}  // namespace acceleration

#endif  // MOBILE_ACCELERATION_SUPPORT_LIBRARY_TFLITE_INTERPRETER_WRAPPER_H_
