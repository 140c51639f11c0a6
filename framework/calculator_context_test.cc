/*
 * Tests how a context manager hands out calculator contexts for sequential and parallel nodes, and
 * how a context and its node state expose streams, node facts, options, services and counters. The
 * fixture builds one node state and one manager. Prepare initialises the manager and runs
 * PrepareForRun with a callback that counts every context it is given, so tests can tell a newly
 * built context from a reused one. In the parallel case, contexts are prepared per timestamp,
 * recycled from the front, and expected back in the same order. The counter test shares one
 * factory between two states and increments one counter from several threads.
 */
#include "framework/calculator_context.h"

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/status/status.h"
#include "gtest/gtest.h"
#include "framework/calculator.pb.h"
#include "framework/calculator_context_manager.h"
#include "framework/calculator_state.h"
#include "framework/counter_factory.h"
#include "framework/graph_service.h"
#include "framework/timestamp.h"
#include "framework/tool/tag_map.h"

namespace orvanta {
namespace {

// Aborts the test binary through CHECK_OK on a malformed entry list instead of returning an error,
// so the helper can be used directly inside initialisers and call arguments.
std::shared_ptr<tool::TagMap> TagMapOf(std::vector<std::string> entries) {
  auto tag_map = tool::TagMap::Create(entries);
  CHECK_OK(tag_map.status());
  return *tag_map;
}

class CalculatorContextManagerTest : public ::testing::Test {
 protected:
  // The state is named "node", has id 0 and type "Calc", an empty node config and a null last
  // argument; state_ is declared before manager_, so it is built first and destroyed last.
  CalculatorContextManagerTest()
      : state_("node", 0, "Calc", kavemi::CalculatorGraphConfig::Node(),
               nullptr) {}

  // Must run before any other manager call in a fixture test: it gives one untagged input "in" and
  // one output tagged "OUT", and installs the counting callback that PrepareForRun passes each
  // context it sets up.
  void Prepare(bool parallel) {
    manager_.Initialize(&state_, TagMapOf({"in"}), TagMapOf({"OUT:out"}),
                        parallel);
    ASSERT_TRUE(manager_
                    .PrepareForRun([this](CalculatorContext*) {
                      ++contexts_connected_;
                      return absl::OkStatus();
                    })
                    .ok());
  }

  CalculatorState state_;
  CalculatorContextManager manager_;
  // Grows by one each time the PrepareForRun callback runs, that is once per context the manager
  // builds.
  int contexts_connected_ = 0;
};

TEST_F(CalculatorContextManagerTest, SequentialNodeUsesTheDefaultContext) {
  Prepare(/*parallel=*/false);
  CalculatorContext* context = manager_.GetDefaultCalculatorContext();
  // A sequential node maps every timestamp to the single default context, so the callback ran only
  // once and no context counts as active.
  EXPECT_EQ(manager_.PrepareCalculatorContext(Timestamp(1)), context);
  EXPECT_EQ(manager_.PrepareCalculatorContext(Timestamp(2)), context);
  EXPECT_FALSE(manager_.HasActiveContexts());
  EXPECT_EQ(contexts_connected_, 1);

  // The default context starts at Timestamp::Unset(); after Done is pushed it reads back as the
  // input timestamp and exactly one timestamp is held.
  EXPECT_EQ(context->InputTimestamp(), Timestamp::Unset());
  manager_.PushInputTimestampToContext(context, Timestamp::Done());
  EXPECT_EQ(context->InputTimestamp(), Timestamp::Done());
  EXPECT_EQ(manager_.NumberOfContextTimestamps(*context), 1);
}

TEST_F(CalculatorContextManagerTest, ParallelContextsAreReusedInOrder) {
  Prepare(/*parallel=*/true);
  std::vector<CalculatorContext*> first;
  for (int t : {1, 2, 3}) {
    first.push_back(manager_.PrepareCalculatorContext(Timestamp(t)));
  }
  EXPECT_NE(first[0], first[1]);
  EXPECT_NE(first[1], first[2]);
  EXPECT_NE(first[0], manager_.GetDefaultCalculatorContext());
  // Three timestamps outstanding at once need three contexts besides the default one, so the
  // callback has run four times.
  EXPECT_EQ(contexts_connected_, 4);  // default + three new

  Timestamp front;
  EXPECT_EQ(manager_.GetFrontCalculatorContext(&front), first[0]);
  EXPECT_EQ(front, Timestamp(1));
  // One recycle per prepared context empties the active set; the front was the context for
  // Timestamp(1), the first one prepared.
  for (int i = 0; i < 3; ++i) manager_.RecycleCalculatorContext();
  EXPECT_FALSE(manager_.HasActiveContexts());

  for (int i = 0; i < 3; ++i) {
    // Timestamps 4, 5 and 6 are expected to get the contexts first used for 1, 2 and 3, in that
    // order, with no new context built.
    EXPECT_EQ(manager_.PrepareCalculatorContext(Timestamp(4 + i)), first[i]);
  }
  EXPECT_EQ(contexts_connected_, 4);  // nothing new was built
  EXPECT_TRUE(manager_.HasActiveContexts());
  // Contexts still active when the run ends are dropped by CleanupAfterRun.
  manager_.CleanupAfterRun();
  EXPECT_FALSE(manager_.HasActiveContexts());
}

TEST_F(CalculatorContextManagerTest, ParallelTimestampMayBeInFlightOnce) {
  Prepare(/*parallel=*/true);
  manager_.PrepareCalculatorContext(Timestamp(1));
  // In parallel mode a timestamp that already has an active context must not be prepared again;
  // the manager is expected to crash with this message.
  EXPECT_DEATH(manager_.PrepareCalculatorContext(Timestamp(1)),
               "Multiple invocations with the same timestamps");
}

TEST_F(CalculatorContextManagerTest, ShardSetupFailureIsReturned) {
  manager_.Initialize(&state_, TagMapOf({"in"}), TagMapOf({}), false);
  // A failing setup callback is expected to come back from PrepareForRun with its status code
  // unchanged.
  absl::Status status = manager_.PrepareForRun([](CalculatorContext*) {
    return absl::InternalError("no shards");
  });
  EXPECT_EQ(status.code(), absl::StatusCode::kInternal);
}

TEST(CalculatorContextTest, StreamViewsPointAtTheShards) {
  CalculatorState state("node", 0, "Calc",
                        kavemi::CalculatorGraphConfig::Node(), nullptr);
  CalculatorContext context(&state, TagMapOf({"A:a", "B:b"}),
                            TagMapOf({"OUT:out"}));
  const InputStreamSet& inputs = context.InputStreams();
  // The stream accessors and their short aliases are expected to return the very same objects,
  // compared by address, not copies.
  EXPECT_EQ(&inputs, &context.InputStreams());
  EXPECT_EQ(&inputs.Get("B", 0), &context.Inputs().Get("B", 0));
  EXPECT_EQ(&context.OutputStreams().Get("OUT", 0),
            &context.Outputs().Get("OUT", 0));
  EXPECT_TRUE(inputs.Get("A", 0).IsEmpty());
}

TEST(CalculatorContextTest, NodeFactsOptionsAndServices) {
  kavemi::CalculatorGraphConfig::Node config;
  config.set_calculator("Calc");
  CalculatorState state("my_node", 4, "Calc", config, nullptr);
  CalculatorContext context(&state, TagMapOf({}), TagMapOf({}));
  EXPECT_EQ(context.NodeName(), "my_node");
  EXPECT_EQ(context.NodeId(), 4);
  EXPECT_EQ(context.CalculatorType(), "Calc");
  // Without options in the config, Options() is expected to be the shared default instance,
  // compared by address.
  EXPECT_EQ(&context.Options(), &kavemi::CalculatorOptions::default_instance());
  EXPECT_EQ(context.GetProfilingContext(), nullptr);

  static constexpr GraphService<std::string> kNameService("kNameService");
  EXPECT_TRUE(
      state.GetServiceManager().GetServicePacket(kNameService).IsEmpty());
  // The context was built before the service packet was set, yet it sees the packet afterwards, so
  // services are read at call time rather than captured at construction.
  EXPECT_FALSE(context.Service(kNameService).IsAvailable());
  ASSERT_TRUE(state
                  .SetServicePacket(kNameService,
                                    MakePacket<std::shared_ptr<std::string>>(
                                        std::make_shared<std::string>("x")))
                  .ok());
  EXPECT_EQ(context.Service(kNameService).GetObject(), "x");
}

TEST(CalculatorContextTest, CountersAreNamedPerNode) {
  BasicCounterFactory factory;
  CalculatorState a("a", 0, "Calc", kavemi::CalculatorGraphConfig::Node(),
                    nullptr);
  CalculatorState b("b", 1, "Calc", kavemi::CalculatorGraphConfig::Node(),
                    nullptr);
  a.SetCounterFactory(&factory);
  b.SetCounterFactory(&factory);
  Counter* a_frames = a.GetCounter("frames");
  EXPECT_EQ(a.GetCounter("frames"), a_frames);
  EXPECT_NE(b.GetCounter("frames"), a_frames);
  // Counters are named with the node name and a dash: "frames" on node "a" is "a-frames" in the
  // shared factory, so node "b" gets a separate counter.
  EXPECT_EQ(factory.GetCounter("a-frames"), a_frames);

  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    // Each of four threads adds 1000 single increments and then 2, so the expected total is 4 *
    // 1002 = 4008; a lost update under concurrent GetCounter and Increment would make it lower.
    threads.emplace_back([&] {
      for (int j = 0; j < 1000; ++j) a.GetCounter("frames")->Increment();
      a.GetCounter("frames")->IncrementBy(2);
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(a_frames->Get(), 4 * 1002);

  a.ResetBetweenRuns();
  // After ResetBetweenRuns the state no longer holds a counter factory, and GetCounter is expected
  // to fail a check that names counter_factory_.
  EXPECT_DEATH(a.GetCounter("frames"), "counter_factory_");
}

}  // namespace
}  // namespace orvanta
