#ifndef IMAGE_SEARCH_TASK_CORE_EXTERNAL_FILE_HANDLER_H_
#define IMAGE_SEARCH_TASK_CORE_EXTERNAL_FILE_HANDLER_H_

#include <cstdint>
#include <memory>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "image_search/task/proto/external_file.pb.h"

namespace tflite::task::core {

// Gives the bytes of a file described by an ExternalFile: the inline
// content, or a read-only shared mapping of a path or of a region of an open
// descriptor. The ExternalFile must outlive the handler. A descriptor passed
// in the message is neither duplicated nor closed.
class ExternalFileHandler {
 public:
  static absl::StatusOr<std::unique_ptr<ExternalFileHandler>>
  CreateFromExternalFile(const optarin::ExternalFile* external_file);

  ~ExternalFileHandler();
  ExternalFileHandler(const ExternalFileHandler&) = delete;
  ExternalFileHandler& operator=(const ExternalFileHandler&) = delete;

  // Valid as long as the handler (and its ExternalFile) lives.
  absl::string_view GetFileContent();

 private:
  explicit ExternalFileHandler(const optarin::ExternalFile* external_file)
      : external_file_(*external_file) {}

  absl::Status MapExternalFile();

  const optarin::ExternalFile& external_file_;
  int owned_fd_ = -1;
  void* buffer_ = nullptr;
  int64_t buffer_offset_ = 0;
  int64_t buffer_size_ = 0;
  int64_t buffer_aligned_offset_ = 0;
  int64_t buffer_aligned_size_ = 0;
};

}  // namespace tflite::task::core

#endif  // IMAGE_SEARCH_TASK_CORE_EXTERNAL_FILE_HANDLER_H_
