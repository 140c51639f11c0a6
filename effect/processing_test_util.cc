/*
 * Registers a pass-through calculator whose behaviour tests steer through one process-wide state
 * object: whether it blocks, which timestamps it drops or fails, and a record of what it saw. The
 * helpers and Process all touch that state under its one mutex, so tests can change it while graph
 * threads run. Tests set swallowed or failing timestamps before sending the frames they apply to.
 */
#include "effect/processing_test_util.h"

#include <utility>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_set.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "framework/calculator_base.h"
#include "framework/calculator_context.h"
#include "framework/calculator_contract.h"
#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"

namespace ombrix::effect::testing {
namespace {

// `swallowed` and `failing` hold input timestamp values; `record` gets one line per Process call,
// in call order.
struct GateState {
  absl::Mutex mutex;
  bool open ABSL_GUARDED_BY(mutex) = true;
  absl::flat_hash_set<int64_t> swallowed ABSL_GUARDED_BY(mutex);
  absl::flat_hash_set<int64_t> failing ABSL_GUARDED_BY(mutex);
  std::vector<std::string> record ABSL_GUARDED_BY(mutex);
};

GateState& State() {
  // Allocated once and never freed, so the state has no destructor at program exit.
  static GateState* state = new GateState;
  return *state;
}

class GateCalculator : public orvanta::CalculatorBase {
 public:
  static absl::Status GetContract(orvanta::CalculatorContract* cc) {
    // Input 0 is the frame, of any type; every later input is an int32 control, and the output
    // takes the frame's type.
    cc->Inputs().Get("", 0).SetAny();
    for (int i = 1; i < cc->Inputs().NumEntries(); ++i) {
      cc->Inputs().Get("", i).Set<int32_t>();
    }
    cc->Outputs().Get("", 0).SetSameAs(&cc->Inputs().Get("", 0));
    return absl::OkStatus();
  }
  absl::Status Open(orvanta::CalculatorContext* cc) override {
    // With a zero offset, the output's timestamp bound follows each input timestamp even when
    // nothing is emitted, which is how a swallowed frame still settles.
    cc->SetOffset(orvanta::TimestampDiff(0));
    return absl::OkStatus();
  }
  absl::Status Process(orvanta::CalculatorContext* cc) override {
    GateState& state = State();
    absl::MutexLock lock(&state.mutex);
    // Await releases the mutex while it waits, so OpenGate can take it and wake this call.
    state.mutex.Await(absl::Condition(&state.open));
    std::string line = absl::StrCat(cc->InputTimestamp().Value(), ":");
    // Builds, for example, "10:1,2", or "-" for a control with no packet at this timestamp.
    for (int i = 1; i < cc->Inputs().NumEntries(); ++i) {
      const auto& input = cc->Inputs().Get("", i);
      absl::StrAppend(
          &line, i > 1 ? "," : "",
          input.IsEmpty() ? "-" : absl::StrCat(input.Get<int32_t>()));
    }
    state.record.push_back(std::move(line));
    // The line is recorded before failing, so a failed invocation still appears in GateRecord.
    if (state.failing.contains(cc->InputTimestamp().Value())) {
      return absl::InternalError("gate failure");
    }
    const auto& frame = cc->Inputs().Get("", 0);
    // A call that received only controls has no frame to forward.
    if (!frame.IsEmpty() &&
        !state.swallowed.contains(cc->InputTimestamp().Value())) {
      cc->Outputs().Get("", 0).AddPacket(frame.Value());
    }
    return absl::OkStatus();
  }
};
REGISTER_CALCULATOR(GateCalculator);

}  // namespace

std::shared_ptr<Effect> LoadEffectForTest(const std::string& text) {
  EffectProto proto;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &proto));
  auto effect = Effect::LoadLocalEffect(proto);
  EXPECT_TRUE(effect.ok()) << effect.status();
  // Returns null after a failed expectation, so the test continues instead of stopping.
  return effect.ok() ? *effect : nullptr;
}

void CloseGate() {
  absl::MutexLock lock(&State().mutex);
  State().open = false;
}

void OpenGate() {
  absl::MutexLock lock(&State().mutex);
  State().open = true;
}

void SwallowFrameAt(int64_t timestamp) {
  absl::MutexLock lock(&State().mutex);
  State().swallowed.insert(timestamp);
}

void FailFrameAt(int64_t timestamp) {
  absl::MutexLock lock(&State().mutex);
  State().failing.insert(timestamp);
}

void ResetGate() {
  absl::MutexLock lock(&State().mutex);
  State().open = true;
  State().swallowed.clear();
  State().failing.clear();
  State().record.clear();
}

std::vector<std::string> GateRecord() {
  absl::MutexLock lock(&State().mutex);
  return State().record;
}

}  // namespace ombrix::effect::testing
