#ifndef FILE_BASE_FILE_FACTORY_H_
#define FILE_BASE_FILE_FACTORY_H_

// File factories: one object per kind of file system, registered by name at
// initialisation and found for a path by the process-wide registry. A path
// "/<component>/..." names its factory through the component ("/memfile/a"
// is served by "mem-file"); other paths go to the prefix registry and then to
// the default factory "local-file".
//
// The interface below lists the operations in their virtual-slot order. A
// concrete factory supplies the pure ones; the rest have defaults built on
// them (adapters to the ...WithOp form, per-path loops and refusals).

#include <atomic>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "absl/functional/function_ref.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "file/base/filestat.h"
#include "file/base/operation.h"
#include "file/base/options.pb.h"
#include "file/base/setstatoptions.pb.h"
#include "tech/file/proto/types.pb.h"

class File;
class FileOpenOptions;

namespace file {

// Bit set of matching options.
using MatchType = std::uint32_t;
inline constexpr MatchType kMatchDot = 1;
inline constexpr MatchType kMatchRecoveryEntries = 2;
inline constexpr MatchType kMatchStrict = 4;

// Selects the ...ForSubclasses forwarding overloads.
struct ForwardLegacyCall {};

// Completion handle of asynchronous calls. No file system here supports
// them, so none is ever made.
class AsyncIO;

// Logs that no linked file system serves `name`.
void LogUnsupportedFile(absl::string_view name);

}  // namespace file

class FileFactory {
 public:
  // Factory names; compared by content.
  static const char* const local_file;
  static const char* const autocache_file;
  static const char* const hivel_file;
  static const char* const cached_file;
  static const char* const qorlith_file;
  static const char* const qorlith2_file;
  static const char* const tellan_file;
  static const char* const monolis_proxy_file;
  static const char* const ondrel_file;
  static const char* const fastwrite_file;
  static const char* const dunmere_file;
  static const char* const gzip_file;
  static const char* const inline_file;
  static const char* const lock_server_file;
  static const char* const mem_file;
  static const char* const mutable_mem_file;
  static const char* const namespace_file;
  static const char* const plazmor_file;
  static const char* const readahead_file;
  static const char* const logmere_file;
  static const char* const sulvaro_file;
  static const char* const striped_file;
  static const char* const rivnet_remote_file;
  static const char* const zip_file;

  using FileStatCallback =
      absl::FunctionRef<void(absl::string_view name, FileStat* stat,
                             bool* stop)>;
  using StatProtoCallback = absl::FunctionRef<void(
      absl::string_view name,
      const absl::StatusOr<tech::file::StatProto>& stat, bool* stop)>;

  FileFactory() = default;
  FileFactory(const FileFactory&) = delete;
  FileFactory& operator=(const FileFactory&) = delete;

  // ---- Registry. Factories registered here live until the process ends.

  // Registers `factory` under `name`. A name taken already is an error of
  // the registering code: logged, and the first factory is kept.
  static void RegisterFactory(FileFactory* factory, absl::string_view name);
  // Resolves `path` to its factory under `options`' allowlist. Either out
  // pointer may be null; on failure they receive null and 0.
  static absl::Status FindFactory(absl::string_view path,
                                  FileFactory** factory, int* prefix_length,
                                  const file::Options& options);
  // FindFactory for callers: relative paths and paths no factory serves go
  // to the default factory, if the allowlist permits it.
  static absl::Status Find(absl::string_view path, FileFactory** factory,
                           const file::Options& options);
  // The factory registered as "local-file", or null.
  static FileFactory* GetDefaultFactory();
  static absl::Status GetDefaultFactory(FileFactory** factory);

  // Set whenever a lookup returns this factory; read by nothing here.
  bool accessed() const { return accessed_.load(std::memory_order_relaxed); }
  void MarkAccessed() { accessed_.store(true, std::memory_order_relaxed); }

  // ---- The interface, in slot order.

  virtual ~FileFactory();
  virtual bool SameAs(absl::string_view path, const FileFactory* other) const;
  // On success `*file` receives a new open file owned by the caller.
  virtual absl::Status Open(absl::string_view path, absl::string_view mode,
                            File** file, const file::Options& options) = 0;
  virtual absl::Status Rename(absl::string_view from, absl::string_view to,
                              const file::Options& options) = 0;
  virtual absl::Status CreateDir(absl::string_view path,
                                 const file::Options& options) = 0;
  // Appends the names matching `pattern` to `matches`, as paths. A listing
  // "<dir>/*" yields the entries of dir, each "<dir>/<entry>", and never
  // descends through a link: a link is matched as itself, never as the
  // directory it points to.
  virtual bool Match(const char* pattern, std::vector<std::string>* matches,
                     file::MatchType match_type) = 0;
  virtual bool MatchWithOp(const char* pattern,
                           std::vector<std::string>* matches,
                           file::MatchType match_type, file::Operation* op);
  // Any non-zero `stat_mask` asks for full stats. Appends nothing unless
  // every match could be stat-ed.
  virtual bool MatchStatWithOp(absl::string_view pattern,
                               std::vector<std::string>* append_matches,
                               std::vector<FileStat>* stats,
                               file::MatchType match_type,
                               tech::file::StatMask stat_mask,
                               file::Operation* op);
  virtual absl::Status Match(absl::string_view pattern,
                             FileStatCallback callback,
                             const file::Options& options);
  virtual absl::Status Match(absl::string_view pattern,
                             StatProtoCallback callback,
                             const file::Options& options) = 0;
  // `stat` may be null. Describes `path` itself: a final link is not
  // followed, and is never a DIRECTORY. The recursive delete relies on it.
  virtual absl::Status Stat(absl::string_view path,
                            tech::file::StatProto* stat,
                            const file::Options& options) = 0;
  virtual bool StatWithOp(const char* path, FileStat* stat,
                          file::Operation* op);
  virtual absl::Status Stat(absl::string_view path, FileStat* stat,
                            const file::Options& options);
  // Fatal: no asynchronous call exists.
  virtual void MatchAsync(const char* pattern,
                          std::vector<std::string>* matches,
                          file::MatchType match_type, file::AsyncIO* aio);
  virtual void StatAsync(const char* path, FileStat* stat,
                         file::AsyncIO* aio);
  virtual absl::Status FSStat(absl::string_view path,
                              tech::file::FSStat* fs_stat,
                              const file::Options& options) = 0;
  virtual bool DeleteDirWithOp(const std::string& path, file::Operation* op);
  virtual absl::Status Delete(absl::string_view path,
                              const file::Options& options) = 0;
  virtual bool Snapshot(const char* src, const char* dst,
                        unsigned int dir_mask, unsigned int file_mask);
  virtual bool SnapshotWithOp(const char* src, const char* dst,
                              unsigned int dir_mask, unsigned int file_mask,
                              file::Operation* op);
  virtual bool SnapshotWithOptions(const char* src, const char* dst,
                                   const tech::file::SnapshotOptions& options,
                                   file::Operation* op);
  virtual absl::Status Snapshot(absl::string_view src, absl::string_view dst,
                                const file::Options& options);
  virtual absl::Status SetStat(absl::string_view path,
                               tech::file::StatMask mask,
                               const tech::file::StatProto& stat,
                               const file::Options& options) = 0;
  // `results` is required; `stats` may be null.
  virtual bool BulkStatWithOp(const std::vector<std::string>& paths,
                              std::vector<bool>* results,
                              std::vector<FileStat>* stats,
                              file::Operation* op);
  virtual bool BulkDelete(const std::vector<std::string>& paths,
                          std::vector<bool>* results);
  virtual bool BulkDeleteWithOp(const std::vector<std::string>& paths,
                                std::vector<bool>* results,
                                file::Operation* op);
  virtual bool BulkDeleteDir(const std::vector<std::string>& paths,
                             std::vector<bool>* results);
  virtual bool BulkDeleteDirWithOp(const std::vector<std::string>& paths,
                                   std::vector<bool>* results,
                                   file::Operation* op);
  virtual bool BulkSetAttributes(const std::vector<std::string>& paths,
                                 Attr_t attributes,
                                 std::vector<bool>* results);
  virtual bool BulkSetAttributesWithOp(const std::vector<std::string>& paths,
                                       Attr_t attributes,
                                       std::vector<bool>* results,
                                       file::Operation* op);
  virtual bool BulkSetMode(const std::vector<std::string>& paths,
                           unsigned int mode, std::vector<bool>* results);
  virtual bool BulkSetOwner(const std::vector<std::string>& paths,
                            const char* owner, std::vector<bool>* results);
  virtual bool BulkSetGroup(const std::vector<std::string>& paths,
                            const char* group, std::vector<bool>* results);
  virtual bool BulkSetStatWithOp(const std::vector<std::string>& paths,
                                 const file::SetStatOptions& options,
                                 std::vector<bool>* results,
                                 file::Operation* op);
  // Removes `path` and, for a directory, everything below it through this
  // factory's bulk operations. Either counter may be null: the first gets
  // the directories left in place, the second the files left in place plus
  // the names whose listing failed. Failures become one status in `op`
  // (PERMISSION_DENIED, NOT_FOUND or UNKNOWN, naming the first failure
  // beneath) and one report line.
  //
  // It never leaves the tree: only what Stat calls a directory is listed,
  // so a link is removed as itself and its target is never reached. A path
  // with a "." or ".." component, and a listed name that is no entry of the
  // directory listed, are refused with INVALID_ARGUMENT naming them.
  virtual void DeleteRecursivelyWithOp(const std::string& path,
                                       std::int64_t* dirs_not_deleted,
                                       std::int64_t* files_not_deleted,
                                       file::Operation* op);
  // The three defaults below run one call per path concurrently on fibers
  // (file/base/bulk.h), so the per-path call must be thread-safe. They
  // resize the required out lists to the paths; `stats` may be null.
  virtual absl::Status BulkStat(const std::vector<absl::string_view>& paths,
                                std::vector<absl::Status>* results,
                                std::vector<FileStat>* stats,
                                const file::Options& options);
  virtual absl::Status BulkDelete(const std::vector<absl::string_view>& paths,
                                  std::vector<absl::Status>* results,
                                  const file::Options& options) = 0;
  virtual absl::Status BulkOpen(const std::vector<absl::string_view>& paths,
                                absl::string_view mode,
                                std::vector<absl::Status>* results,
                                std::vector<File*>* files,
                                const file::Options& options);
  virtual absl::Status BulkRename(
      const std::vector<absl::string_view>& from,
      const std::vector<absl::string_view>& to,
      std::vector<absl::Status>* results, const file::Options& options) = 0;
  virtual absl::Status BulkSetStat(const std::vector<absl::string_view>& paths,
                                   tech::file::StatMask mask,
                                   const tech::file::StatProto& stat,
                                   std::vector<absl::Status>* results,
                                   const file::Options& options);
  // A new open file owned by the caller, or null.
  virtual File* Create(const char* path, const char* mode) = 0;
  // 2147483647 marks `attributes` and `permissions` absent, a null or empty
  // `group` no group. Giving any of them is refused.
  virtual File* CreateFullySpecified(const char* path, const char* mode,
                                     Attr_t attributes,
                                     unsigned int permissions,
                                     const char* group);
  virtual File* CreateWithOptions(const char* path, const char* mode,
                                  const FileOpenOptions& options);
  virtual File* CreateForSubclasses(file::ForwardLegacyCall, const char* path,
                                    const char* mode);
  virtual File* CreateFullySpecifiedForSubclasses(
      file::ForwardLegacyCall, const char* path, const char* mode,
      Attr_t attributes, unsigned int permissions, const char* group);
  virtual File* CreateWithOptionsForSubclasses(file::ForwardLegacyCall,
                                               const char* path,
                                               const char* mode,
                                               const FileOpenOptions& options);
  virtual bool ExistsWithOp(const char* path, file::Operation* op);
  virtual bool Statfs(const char* path, std::int64_t* a, std::int64_t* b,
                      std::int64_t* c) = 0;
  virtual bool SetOwner(const char* path, const char* owner);
  virtual bool SetAttributes(const char* path, Attr_t attributes);
  virtual bool SetAttributesWithOp(const char* path, Attr_t attributes,
                                   file::Operation* op);
  virtual bool SetMode(const char* path, unsigned int mode);
  virtual bool SetModeWithOp(const char* path, unsigned int mode,
                             file::Operation* op);
  virtual bool SetMtime(const char* path, std::time_t seconds) = 0;
  virtual bool SetGroup(const char* path, const char* group);
  virtual bool SetGroupWithOp(const char* path, const char* group,
                              file::Operation* op);
  virtual bool SetStatWithOp(const std::string& path,
                             const file::SetStatOptions& options,
                             file::Operation* op) = 0;

 private:
  std::atomic<bool> accessed_{false};
};

// ---- Path resolution helpers of the registry.

// The factory name the first component of an absolute `path` maps to, or
// FileFactory::local_file. A component without a following "/" counts only
// with `accept_bare_component`. `prefix_length` (may be null) receives the
// bytes of "/<component>", or 0.
const char* FindFileFactoryName(absl::string_view path,
                                bool accept_bare_component,
                                int* prefix_length);
// The factory of the longest registered prefix of `path`, or null.
FileFactory* FindPrefixFactory(absl::string_view path, int* prefix_length);
// FileFactory::Find with the default options; null on any failure.
FileFactory* FindFactoryOrNull(absl::string_view path);
absl::Status GetDefaultFactoryIfAllowed(
    FileFactory** factory,
    const google::protobuf::RepeatedPtrField<std::string>& allowed_prefixes);
// Whether `prefix` ("/<component>") passes the options' allowlist.
absl::Status MatchAllowedPrefixes(absl::string_view prefix,
                                  const file::Options& options);
// The status of a path whose factory's library is not linked.
absl::Status WarnAboutMissingFactory(absl::string_view factory_name,
                                     absl::string_view library,
                                     absl::string_view path);
absl::Status UnknownFileFactoryError(absl::string_view path);
// Canonicalises `pattern` into `*canonical` and finds its factory (or null).
FileFactory* ExtendedMatchPrepare(absl::string_view pattern,
                                  std::string* canonical);

// ---- Seams of the registry, which nothing in this library calls.

// Registers `factory` for every path below `prefix` (a "/" is appended when
// missing). A prefix registered before is replaced.
void RegisterPrefixFactory(absl::string_view prefix, FileFactory* factory);
// A hook run before the name lookup; it answers whether it handled the path
// and, if so, the factory (null refuses the path) and its prefix length.
using FileFactoryLookupOverride = bool (*)(absl::string_view path,
                                           FileFactory** factory,
                                           int* prefix_length);
// Installs `hook`; null removes it.
void SetLookupOverride(FileFactoryLookupOverride hook);

#endif  // FILE_BASE_FILE_FACTORY_H_
