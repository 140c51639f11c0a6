/*
 * Tests the legacy calculator adapter: how the factory fills a contract, how the wrapper forwards
 * Open, Process, Close and SourceProcessOrder to a calculator bound to a real default context, and
 * the aborts when the context is misused. The factory builds the recording calculator with no
 * arguments. A global Calls pointer, set by the fixture for each test's lifetime, therefore lets
 * that calculator report what it was called with.
 */
#include "framework/legacy_calculator.h"

#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "framework/calculator.pb.h"
#include "framework/calculator_context_manager.h"
#include "framework/calculator_state.h"
#include "framework/tool/tag_map.h"
#include "gtest/gtest.h"

namespace orvanta {
namespace {

// Records what the adapter calls on it.
struct Calls {
  int open = 0;
  int process = 0;
  int close = 0;
  Timestamp seen = Timestamp::Unset();
};
// Set by the fixture's constructor and cleared by its destructor; the recording calculator
// dereferences it, so it is only valid inside a test.
Calls* calls = nullptr;

class RecordingLegacyCalculator : public kavemi::Calculator {
 public:
  static absl::Status FillExpectations(const kavemi::CalculatorOptions&,
                                       PacketTypeSet* inputs,
                                       PacketTypeSet* outputs,
                                       PacketTypeSet* input_side_packets) {
    // The input accepts any type and the output copies it. The side packet is typed only when the
    // node declares one.
    inputs->Get("", 0).SetAny();
    outputs->Get("", 0).SetSameAs(&inputs->Get("", 0));
    if (input_side_packets->NumEntries() > 0) {
      input_side_packets->Get("", 0).Set<int>();
    }
    return absl::OkStatus();
  }
  absl::Status Open() override {
    ++calls->open;
    return absl::OkStatus();
  }
  absl::Status Process() override {
    ++calls->process;
    calls->seen = InputTimestamp();
    // Always fails, so the test can check that the wrapper returns the status unchanged.
    return absl::InvalidArgumentError("bad frame");
  }
  absl::Status Close() override {
    ++calls->close;
    return absl::OkStatus();
  }
};

class ConstructorReadsInputs : public kavemi::Calculator {
 public:
  // SetContext has not run yet, so this call hits the context check and aborts.
  ConstructorReadsInputs() { Inputs(); }
  absl::Status Process() override { return absl::OkStatus(); }
};

std::shared_ptr<tool::TagMap> LegacyTagMapOf(std::vector<std::string> entries) {
  auto tag_map = tool::TagMap::Create(entries);
  CHECK_OK(tag_map.status());
  return *tag_map;
}

class LegacyCalculatorTest : public testing::Test {
 protected:
  LegacyCalculatorTest()
      : state_("node", 0, "RecordingLegacyCalculator",
               kavemi::CalculatorGraphConfig::Node(), nullptr) {
    calls = &calls_;
  }
  ~LegacyCalculatorTest() override { calls = nullptr; }

  // Builds a default context with no inputs and the given outputs. PrepareForRun gets a setup
  // callback that always succeeds.
  CalculatorContext* Prepare(std::vector<std::string> outputs) {
    manager_.Initialize(&state_, LegacyTagMapOf({}), LegacyTagMapOf(outputs),
                        false);
    CHECK_OK(manager_.PrepareForRun(
        [](CalculatorContext*) { return absl::OkStatus(); }));
    return manager_.GetDefaultCalculatorContext();
  }

  Calls calls_;
  CalculatorState state_;
  CalculatorContextManager manager_;
};

TEST_F(LegacyCalculatorTest, FactoryFillsContractFromFillExpectations) {
  internal::CalculatorBaseFactoryFor<RecordingLegacyCalculator> factory;
  EXPECT_EQ(factory.ContractMethodName(), "FillExpectations");

  kavemi::CalculatorGraphConfig::Node node;
  node.set_calculator("RecordingLegacyCalculator");
  node.add_input_stream("in");
  node.add_output_stream("out");
  node.add_input_side_packet("side");
  // FillExpectations never sees output side packets, so this one stays untyped and fails
  // validation below.
  node.add_output_side_packet("never_offered");
  CalculatorContract contract;
  ASSERT_TRUE(contract.Initialize(node).ok());
  ASSERT_TRUE(factory.GetContract(&contract).ok());
  EXPECT_TRUE(ValidatePacketTypeSet(contract.Inputs()).ok());
  EXPECT_TRUE(ValidatePacketTypeSet(contract.InputSidePackets()).ok());
  // Output side packets are not offered to FillExpectations.
  EXPECT_FALSE(ValidatePacketTypeSet(contract.OutputSidePackets()).ok());
}

TEST_F(LegacyCalculatorTest, WrapperForwardsToTheBoundCalculator) {
  CalculatorContext* context = Prepare({});
  internal::CalculatorBaseFactoryFor<RecordingLegacyCalculator> factory;
  std::unique_ptr<CalculatorBase> calculator =
      factory.CreateCalculator(context);

  // Passing null shows the wrapper never touches the context argument.
  EXPECT_TRUE(calculator->Open(nullptr).ok());
  // InputTimestamp in the legacy Process reads this value through the bound context.
  manager_.PushInputTimestampToContext(context, Timestamp(7));
  // Statuses pass through unchanged; the node adds its prefixes.
  EXPECT_EQ(calculator->Process(nullptr),
            absl::InvalidArgumentError("bad frame"));
  EXPECT_EQ(calls_.seen, Timestamp(7));
  // Without outputs, sources order last.
  EXPECT_EQ(calculator->SourceProcessOrder(context), Timestamp::Max());

  // A failed run still closes the calculator, which may hold resources.
  context->SetGraphStatus(absl::InternalError("run failed"));
  EXPECT_TRUE(calculator->Close(context).ok());
  EXPECT_EQ(calls_.open, 1);
  EXPECT_EQ(calls_.process, 1);
  EXPECT_EQ(calls_.close, 1);
}

TEST_F(LegacyCalculatorTest, MisuseOfTheContextStops) {
  CalculatorContext* context = Prepare({});
  // Each block must abort with the CHECK's message: reading inputs in a constructor, binding
  // twice, and binding to null.
  EXPECT_DEATH(ConstructorReadsInputs(),
               "Calculator context has not been initialized, you probably are "
               "doing something in the constructor that should be done in "
               "Open\\(\\)\\.");
  EXPECT_DEATH(
      {
        RecordingLegacyCalculator calculator;
        calculator.SetContext(context);
        calculator.SetContext(context);
      },
      "SetContext can only be called once.");
  EXPECT_DEATH(RecordingLegacyCalculator().SetContext(nullptr),
               "context != nullptr");
}

}  // namespace
}  // namespace orvanta
