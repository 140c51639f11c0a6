// Runs a chain of 20 pass-through nodes over many packets without profiler
// settings, with profiling on, and with stream latency on, and prints each
// run's wall time. Usage: graph_profiler_benchmark [packets]
#include <cstdio>
#include <cstdlib>
#include <string>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "framework/calculator_base.h"
#include "framework/calculator_graph.h"
#include "google/protobuf/text_format.h"
#include "util/task/status_macros.h"

namespace orvanta {
namespace {

// Forwards its one input packet unchanged to its one output and does nothing else, so differences
// between the runs come from the graph and the profiler settings.
class BenchPassThrough : public CalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* cc) {
    cc->Inputs().Get("", 0).SetAny();
    // SetSameAs ties the output type to the input type, so packets of any type pass through.
    cc->Outputs().Get("", 0).SetSameAs(&cc->Inputs().Get("", 0));
    return absl::OkStatus();
  }
  absl::Status Process(CalculatorContext* cc) override {
    cc->Outputs().Get("", 0).AddPacket(cc->Inputs().Get("", 0).Value());
    return absl::OkStatus();
  }
};
REGISTER_CALCULATOR(BenchPassThrough);

// Builds the chain s0 -> node -> s1 -> ... -> s<nodes>; with nodes = 2 the streams are s0, s1 and
// s2. Only StartRun through WaitUntilDone is timed, so parsing and Initialize stay out of the
// measurement.
absl::StatusOr<absl::Duration> RunChain(int nodes, int packets,
                                        const std::string& profiler_config) {
  std::string text = "input_stream: \"s0\"\n";
  for (int i = 0; i < nodes; ++i) {
    absl::StrAppend(&text, "node { calculator: \"BenchPassThrough\" ",
                    "input_stream: \"s", i, "\" output_stream: \"s", i + 1,
                    "\" }\n");
  }
  // The case's profiler settings follow the nodes; an empty string leaves the graph with no
  // profiler settings.
  text += profiler_config;
  kavemi::CalculatorGraphConfig config;
  RET_CHECK(google::protobuf::TextFormat::ParseFromString(text, &config));
  CalculatorGraph graph;
  RETURN_IF_ERROR(graph.Initialize(config));
  const absl::Time start = absl::Now();
  RETURN_IF_ERROR(graph.StartRun({}));
  // Each packet gets its own timestamp, increasing from 0 to packets - 1.
  for (int i = 0; i < packets; ++i) {
    RETURN_IF_ERROR(
        graph.AddPacketToInputStream("s0", MakePacket<int>(i).At(Timestamp(i))));
  }
  RETURN_IF_ERROR(graph.CloseAllPacketSources());
  RETURN_IF_ERROR(graph.WaitUntilDone());
  return absl::Now() - start;
}

int Main(int argc, char** argv) {
  // atoi yields 0 for a non-numeric argument, and the runs then send no packets.
  const int packets = argc > 1 ? std::atoi(argv[1]) : 10000;
  const struct {
    const char* name;
    const char* config;
  } cases[] = {
      {"no settings", ""},
      {"profiling", "profiler_config { enable_profiler: true }"},
      {"profiling + stream latency",
       "profiler_config { enable_profiler: true enable_stream_latency: true }"},
  };
  // The first case's best time becomes the baseline, so each printed ratio is relative to the run
  // without profiler settings.
  double baseline_ms = 0;
  for (const auto& c : cases) {
    // Best of three runs.
    double best_ms = 0;
    for (int run = 0; run < 3; ++run) {
      absl::StatusOr<absl::Duration> elapsed = RunChain(20, packets, c.config);
      if (!elapsed.ok()) {
        std::fprintf(stderr, "%s: %s\n", c.name,
                     elapsed.status().ToString().c_str());
        return 1;
      }
      const double ms = absl::ToDoubleMilliseconds(*elapsed);
      // The first run seeds the best time; later runs replace it only when they are faster.
      if (run == 0 || ms < best_ms) best_ms = ms;
    }
    if (baseline_ms == 0) baseline_ms = best_ms;
    std::printf("20 nodes x %d packets, %-28s %9.1f ms  (x%.3f)\n", packets,
                c.name, best_ms, best_ms / baseline_ms);
  }
  return 0;
}

}  // namespace
}  // namespace orvanta

int main(int argc, char** argv) { return orvanta::Main(argc, argv); }
