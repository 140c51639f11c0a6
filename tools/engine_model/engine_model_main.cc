// Builds and checks stored engine models.
//
//   engine_model build MODEL OUT [--precision f32|f16]
//       Builds the TensorFlow Lite MODEL on lavapipe into a stored inference
//       context, written to OUT. Any other device is refused.
//   engine_model check IN
//       Checks IN as a restore on lavapipe would and prints its nodes,
//       programs, bytes and signature.

#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/str_cat.h"
#include "tools/engine_model/engine_model.h"

namespace orvanta::engine_model {
namespace {

// A file that cannot be opened, or one with no bytes at all, gives NotFound. Inserting an empty
// stream buffer sets failbit on contents, so a zero-length file reads as "Cannot read".
absl::StatusOr<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream contents;
  if (!in || !(contents << in.rdbuf())) {
    return absl::NotFoundError(absl::StrCat("Cannot read ", path));
  }
  return std::move(contents).str();
}

absl::Status Build(const std::string& in, const std::string& out,
                   sorvane::CalculationsPrecision precision) {
  absl::StatusOr<std::string> model = ReadFile(in);
  if (!model.ok()) return model.status();
  absl::StatusOr<std::vector<uint8_t>> bytes =
      BuildEngineModel(*model, precision);
  if (!bytes.ok()) return bytes.status();
  // An existing OUT is replaced. Checking the stream after close catches a failure to open, write
  // or close.
  std::ofstream file(out, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  file.close();
  if (!file) return absl::InternalError(absl::StrCat("Cannot write ", out));
  return absl::OkStatus();
}

absl::Status Check(const std::string& in) {
  // The file's characters are reinterpreted as bytes without a copy, and they must live until
  // CheckEngineModel returns.
  absl::StatusOr<std::string> bytes = ReadFile(in);
  if (!bytes.ok()) return bytes.status();
  absl::StatusOr<EngineModelSummary> summary =
      CheckEngineModel(absl::MakeConstSpan(
          reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()));
  if (!summary.ok()) return summary.status();
  std::cout << FormatSummary(*summary);
  return absl::OkStatus();
}

absl::Status Run(const std::vector<std::string>& args) {
  // With no arguments the command is empty, which falls through to the usage error.
  const std::string command = args.empty() ? "" : args[0];
  // Three arguments are "build MODEL OUT" and five add the flag and its value. Four arguments fall
  // through to the usage error.
  if (command == "build" && (args.size() == 3 || args.size() == 5)) {
    sorvane::CalculationsPrecision precision =
        sorvane::CalculationsPrecision::F32;
    if (args.size() == 5) {
      // The flag is only accepted in fourth place and only with f32 or f16, so for example
      // "--precision f32_f16" is rejected.
      if (args[3] != "--precision" || (args[4] != "f32" && args[4] != "f16")) {
        return absl::InvalidArgumentError(
            "The precision is given as --precision f32 or --precision f16.");
      }
      if (args[4] == "f16") precision = sorvane::CalculationsPrecision::F16;
    }
    return Build(args[1], args[2], precision);
  }
  if (command == "check" && args.size() == 2) return Check(args[1]);
  return absl::InvalidArgumentError(
      "usage: engine_model build MODEL OUT [--precision f32|f16] | "
      "check IN");
}

}  // namespace
}  // namespace orvanta::engine_model

int main(int argc, char** argv) {
  const absl::Status status = orvanta::engine_model::Run(
      std::vector<std::string>(argv + 1, argv + argc));
  if (!status.ok()) {
    // Every failure exits with 1, usage errors included.
    std::cerr << status << "\n";
    return 1;
  }
  return 0;
}
