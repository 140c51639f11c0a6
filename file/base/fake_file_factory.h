/*
 * A test double for the file factory interface that keeps files as path-to-stat entries in a map
 * and performs no real I/O. Tests seed it with AddFile and Fail, run the code under test, and then
 * read back the SetStat calls and deletions it saw. Every member that reads or changes this state
 * takes `mu_`, so calls may come from several threads. Stat, Delete, SetStat and SetStatWithOp,
 * which goes through SetStat, are the only calls that consult the seeded state; the other
 * overrides succeed without reading it. TellanFake registers a single shared instance once and
 * clears it on each call.
 */
#ifndef FILE_BASE_FAKE_FILE_FACTORY_H_
#define FILE_BASE_FAKE_FILE_FACTORY_H_

// Test helper: a writable file system held in a map, recording its SetStat
// calls. Paths are stored as given; Match uses fnmatch with FNM_PATHNAME.

#include <fnmatch.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "file/base/file.h"
#include "file/base/file_factory.h"
#include "file/base/options.h"

namespace file {
namespace testing {

// Open and Close always succeed, and Read always reports 0 bytes, so every opened fake is an empty
// file at its end.
class FakeFile : public File {
 public:
  explicit FakeFile(absl::string_view name) : File(name) {}
  absl::Status Open(const Options&) override { return absl::OkStatus(); }
  absl::StatusOr<std::int64_t> Read(char*, std::int64_t) override {
    return 0;
  }
  absl::Status Close(const Options&) override { return absl::OkStatus(); }
};

class FakeFileFactory : public FileFactory {
 public:
  // One SetStat call as it was received, kept even when the call failed.
  struct SetStatCall {
    std::string path;
    tech::file::StatMask mask;
    tech::file::StatProto stat;
  };

  // Forgets every file, failure and call.
  void Reset() {
    absl::MutexLock lock(&mu_);
    files_.clear();
    failing_.clear();
    set_stat_calls_.clear();
    deleted_.clear();
  }
  void AddFile(const std::string& path, std::int64_t length = 0) {
    absl::MutexLock lock(&mu_);
    // `operator[]` adds a default stat for a new path; for a path already present, only the length
    // changes and its other stat fields are kept.
    files_[path].set_length(length);
  }
  // Stat, Delete and SetStat of `path` fail with NOT_FOUND "<path> fails".
  void Fail(const std::string& path) {
    absl::MutexLock lock(&mu_);
    failing_.insert(path);
  }
  // Returns a copy made under the lock, so the caller can inspect it while other threads keep
  // calling the fake.
  std::vector<SetStatCall> set_stat_calls() {
    absl::MutexLock lock(&mu_);
    return set_stat_calls_;
  }
  std::vector<std::string> deleted() {
    absl::MutexLock lock(&mu_);
    return deleted_;
  }

  // Every path opens, seeded or not, and the state is never consulted; the new FakeFile goes to
  // the caller.
  absl::Status Open(absl::string_view path, absl::string_view, File** file,
                    const Options&) override {
    *file = new FakeFile(path);
    return absl::OkStatus();
  }
  absl::Status Rename(absl::string_view, absl::string_view,
                      const Options&) override {
    return absl::OkStatus();
  }
  absl::Status CreateDir(absl::string_view, const Options&) override {
    return absl::OkStatus();
  }
  bool Match(const char* pattern, std::vector<std::string>* matches,
             MatchType) override {
    absl::MutexLock lock(&mu_);
    // Any pattern containing "nomatch" reports a failed match and leaves `matches` untouched.
    if (std::string(pattern).find("nomatch") != std::string::npos) {
      return false;
    }
    // The map is ordered, so matches arrive sorted by path; they are appended to whatever
    // `matches` already holds.
    for (const auto& [name, stat] : files_) {
      if (fnmatch(pattern, name.c_str(), FNM_PATHNAME) == 0) {
        matches->push_back(name);
      }
    }
    return true;
  }
  using FileFactory::Match;
  // The callback form of Match always reports UNIMPLEMENTED.
  absl::Status Match(absl::string_view, StatProtoCallback,
                     const Options&) override {
    return absl::UnimplementedError("not in the fake");
  }
  using FileFactory::Stat;
  absl::Status Stat(absl::string_view path, tech::file::StatProto* stat,
                    const Options&) override {
    absl::MutexLock lock(&mu_);
    const std::string key(path);
    // The failure list is checked first, so a failing path that was never added still answers
    // "<path> fails" rather than the plain not-found below.
    if (failing_.count(key) != 0) return Failure(key);
    auto it = files_.find(key);
    // The plain not-found message is just the path, which lets tests tell an unknown path from a
    // path marked with Fail.
    if (it == files_.end()) return absl::NotFoundError(key);
    // A null `stat` turns the call into a pure existence check.
    if (stat != nullptr) *stat = it->second;
    return absl::OkStatus();
  }
  absl::Status FSStat(absl::string_view, tech::file::FSStat*,
                      const Options&) override {
    return absl::OkStatus();
  }
  absl::Status Delete(absl::string_view path, const Options&) override {
    absl::MutexLock lock(&mu_);
    const std::string key(path);
    if (failing_.count(key) != 0) return Failure(key);
    // Deleting a path that was never added still succeeds and is still recorded; erasing an absent
    // key does nothing.
    deleted_.push_back(key);
    files_.erase(key);
    return absl::OkStatus();
  }
  absl::Status SetStat(absl::string_view path, tech::file::StatMask mask,
                       const tech::file::StatProto& stat,
                       const Options&) override {
    absl::MutexLock lock(&mu_);
    const std::string key(path);
    // The call is recorded before the failure check, so failing SetStat calls also show up in
    // set_stat_calls().
    set_stat_calls_.push_back({key, mask, stat});
    if (failing_.count(key) != 0) return Failure(key);
    return absl::OkStatus();
  }
  using FileFactory::BulkDelete;
  absl::Status BulkDelete(const std::vector<absl::string_view>&,
                          std::vector<absl::Status>*,
                          const Options&) override {
    return absl::OkStatus();
  }
  absl::Status BulkRename(const std::vector<absl::string_view>&,
                          const std::vector<absl::string_view>&,
                          std::vector<absl::Status>*,
                          const Options&) override {
    return absl::OkStatus();
  }
  File* Create(const char* path, const char*) override {
    return new FakeFile(path);
  }
  bool Statfs(const char*, std::int64_t*, std::int64_t*,
              std::int64_t*) override {
    return true;
  }
  bool SetMtime(const char*, std::time_t) override { return true; }
  bool SetStatWithOp(const std::string& path, const SetStatOptions& options,
                     Operation* op) override {
    // Only the owner is copied into the stat, and the mask names only the owner. Because the call
    // goes through SetStat, it is recorded and honours Fail. ReportStatus turns the status into
    // the bool result and hands it to `op`.
    tech::file::StatProto stat;
    stat.set_owner(options.owner());
    return ReportStatus(
        SetStat(path, tech::file::STAT_OWNER, stat, file::Defaults()), op);
  }

 private:
  static absl::Status Failure(const std::string& path) {
    return absl::NotFoundError(absl::StrCat(path, " fails"));
  }

  absl::Mutex mu_;
  // Seeded files, keyed by the exact path string; Stat returns the stored proto as it is.
  std::map<std::string, tech::file::StatProto> files_ ABSL_GUARDED_BY(mu_);
  std::set<std::string> failing_ ABSL_GUARDED_BY(mu_);
  std::vector<SetStatCall> set_stat_calls_ ABSL_GUARDED_BY(mu_);
  std::vector<std::string> deleted_ ABSL_GUARDED_BY(mu_);
};

// A fake registered as "tellan-file" on first use, so that /tellan/...
// resolves to it; reset on every call.
inline FakeFileFactory* TellanFake() {
  // The lambda runs once per process, and C++ makes that first run thread-safe. Later calls reuse
  // the same instance.
  static FakeFileFactory* const factory = [] {
    auto* f = new FakeFileFactory;
    FileFactory::RegisterFactory(f, FileFactory::tellan_file);
    // The first lookup of the process reports unfinished initialisation;
    // done here, it stays out of the logs the tests look at.
    FindFactoryOrNull("/tellan/x");
    return f;
  }();
  // Every holder of the shared pointer sees this clear, including holders from earlier calls.
  factory->Reset();
  return factory;
}

}  // namespace testing
}  // namespace file

#endif  // FILE_BASE_FAKE_FILE_FACTORY_H_
