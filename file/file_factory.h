#ifndef FILE_FILE_FACTORY_H_
#define FILE_FILE_FACTORY_H_

#include <memory>
#include <optional>
#include <string>

#include "absl/strings/string_view.h"

namespace file {

// Makes the files of the paths under one prefix.
class FileFactory {
 public:
  virtual ~FileFactory() = default;
};

// Files held in memory, under "/mem/"; thread-safe.
class MemFileFactory : public FileFactory {
 public:
  static constexpr absl::string_view kPrefix = "/mem/";

  MemFileFactory();
  ~MemFileFactory() override;

  void SetContents(absl::string_view path, std::string contents);
  std::optional<std::string> GetContents(absl::string_view path);

 private:
  struct Files;
  std::unique_ptr<Files> files_;
};

// Registers `factory` for the paths that start with `prefix`; a prefix
// registered before is replaced.
void RegisterFileFactory(absl::string_view prefix,
                         std::unique_ptr<FileFactory> factory);
// The factory of the longest registered prefix of `path`; null when none.
FileFactory* GetFileFactory(absl::string_view path);

// Creates the in-memory factory and registers it; once per process.
void RegisterNewMemFileFactory();

}  // namespace file

#endif  // FILE_FILE_FACTORY_H_
