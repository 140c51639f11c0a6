// Per-packet cost of the graph runtime: int packets fed from the host thread
// through chains of pass-through nodes and observed at the end.
//   calculator_graph_benchmark [--packets=N] [--latency_packets=N]
//                              [--shape=TEXT]
// For every shape it prints wall and CPU ns per packet per node, packets per
// second, process CPU time over wall time and sleeps per packet (a thread
// waiting for work or a lock); then the one-at-a-time latency through a
// 10-node chain. --shape runs only the shapes whose name contains TEXT
// ("latency" for the latency run), e.g. to profile one of them.
// gstreamer_pipeline_benchmark measures the same chains.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "framework/calculator.pb.h"
#include "framework/calculator_base.h"
#include "framework/calculator_context.h"
#include "framework/calculator_contract.h"
#include "framework/calculator_graph.h"
#include "framework/packet.h"
#include "framework/pipeline_benchmark_util.h"
#include "framework/timestamp.h"
#include "framework/tool/status_util.h"
#include "google/protobuf/text_format.h"

namespace orvanta {
namespace {

using Clock = std::chrono::steady_clock;

// Forwards every input packet to the output of the same index.
class BenchmarkPassThroughCalculator : public CalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract *cc) {
    for (CollectionItemId id = cc->Inputs().BeginId();
         id < cc->Inputs().EndId(); ++id) {
      cc->Inputs().Get(id).SetAny();
    }
    cc->Outputs().Get(cc->Outputs().BeginId()).SetAny();
    return absl::OkStatus();
  }
  absl::Status Process(CalculatorContext *cc) override {
    // Fan-in: all inputs arrive together; the first goes on.
    cc->Outputs()
        .Get(cc->Outputs().BeginId())
        .AddPacket(cc->Inputs().Get(cc->Inputs().BeginId()).Value());
    return absl::OkStatus();
  }
};
REGISTER_CALCULATOR(BenchmarkPassThroughCalculator);

std::string Node(const std::vector<std::string> &inputs,
                 const std::string &output) {
  std::string node = "node { calculator: \"BenchmarkPassThroughCalculator\"";
  for (const std::string &input : inputs) {
    absl::StrAppend(&node, " input_stream: \"", input, "\"");
  }
  absl::StrAppend(&node, " output_stream: \"", output, "\" }\n");
  return node;
}

struct Shape {
  std::string name;
  int nodes = 0;  // Nodes a packet passes through.
  std::string text;
};

// `max_queue_size` 0 leaves the default; `threads` 0 the default executor.
Shape Chain(int nodes, int max_queue_size, int threads) {
  Shape shape;
  shape.nodes = nodes;
  shape.name = absl::StrCat(
      "chain ", nodes, max_queue_size == -1 ? ", throttling off" : "",
      threads > 0 ? absl::StrCat(", ", threads, " worker(s)") : "");
  shape.text = "input_stream: \"s0\"\n";
  if (max_queue_size != 0) {
    absl::StrAppend(&shape.text, "max_queue_size: ", max_queue_size, "\n");
  }
  if (threads > 0) {
    absl::StrAppend(&shape.text,
                    "executor { type: \"ThreadPoolExecutor\" options { "
                    "[kavemi.ThreadPoolExecutorOptions.ext] { num_threads: ",
                    threads, " } } }\n");
  }
  for (int i = 0; i < nodes; ++i) {
    absl::StrAppend(&shape.text,
                    Node({absl::StrCat("s", i)}, absl::StrCat("s", i + 1)));
  }
  return shape;
}

// Input, four parallel nodes, one node joining them: three nodes deep,
// six invocations per packet.
Shape FanOutFanIn() {
  Shape shape;
  shape.name = "fan-out 4 / fan-in";
  shape.nodes = 6;
  shape.text = "input_stream: \"s0\"\n";
  std::vector<std::string> branches;
  for (int i = 0; i < 4; ++i) {
    branches.push_back(absl::StrCat("b", i));
    absl::StrAppend(&shape.text, Node({"s0"}, branches.back()));
  }
  absl::StrAppend(&shape.text, Node(branches, "joined"));
  absl::StrAppend(&shape.text, Node({"joined"}, "out"));
  return shape;
}

std::string LastStream(const kavemi::CalculatorGraphConfig &config) {
  return config.node(config.node_size() - 1).output_stream(0);
}

bool Check(const absl::Status &status) {
  if (status.ok()) return true;
  std::fprintf(stderr, "error: %s\n", status.ToString().c_str());
  return false;
}

bool RunThroughput(const Shape &shape, int packets) {
  kavemi::CalculatorGraphConfig config;
  if (!google::protobuf::TextFormat::ParseFromString(shape.text, &config)) {
    std::fprintf(stderr, "bad graph: %s\n", shape.text.c_str());
    return false;
  }
  CalculatorGraph graph;
  if (!Check(graph.Initialize(config))) return false;
  int64_t received = 0;
  if (!Check(graph.ObserveOutputStream(LastStream(config),
                                       [&received](const Packet &) {
                                         ++received;
                                         return absl::OkStatus();
                                       }))) {
    return false;
  }
  if (!Check(graph.StartRun({}))) return false;
  const benchmark::Usage usage_start = benchmark::ProcessUsage();
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < packets; ++i) {
    if (!Check(graph.AddPacketToInputStream(
            "s0", MakePacket<int>(i).At(Timestamp(i))))) {
      return false;
    }
  }
  if (!Check(graph.CloseAllPacketSources())) return false;
  if (!Check(graph.WaitUntilDone())) return false;
  const double wall =
      std::chrono::duration<double>(Clock::now() - start).count();
  const benchmark::Usage used = benchmark::UsageSince(usage_start);
  if (received != packets) {
    std::fprintf(stderr, "%s: %lld of %d packets arrived\n", shape.name.c_str(),
                 static_cast<long long>(received), packets);
    return false;
  }
  benchmark::PrintRow(shape.name.c_str(), shape.nodes, packets, wall, used);
  return true;
}

// One packet at a time: the time from AddPacketToInputStream until the
// observer sees it.
bool RunLatency(int nodes, int packets) {
  const Shape shape = Chain(nodes, 0, 0);
  kavemi::CalculatorGraphConfig config;
  if (!google::protobuf::TextFormat::ParseFromString(shape.text, &config)) {
    return false;
  }
  CalculatorGraph graph;
  if (!Check(graph.Initialize(config))) return false;
  std::mutex mutex;
  std::condition_variable arrived;
  Clock::time_point arrival;
  bool seen = false;
  if (!Check(graph.ObserveOutputStream(LastStream(config), [&](const Packet &) {
        const Clock::time_point now = Clock::now();
        std::lock_guard<std::mutex> lock(mutex);
        arrival = now;
        seen = true;
        arrived.notify_one();
        return absl::OkStatus();
      }))) {
    return false;
  }
  if (!Check(graph.StartRun({}))) return false;
  std::vector<double> micros;
  micros.reserve(packets);
  for (int i = 0; i < packets; ++i) {
    const Clock::time_point sent = Clock::now();
    if (!Check(graph.AddPacketToInputStream(
            "s0", MakePacket<int>(i).At(Timestamp(i))))) {
      return false;
    }
    std::unique_lock<std::mutex> lock(mutex);
    arrived.wait(lock, [&seen] { return seen; });
    seen = false;
    micros.push_back(
        std::chrono::duration<double, std::micro>(arrival - sent).count());
  }
  if (!Check(graph.CloseAllPacketSources())) return false;
  if (!Check(graph.WaitUntilDone())) return false;
  benchmark::PrintLatency(absl::StrCat("chain ", nodes).c_str(),
                          std::move(micros));
  return true;
}

int Main(int argc, char **argv) {
  int packets = 200000;
  int latency_packets = 20000;
  std::string only;
  if (!benchmark::ParseArguments(argc, argv, &packets, &latency_packets,
                                 &only)) {
    return 2;
  }
  auto selected = [&only](const std::string &name) {
    return benchmark::Selected(only, name);
  };
  const char *detection = std::getenv("TAVORO_SYNCH_DEADLOCK_DETECTION");
  std::printf("%d packets; TAVORO_SYNCH_DEADLOCK_DETECTION=%s\n", packets,
              detection != nullptr ? detection : "(default)");
  benchmark::PrintHeader();
  std::vector<Shape> shapes;
  for (int nodes : {1, 10, 50}) {
    shapes.push_back(Chain(nodes, 0, 0));
    shapes.push_back(Chain(nodes, -1, 0));
  }
  shapes.push_back(Chain(10, 0, 1));
  shapes.push_back(Chain(10, 0, 8));
  shapes.push_back(FanOutFanIn());
  for (const Shape &shape : shapes) {
    if (selected(shape.name) && !RunThroughput(shape, packets)) return 1;
  }
  if (!selected("latency, chain 10")) return 0;
  return RunLatency(10, latency_packets) ? 0 : 1;
}

}  // namespace
}  // namespace orvanta

int main(int argc, char **argv) { return orvanta::Main(argc, argv); }
