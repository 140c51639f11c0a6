/*
 * Rebuilds one graph's profile from a file of concatenated GraphProfile writes and turns it into
 * per-node and per-frame timings. ReadProfile splits the bytes back into writes by field order,
 * drops every write before the last one that carries a configuration, and merges the rest.
 * Summarize matches the profiler's per-calculator records to configuration nodes by name. It also
 * pairs trace events by input timestamp and node, so that a call's start and finish can come from
 * different traces. FormatSummary prints the resulting table and a frame line.
 */
#include "tools/profile_summary/profile_summary.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "google/protobuf/io/coded_stream.h"
#include "google/protobuf/wire_format_lite.h"

namespace orvanta::profile_summary {
namespace {

using ::google::protobuf::internal::WireFormatLite;

// Only these three top-level fields are parsed into the write; any other field is skipped and does
// not affect how writes are split.
constexpr int kTraceField = kavemi::GraphProfile::kGraphTraceFieldNumber;
constexpr int kProfileField =
    kavemi::GraphProfile::kCalculatorProfilesFieldNumber;
constexpr int kConfigField = kavemi::GraphProfile::kConfigFieldNumber;

// Trace times and timestamps are 64-bit differences from their bases, also
// for the special timestamps: adding back wraps as the subtraction did.
int64_t AddBase(int64_t base, int64_t value) {
  // Unsigned addition wraps modulo 2^64 without signed-overflow undefined behaviour, so a special
  // timestamp near the int64 minimum, stored as a difference from a positive base, comes back
  // exactly.
  return static_cast<int64_t>(static_cast<uint64_t>(base) +
                              static_cast<uint64_t>(value));
}

// The special timestamps are the four lowest and four highest values.
bool IsFrameTimestamp(int64_t timestamp) {
  // The bounds themselves fail too, so min + 2 (as a pre-stream timestamp) is rejected, as are min
  // to min + 3 and max - 3 to max.
  return timestamp > std::numeric_limits<int64_t>::min() + 3 &&
         timestamp < std::numeric_limits<int64_t>::max() - 3;
}

// Nearest rank with rounding and no interpolation: for 3 values, 0.5 picks index 1 and 0.9 picks
// index round(2.3) = 2; for 4 values, 0.5 picks index 2, the upper middle. Returns 0 when empty.
double Percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<size_t>(fraction * (values.size() - 1) + 0.5)];
}

}  // namespace

absl::StatusOr<kavemi::GraphProfile> ReadProfile(absl::string_view bytes) {
  google::protobuf::io::CodedInputStream in(
      reinterpret_cast<const uint8_t*>(bytes.data()),
      static_cast<int>(bytes.size()));
  // Writes carry no delimiter, but each serializes its fields in number
  // order and holds one trace: a lower field number, or a second trace,
  // begins the next write.
  std::vector<kavemi::GraphProfile> writes;
  int previous_field = 0;
  while (in.CurrentPosition() < static_cast<int>(bytes.size())) {
    const uint32_t tag = in.ReadTag();
    // The loop guard leaves bytes unread, so a zero tag here is malformed input (for example
    // "\0\0"), not the end of the stream.
    if (tag == 0) {
      return absl::InvalidArgumentError(absl::StrCat(
          "not a profile: no field at byte ", in.CurrentPosition()));
    }
    const int field = static_cast<int>(WireFormatLite::GetTagFieldNumber(tag));
    const bool delimited = WireFormatLite::GetTagWireType(tag) ==
                           WireFormatLite::WIRETYPE_LENGTH_DELIMITED;
    // Skipped fields leave previous_field as it was, so they never start a new write.
    if (!delimited || (field != kTraceField && field != kProfileField &&
                       field != kConfigField)) {
      if (!WireFormatLite::SkipField(&in, tag)) {
        return absl::InvalidArgumentError(
            absl::StrCat("not a profile: bad field ", field));
      }
      continue;
    }
    uint32_t length = 0;
    if (!in.ReadVarint32(&length)) {
      return absl::InvalidArgumentError("not a profile: cut in a length");
    }
    // Checked before PushLimit so that a truncated file fails here with the field and its length
    // in the message.
    if (length > bytes.size() - in.CurrentPosition()) {
      return absl::InvalidArgumentError(
          absl::StrCat("not a profile: field ", field, " of ", length,
                       " bytes runs past the end"));
    }
    // A field number lower than the last one, or a second trace in a row, starts a new write. A
    // repeated profile field stays in the same write.
    if (writes.empty() || field < previous_field ||
        (field == kTraceField && previous_field == kTraceField)) {
      writes.emplace_back();
    }
    previous_field = field;
    kavemi::GraphProfile& write = writes.back();
    google::protobuf::Message* message;
    if (field == kConfigField) {
      message = write.mutable_config();
    } else if (field == kTraceField) {
      message = write.add_graph_trace();
    } else {
      message = write.add_calculator_profiles();
    }
    // The limit confines the merge to this field's bytes; ConsumedEntireMessage then rejects a
    // message that ended early.
    const auto limit = in.PushLimit(static_cast<int>(length));
    if (!message->MergePartialFromCodedStream(&in) ||
        !in.ConsumedEntireMessage()) {
      return absl::InvalidArgumentError(
          absl::StrCat("not a profile: field ", field, " does not parse"));
    }
    in.PopLimit(limit);
  }
  // The last write with a configuration began the last graph's record.
  size_t first = 0;
  // If no write has a configuration, first stays 0 and everything is merged, so Summarize returns
  // FailedPrecondition. Empty input does the same.
  for (size_t i = 0; i < writes.size(); ++i) {
    if (writes[i].has_config()) first = i;
  }
  kavemi::GraphProfile profile;
  for (size_t i = first; i < writes.size(); ++i) profile.MergeFrom(writes[i]);
  return profile;
}

absl::StatusOr<ProfileSummary> Summarize(const kavemi::GraphProfile& profile) {
  if (!profile.has_config()) {
    return absl::FailedPreconditionError(
        "the profile holds no graph configuration");
  }
  const kavemi::CalculatorGraphConfig& config = profile.config();
  const int node_count = config.node_size();
  std::vector<NodeSummary> nodes(node_count);
  // With duplicate node names the later index wins.
  std::map<std::string, int> index_of;
  for (int i = 0; i < node_count; ++i) {
    nodes[i].name = config.node(i).name();
    nodes[i].calculator = config.node(i).calculator();
    nodes[i].inference = absl::StrContains(nodes[i].calculator, "Inference");
    index_of[nodes[i].name] = i;
  }
  for (const kavemi::CalculatorProfile& calculator :
       profile.calculator_profiles()) {
    auto it = index_of.find(calculator.name());
    // Records for names that are not in the configuration are ignored.
    if (it == index_of.end()) continue;
    NodeSummary& node = nodes[it->second];
    if (calculator.has_open_runtime()) {
      // Divided by 1000 to turn microseconds into ms; each write overwrites the value, so the last
      // recorded Open counts.
      node.open_ms = calculator.open_runtime() / 1000.0;
    }
    // Each write holds the samples since the previous one.
    node.process_ms += calculator.process_runtime().total() / 1000.0;
    // The counts are histogram buckets; their sum is the number of calls (2 + 1 = 3 for mask in
    // the test).
    for (int64_t count : calculator.process_runtime().count()) {
      node.calls += count;
    }
  }

  // A Process call cut by a capture window shows its start in one trace and
  // its end in the next; both traces share the bases.
  struct Call {
    // The maximum marks a side not yet seen; std::min keeps the earliest of repeated events for
    // one timestamp and node.
    int64_t start = std::numeric_limits<int64_t>::max();
    int64_t finish = std::numeric_limits<int64_t>::max();
  };
  std::map<std::pair<int64_t, int>, Call> calls;  // by timestamp, node
  for (const kavemi::GraphTrace& trace : profile.graph_trace()) {
    for (const kavemi::GraphTrace::CalculatorTrace& event :
         trace.calculator_trace()) {
      // Node ids outside the configuration are dropped here; packets added from outside the graph
      // carry -1.
      if (event.event_type() != kavemi::GraphTrace::PROCESS ||
          !event.has_input_timestamp() || event.node_id() < 0 ||
          event.node_id() >= node_count) {
        continue;
      }
      const int64_t timestamp =
          AddBase(trace.base_timestamp(), event.input_timestamp());
      if (!IsFrameTimestamp(timestamp)) continue;
      // The map is ordered by timestamp and then node, so the loop below sees each frame's calls
      // together, in timestamp order.
      Call& call = calls[{timestamp, event.node_id()}];
      if (event.has_start_time()) {
        call.start = std::min(call.start,
                              AddBase(trace.base_time(), event.start_time()));
      }
      if (event.has_finish_time()) {
        call.finish = std::min(call.finish,
                               AddBase(trace.base_time(), event.finish_time()));
      }
    }
  }

  std::vector<std::vector<double>> node_ms(node_count);
  std::vector<double> frame_ms;
  std::vector<double> inference_ms;
  std::vector<double> inference_share;
  // A span of zero or less is dropped, which also keeps the share's division from dividing by
  // zero.
  auto close_frame = [&](int64_t start, int64_t finish, double inference) {
    if (finish <= start) return;
    const double span = (finish - start) / 1000.0;
    frame_ms.push_back(span);
    inference_ms.push_back(inference);
    inference_share.push_back(inference / span);
  };
  int64_t frame = 0;
  int64_t frame_start = 0;
  int64_t frame_finish = 0;
  double frame_inference = 0;
  bool in_frame = false;
  for (const auto& [key, call] : calls) {
    // Calls missing one side, such as one whose start left the tracer's buffer, count toward
    // neither a node nor a frame.
    if (call.start == std::numeric_limits<int64_t>::max() ||
        call.finish == std::numeric_limits<int64_t>::max() ||
        call.finish < call.start) {
      continue;
    }
    const auto [timestamp, node] = key;
    if (!in_frame || timestamp != frame) {
      if (in_frame) close_frame(frame_start, frame_finish, frame_inference);
      in_frame = true;
      frame = timestamp;
      frame_start = call.start;
      frame_finish = call.finish;
      frame_inference = 0;
    }
    const double ms = (call.finish - call.start) / 1000.0;
    node_ms[node].push_back(ms);
    frame_start = std::min(frame_start, call.start);
    frame_finish = std::max(frame_finish, call.finish);
    if (nodes[node].inference) frame_inference += ms;
  }
  if (in_frame) close_frame(frame_start, frame_finish, frame_inference);

  ProfileSummary summary;
  for (int i = 0; i < node_count; ++i) {
    NodeSummary& node = nodes[i];
    node.frames = static_cast<int>(node_ms[i].size());
    node.median_ms = Percentile(node_ms[i], 0.5);
    node.p90_ms = Percentile(node_ms[i], 0.9);
  }
  // A stable sort keeps configuration order among nodes with equal Process time, including nodes
  // with none.
  std::stable_sort(nodes.begin(), nodes.end(),
                   [](const NodeSummary& a, const NodeSummary& b) {
                     return a.process_ms > b.process_ms;
                   });
  summary.nodes = std::move(nodes);
  summary.frames = static_cast<int>(frame_ms.size());
  // Each median is taken on its own: in the test, spans of 10, 6 and 4 ms give 6, and shares of
  // 0.6, 0.67 and 0.75 give 0.67. These medians need not come from the same frame.
  summary.frame_ms = Percentile(frame_ms, 0.5);
  summary.inference_ms = Percentile(inference_ms, 0.5);
  summary.inference_share = Percentile(inference_share, 0.5);
  return summary;
}

std::string FormatSummary(const ProfileSummary& summary) {
  std::string text =
      absl::StrFormat("%-48s %-32s %9s %6s %9s %10s %6s %9s %9s\n", "node",
                      "calculator", "open ms", "calls", "mean ms", "total ms",
                      "frames", "median ms", "p90 ms");
  for (const NodeSummary& node : summary.nodes) {
    // The mean is 0 for a node with no recorded calls, which avoids a division by zero.
    absl::StrAppendFormat(
        &text, "%-48s %-32s %9.1f %6d %9.2f %10.1f %6d %9.2f %9.2f\n",
        node.name, node.calculator, node.open_ms, node.calls,
        node.calls > 0 ? node.process_ms / node.calls : 0.0, node.process_ms,
        node.frames, node.median_ms, node.p90_ms);
  }
  // "%%" prints a literal percent sign; the share is scaled to percent here.
  absl::StrAppendFormat(
      &text,
      "%d frames; per frame (median): %.2f ms from the first Process start to "
      "the last end, %.2f ms in inference nodes (%.0f %%)\n",
      summary.frames, summary.frame_ms, summary.inference_ms,
      100 * summary.inference_share);
  return text;
}

}  // namespace orvanta::profile_summary
