/*
 * Serves read-only files from memory under "/memfile": a sorted map sends each cleaned path to
 * reference-counted contents, and each opened file reads those bytes with its own position. That
 * map and a map of stat overrides share one mutex, held only briefly; file open steps, match
 * callbacks and the final release of contents run outside it, so they may call back into the
 * factory. The registry holds one reference per contents and each handed-out file one more. The
 * single process-wide factory comes from RegisterNewMemFileFactory, and the file::memfile helpers
 * fail until it exists.
 */
#include "file/memfile/memfile.h"

#include <fnmatch.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include "absl/base/const_init.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "compat/log/check.h"
#include "compat/log/log.h"
#include "file/base/file.h"
#include "file/base/filestat.h"
#include "file/base/options.h"
#include "file/path.h"

namespace {

// Every stored key begins with this, since MemfileCleanPath joins the cleaned remainder of a path
// back onto it.
constexpr absl::string_view kPrefix = "/memfile";

// seconds * 10^9, saturating at the 64-bit limits.
std::int64_t SecondsToNanos(std::int64_t seconds) {
  constexpr std::int64_t kNanos = 1000000000;
  // The bound is found by dividing the limit, because the product itself would overflow; e.g.
  // 1<<62 seconds exceeds max / 10^9 (about 9.2e9) and yields the int64 maximum.
  if (seconds > std::numeric_limits<std::int64_t>::max() / kNanos) {
    return std::numeric_limits<std::int64_t>::max();
  }
  // Division truncates toward zero, so min / kNanos is the most negative second count whose
  // product still fits.
  if (seconds < std::numeric_limits<std::int64_t>::min() / kNanos) {
    return std::numeric_limits<std::int64_t>::min();
  }
  return seconds * kNanos;
}

bool IsReadMode(absl::string_view mode) {
  // Only these three exact strings are read modes; "w", "a", "r+" or anything else makes Open fail
  // with INVALID_ARGUMENT.
  return mode == "r" || mode == "rb" || mode == "rt";
}

// A read-only file over bytes its contents own; holds one reference on them.
class MemFile : public File {
 public:
  // `data` must outlive the file; the reference NewFileLocked added on `owner` keeps the contents,
  // and so the bytes, alive even after they are unregistered.
  MemFile(absl::string_view name, MemFileFactory::FileContents* owner,
          absl::string_view data)
      : File(name), owner_(owner), data_(data) {}
  // Returns the reference NewFileLocked took; if the contents were unregistered meanwhile, this
  // release deletes them.
  ~MemFile() override { owner_->Unref(); }

  // Only marks the file open; the read position is not reset.
  absl::Status Open(const file::Options& /*options*/) override {
    open_ = true;
    return absl::OkStatus();
  }

  absl::StatusOr<std::int64_t> Read(char* buffer,
                                    std::int64_t length) override {
    if (!open_) {
      return absl::FailedPreconditionError(
          absl::StrCat("Read of a file not open: ", filename()));
    }
    if (length < 0) return absl::InvalidArgumentError("Negative read length");
    // position_ never exceeds data_.size(), so the subtraction cannot wrap; at the end n is 0,
    // which readers take as end of file. E.g. 12 bytes read 4 at a time return 4, 4, 4 and then 0.
    const size_t n =
        std::min(static_cast<size_t>(length), data_.size() - position_);
    std::copy_n(data_.data() + position_, n, buffer);
    position_ += n;
    return static_cast<std::int64_t>(n);
  }

  absl::Status Close(const file::Options& /*options*/) override {
    // A second Close fails just as a Read after Close does.
    if (!open_) {
      return absl::FailedPreconditionError(
          absl::StrCat("Close of a file not open: ", filename()));
    }
    open_ = false;
    return absl::OkStatus();
  }

 private:
  MemFileFactory::FileContents* const owner_;
  const absl::string_view data_;
  size_t position_ = 0;
  bool open_ = false;
};

// Contents backed by an owned string, as made by file::memfile::RegisterContents; the string is
// const, so the views given to files never move.
class StringContents : public MemFileFactory::FileContents {
 public:
  explicit StringContents(std::string data) : data_(std::move(data)) {}

  File* NewFile(absl::string_view name) override {
    // The caller must add the reference this file releases when deleted; NewFileLocked does.
    return new MemFile(name, this, data_);
  }
  std::int64_t Size() const override {
    return static_cast<std::int64_t>(data_.size());
  }

 private:
  const std::string data_;
};

// The text before the first glob metacharacter.
absl::string_view LiteralPrefix(absl::string_view pattern) {
  // The backslash is included so an escaped character also ends the literal part; with no
  // metacharacter, npos keeps the whole pattern. E.g. "/memfile/a\\*b" gives "/memfile/a".
  return pattern.substr(0, pattern.find_first_of("*?[\\"));
}

// Guards only the process-wide factory pointer, not the factory's maps; constant-initialised so it
// works before dynamic initialisation.
ABSL_CONST_INIT absl::Mutex factory_mu(absl::kConstInit);
MemFileFactory* mem_file_factory ABSL_GUARDED_BY(factory_mu) = nullptr;

}  // namespace

// ---- ReadOnlyFileFactory

absl::Status ReadOnlyFileFactory::Rename(absl::string_view from,
                                         absl::string_view /*to*/,
                                         const file::Options& /*options*/) {
  return absl::UnimplementedError(absl::StrCat(
      "Rename is not implemented for read-only filesystems: ", from));
}

absl::Status ReadOnlyFileFactory::CreateDir(
    absl::string_view path, const file::Options& /*options*/) {
  return absl::UnimplementedError(absl::StrCat(
      "CreateDir is not implemented for read-only filesystems: ", path));
}

absl::Status ReadOnlyFileFactory::Delete(absl::string_view path,
                                         const file::Options& /*options*/) {
  return absl::UnimplementedError(absl::StrCat(
      "Delete is not implemented for read-only filesystems: ", path));
}

absl::Status ReadOnlyFileFactory::BulkDelete(
    const std::vector<absl::string_view>& paths,
    std::vector<absl::Status>* results, const file::Options& /*options*/) {
  const absl::Status status = absl::UnimplementedError(
      "BulkDelete is not implemented for read-only filesystems");
  // Each path gets the same refusal when a results vector is given, and the call as a whole fails
  // either way.
  if (results != nullptr) results->assign(paths.size(), status);
  return status;
}

absl::Status ReadOnlyFileFactory::BulkRename(
    const std::vector<absl::string_view>& from,
    const std::vector<absl::string_view>& /*to*/,
    std::vector<absl::Status>* results, const file::Options& /*options*/) {
  const absl::Status status = absl::UnimplementedError(
      "BulkRename is not implemented for read-only filesystems");
  if (results != nullptr) results->assign(from.size(), status);
  return status;
}

// ---- MemFileFactory

void MemFileFactory::FileContents::Unref() {
  // acq_rel: the release orders this holder's use before the delete, and the acquire lets the
  // thread that drops the count to zero see every other holder's work.
  if (refcount_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

void MemFileFactory::AddRef(FileContents* contents) {
  mu_.AssertHeld();
  // Contents must still be held, normally by the registry under mu_; a count of 0 would mean they
  // are being deleted.
  CHECK(contents->refcount() >= 1) << "contents->refcount >= 1";
  // Relaxed is enough because the caller already holds a reference that keeps the contents alive.
  contents->refcount_.fetch_add(1, std::memory_order_relaxed);
}

MemFileFactory::FileContents* MemFileFactory::FindContents(
    const std::string& key) const {
  auto it = contents_.find(key);
  return it == contents_.end() ? nullptr : it->second;
}

File* MemFileFactory::NewFileLocked(FileContents* contents,
                                    absl::string_view name) {
  // Both steps run under mu_, so UnregisterContents cannot drop the registry's reference between
  // making the file and counting its reference.
  File* file = contents->NewFile(name);
  AddRef(contents);
  return file;
}

tech::file::StatProto MemFileFactory::StatOfLocked(
    const std::string& key, const FileContents& contents) const {
  // An override exists only after SetStat, SetMtime or SetStatWithOp; otherwise a default is built
  // from the current size on each call.
  auto it = stats_.find(key);
  if (it != stats_.end()) return it->second;
  return file::memfile::DefaultStatProto(contents.Size());
}

std::int64_t MemFileFactory::TotalSizeLocked() const {
  std::int64_t total = 0;
  // Only registered contents count; files kept open after their contents were unregistered add
  // nothing.
  for (const auto& [key, contents] : contents_) {
    if (contents != nullptr) total += contents->Size();
  }
  return total;
}

tech::file::StatProto* MemFileFactory::GetMutableStatProto(
    absl::string_view path) {
  const std::string key(path);
  FileContents* contents = FindContents(key);
  if (contents == nullptr) return nullptr;
  // The first override starts as a full copy of the default stat, length included, so partial
  // changes later apply on top of complete values.
  auto [it, inserted] = stats_.try_emplace(key);
  if (inserted) it->second = file::memfile::DefaultStatProto(contents->Size());
  return &it->second;
}

absl::Status MemFileFactory::Open(absl::string_view path,
                                  absl::string_view mode, File** file,
                                  const file::Options& options) {
  // The mode is checked before the lookup, so a bad mode gives INVALID_ARGUMENT even for a missing
  // path.
  if (!IsReadMode(mode)) {
    return absl::InvalidArgumentError(
        absl::StrCat("Invalid mode string: ", mode,
                     ", only read-only modes are supported."));
  }
  // The lookup uses the cleaned key, but the file is named with the path as given, so filename()
  // keeps e.g. "/memfile/a//b/../c".
  const std::string key = MemfileCleanPath(path);
  File* opened = nullptr;
  {
    absl::MutexLock lock(&mu_);
    FileContents* contents = FindContents(key);
    if (contents == nullptr) {
      return absl::NotFoundError(absl::StrCat("File not found: ", path));
    }
    opened = NewFileLocked(contents, path);
  }
  // Outside the lock: the file's open step may call back into the factory.
  absl::Status status = opened->Open(options);
  // Deleting the unopened file releases the reference NewFileLocked added, so a failed open leaves
  // the count as it was.
  if (!status.ok()) {
    delete opened;
    return status;
  }
  *file = opened;
  return absl::OkStatus();
}

File* MemFileFactory::Create(const char* path, const char* mode) {
  const std::string key = MemfileCleanPath(path);
  // Unlike Open, only the exact mode "r" is accepted; "rb" gives null. Every failure is reported
  // as null, with no status.
  if (absl::string_view(mode) != "r") return nullptr;
  File* file = nullptr;
  {
    absl::MutexLock lock(&mu_);
    FileContents* contents = FindContents(key);
    if (contents == nullptr) return nullptr;
    file = NewFileLocked(contents, path);
  }
  // Opened outside the lock with default options, as in Open; on failure the delete returns the
  // reference.
  if (!file->Open(file::Defaults()).ok()) {
    delete file;
    return nullptr;
  }
  return file;
}

bool MemFileFactory::Match(const char* pattern,
                           std::vector<std::string>* matches,
                           file::MatchType match_type) {
  // False only for null arguments; a pattern matching nothing still returns true.
  if (pattern == nullptr || matches == nullptr) return false;
  // The literal prefix is taken twice: first to see whether the pattern has any metacharacter,
  // then again from the pattern actually used, since cleaning may change it.
  absl::string_view literal = LiteralPrefix(pattern);
  // A plain name is looked up as Open would.
  const std::string cleaned = literal.size() == std::strlen(pattern)
                                  ? MemfileCleanPath(pattern)
                                  : std::string(pattern);
  literal = LiteralPrefix(cleaned);
  const int flags =
      FNM_PATHNAME | ((match_type & file::kMatchDot) != 0 ? 0 : FNM_PERIOD);
  absl::MutexLock lock(&mu_);
  // Keys are sorted, so all keys with the literal prefix form one run from lower_bound; the scan
  // stops at the first key outside it, fnmatch filters the run, and results come out in key order.
  for (auto it = contents_.lower_bound(std::string(literal));
       it != contents_.end() && absl::StartsWith(it->first, literal); ++it) {
    if (it->second == nullptr) continue;
    if (fnmatch(cleaned.c_str(), it->first.c_str(), flags) == 0) {
      matches->push_back(it->first);
    }
  }
  return true;
}

absl::Status MemFileFactory::Match(absl::string_view pattern,
                                   StatProtoCallback callback,
                                   const file::Options& options) {
  const std::string raw(pattern);
  // Same rule as the vector form: only a pattern without metacharacters is cleaned like a path.
  const std::string cleaned = LiteralPrefix(raw).size() == raw.size()
                                  ? MemfileCleanPath(raw)
                                  : raw;
  const std::string literal(LiteralPrefix(cleaned));
  // With a zero stat mask no stat is built: callbacks get an empty proto with an OK status.
  const bool want_stats = options.stat().statmask() != 0;
  const int flags =
      FNM_PATHNAME | (options.match().match_dot() ? 0 : FNM_PERIOD);
  // position and first let each pass find its place again under a fresh lock, starting at the
  // literal prefix and later just past the last reported name.
  std::string position = literal;
  bool first = true;
  // Each pass takes mu_, finds the next match, copies its name and stat, and drops the lock before
  // the callback, so the callback may register, unregister or stat files without deadlocking.
  while (true) {
    std::string name;
    absl::StatusOr<tech::file::StatProto> stat = tech::file::StatProto();
    {
      absl::MutexLock lock(&mu_);
      // After a callback, the walk resumes past the last name: changes the
      // callback made are seen.
      auto it = first ? contents_.lower_bound(position)
                      : contents_.upper_bound(position);
      for (; it != contents_.end() && absl::StartsWith(it->first, literal);
           ++it) {
        if (it->second != nullptr &&
            fnmatch(cleaned.c_str(), it->first.c_str(), flags) == 0) {
          break;
        }
      }
      // Leaving the prefix run or reaching the map's end means no more matches; the walk ends OK
      // whether or not anything was reported.
      if (it == contents_.end() || !absl::StartsWith(it->first, literal)) {
        return absl::OkStatus();
      }
      name = it->first;
      if (want_stats) *stat = StatOfLocked(name, *it->second);
    }
    bool stop = false;
    // The callback gets copies, so name and stat stay valid even if the key is removed meanwhile.
    callback(name, stat, &stop);
    if (stop) return absl::OkStatus();
    // Because the next pass uses upper_bound, a key added after this name during the callback is
    // visited, as "/memfile/b" added while reporting "/memfile/a", while one added before it is
    // not.
    position = name;
    first = false;
  }
}

absl::Status MemFileFactory::Stat(absl::string_view path,
                                  tech::file::StatProto* stat,
                                  const file::Options& /*options*/) {
  // A missing path is NOT_FOUND; with a null stat this is only an existence check.
  const std::string key = MemfileCleanPath(path);
  absl::MutexLock lock(&mu_);
  FileContents* contents = FindContents(key);
  if (contents == nullptr) {
    return absl::NotFoundError(absl::StrCat(path, " not found"));
  }
  if (stat != nullptr) *stat = StatOfLocked(key, *contents);
  return absl::OkStatus();
}

absl::Status MemFileFactory::FSStat(absl::string_view /*path*/,
                                    tech::file::FSStat* fs_stat,
                                    const file::Options& /*options*/) {
  absl::MutexLock lock(&mu_);
  // The path is ignored: totals cover every registered file, used equals total and available is
  // always 0.
  const auto total = static_cast<std::uint64_t>(TotalSizeLocked());
  if (fs_stat != nullptr) {
    fs_stat->mutable_total_bytes()->set_low_bits(total);
    fs_stat->mutable_used_bytes()->set_low_bits(total);
    fs_stat->mutable_available_bytes()->set_low_bits(0);
  }
  return absl::OkStatus();
}

bool MemFileFactory::Statfs(const char* /*path*/, std::int64_t* a,
                            std::int64_t* b, std::int64_t* c) {
  absl::MutexLock lock(&mu_);
  // Rounds up to whole KiB: 1025 bytes give (1025 + 1023) / 1024 = 2; an empty system gives 0.
  const std::int64_t kib = (TotalSizeLocked() + 1023) / 1024;
  if (a != nullptr) *a = kib;
  if (b != nullptr) *b = kib;
  if (c != nullptr) *c = 0;
  return true;
}

absl::Status MemFileFactory::SetStat(absl::string_view path,
                                     tech::file::StatMask mask,
                                     const tech::file::StatProto& stat,
                                     const file::Options& /*options*/) {
  using tech::file::StatMask;
  // A mask with any bit of this constant is refused before the path is looked up, so it gives
  // UNIMPLEMENTED even for a missing path. The mask is printed as signed 32-bit, so the top bit
  // shows as -2147483648.
  if ((static_cast<std::uint32_t>(mask) & 0xff100006u) != 0) {
    return absl::UnimplementedError(
        absl::StrCat("Unsupported property requested in SetStat mask: ",
                     static_cast<std::int32_t>(mask)));
  }
  // The cleaned key makes "/memfile//s" and "/memfile/s" share one override.
  const std::string key = MemfileCleanPath(path);
  absl::MutexLock lock(&mu_);
  // Creates the override from defaults on first use; an unregistered path gets NOT_FOUND and
  // nothing is stored.
  tech::file::StatProto* target = GetMutableStatProto(key);
  if (target == nullptr) return absl::NotFoundError("Path not found");
  // Only fields whose bit is set are copied; a group present in stat with only STAT_OWNER in the
  // mask is ignored.
  const auto has = [mask](StatMask bit) { return (mask & bit) != 0; };
  if (has(tech::file::STAT_VERSION)) target->set_version(stat.version());
  if (has(tech::file::STAT_IMMUTABLE)) target->set_immutable(stat.immutable());
  if (has(tech::file::STAT_PROTECTED)) target->set_protected_(stat.protected_());
  if (has(tech::file::STAT_STICKY)) target->set_sticky(stat.sticky());
  if (has(tech::file::STAT_OWNER)) target->set_owner(stat.owner());
  if (has(tech::file::STAT_GROUP)) target->set_group(stat.group());
  if (has(tech::file::STAT_MODE)) target->set_mode(stat.mode());
  if (has(tech::file::STAT_CRC32C)) target->set_crc32c(stat.crc32c());
  if (has(tech::file::STAT_PARTITION)) target->set_partition(stat.partition());
  if (has(tech::file::STAT_ENCODING)) target->set_encoding(stat.encoding());
  if (has(tech::file::STAT_TARGET_ENCODING)) {
    target->set_target_encoding(stat.target_encoding());
  }
  if (has(tech::file::STAT_WRITE_QUANTUM)) {
    target->set_write_quantum(stat.write_quantum());
  }
  if (has(tech::file::STAT_MTIME_NSECS)) {
    target->set_mtime_nsecs(stat.mtime_nsecs());
  }
  if (has(tech::file::STAT_FUZZY_ATIME_NSECS)) {
    target->set_fuzzy_atime_nsecs(stat.fuzzy_atime_nsecs());
  }
  if (has(tech::file::STAT_TTL_SECS)) target->set_ttl_secs(stat.ttl_secs());
  if (has(tech::file::STAT_GC_DELAY_SECS)) {
    target->set_gc_delay_secs(stat.gc_delay_secs());
  }
  // Message fields are copied whole, so a set bit with the field absent from stat still makes it
  // present, and empty, in the override.
  if (has(tech::file::STAT_ENCRYPTION_PROPERTIES)) {
    *target->mutable_encryption_properties() = stat.encryption_properties();
  }
  if (has(tech::file::STAT_CONTENT_PROPERTIES)) {
    *target->mutable_content_properties() = stat.content_properties();
  }
  if (has(tech::file::STAT_SPACE_USAGE)) {
    *target->mutable_space_used() = stat.space_used();
  }
  if (has(tech::file::STAT_LOCALITY)) target->set_locality(stat.locality());
  if (has(tech::file::STAT_FIFO)) target->set_fifo(stat.fifo());
  return absl::OkStatus();
}

bool MemFileFactory::SetMtime(const char* path, std::time_t seconds) {
  const std::string key = MemfileCleanPath(path);
  absl::MutexLock lock(&mu_);
  tech::file::StatProto* target = GetMutableStatProto(key);
  // False only when the path is not registered.
  if (target == nullptr) return false;
  // Seconds become nanoseconds with saturation, e.g. 7 becomes 7000000000.
  target->set_mtime_nsecs(SecondsToNanos(seconds));
  return true;
}

bool MemFileFactory::SetStatWithOp(const std::string& path,
                                   const file::SetStatOptions& options,
                                   file::Operation* op) {
  tech::file::StatProto stat;
  // A bit is set only for each option present; the stat and mask then go to SetStat, whose status
  // is reported through op when given and as the returned bool.
  std::uint32_t mask = 0;
  if (options.has_owner()) {
    stat.set_owner(options.owner());
    mask |= tech::file::STAT_OWNER;
  }
  if (options.has_group()) {
    stat.set_group(options.group());
    mask |= tech::file::STAT_GROUP;
  }
  if (options.has_mode()) {
    // The value 2147483647 is stored as mode 0666 (438 in decimal); any other mode is cast to
    // unsigned.
    stat.set_mode(options.mode() == 2147483647
                      ? 0666u
                      : static_cast<std::uint32_t>(options.mode()));
    mask |= tech::file::STAT_MODE;
  }
  // The default attributes are no change at all.
  if (options.has_attributes() && options.attributes() != ATTR_DEFAULT) {
    file::SetStatProtoAttributes(options.attributes(), &stat);
    // All three bits are set together, so any flag SetStatProtoAttributes leaves unset in the
    // fresh stat is written as false.
    mask |= tech::file::STAT_IMMUTABLE | tech::file::STAT_PROTECTED |
            tech::file::STAT_STICKY;
  }
  // Nanoseconds win when both are present; seconds go through the saturating conversion, e.g. 3
  // becomes 3000000000.
  if (options.has_mtime_nsecs()) {
    stat.set_mtime_nsecs(options.mtime_nsecs());
    mask |= tech::file::STAT_MTIME_NSECS;
  } else if (options.has_mtime()) {
    stat.set_mtime_nsecs(SecondsToNanos(options.mtime()));
    mask |= tech::file::STAT_MTIME_NSECS;
  }
  if (options.has_encoding()) {
    stat.set_encoding(options.encoding());
    mask |= tech::file::STAT_ENCODING;
  }
  if (options.has_partition()) {
    stat.set_partition(options.partition());
    mask |= tech::file::STAT_PARTITION;
  }
  if (options.has_locality()) {
    stat.set_locality(options.locality());
    mask |= tech::file::STAT_LOCALITY;
  }
  if (options.has_ttl_seconds_from_mtime()) {
    stat.set_ttl_secs(options.ttl_seconds_from_mtime());
    mask |= tech::file::STAT_TTL_SECS;
  }
  if (options.has_gc_delay_seconds()) {
    stat.set_gc_delay_secs(options.gc_delay_seconds());
    mask |= tech::file::STAT_GC_DELAY_SECS;
  }
  if (options.has_encryption_properties()) {
    *stat.mutable_encryption_properties() = options.encryption_properties();
    mask |= tech::file::STAT_ENCRYPTION_PROPERTIES;
  }
  if (options.has_content_properties()) {
    *stat.mutable_content_properties() = options.content_properties();
    mask |= tech::file::STAT_CONTENT_PROPERTIES;
  }
  // SetStat cleans the path itself, so `path` may be in any form MemfileCleanPath accepts.
  const absl::Status status =
      SetStat(path, static_cast<tech::file::StatMask>(mask), stat,
              file::Defaults());
  if (op != nullptr) op->set_status(status);
  return status.ok();
}

absl::Status MemFileFactory::RegisterContents(absl::string_view path,
                                              FileContents* contents) {
  // Null is refused before any key is taken.
  if (contents == nullptr) {
    return absl::InvalidArgumentError(
        absl::StrCat("No contents given for ", path));
  }
  const std::string key = MemfileCleanPath(path);
  {
    absl::MutexLock lock(&mu_);
    // try_emplace leaves an existing entry untouched, so on a duplicate key the first contents
    // stay.
    auto [it, inserted] = contents_.try_emplace(key, contents);
    if (inserted) return absl::OkStatus();
  }
  // The refused contents are released after unlocking; holding only the reference they were made
  // with, they are deleted here.
  contents->Unref();
  return absl::AlreadyExistsError(absl::StrCat(key, " is registered already"));
}

absl::Status MemFileFactory::UnregisterContents(absl::string_view path) {
  const std::string key = MemfileCleanPath(path);
  FileContents* contents = nullptr;
  {
    absl::MutexLock lock(&mu_);
    auto it = contents_.find(key);
    if (it == contents_.end()) {
      return absl::NotFoundError(absl::StrCat(path, " not found"));
    }
    contents = it->second;
    // Contents and override go under one lock, so a path registered again starts from defaults.
    contents_.erase(it);
    stats_.erase(key);
  }
  // The registry's reference is dropped after unlocking; open files still hold theirs and keep the
  // bytes alive.
  if (contents != nullptr) contents->Unref();
  return absl::OkStatus();
}

std::string MemfileCleanPath(absl::string_view path) {
  // Strips the first 8 characters ("/memfile") and cleans the rest: "/memfile/a//b/../c" gives
  // "/a/c", then "/memfile/a/c"; "/memfile" alone gives "." and so "/memfile/.".
  if (path.size() > 7 && absl::StartsWith(path, kPrefix)) {
    return file::JoinPath(kPrefix, file::CleanPath(path.substr(8)));
  }
  // Any other path is logged and returned unchanged; since Open, Stat and the rest also call this,
  // they log it too.
  LOG(ERROR) << "Registering/unregistering memfile without /memfile/ prefix. "
             << path;
  return std::string(path);
}

void RegisterNewMemFileFactory() {
  MemFileFactory* factory = nullptr;
  {
    // The lock covers only the check and the store, so two racing calls make at most one factory.
    absl::MutexLock lock(&factory_mu);
    // A second call is the caller's error; the host's process goes on.
    if (mem_file_factory != nullptr) {
      LOG(ERROR) << "Check failed: mem_file_factory == nullptr "
                 << "mem_file_factory already registered. Did you call "
                    "InitTavoro already?";
      return;
    }
    factory = new MemFileFactory;
    mem_file_factory = factory;
  }
  // Registered with the file registry after factory_mu is released.
  FileFactory::RegisterFactory(factory, FileFactory::mem_file);
}

namespace file {
namespace memfile {

tech::file::StatProto DefaultStatProto(std::int64_t size) {
  tech::file::StatProto stat;
  // Every field is set explicitly, even to empty or zero, so all of them read as present; mode
  // 0666 is 438 in decimal.
  stat.set_version("0");
  stat.set_length(size);
  stat.set_file_type(tech::file::FILE);
  stat.set_immutable(false);
  stat.set_protected_(false);
  stat.set_sticky(false);
  stat.set_owner("");
  stat.set_group("");
  stat.set_encoding("");
  stat.set_mode(0666);
  stat.set_write_quantum(0);
  stat.set_mtime_nsecs(0);
  return stat;
}

MemFileFactory* GetMemFileFactory() {
  absl::MutexLock lock(&factory_mu);
  return mem_file_factory;
}

absl::Status RegisterContents(absl::string_view path, std::string contents) {
  MemFileFactory* factory = GetMemFileFactory();
  if (factory == nullptr) {
    return absl::FailedPreconditionError(
        "The in-memory file system is not registered");
  }
  // The new contents hold one reference, which RegisterContents takes over or releases on a taken
  // key.
  return factory->RegisterContents(path, new StringContents(std::move(contents)));
}

absl::Status UnregisterContents(absl::string_view path) {
  MemFileFactory* factory = GetMemFileFactory();
  if (factory == nullptr) {
    return absl::FailedPreconditionError(
        "The in-memory file system is not registered");
  }
  return factory->UnregisterContents(path);
}

}  // namespace memfile
}  // namespace file
