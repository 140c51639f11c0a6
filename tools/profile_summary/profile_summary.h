#ifndef TOOLS_PROFILE_SUMMARY_PROFILE_SUMMARY_H_
#define TOOLS_PROFILE_SUMMARY_PROFILE_SUMMARY_H_

#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "framework/calculator_profile.pb.h"

namespace orvanta::profile_summary {

// One node's calls, from the trace: each Process call with both ends
// recorded, wherever the capture windows cut it.
struct NodeSummary {
  std::string name;        // canonical node name
  std::string calculator;  // registered calculator name
  bool inference = false;  // an inference calculator
  double open_ms = 0;      // its Open, as the last capture recorded it
  int calls = 0;
  double median_ms = 0;
  double p90_ms = 0;
  double total_ms = 0;
};

// What the graph's nodes spent on each frame (input timestamp): the span
// from the first Process start to the last Process end, and the inference
// nodes' Process time within it. Medians over the frames.
struct ProfileSummary {
  std::vector<NodeSummary> nodes;  // by total time, largest first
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
