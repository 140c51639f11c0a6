#ifndef TOOLS_PROFILE_SUMMARY_PROFILE_SUMMARY_H_
#define TOOLS_PROFILE_SUMMARY_PROFILE_SUMMARY_H_

#include <cstdint>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "framework/calculator_profile.pb.h"

namespace orvanta::profile_summary {

// One node's times. The profiler's own records give its Open and every
// Process call (count and total). The trace gives the time per frame: per
// input timestamp, from the first Process start to the first end, joined
// across capture windows; a node called more than once at a timestamp (an
// immediate input handler's control input before the frame) counts from its
// first call.
struct NodeSummary {
  std::string name;        // canonical node name
  std::string calculator;  // registered calculator name
  bool inference = false;  // an inference calculator
  double open_ms = 0;      // its Open, as the last capture recorded it
  int64_t calls = 0;       // Process calls
  double process_ms = 0;   // their total
  int frames = 0;          // timestamps with both ends in the trace
  double median_ms = 0;    // per timestamp
  double p90_ms = 0;
};

// What the graph's nodes spent on each frame (input timestamp): the span
// from the first Process start to the last Process end, and the inference
// nodes' Process time within it. Medians over the frames.
struct ProfileSummary {
  std::vector<NodeSummary> nodes;  // by Process time, largest first
  int frames = 0;
  double frame_ms = 0;
  double inference_ms = 0;
  double inference_share = 0;  // of the frame span, 0 to 1 (or more when
                               // inference nodes overlap)
};

// Reads a profile file: the graph profiler's writes one after the other.
// A write that carries the graph's configuration starts a graph's record
// (the profiler truncates the file there), so the result is the last
// graph's: its configuration and the traces and profiles from then on.
absl::StatusOr<kavemi::GraphProfile> ReadProfile(absl::string_view bytes);

// Summarises one graph's profile; FailedPrecondition without configuration.
absl::StatusOr<ProfileSummary> Summarize(const kavemi::GraphProfile& profile);

// The summary as a table, one node a line, and the frame line.
std::string FormatSummary(const ProfileSummary& summary);

}  // namespace orvanta::profile_summary

#endif  // TOOLS_PROFILE_SUMMARY_PROFILE_SUMMARY_H_
