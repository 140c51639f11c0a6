/*
 * Runs DemuxCalculator in real graphs, feeding the input and the selection through
 * TestGateCalculator so a case can settle a timestamp without a packet. DemuxRun builds one graph
 * per case, records o0..o2 together with their bounds, sends one input at 10 plus one selection,
 * and reports what each output saw at 10. Cases cover routing by SELECT index and by SELECTOR
 * text, with and without bound propagation, missing or malformed selections, and the tag rule for
 * SELECT.
 */
#include "calculators/core/demux_calculator.h"

#include <cstdint>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "calculators/core/graph_for_test.h"
#include "framework/calculator_graph.h"
#include "framework/packet.h"
#include "framework/timestamp.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace orvanta {
namespace {

using ::testing::HasSubstr;

// "input" and "select" reach the demux through gates (int -1: bound only).
std::string DemuxGraph(const char* select_tag,
                       const std::vector<std::string>& outputs,
                       bool propagate) {
  // The node text lists INPUT and the selection stream, then one output_stream per entry, then the
  // options.
  std::string node = absl::StrCat(
      R"(node { calculator: "DemuxCalculator" input_stream: "INPUT:input" )",
      "input_stream: \"", select_tag, ":select\" ");
  for (const std::string& output : outputs) {
    absl::StrAppend(&node, "output_stream: \"", output, "\" ");
  }
  absl::StrAppend(&node, "options { [kavemi.DemuxCalculatorOptions.ext] { ",
                  "propagate_timestamp_bounds: ", propagate ? "true" : "false",
                  " } } }");
  return absl::StrCat(R"(
    input_stream: "input_in"
    input_stream: "select_in"
    node { calculator: "TestGateCalculator" input_stream: "input_in" output_stream: "input" }
    node { calculator: "TestGateCalculator" input_stream: "select_in" output_stream: "select" }
  )",
                      node);
}

// SELECT requires OUTPUT tags. The selector outputs use tags A and B, so "A" names o0, "A:1" names
// o1 and "B" names o2.
const std::vector<std::string> kSelectOutputs = {
    "OUTPUT:0:o0", "OUTPUT:1:o1", "OUTPUT:2:o2"};
const std::vector<std::string> kSelectorOutputs = {"A:0:o0", "A:1:o1",
                                                   "B:o2"};

class DemuxRun {
 public:
  DemuxRun(const char* select_tag, const std::vector<std::string>& outputs,
           bool propagate) {
    CHECK_OK(graph_.Initialize(
        ParseGraph(DemuxGraph(select_tag, outputs, propagate))));
    // Bounds are observed too, so an output that only moved past 10 shows up as an empty packet.
    for (int i = 0; i < 3; ++i) {
      CHECK_OK(out_[i].Observe(graph_, absl::StrCat("o", i),
                               /*observe_bounds=*/true));
    }
    CHECK_OK(graph_.StartRun({}));
  }
  // Sends the input at 10 and the selection at `select_t`; returns the
  // graph's state once idle.
  absl::Status Send(const Packet& input, const Packet& select,
                    int64_t select_t = 10) {
    // The input goes first, then the selection; WaitUntilIdle lets the demux run before the
    // outputs are read.
    absl::Status status =
        graph_.AddPacketToInputStream("input_in", input.At(Timestamp(10)));
    if (status.ok()) {
      status =
          graph_.AddPacketToInputStream("select_in",
                                        select.At(Timestamp(select_t)));
    }
    if (status.ok()) status = graph_.WaitUntilIdle();
    return status;
  }
  // What output i got at 10: its int, "bound" or "nothing".
  std::string Got(int i) const {
    std::vector<Packet> packets = out_[i].packets();
    if (packets.empty()) return "nothing";
    // Each output gets at most one record, at 10: either the routed int or an empty bound.
    EXPECT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].Timestamp(), Timestamp(10));
    return packets[0].IsEmpty() ? "bound"
                                : absl::StrCat(packets[0].Get<int>());
  }
  absl::Status Finish() {
    // This status is ignored; WaitUntilDone returns the run's final status, which is what the
    // tests check.
    graph_.CloseAllPacketSources().IgnoreError();
    return graph_.WaitUntilDone();
  }

 private:
  CalculatorGraph graph_;
  StreamRecorder out_[3];
};

TEST(DemuxCalculatorTest, RoutesBySelectOrSelector) {
  struct Case {
    const char* name;
    bool selector;  // else SELECT
    Packet select;
    int input;      // -1: the input settles 10 without a packet
    std::vector<std::string> got;  // by output, without propagation
  };
  const std::vector<Case> cases = {
      {"select 2", false, MakePacket<int>(2), 7, {"nothing", "nothing", "7"}},
      {"select 0 without data", false, MakePacket<int>(0), -1,
       {"bound", "nothing", "nothing"}},
      {"select negative", false, MakePacket<int>(-5), 7,
       {"nothing", "nothing", "nothing"}},
      {"select too large", false, MakePacket<int>(3), 7,
       {"nothing", "nothing", "nothing"}},
      {"bare tag", true, MakePacket<std::string>("A"), 7,
       {"7", "nothing", "nothing"}},
      {"tag and index 1", true, MakePacket<std::string>("A:1"), 7,
       {"nothing", "7", "nothing"}},
      {"other tag", true, MakePacket<std::string>("B"), 7,
       {"nothing", "nothing", "7"}},
      {"unknown tag", true, MakePacket<std::string>("C"), 7,
       {"nothing", "nothing", "nothing"}},
      {"index too large", true, MakePacket<std::string>("A:2"), 7,
       {"nothing", "nothing", "nothing"}},
  };
  for (const Case& c : cases) {
    for (bool propagate : {false, true}) {
      SCOPED_TRACE(absl::StrCat(c.name, propagate ? ", propagating" : ""));
      DemuxRun run(c.selector ? "SELECTOR" : "SELECT",
                   c.selector ? kSelectorOutputs : kSelectOutputs, propagate);
      // An input of -1 passes the gate as a bound only, so the demux sees an empty INPUT at 10.
      ASSERT_TRUE(run.Send(MakePacket<int>(c.input), c.select).ok());
      for (int i = 0; i < 3; ++i) {
        // With propagation every output's bound follows the input.
        const std::string expected =
            propagate && c.got[i] == "nothing" ? "bound" : c.got[i];
        EXPECT_EQ(run.Got(i), expected) << "output " << i;
      }
      EXPECT_TRUE(run.Finish().ok());
    }
  }
}

TEST(DemuxCalculatorTest, MissingOrMalformedSelectionFailsTheRun) {
  struct Case {
    const char* name;
    bool selector;
    Packet select;
    int64_t select_t;  // after 10: the selection has nothing at 10
    const char* error;
  };
  // A select_t of 11 leaves the selection stream with nothing at 10, so Process sees an empty
  // selection there and its RET_CHECK fails.
  for (const Case& c : std::vector<Case>{
           {"no select", false, MakePacket<int>(0), 11, "!select.IsEmpty()"},
           {"no selector", true, MakePacket<std::string>("A"), 11,
            "!selector.IsEmpty()"},
           {"malformed selector", true, MakePacket<std::string>("A:x"), 10,
            "TAG:index is invalid, "},
       }) {
    SCOPED_TRACE(c.name);
    DemuxRun run(c.selector ? "SELECTOR" : "SELECT",
                 c.selector ? kSelectorOutputs : kSelectOutputs, false);
    absl::Status status = run.Send(MakePacket<int>(7), c.select, c.select_t);
    // The error may come from Send or only when the graph finishes, so the message is taken from
    // whichever step failed.
    if (status.ok()) status = run.Finish();
    EXPECT_THAT(status.message(), HasSubstr(c.error));
    // A failed selection routes nothing to o0.
    EXPECT_EQ(run.Got(0), "nothing");
  }
}

TEST(DemuxCalculatorTest, SelectNeedsEveryOutputTaggedOutput) {
  CalculatorGraph graph;
  absl::Status status = graph.Initialize(
      ParseGraph(DemuxGraph("SELECT", {"OUTPUT:0:o0", "OTHER:o1"}, false)));
  EXPECT_THAT(status.message(), HasSubstr("All outputs must use tag OUTPUT"));
}

}  // namespace
}  // namespace orvanta
