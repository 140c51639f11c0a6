#ifndef FILE_MEMFILE_MEMFILE_H_
#define FILE_MEMFILE_MEMFILE_H_

// The in-memory read-only file system under "/memfile/". Its factory,
// "mem-file", is made once per process by RegisterNewMemFileFactory (the
// "mem" initialiser); contents are added and removed with
// file::memfile::RegisterContents and UnregisterContents. Files can be
// opened for reading, matched, stat-ed and have their stat overridden in
// memory; nothing can be written, renamed, created or deleted.

#include <atomic>
#include <cstdint>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/strings/string_view.h"
#include "absl/synchronization/mutex.h"
#include "file/base/file_factory.h"
#include "tech/file/proto/types.pb.h"

// Refuses every change of a read-only file system.
class ReadOnlyFileFactory : public FileFactory {
 public:
  absl::Status Rename(absl::string_view from, absl::string_view to,
                      const file::Options& options) override;
  absl::Status CreateDir(absl::string_view path,
                         const file::Options& options) override;
  absl::Status Delete(absl::string_view path,
                      const file::Options& options) override;
  absl::Status BulkDelete(const std::vector<absl::string_view>& paths,
                          std::vector<absl::Status>* results,
                          const file::Options& options) override;
  absl::Status BulkRename(const std::vector<absl::string_view>& from,
                          const std::vector<absl::string_view>& to,
                          std::vector<absl::Status>* results,
                          const file::Options& options) override;
};

// Thread-safe: one mutex guards both maps. Files are opened, and match
// callbacks run, without it held.
class MemFileFactory : public ReadOnlyFileFactory {
 public:
  // One file's contents. Registered contents hold one reference, and every
  // File handed out one more; the last release deletes them.
  class FileContents {
   public:
    FileContents() = default;
    FileContents(const FileContents&) = delete;
    FileContents& operator=(const FileContents&) = delete;

    // A new unopened file reading these contents, named `name`; it releases
    // one reference when deleted.
    virtual File* NewFile(absl::string_view name) = 0;
    virtual std::int64_t Size() const = 0;

    std::int32_t refcount() const {
      return refcount_.load(std::memory_order_acquire);
    }
    void Unref();

   protected:
    virtual ~FileContents() = default;

   private:
    friend class MemFileFactory;
    std::atomic<std::int32_t> refcount_{1};
  };

  MemFileFactory() = default;

  absl::Status Open(absl::string_view path, absl::string_view mode,
                    File** file, const file::Options& options) override;
  bool Match(const char* pattern, std::vector<std::string>* matches,
             file::MatchType match_type) override;
  using FileFactory::Match;
  absl::Status Match(absl::string_view pattern, StatProtoCallback callback,
                     const file::Options& options) override;
  using FileFactory::Stat;
  absl::Status Stat(absl::string_view path, tech::file::StatProto* stat,
                    const file::Options& options) override;
  absl::Status FSStat(absl::string_view path, tech::file::FSStat* fs_stat,
                      const file::Options& options) override;
  absl::Status SetStat(absl::string_view path, tech::file::StatMask mask,
                       const tech::file::StatProto& stat,
                       const file::Options& options) override;
  File* Create(const char* path, const char* mode) override;
  // Totals in KiB: `a` and `b` the contents' size, `c` 0.
  bool Statfs(const char* path, std::int64_t* a, std::int64_t* b,
              std::int64_t* c) override;
  bool SetMtime(const char* path, std::time_t seconds) override;
  bool SetStatWithOp(const std::string& path,
                     const file::SetStatOptions& options,
                     file::Operation* op) override;

  // Adds `contents` (its reference passes to the factory) under the key of
  // `path`. ALREADY_EXISTS, with `contents` released, when the key is taken.
  absl::Status RegisterContents(absl::string_view path,
                                FileContents* contents);
  // Removes the contents and the stat override of `path`.
  absl::Status UnregisterContents(absl::string_view path);

  void AddRef(FileContents* contents) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // The stored override of `path`, made from the default stat on first use;
  // null when `path` is not registered.
  tech::file::StatProto* GetMutableStatProto(absl::string_view path)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

 private:
  // Registered contents of `key`, or null.
  FileContents* FindContents(const std::string& key) const
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // A new File for `contents`, holding a reference.
  File* NewFileLocked(FileContents* contents, absl::string_view name)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // The stat of a registered key: its override or its default.
  tech::file::StatProto StatOfLocked(const std::string& key,
                                     const FileContents& contents) const
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  std::int64_t TotalSizeLocked() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  mutable absl::Mutex mu_;
  std::map<std::string, FileContents*> contents_ ABSL_GUARDED_BY(mu_);
  std::map<std::string, tech::file::StatProto> stats_ ABSL_GUARDED_BY(mu_);
};

// The key a path is stored under: "/memfile/" and the cleaned rest.
std::string MemfileCleanPath(absl::string_view path);

// Makes the factory and registers it as "mem-file". A second call is the
// caller's error: logged, and the first factory kept.
void RegisterNewMemFileFactory();

namespace file {
namespace memfile {

// The stat of a file of `size` bytes with no override.
tech::file::StatProto DefaultStatProto(std::int64_t size);

// The process's factory, or null before RegisterNewMemFileFactory.
MemFileFactory* GetMemFileFactory();

// Serves `contents` at `path` (which must begin with "/memfile").
// FAILED_PRECONDITION before the factory exists, ALREADY_EXISTS for a path
// registered already.
absl::Status RegisterContents(absl::string_view path, std::string contents);
// NOT_FOUND for a path not registered. Open files keep their contents.
absl::Status UnregisterContents(absl::string_view path);

}  // namespace memfile
}  // namespace file

#endif  // FILE_MEMFILE_MEMFILE_H_
