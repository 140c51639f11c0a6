/*
 * Fallback parser for operators that have no dedicated parser: Parse and IsSupported both ignore
 * every argument and return the same unimplemented status, so no graph is ever changed.
 */
#include "sorvane/common/operation_parser.h"

namespace sorvane {

absl::Status UnsupportedOperationParser::Parse(const TfLiteNode*,
                                               const TfLiteRegistration*,
                                               GraphFloat32*, ObjectReader*) {
  return absl::UnimplementedError("Operation is not supported.");
}

absl::Status UnsupportedOperationParser::IsSupported(
    const TfLiteContext*, const TfLiteNode*, const TfLiteRegistration*) {
  return absl::UnimplementedError("Operation is not supported.");
}

}  // namespace sorvane
