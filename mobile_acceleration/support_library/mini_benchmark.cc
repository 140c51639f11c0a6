/*
 * Supplies the factory that picks a mini benchmark. It uses the implementation registered under a
 * fixed name when one is linked in, and otherwise a no-op that proposes nothing.
 */
#include "mobile_acceleration/support_library/mini_benchmark.h"

#include "util/registration/registerer.h"

namespace acceleration {
namespace {

class NoopMiniBenchmark : public MiniBenchmark {
 public:
  Acceleration GetBestAcceleration() override { return Acceleration(); }
  void TriggerMiniBenchmark() override {}
  void LogEvents(EventHandler*) override {}
  void SetEventTimeoutForTesting(int64_t) override {}
  // Returns -1 here, as opposed to a real count of zero or more.
  int32_t NumRemainingAccelerationTests() override { return -1; }
};

using MiniBenchmarkRegisterer =
    util_registration::FactoryRegisterer<MiniBenchmark,
                                         const MinibenchmarkSettings&,
                                         const std::string&, const std::string&>;

}  // namespace

std::unique_ptr<MiniBenchmark> CreateMiniBenchmark(
    const MinibenchmarkSettings& settings, const std::string& model_namespace,
    const std::string& model_id) {
  constexpr char kName[] = "MiniBenchmarkImpl";
  // When no implementation is registered under that name, the no-op fallback below is returned
  // instead.
  if (MiniBenchmarkRegisterer::IsRegistered(kName)) {
    return MiniBenchmarkRegisterer::CreateByNameOrDie(kName, settings,
                                                      model_namespace, model_id);
  }
  return std::make_unique<NoopMiniBenchmark>();
}

}  // namespace acceleration
