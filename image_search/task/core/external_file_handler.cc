/*
 * Resolves an ExternalFile to bytes. Inline file_content is used directly. Otherwise a path is
 * opened or the caller's descriptor is used, the requested region is checked against the file size
 * and mapped read-only. The destructor releases the mapping and any descriptor the handler opened
 * itself. Failures carry a TfLiteSupportStatus: 2 for bad arguments, and 100 to 103 for file
 * problems.
 */
#include "image_search/task/core/external_file_handler.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "absl/strings/str_format.h"
#include "image_search/task/common/tflite_support_status.h"
#include "util/task/status_macros.h"

namespace tflite::task::core {
namespace {

using ::tflite::support::CreateStatusWithPayload;
using ::tflite::support::TfLiteSupportStatus;

// Maps an errno from open() to a status code and a support kind. For example, ENOENT gives
// kNotFound with kFileNotFoundError (100). An errno not listed keeps its number in the message.
absl::Status OpenError(const std::string& path, int error_number) {
  const std::string message = absl::StrFormat("Unable to open file at %s", path);
  switch (error_number) {
    case EPERM:
    case EACCES:
      return CreateStatusWithPayload(
          absl::StatusCode::kPermissionDenied, message,
          TfLiteSupportStatus::kFilePermissionDeniedError);
    case ENOENT:
      return CreateStatusWithPayload(absl::StatusCode::kNotFound, message,
                                     TfLiteSupportStatus::kFileNotFoundError);
    case EINTR:
      return CreateStatusWithPayload(absl::StatusCode::kUnavailable, message,
                                     TfLiteSupportStatus::kFileReadError);
    case EBADF:
      return CreateStatusWithPayload(absl::StatusCode::kFailedPrecondition,
                                     message,
                                     TfLiteSupportStatus::kFileReadError);
    default:
      return CreateStatusWithPayload(
          absl::StatusCode::kUnknown,
          absl::StrFormat("%s, errno=%d", message, error_number),
          TfLiteSupportStatus::kFileReadError);
  }
}

absl::Status InvalidArgument(const std::string& message) {
  return CreateStatusWithPayload(absl::StatusCode::kInvalidArgument, message,
                                 TfLiteSupportStatus::kInvalidArgumentError);
}

}  // namespace

absl::StatusOr<std::unique_ptr<ExternalFileHandler>>
ExternalFileHandler::CreateFromExternalFile(
    const optarin::ExternalFile* external_file) {
  // The constructor is private, so this is the only way to get a handler, and a handler is
  // returned only after mapping has succeeded. On failure, destroying the unique_ptr releases
  // anything already opened.
  std::unique_ptr<ExternalFileHandler> handler(
      new ExternalFileHandler(external_file));
  RETURN_IF_ERROR(handler->MapExternalFile());
  return handler;
}

absl::Status ExternalFileHandler::MapExternalFile() {
  // Inline content takes priority over a path or a descriptor, and in that case nothing is opened
  // or mapped.
  if (!external_file_.file_content().empty()) return absl::OkStatus();
  int fd;
  if (!external_file_.file_name().empty()) {
    // Offset and size stay 0 here, so the whole file is mapped. O_CLOEXEC keeps the descriptor out
    // of processes started by exec.
    owned_fd_ = open(external_file_.file_name().c_str(), O_RDONLY | O_CLOEXEC);
    if (owned_fd_ < 0) return OpenError(external_file_.file_name(), errno);
    fd = owned_fd_;
  } else {
    if (!external_file_.has_file_descriptor_meta()) {
      return InvalidArgument(
          "ExternalFile must specify at least one of 'file_content', "
          "'file_name' or 'file_descriptor_meta'.");
    }
    const optarin::FileDescriptorMeta& meta =
        external_file_.file_descriptor_meta();
    if (meta.fd() < 0) {
      return InvalidArgument(absl::StrFormat(
          "Provided file descriptor is invalid: %d < 0", meta.fd()));
    }
    fd = meta.fd();
    // Only the descriptor source takes an offset and a length.
    buffer_offset_ = meta.offset();
    buffer_size_ = meta.length();
  }

  // Seeking to the end gives the file size. It is -1 for a pipe and 0 for an empty file, and both
  // are rejected here.
  const off_t file_size = lseek(fd, 0, SEEK_END);
  if (file_size <= 0) {
    return CreateStatusWithPayload(
        absl::StatusCode::kUnknown,
        absl::StrFormat("Unable to get file size, errno=%d", errno),
        TfLiteSupportStatus::kFileReadError);
  }
  // This is checked before the length default below, because that default subtracts the offset.
  if (buffer_offset_ < 0) {
    return InvalidArgument(absl::StrFormat(
        "Provided file offset (%d) must not be negative", buffer_offset_));
  }
  // A length of zero or less means the rest of the file: for offset 5000 in a 10000-byte file,
  // that is 5000 bytes. An offset at or past the end makes this zero or negative, and the next
  // check reports it.
  if (buffer_size_ <= 0) buffer_size_ = file_size - buffer_offset_;
  if (buffer_offset_ >= file_size) {
    return InvalidArgument(absl::StrFormat(
        "Provided file offset (%d) exceeds or matches actual file length (%d)",
        buffer_offset_, file_size));
  }
  // Compared without adding, so that a huge length cannot overflow.
  if (buffer_size_ > file_size - buffer_offset_) {
    return InvalidArgument(absl::StrFormat(
        "Provided file length + offset (%d) exceeds actual file length (%d)",
        static_cast<uint64_t>(buffer_offset_) +
            static_cast<uint64_t>(buffer_size_),
        file_size));
  }

  // mmap needs a page-aligned offset, so the mapping starts at the page that holds the offset and
  // is lengthened by the gap. With 4096-byte pages, offset 5000 and length 7 give an aligned
  // offset of 4096 and an aligned size of 911.
  const int64_t page_size = sysconf(_SC_PAGESIZE);
  buffer_aligned_offset_ = buffer_offset_ - buffer_offset_ % page_size;
  buffer_aligned_size_ = buffer_size_ + buffer_offset_ - buffer_aligned_offset_;
  // The mapping is shared and read-only, so the bytes are read from the file without being copied
  // into a buffer of the handler.
  void* mapped = mmap(nullptr, static_cast<size_t>(buffer_aligned_size_),
                      PROT_READ, MAP_SHARED, fd, buffer_aligned_offset_);
  if (mapped == MAP_FAILED) {
    return CreateStatusWithPayload(
        absl::StatusCode::kUnknown,
        absl::StrFormat("Unable to map file to memory buffer, errno=%d", errno),
        TfLiteSupportStatus::kFileMmapError);
  }
  buffer_ = mapped;
  return absl::OkStatus();
}

// Skips the gap left by page alignment. In the example above, the bytes start 904 bytes into the
// mapping.
absl::string_view ExternalFileHandler::GetFileContent() {
  if (!external_file_.file_content().empty()) {
    return external_file_.file_content();
  }
  if (buffer_ == nullptr) return {};
  return absl::string_view(static_cast<const char*>(buffer_) +
                               (buffer_offset_ - buffer_aligned_offset_),
                           static_cast<size_t>(buffer_size_));
}

// Unmaps the whole aligned range that was mapped. Only a descriptor opened from file_name is
// closed; a descriptor from file_descriptor_meta is left to its owner.
ExternalFileHandler::~ExternalFileHandler() {
  if (buffer_ != nullptr) {
    munmap(buffer_, static_cast<size_t>(buffer_aligned_size_));
  }
  if (owned_fd_ >= 0) close(owned_fd_);
}

}  // namespace tflite::task::core
