#ifndef DELEGATES_GPU_VULKAN_COMPILER_PREPROCESSOR_H_
#define DELEGATES_GPU_VULKAN_COMPILER_PREPROCESSOR_H_

#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/string_view.h"

namespace tflite {
namespace gpu {
namespace vulkan {

enum class RewriteResult {
  // The block was recognised and its replacement appended.
  kRewritten = 0,
  // Not this handler's block; nothing was appended.
  kUnrecognized = 1,
  // This handler's block, but invalid; an upper-case marker was appended.
  kFailed = 2,
};

// One placeholder handler. It only ever appends to `output`.
class InlineRewrite {
 public:
  virtual ~InlineRewrite() = default;

  // `input` is the block without its two delimiters.
  virtual RewriteResult Rewrite(absl::string_view input,
                                std::string* output) = 0;
};

// Cuts a text into plain runs and blocks enclosed by two delimiters, and
// offers each block's inside to the handlers in the order they were added.
// A handler's output is never scanned again in the same call, so it may
// hold placeholders for a later pass; the delimiter has no escape and blocks
// do not nest.
class TextPreprocessor {
 public:
  // With `keep_unmatched` a block no handler takes is copied through
  // unchanged; without, it is an error.
  TextPreprocessor(char delimiter, bool keep_unmatched);

  // Not owned; must outlive the last Rewrite that uses it.
  void AddRewrite(InlineRewrite* rewrite);

  // On success `output` is replaced by the result; on failure it is left as
  // it was. `input` and `output` may be the same string.
  absl::Status Rewrite(const std::string& input, std::string* output) const;

 private:
  const char delimiter_;
  const bool keep_unmatched_;
  std::vector<InlineRewrite*> rewrites_;
};

}  // namespace vulkan
}  // namespace gpu
}  // namespace tflite

#endif  // DELEGATES_GPU_VULKAN_COMPILER_PREPROCESSOR_H_
