/*
 * Scans the text once from left to right, offering each delimited block to the handlers in the
 * order they were added and building the result in a separate string.
 */
#include "delegates/gpu/vulkan/compiler/preprocessor.h"

#include <utility>

#include "absl/strings/str_cat.h"

namespace tflite {
namespace gpu {
namespace vulkan {

TextPreprocessor::TextPreprocessor(char delimiter, bool keep_unmatched)
    : delimiter_(delimiter), keep_unmatched_(keep_unmatched) {}

void TextPreprocessor::AddRewrite(InlineRewrite* rewrite) {
  rewrites_.push_back(rewrite);
}

absl::Status TextPreprocessor::Rewrite(const std::string& input,
                                       std::string* output) const {
  // Built apart and moved in at the end: `input` may be `*output`, and a
  // failure must leave `*output` as it was.
  std::string result;
  result.reserve(input.size());
  absl::string_view rest = input;
  while (!rest.empty()) {
    // Each turn of the loop copies the plain run before the next opening delimiter and then
    // consumes one block.
    const size_t start = rest.find(delimiter_);
    if (start == absl::string_view::npos) {
      absl::StrAppend(&result, rest);
      break;
    }
    // The search starts past the opener, so adjacent delimiters form an empty block. A final "$"
    // with no partner is an unterminated block and fails even when unmatched blocks are kept.
    const size_t end = rest.find(delimiter_, start + 1);
    if (end == absl::string_view::npos) {
      return absl::NotFoundError("Unable to find end of inline block");
    }
    absl::StrAppend(&result, rest.substr(0, start));
    const absl::string_view block = rest.substr(start, end - start + 1);
    // Scanning resumes after the closer, and handler output goes only into result, so nothing a
    // handler appends is scanned again.
    rest.remove_prefix(end + 1);
    const absl::string_view inside = block.substr(1, block.size() - 2);
    bool rewritten = false;
    for (InlineRewrite* rewrite : rewrites_) {
      const RewriteResult outcome = rewrite->Rewrite(inside, &result);
      if (outcome == RewriteResult::kRewritten) {
        rewritten = true;
        break;
      }
      // The message carries the whole result so far, with the handler's marker included, e.g. "pre
      // A(a) MARKER".
      if (outcome == RewriteResult::kFailed) {
        return absl::InternalError(
            absl::StrCat("Error while rewriting '", block, "': ", result));
      }
    }
    if (rewritten) continue;
    if (!keep_unmatched_) {
      return absl::NotFoundError(
          absl::StrCat("Didn't find inline rewrite for '", block, "'"));
    }
    absl::StrAppend(&result, block);
  }
  *output = std::move(result);
  return absl::OkStatus();
}

}  // namespace vulkan
}  // namespace gpu
}  // namespace tflite
