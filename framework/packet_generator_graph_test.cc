/*
 * Tests PacketGeneratorGraph in two forms: on a ValidatedGraphConfig with an optional executor,
 * and in the standalone InitializeGraph/ProcessGraph form. Helper generators and a side-packet
 * calculator are registered here. RendezvousGenerator only succeeds when three copies run at once.
 * It and ThreadRecordingGenerator append their thread ids to a list guarded by recorder_mutex.
 * That list and the rendezvous counter outlive each test, so tests that read them reset them
 * first. The other tests cover chaining, per-run generators, generators left to the graph,
 * duplicate side-packet rules and how generator errors are combined.
 */
#include "framework/packet_generator_graph.h"

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "framework/calculator_base.h"
#include "framework/packet_generator.h"
#include "framework/thread_pool_executor.h"
#include "framework/tool/testdata/test_packet_generators.h"
#include "gmock/gmock.h"
#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"

// Packet generators are a deprecated part of the graph description that
// this code still runs.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace orvanta {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Records the thread it runs on, and waits until `kRendezvousCount`
// generators of its kind are running at the same time (or gives up).
absl::Mutex recorder_mutex;
// Both recording generators append here under recorder_mutex, so the order is the order in which
// they took the lock.
std::vector<std::thread::id> recorded_threads ABSL_GUARDED_BY(recorder_mutex);
// Counts RendezvousGenerator calls that have arrived. It is never decremented, so a test resets it
// to zero before relying on the rendezvous.
int running_rendezvous ABSL_GUARDED_BY(recorder_mutex) = 0;

class RendezvousGenerator : public test::IntToIntGenerator {
 public:
  // Equals the number of generators RunsIndependentGeneratorsInParallel creates, so the wait below
  // is met only if all of them are running together.
  static constexpr int kRendezvousCount = 3;
  // AwaitWithTimeout releases recorder_mutex while waiting and retakes it before returning, which
  // lets the other copies enter and raise the counter. If fewer than kRendezvousCount copies can
  // run at once, the waiting ones fail after twenty seconds.
  static absl::Status Generate(const kavemi::PacketGeneratorOptions&,
                               const PacketSet& inputs, PacketSet* outputs) {
    absl::MutexLock lock(&recorder_mutex);
    recorded_threads.push_back(std::this_thread::get_id());
    ++running_rendezvous;
    // Unary plus turns the captureless lambda into a plain function pointer, the form
    // absl::Condition takes together with its argument pointer.
    if (!recorder_mutex.AwaitWithTimeout(
            absl::Condition(
                +[](int* running) { return *running >= kRendezvousCount; },
                &running_rendezvous),
            absl::Seconds(20))) {
      return absl::DeadlineExceededError("generators did not run together");
    }
    // Copies the input unchanged, so out<i> carries the int i.
    outputs->Get("", 0) = inputs.Get("", 0);
    return absl::OkStatus();
  }
};
REGISTER_PACKET_GENERATOR(RendezvousGenerator);

class ThreadRecordingGenerator : public test::IntToIntGenerator {
 public:
  // Records without waiting, so on one thread its entries follow the order in which the generators
  // actually ran.
  static absl::Status Generate(const kavemi::PacketGeneratorOptions&,
                               const PacketSet& inputs, PacketSet* outputs) {
    absl::MutexLock lock(&recorder_mutex);
    recorded_threads.push_back(std::this_thread::get_id());
    outputs->Get("", 0) = inputs.Get("", 0);
    return absl::OkStatus();
  }
};
REGISTER_PACKET_GENERATOR(ThreadRecordingGenerator);

// A calculator that makes an int side packet while the graph runs.
class SidePacketSourceCalculator : public CalculatorBase {
 public:
  // Declares only an int output side packet: something a generator may depend on, but which exists
  // only once the graph runs.
  static absl::Status GetContract(CalculatorContract* cc) {
    cc->OutputSidePackets().Get("", 0).Set<int>();
    return absl::OkStatus();
  }
  absl::Status Process(CalculatorContext*) override { return absl::OkStatus(); }
};
REGISTER_CALCULATOR(SidePacketSourceCalculator);

// Builds a one-input, one-output generator config for the standalone tests, with no options set.
kavemi::PacketGeneratorConfig Generator(const std::string& type,
                                        const std::string& input,
                                        const std::string& output) {
  kavemi::PacketGeneratorConfig config;
  config.set_packet_generator(type);
  config.add_input_side_packet(input);
  config.add_output_side_packet(output);
  return config;
}

// A parse failure marks the test failed without stopping it; the caller's Initialize assertion
// then decides whether the test continues.
kavemi::CalculatorGraphConfig ParseGeneratorConfig(const std::string& text) {
  kavemi::CalculatorGraphConfig config;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &config));
  return config;
}

std::map<std::string, int> IntValues(
    const std::map<std::string, Packet>& packets) {
  std::map<std::string, int> values;
  // Get<int> stops the process on a non-int packet, so pass only maps of int packets.
  for (const auto& [name, packet] : packets) values[name] = packet.Get<int>();
  return values;
}

// With no generators, a run's output is the base packets merged with that run's packets: {a:1}
// plus {b:2} gives {a:1, b:2}.
TEST(PacketGeneratorGraphTest, WithoutGeneratorsPassesSidePacketsThrough) {
  PacketGeneratorGraph graph;
  ASSERT_TRUE(graph.InitializeGraph({{"a", MakePacket<int>(1)}}, {}, {}).ok());
  EXPECT_THAT(graph.NonBaseGenerators(), IsEmpty());
  std::map<std::string, Packet> output;
  ASSERT_TRUE(graph.ProcessGraph({{"b", MakePacket<int>(2)}}, &output).ok());
  EXPECT_EQ(IntValues(output), (std::map<std::string, int>{{"a", 1}, {"b", 2}}));
  EXPECT_EQ(IntValues(graph.BasePackets()),
            (std::map<std::string, int>{{"a", 1}}));
}

// Listed out of order: the second generator reads what the first makes.
TEST(PacketGeneratorGraphTest, ChainedGeneratorsRunDuringInitialize) {
  // The same expectations must hold with the two-thread pool and with a null executor. Scheduling
  // by readiness rather than list order gives b=11, then c=12, either way.
  for (bool on_executor : {true, false}) {
    SCOPED_TRACE(on_executor ? "thread pool" : "calling thread");
    ValidatedGraphConfig validated;
    ASSERT_TRUE(validated
                    .Initialize(ParseGeneratorConfig(R"pb(
                      packet_generator {
                        packet_generator: "AddOneGenerator"
                        input_side_packet: "b"
                        output_side_packet: "c"
                      }
                      packet_generator {
                        packet_generator: "AddOneGenerator"
                        input_side_packet: "a"
                        output_side_packet: "b"
                      }
                    )pb"))
                    .ok());
    // Declared after validated and before graph, so the graph, which borrows both, is destroyed
    // first.
    ThreadPoolExecutor executor(2);
    PacketGeneratorGraph graph;
    ASSERT_TRUE(graph
                    .Initialize(&validated, on_executor ? &executor : nullptr,
                                {{"a", MakePacket<int>(10)}})
                    .ok());
    EXPECT_EQ(IntValues(graph.BasePackets()),
              (std::map<std::string, int>{{"a", 10}, {"b", 11}, {"c", 12}}));
    EXPECT_THAT(graph.NonBaseGenerators(), IsEmpty());
    std::map<std::string, Packet> output;
    // Pre-filled with a sentinel, to show that RunGraphSetup replaces the vector's contents rather
    // than appending to them.
    std::vector<int> not_run = {7};
    ASSERT_TRUE(graph.RunGraphSetup({}, &output, &not_run).ok());
    // Every generator ran during Initialize, so a run with no new side packets outputs exactly the
    // base packets.
    EXPECT_EQ(IntValues(output), IntValues(graph.BasePackets()));
    EXPECT_THAT(not_run, IsEmpty());
  }
}

// The second generator's input arrives only per run, so it is non-base, while the first generator
// runs once at initialisation.
TEST(PacketGeneratorGraphTest, GeneratorNeedingRunSidePacketRunsPerRun) {
  PacketGeneratorGraph graph;
  ASSERT_TRUE(graph
                  .InitializeGraph(
                      {{"a", MakePacket<int>(1)}}, {},
                      {Generator("AddOneGenerator", "a", "b"),
                       Generator("AddOneGenerator", "run_input", "run_output")})
                  .ok());
  EXPECT_EQ(IntValues(graph.BasePackets()),
            (std::map<std::string, int>{{"a", 1}, {"b", 2}}));
  ASSERT_EQ(graph.NonBaseGenerators().size(), 1u);
  std::vector<kavemi::PacketGeneratorConfig> non_base =
      graph.GetNonBaseGenerators();
  ASSERT_EQ(non_base.size(), 1u);
  ASSERT_EQ(non_base[0].input_side_packet_size(), 1);
  EXPECT_EQ(non_base[0].input_side_packet(0), "run_input");

  // Each run starts again from the base packets.
  for (int run_input : {5, 50}) {
    std::map<std::string, Packet> output;
    ASSERT_TRUE(
        graph.ProcessGraph({{"run_input", MakePacket<int>(run_input)}}, &output)
            .ok());
    // run_output is recomputed from each run's input: 5 gives 6, then 50 gives 51. Nothing from
    // the earlier run remains in output.
    EXPECT_EQ(IntValues(output), (std::map<std::string, int>{
                                     {"a", 1},
                                     {"b", 2},
                                     {"run_input", run_input},
                                     {"run_output", run_input + 1}}));
  }

  // A run without the side packet fails the graph's required check.
  std::map<std::string, Packet> output;
  // Unlike a packet made by a calculator, which defers its generator (next test), a missing side
  // packet that no node makes is an error.
  absl::Status status = graph.ProcessGraph({}, &output);
  EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument);
  EXPECT_THAT(std::string(status.message()), HasSubstr("\"run_input\" is required"));
}

// A generator reading what a calculator makes cannot run before the run;
// the graph runs it as a node.
TEST(PacketGeneratorGraphTest, ReportsGeneratorsThatCannotRunBeforeTheRun) {
  ValidatedGraphConfig validated;
  ASSERT_TRUE(validated
                  .Initialize(ParseGeneratorConfig(R"pb(
                    node {
                      calculator: "SidePacketSourceCalculator"
                      output_side_packet: "from_node"
                    }
                    packet_generator {
                      packet_generator: "AddOneGenerator"
                      input_side_packet: "from_node"
                      output_side_packet: "late"
                    }
                    packet_generator {
                      packet_generator: "AddOneGenerator"
                      input_side_packet: "a"
                      output_side_packet: "b"
                    }
                  )pb"))
                  .ok());
  PacketGeneratorGraph graph;
  ASSERT_TRUE(
      graph.Initialize(&validated, nullptr, {{"a", MakePacket<int>(1)}}).ok());
  ASSERT_EQ(graph.NonBaseGenerators().size(), 1u);
  // The index refers to the validated config's packet_generator list, so the test looks up that
  // entry's output instead of assuming a position.
  const int late = graph.NonBaseGenerators()[0];
  EXPECT_EQ(validated.Config().packet_generator(late).output_side_packet(0),
            "late");
  std::map<std::string, Packet> output;
  std::vector<int> not_run;
  // The calculator's output does not exist before the run, so the generator stays unrun and its
  // index comes back for the graph to schedule as a node.
  ASSERT_TRUE(graph.RunGraphSetup({}, &output, &not_run).ok());
  EXPECT_THAT(not_run, ElementsAre(late));
  // output holds only what exists before the run: a from the base packets and b, made during
  // Initialize.
  EXPECT_EQ(IntValues(output), (std::map<std::string, int>{{"a", 1}, {"b", 2}}));

  // Supplying what the calculator makes is refused.
  absl::Status status =
      graph.RunGraphSetup({{"from_node", MakePacket<int>(3)}}, &output);
  // InitializeGraph uses the same code and text for a given packet that is also generated (next
  // test).
  EXPECT_EQ(status.code(), absl::StatusCode::kUnknown);
  EXPECT_EQ(status.message(),
            "Side packet \"from_node\" is both provided and generated by a "
            "PacketGenerator.");
}

// Checks both duplicate rules. A given side packet that a generator also outputs is refused at
// initialisation. A run side packet whose name is already a base packet is refused per run with
// AlreadyExists.
TEST(PacketGeneratorGraphTest, RefusesSidePacketsGivenTwiceOrAlsoGenerated) {
  const std::vector<kavemi::PacketGeneratorConfig> generators = {
      Generator("AddOneGenerator", "a", "b")};
  {
    PacketGeneratorGraph graph;
    absl::Status status = graph.InitializeGraph(
        {{"a", MakePacket<int>(1)}, {"b", MakePacket<int>(1)}}, {}, generators);
    EXPECT_EQ(status.code(), absl::StatusCode::kUnknown);
    EXPECT_EQ(status.message(),
              "Side packet \"b\" is both provided and generated by a "
              "PacketGenerator.");
  }
  PacketGeneratorGraph graph;
  ASSERT_TRUE(
      graph.InitializeGraph({{"a", MakePacket<int>(1)}}, {}, generators).ok());
  std::map<std::string, Packet> output;
  absl::Status status =
      graph.ProcessGraph({{"a", MakePacket<int>(2)}}, &output);
  EXPECT_EQ(status.code(), absl::StatusCode::kAlreadyExists);
  EXPECT_EQ(status.message(), "Side packet \"a\" was defined twice.");
}

// Each failure must come back wrapped: the case's code, a message starting with the
// PacketGeneratorGraph prefix, and every listed text somewhere in it.
TEST(PacketGeneratorGraphTest, CombinesErrorsOfGenerators) {
  struct Case {
    const char* label;
    std::vector<kavemi::PacketGeneratorConfig> generators;
    std::map<std::string, Packet> side_packets;
    absl::StatusCode code;
    std::vector<std::string> texts;
  };
  for (const Case& c : std::vector<Case>{
           {"generate fails",
            {Generator("FailingGenerator", "text", "x")},
            {{"text", MakePacket<std::string>("out of paper")}},
            absl::StatusCode::kFailedPrecondition,
            {"FailingGenerator::Generate() failed. out of paper"}},
           {"output of the wrong type",
            {Generator("WrongOutputGenerator", "a", "x")},
            {{"a", MakePacket<int>(1)}},
            absl::StatusCode::kInvalidArgument,
            {"WrongOutputGenerator::Generate() output packets were of "
             "incorrect type: "}},
           // Both are found in one scheduling pass, so both are reported.
           {"inputs of the wrong type",
            {Generator("AddOneGenerator", "s1", "x"),
             Generator("AddOneGenerator", "s2", "y")},
            {{"s1", MakePacket<std::string>("1")},
             {"s2", MakePacket<std::string>("2")}},
            absl::StatusCode::kInvalidArgument,
            {"AddOneGenerator had invalid configuration.",
             "Input side packet \"s1\" for PacketGenerator \"AddOneGenerator\" "
             "is not of the correct type: ",
             "Input side packet \"s2\" for PacketGenerator \"AddOneGenerator\" "
             "is not of the correct type: "}},
       }) {
    SCOPED_TRACE(c.label);
    PacketGeneratorGraph graph;
    absl::Status status = graph.InitializeGraph(c.side_packets, {}, c.generators);
    EXPECT_EQ(status.code(), c.code);
    EXPECT_THAT(std::string(status.message()),
                ::testing::StartsWith("PacketGeneratorGraph failed.\n"));
    for (const std::string& text : c.texts) {
      EXPECT_THAT(std::string(status.message()), HasSubstr(text));
    }
    // Nothing runs on what the failed initialisation left behind.
    std::map<std::string, Packet> output;
    EXPECT_FALSE(graph.ProcessGraph({}, &output).ok());
  }
}

// The packets made before a failure stay; later generators do not run.
TEST(PacketGeneratorGraphTest, FailureDuringRunStopsFurtherGenerators) {
  // The failing generator reads a run packet, so both generators are non-base and run in
  // ProcessGraph. y depends on x, which is never made.
  PacketGeneratorGraph graph;
  ASSERT_TRUE(graph
                  .InitializeGraph({}, {},
                                   {Generator("FailingGenerator", "text", "x"),
                                    Generator("AddOneGenerator", "x", "y")})
                  .ok());
  std::map<std::string, Packet> output;
  absl::Status status = graph.ProcessGraph(
      {{"text", MakePacket<std::string>("jammed")}}, &output);
  EXPECT_EQ(status.code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_THAT(std::string(status.message()), HasSubstr("jammed"));
  // text enters output before any generator runs, so it survives the failure.
  EXPECT_EQ(output.count("text"), 1u);
  EXPECT_EQ(output.count("y"), 0u);
}

TEST(PacketGeneratorGraphTest, RunsIndependentGeneratorsInParallel) {
  {
    // Clears state left by any earlier test in this process before counting.
    absl::MutexLock lock(&recorder_mutex);
    recorded_threads.clear();
    running_rendezvous = 0;
  }
  std::vector<kavemi::PacketGeneratorConfig> generators;
  std::map<std::string, Packet> side_packets;
  // Makes kRendezvousCount independent generators, in<i> to out<i>. All inputs exist from the
  // start, so every one is runnable in the first pass.
  for (int i = 0; i < RendezvousGenerator::kRendezvousCount; ++i) {
    const std::string n = std::to_string(i);
    generators.push_back(Generator("RendezvousGenerator", "in" + n, "out" + n));
    side_packets["in" + n] = MakePacket<int>(i);
  }
  PacketGeneratorGraph graph;
  // Succeeds only if the owned pool ran all three together; otherwise each of them would time out.
  ASSERT_TRUE(graph.InitializeGraph(side_packets, {}, generators).ok());
  EXPECT_EQ(graph.BasePackets().at("out2").Get<int>(), 2);
  absl::MutexLock lock(&recorder_mutex);
  ASSERT_EQ(recorded_threads.size(), 3u);
  // Shows that the generators ran off the calling thread and on at least two distinct threads.
  EXPECT_NE(recorded_threads[0], std::this_thread::get_id());
  EXPECT_NE(recorded_threads[0], recorded_threads[1]);
}

// With a null executor every generator runs on the test thread, including b to c, which must wait
// for a to b.
TEST(PacketGeneratorGraphTest, WithoutExecutorRunsOnCallingThreadInOrder) {
  {
    absl::MutexLock lock(&recorder_mutex);
    recorded_threads.clear();
  }
  ValidatedGraphConfig validated;
  ASSERT_TRUE(validated
                  .Initialize(ParseGeneratorConfig(R"pb(
                    packet_generator {
                      packet_generator: "ThreadRecordingGenerator"
                      input_side_packet: "a"
                      output_side_packet: "b"
                    }
                    packet_generator {
                      packet_generator: "ThreadRecordingGenerator"
                      input_side_packet: "b"
                      output_side_packet: "c"
                    }
                    packet_generator {
                      packet_generator: "ThreadRecordingGenerator"
                      input_side_packet: "d"
                      output_side_packet: "e"
                    }
                  )pb"))
                  .ok());
  PacketGeneratorGraph graph;
  ASSERT_TRUE(graph
                  .Initialize(&validated, nullptr,
                              {{"a", MakePacket<int>(1)},
                               {"d", MakePacket<int>(2)}})
                  .ok());
  // ThreadRecordingGenerator copies its input, so b and c carry a's 1 and e carries d's 2.
  EXPECT_THAT(IntValues(graph.BasePackets()),
              UnorderedElementsAre(std::pair<const std::string, int>("a", 1),
                                   std::pair<const std::string, int>("b", 1),
                                   std::pair<const std::string, int>("c", 1),
                                   std::pair<const std::string, int>("d", 2),
                                   std::pair<const std::string, int>("e", 2)));
  absl::MutexLock lock(&recorder_mutex);
  EXPECT_THAT(recorded_threads,
              ElementsAre(std::this_thread::get_id(), std::this_thread::get_id(),
                          std::this_thread::get_id()));
}

// Errors from validating the configuration, such as an unregistered generator name, come back
// without the prefix that generator failures get.
TEST(PacketGeneratorGraphTest, InvalidConfigurationIsReturnedUnchanged) {
  PacketGeneratorGraph graph;
  absl::Status status = graph.InitializeGraph(
      {}, {}, {Generator("NoSuchGenerator", "a", "b")});
  EXPECT_FALSE(status.ok());
  EXPECT_THAT(std::string(status.message()), HasSubstr("NoSuchGenerator"));
  EXPECT_THAT(std::string(status.message()),
              ::testing::Not(HasSubstr("PacketGeneratorGraph failed.")));
}

}  // namespace
}  // namespace orvanta
