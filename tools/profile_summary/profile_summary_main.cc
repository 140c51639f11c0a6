// Summarises a graph profile file: per node its Open and Process times, and
// per frame the share of inference.
//
//   profile_summary FILE
//       FILE is a profile file the graph profiler wrote (a profiled effects
//       pipeline leaves them in its caching directory as <n>.binarypb).

#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "absl/status/statusor.h"
#include "tools/profile_summary/profile_summary.h"

int main(int argc, char** argv) {
  if (argc != 2 || argv[1][0] == '-') {
    std::cerr << "Usage: profile_summary FILE\n";
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in),
                          std::istreambuf_iterator<char>()};
  if (!in.good() && !in.eof()) {
    std::cerr << "profile_summary: cannot read " << argv[1] << "\n";
    return 1;
  }
  using orvanta::profile_summary::ReadProfile;
  absl::StatusOr<kavemi::GraphProfile> profile = ReadProfile(bytes);
  absl::StatusOr<orvanta::profile_summary::ProfileSummary> summary =
      profile.ok() ? orvanta::profile_summary::Summarize(*profile)
                   : profile.status();
  if (!summary.ok()) {
    std::cerr << "profile_summary: " << argv[1] << ": "
              << summary.status().message() << "\n";
    return 1;
  }
  std::cout << orvanta::profile_summary::FormatSummary(*summary);
  return 0;
}
