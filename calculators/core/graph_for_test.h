#ifndef CALCULATORS_CORE_GRAPH_FOR_TEST_H_
#define CALCULATORS_CORE_GRAPH_FOR_TEST_H_

// Helpers for tests that run the calculators of this folder in real graphs.
//
// Test calculators registered by graph_for_test.cc:
// - "TestHeaderAtOpenCalculator": for each packet of its untagged input,
//   sends the int header that input had when the node opened (-1: none).
// - "TestGateCalculator": forwards its untagged input's packets, except the
//   ints -1, which it drops (the output's bound still moves past it), and
//   -2, on which it closes its output; so tests can send bounds and closes.
// - "TestCloseMarkerCalculator": sends 1 at PostStream() when it closes,
//   which it does once its untagged input is done.

#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/synchronization/mutex.h"
#include "compat/log/check.h"
#include "framework/calculator.pb.h"
#include "framework/calculator_graph.h"
#include "framework/packet.h"
#include "framework/timestamp.h"
#include "google/protobuf/text_format.h"

namespace orvanta {

inline kavemi::CalculatorGraphConfig ParseGraph(const std::string& text) {
  kavemi::CalculatorGraphConfig config;
  CHECK(google::protobuf::TextFormat::ParseFromString(text, &config)) << text;
  return config;
}

// Keeps what a graph sends on one output stream; with bounds, bound moves
// arrive as empty packets. Thread-safe.
class StreamRecorder {
 public:
  absl::Status Observe(CalculatorGraph& graph, const std::string& stream,
                       bool observe_bounds = false) {
    return graph.ObserveOutputStream(
        stream,
        [this](const Packet& packet) {
          absl::MutexLock lock(&mu_);
          packets_.push_back(packet);
          return absl::OkStatus();
        },
        observe_bounds);
  }

  std::vector<Packet> packets() const {
    absl::MutexLock lock(&mu_);
    return packets_;
  }
  // Timestamps of the non-empty packets.
  std::vector<int64_t> timestamps() const {
    std::vector<int64_t> result;
    for (const Packet& p : packets()) {
      if (!p.IsEmpty()) result.push_back(p.Timestamp().Value());
    }
    return result;
  }
  // The int payloads of the non-empty packets.
  std::vector<int> values() const {
    std::vector<int> result;
    for (const Packet& p : packets()) {
      if (!p.IsEmpty()) result.push_back(p.Get<int>());
    }
    return result;
  }

 private:
  mutable absl::Mutex mu_;
  std::vector<Packet> packets_ ABSL_GUARDED_BY(mu_);
};

}  // namespace orvanta

#endif  // CALCULATORS_CORE_GRAPH_FOR_TEST_H_
