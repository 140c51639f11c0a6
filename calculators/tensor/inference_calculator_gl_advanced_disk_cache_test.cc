/*
 * Exercises OnDiskCacheHelper end to end: each test gets a fresh temporary directory, and RunOnce
 * drives a real TFLiteGPURunner, backed by a fake CL environment that records the program caches
 * it is given and counts serializations, through read, build and save. CacheLines captures this
 * helper's log lines so that tests can count messages. Warnings come once per path for the whole
 * process, which is why tests that expect their own warnings switch to a new directory first. The
 * cases cover path derivation, refused directories and names, reuse across runners, mismatching
 * files, planted links and FIFOs, a swapped directory and concurrent writers.
 */
#include "calculators/tensor/inference_calculator_gl_advanced_disk_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "absl/strings/match.h"
#include "absl/synchronization/mutex.h"
#include "compat/log/globals.h"
#include "compat/log/log_sink.h"
#include "compat/log/log_sink_registry.h"
#include "compat/tflite/builtin_op_resolver.h"
#include "gpu/gl_context.h"
#include "gtest/gtest.h"
#include "sorvane/testing/fake_cl_environment.h"
#include "util/robelt/file/base/file.h"
#include "util/tflite/tflite_gpu_runner.h"
#include "util/tflite/tflite_gpu_runner_test_util.h"

namespace orvanta::api2 {
namespace {

using ::kavemi::InferenceCalculatorOptions;
using Gpu = OnDiskCacheHelper::GpuOptions;
using ::tflite::gpu::InferenceOptions;
using ::tflite::gpu::TFLiteGPURunner;
using ::tflite::gpu::testing::LoadedModel;

// The payload's checksum, the model, device and options digests, length,
// kind, version and magic, after the payload.
constexpr size_t kTrailerBytes = 152;
// Device description given to SetIdentity; running with another string makes files count as made
// for another device.
constexpr char kDevice[] = "test device";

// Warnings, errors and verbose lines of the disk caches.
class CacheLines : public absl::LogSink {
 public:
  // Raises the verbose level of the disk cache source to 2 so that its mismatch lines are
  // captured, and keeps the old level for the destructor to restore.
  CacheLines() {
    previous_ =
        absl::SetVLogLevel("inference_calculator_gl_advanced_disk_cache", 2);
    absl::AddLogSink(this);
  }
  ~CacheLines() override {
    absl::RemoveLogSink(this);
    absl::SetVLogLevel("inference_calculator_gl_advanced_disk_cache",
                       previous_);
  }
  void Send(const absl::LogEntry& entry) override {
    // Lines from other sources, such as the runner, are ignored, so counts see only the disk
    // cache's messages.
    if (entry.source_basename() !=
        "inference_calculator_gl_advanced_disk_cache.cc") {
      return;
    }
    absl::MutexLock lock(&mutex_);
    lines_.emplace_back(entry.text_message());
  }
  std::vector<std::string> lines() const {
    absl::MutexLock lock(&mutex_);
    return lines_;
  }
  // Counts lines that contain `part`; a line counts once however often `part` occurs in it.
  int Count(const std::string& part) const {
    int n = 0;
    for (const std::string& line : lines()) n += absl::StrContains(line, part);
    return n;
  }

 private:
  int previous_ = 0;
  mutable absl::Mutex mutex_;
  std::vector<std::string> lines_ ABSL_GUARDED_BY(mutex_);
};

std::string ReadFile(const std::string& path) {
  std::string content;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return "<none>";
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof(buffer), f)) > 0) {
    content.append(buffer, n);
  }
  std::fclose(f);
  return content;
}

void WriteFile(const std::string& path, const std::string& content) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  std::fwrite(content.data(), 1, content.size(), f);
  std::fclose(f);
}

std::string Payload(const std::string& path) {
  const std::string content = ReadFile(path);
  return content.size() < kTrailerBytes
             ? "<none>"
             : content.substr(0, content.size() - kTrailerBytes);
}

std::string Text(const std::vector<uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// Fixed bytes to write; records what it is given.
class FixedBytes : public tflite::gpu::GpuCacheSource {
 public:
  // Both getters return the same bytes, so one source writes identical payloads to both files.
  explicit FixedBytes(std::string bytes = "") : bytes_(std::move(bytes)) {}
  void StoreSerializedBinaryCache(std::vector<uint8_t> cache) override {
    binary_cache = Text(cache);
  }
  void StoreSerializedModel(std::vector<uint8_t> model) override {
    serialized_model = Text(model);
  }
  absl::StatusOr<std::vector<uint8_t>> GetSerializedBinaryCache() override {
    return std::vector<uint8_t>(bytes_.begin(), bytes_.end());
  }
  absl::StatusOr<std::vector<uint8_t>> GetSerializedModel() override {
    return std::vector<uint8_t>(bytes_.begin(), bytes_.end());
  }
  std::string binary_cache = "<none>";
  std::string serialized_model = "<none>";

 private:
  std::string bytes_;
};

class DiskCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp creates the directory with mode 0700, which passes the helper's privacy check.
    char directory[] = "/tmp/gpu_disk_cache_test.XXXXXX";
    ASSERT_NE(::mkdtemp(directory), nullptr);
    root_ = directory;
    UseDirectory(root_);
    auto context = GlContext::Create(EGL_NO_CONTEXT, /*create_thread=*/false);
    ASSERT_TRUE(context.ok()) << context.status();
    context_ = *context;
  }
  void TearDown() override {
    // Removes everything, including the links and FIFOs that tests plant.
    ASSERT_EQ(std::system(("rm -rf " + root_).c_str()), 0);
  }

  // Warnings come once per path: cases that expect theirs use a directory
  // of their own.
  void UseDirectory(const std::string& directory) {
    // Subdirectories are made 0700 so that they pass the privacy check; root_ already exists.
    if (directory != root_) ASSERT_EQ(::mkdir(directory.c_str(), 0700), 0);
    dir_ = directory;
    // The names Init derives from Options() and Caches(): the basename of "models/double.tflite"
    // plus ".ker", and the token.
    kernel_file_ = dir_ + "/double.tflite.ker";
    model_file_ = dir_ + "/double_token";
  }

  InferenceCalculatorOptions Options() const {
    InferenceCalculatorOptions options;
    options.set_model_path("models/double.tflite");
    return options;
  }
  // Both caches in dir_, with the token naming the serialized model file.
  Gpu Caches(Gpu::CacheWritingBehavior behavior) const {
    Gpu gpu;
    gpu.set_cached_kernel_path(dir_);
    gpu.set_serialized_model_dir(dir_);
    gpu.set_model_token("double_token");
    gpu.set_cache_writing_behavior(behavior);
    return gpu;
  }

  // One runner's life with the disk caches: read, build, write.
  absl::Status RunOnce(const LoadedModel& model, const Gpu& gpu,
                       bool opengl = false, const std::string& device = kDevice,
                       const InferenceOptions& options = {}) {
    // A fresh helper for each run, so only the files on disk carry state from one run to the next.
    OnDiskCacheHelper helper;
    if (absl::Status status = helper.Init(Options(), gpu); !status.ok()) {
      return status;
    }
    helper.SetIdentity(model.bytes, device, options);
    auto runner = std::make_unique<TFLiteGPURunner>(options);
    if (opengl) runner->SelectOpenGlBackend();
    // The runner is set up for serialized-model init only when the helper has that cache on.
    if (helper.use_serialized_model()) runner->RequireSerializedModelInit();
    // Caches are read after InitializeWithModel and before Build, and saved after Build; the
    // runner is destroyed inside the context before Run returns.
    return context_->Run([&]() -> absl::Status {
      absl::Status status =
          runner->InitializeWithModel(*model.flatbuffer, model.resolver);
      if (status.ok()) status = helper.ReadGpuCaches(*runner);
      if (status.ok()) status = runner->Build();
      if (status.ok()) status = helper.SaveGpuCachesBasedOnBehavior(*runner);
      runner.reset();
      return status;
    });
  }

  // A first run that writes both files.
  void WriteBoth(const LoadedModel& model) {
    // TRY_WRITE returns OK even when the save fails, so the payload checks are what prove that
    // both files exist.
    ASSERT_TRUE(RunOnce(model, Caches(Gpu::TRY_WRITE)).ok());
    ASSERT_NE(Payload(kernel_file_), "<none>");
    ASSERT_NE(Payload(model_file_), "<none>");
  }

  // Whether the last runner got the files' content: its environment's
  // program cache, and no new serialization.
  void ExpectUsed(bool kernel, bool model, int serializations_before) {
    // The last program cache the fake environment recorded shows what this run used: the kernel
    // file's payload, or an empty one when nothing came from disk.
    ASSERT_FALSE(fake_.binary_caches().empty());
    const std::string got = Text(fake_.binary_caches().back());
    if (kernel) {
      EXPECT_EQ(got, Payload(kernel_file_));
    } else {
      EXPECT_EQ(got, "");
    }
    // A serialized model taken from disk means no new serialization; otherwise the count rises by
    // one.
    EXPECT_EQ(fake_.counts().serializations,
              serializations_before + (model ? 0 : 1));
  }

  std::string root_;
  std::string dir_;
  std::string kernel_file_;
  std::string model_file_;
  std::shared_ptr<GlContext> context_;
  sorvane::testing::FakeClEnvironment fake_;
  // Input shape {1, 2, 2, 3}; a model with another shape has other bytes and therefore another
  // model digest.
  const LoadedModel double_{tflite::gpu::testing::DoubleModel({1, 2, 2, 3})};
};

// Checks which caches Init turns on and the paths it derives; a cache that is off reports an empty
// path.
TEST_F(DiskCacheTest, CacheFilePaths) {
  const struct {
    const char* name;
    std::function<void(InferenceCalculatorOptions&, Gpu&)> set;
    std::string kernel;  // empty: no kernel cache
    std::string model;   // empty: no serialized model
  } cases[] = {
      {"model path",
       [&](InferenceCalculatorOptions& o, Gpu& g) {
         o.set_model_path("models/relight/normals.tflite");
         g.set_cached_kernel_path(dir_);
       },
       dir_ + "/normals.tflite.ker", ""},
      {"token without model path",
       [&](InferenceCalculatorOptions&, Gpu& g) {
         g.set_cached_kernel_path(dir_);
         g.set_model_token("TOKEN");
       },
       dir_ + "/TOKEN.ker", ""},
      {"no source",
       [&](InferenceCalculatorOptions&, Gpu& g) {
         // A kernel directory with neither a model path nor a token leaves the kernel cache off,
         // without an error.
         g.set_cached_kernel_path(dir_);
       },
       "", ""},
      {"directory without token",
       [&](InferenceCalculatorOptions& o, Gpu& g) {
         o.set_model_path("m.tflite");
         // A serialized model directory without a token leaves that cache off.
         g.set_serialized_model_dir(dir_);
       },
       "", ""},
      {"both",
       [&](InferenceCalculatorOptions& o, Gpu& g) {
         o.set_model_path("a/m.tflite");
         // A trailing slash on the directory still gives a single separator in the path.
         g.set_cached_kernel_path(dir_ + "/");
         g.set_serialized_model_dir(dir_);
         g.set_model_token("tok");
       },
       dir_ + "/m.tflite.ker", dir_ + "/tok"},
  };
  for (const auto& c : cases) {
    InferenceCalculatorOptions options;
    Gpu gpu;
    c.set(options, gpu);
    OnDiskCacheHelper helper;
    ASSERT_TRUE(helper.Init(options, gpu).ok()) << c.name;
    EXPECT_EQ(helper.use_kernel_caching(), !c.kernel.empty()) << c.name;
    EXPECT_EQ(helper.cached_kernel_filename(), c.kernel) << c.name;
    EXPECT_EQ(helper.use_serialized_model(), !c.model.empty()) << c.name;
    EXPECT_EQ(helper.serialized_model_path(), c.model) << c.name;
  }
}

// Each refused cache: an error naming it and its rule under WRITE_OR_ERROR,
// otherwise one warning per file and the cache off.
void ExpectRefused(const std::string& directory, const std::string& token,
                   const std::string& rule) {
  SCOPED_TRACE(directory + " " + token);
  Gpu gpu;
  gpu.set_serialized_model_dir(directory);
  gpu.set_cached_kernel_path(directory);
  gpu.set_model_token(token);
  gpu.set_cache_writing_behavior(Gpu::WRITE_OR_ERROR);
  OnDiskCacheHelper strict;
  // With no model path, the kernel name is the token plus ".ker", so a bad token breaks the name
  // rule for both files together.
  const absl::Status status = strict.Init(InferenceCalculatorOptions(), gpu);
  EXPECT_FALSE(status.ok());
  EXPECT_TRUE(absl::StrContains(status.message(), rule)) << status;
  // Name rules are reported with the offending token, and directory rules with the directory.
  EXPECT_TRUE(absl::StrContains(
      status.message(),
      absl::StrContains(rule, "path component") ? token : directory))
      << status;

  gpu.set_cache_writing_behavior(Gpu::TRY_WRITE);
  CacheLines lines;
  // Two helpers with the same options: the first warns once for each of the two paths, and the
  // second finds both already warned.
  for (int i = 0; i < 2; ++i) {
    OnDiskCacheHelper lenient;
    ASSERT_TRUE(lenient.Init(InferenceCalculatorOptions(), gpu).ok());
    EXPECT_FALSE(lenient.use_kernel_caching());
    EXPECT_FALSE(lenient.use_serialized_model());
    FixedBytes source("never");
    // With both caches off, saving writes nothing and succeeds.
    EXPECT_TRUE(lenient.SaveGpuCaches(source).ok());
  }
  // One warning per path, whatever the number of runners.
  EXPECT_EQ(lines.Count(rule), 2) << "one per file";
}

TEST_F(DiskCacheTest, UnsafeDirectoriesAndNamesSwitchTheCacheOff) {
  const std::string shared = dir_ + "/shared";
  const std::string plain = dir_ + "/plain";
  const std::string link = dir_ + "/link";
  // mkdir's mode is reduced by the umask, so chmod sets 0775 explicitly, leaving the directory
  // group-writable and so not private.
  ASSERT_EQ(::mkdir(shared.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 0775), 0);
  WriteFile(plain, "x");
  // The link points at dir_, which is private, to show that the link itself is refused.
  ASSERT_EQ(::symlink(dir_.c_str(), link.c_str()), 0);
  const struct {
    std::string directory;
    std::string token;
    std::string rule;
  } cases[] = {
      {"", "t", "non-empty absolute path"},
      {"cache", "t", "non-empty absolute path"},
      {shared, "t", "is not private"},
      {plain, "t", "Not a directory"},
      {dir_ + "/missing", "t", "No such file or directory"},
      // A link is not followed, even to a private directory.
      {link, "t", "Not a directory"},
      {dir_, "..", "one path component"},
      {dir_, ".hidden", "one path component"},
      {dir_, "a/b", "one path component"},
      {dir_, std::string(201, 'a'), "one path component"},
  };
  for (const auto& c : cases) ExpectRefused(c.directory, c.token, c.rule);
  // The plain file that was given as a directory is left untouched.
  EXPECT_EQ(ReadFile(plain), "x");
}

// Giving a directory or files another owner takes root.
TEST_F(DiskCacheTest, DirectoriesAndFilesOfAnotherUserAreRefused) {
  // Skipped unless running as root, since chown to another owner needs it.
  if (::geteuid() != 0) GTEST_SKIP() << "chown needs root";
  const std::string foreign = dir_ + "/foreign";
  ASSERT_EQ(::mkdir(foreign.c_str(), 0700), 0);
  ASSERT_EQ(::chown(foreign.c_str(), 4242, 4242), 0);
  ExpectRefused(foreign, "t", "is not private");

  UseDirectory(root_ + "/files");
  WriteBoth(double_);
  // Files written by this user and then given to another owner must each warn once under NO_WRITE,
  // and neither may be used.
  ASSERT_EQ(::chown(kernel_file_.c_str(), 4242, 4242), 0);
  ASSERT_EQ(::chown(model_file_.c_str(), 4242, 4242), 0);
  CacheLines lines;
  const int serializations = fake_.counts().serializations;
  ASSERT_TRUE(RunOnce(double_, Caches(Gpu::NO_WRITE)).ok());
  ExpectUsed(/*kernel=*/false, /*model=*/false, serializations);
  EXPECT_EQ(lines.Count("is not a regular file of this user"), 2)
      << "one per file";
}

TEST_F(DiskCacheTest, TryWriteWritesBothAndAFreshRunnerReadsThem) {
  WriteBoth(double_);
  // The first runner found no kernel file, so it was handed an empty program cache.
  EXPECT_EQ(fake_.binary_caches().back(), std::vector<uint8_t>());
  struct stat st;
  ASSERT_EQ(::stat(kernel_file_.c_str(), &st), 0);
  // Cache files are created readable and writable by their owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const int serializations = fake_.counts().serializations;
  ASSERT_TRUE(RunOnce(double_, Caches(Gpu::TRY_WRITE)).ok());
  ExpectUsed(/*kernel=*/true, /*model=*/true, serializations);
  EXPECT_NE(Payload(kernel_file_), "");
}

TEST_F(DiskCacheTest, NoWriteReadsAndWritesNothing) {
  // NO_WRITE with no files on disk: nothing is read and no file is created.
  ASSERT_TRUE(RunOnce(double_, Caches(Gpu::NO_WRITE)).ok());
  EXPECT_FALSE(File::Exists(kernel_file_));
  EXPECT_FALSE(File::Exists(model_file_));

  WriteBoth(double_);
  const std::string kernel = ReadFile(kernel_file_);
  const std::string model = ReadFile(model_file_);
  const int serializations = fake_.counts().serializations;
  ASSERT_TRUE(RunOnce(double_, Caches(Gpu::NO_WRITE)).ok());
  ExpectUsed(/*kernel=*/true, /*model=*/true, serializations);
  // Reading under NO_WRITE leaves both files byte-identical.
  EXPECT_EQ(ReadFile(kernel_file_), kernel);
  EXPECT_EQ(ReadFile(model_file_), model);
}

TEST_F(DiskCacheTest, EmptyFilesCountAsAbsent) {
  // Zero-length files are shorter than a trailer, so neither is used.
  WriteFile(kernel_file_, "");
  WriteFile(model_file_, "");
  const int serializations = fake_.counts().serializations;
  ASSERT_TRUE(RunOnce(double_, Caches(Gpu::NO_WRITE)).ok());
  ExpectUsed(/*kernel=*/false, /*model=*/false, serializations);
}

TEST_F(DiskCacheTest, ForcedOpenGlCannotProduceTheCaches) {
  const absl::Status status =
      RunOnce(double_, Caches(Gpu::WRITE_OR_ERROR), /*opengl=*/true);
  EXPECT_TRUE(
      absl::StrContains(status.message(), "CL environment is not initialized."))
      << status;
  CacheLines lines;
  // TRY_WRITE swallows the same failure in both runs; LOG_FIRST_N logs it once.
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(RunOnce(double_, Caches(Gpu::TRY_WRITE), /*opengl=*/true).ok());
  }
  EXPECT_EQ(lines.Count("Failed to save gpu caches: "), 1);
  EXPECT_FALSE(File::Exists(kernel_file_));
}

TEST_F(DiskCacheTest, UnknownWritingBehavior) {
  CacheLines lines;
  for (int i = 0; i < 2; ++i) {
    OnDiskCacheHelper helper;
    // 7 is outside the enum, so the switch's default branch runs.
    helper.set_cache_writing_behavior_for_testing(7);
    FixedBytes source;
    const absl::Status status = helper.SaveGpuCachesBasedOnBehavior(source);
    EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument);
    EXPECT_EQ(status.message(), "Unknown cache writing behavior.");
  }
  // The error is returned on every call but logged only on the first.
  EXPECT_EQ(lines.Count("Unknown cache writing behavior: 7"), 1);
}

TEST_F(DiskCacheTest, PlantedLinkIsReplacedNotFollowed) {
  const std::string target = dir_ + "/target";
  WriteFile(target, "precious");
  // A link at the kernel file name, pointing to a file this user owns.
  ASSERT_EQ(::symlink(target.c_str(), kernel_file_.c_str()), 0);
  CacheLines lines;
  const int serializations = fake_.counts().serializations;
  ASSERT_TRUE(RunOnce(double_, Caches(Gpu::TRY_WRITE)).ok());
  ExpectUsed(/*kernel=*/false, /*model=*/false, serializations);
  // Only the kernel file is a link; the model file does not exist yet and counts as absent without
  // a warning.
  EXPECT_EQ(lines.Count("Too many levels of symbolic links"), 1);
  // The write replaced the link with a regular file instead of writing through it, so the target
  // keeps its content.
  EXPECT_EQ(ReadFile(target), "precious");
  struct stat st;
  ASSERT_EQ(::lstat(kernel_file_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST_F(DiskCacheTest, FilesItsRunsNeverWriteAreIgnored) {
  const struct {
    const char* reason;
    std::function<void(const std::string&)> spoil;
  } cases[] = {
      {"larger than",
       [](const std::string& path) {
         ::truncate(path.c_str(),
                    static_cast<off_t>(file::kMaxCacheFileBytes) + 1);
       }},
      // Opening it must not wait for a writer.
      {"is not a regular file",
       [](const std::string& path) {
         ::unlink(path.c_str());
         ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    // Each case gets its own directory, named by its index, because warnings come only once per
    // path.
    UseDirectory(root_ + "/" + std::to_string(&c - cases));
    WriteBoth(double_);
    c.spoil(kernel_file_);
    c.spoil(model_file_);
    CacheLines lines;
    const int serializations = fake_.counts().serializations;
    // NO_WRITE leaves the spoiled files in place while they are read.
    ASSERT_TRUE(RunOnce(double_, Caches(Gpu::NO_WRITE)).ok());
    ExpectUsed(/*kernel=*/false, /*model=*/false, serializations);
    EXPECT_EQ(lines.Count(c.reason), 2) << "one per file";
  }
}

// The directory is opened once: a link put in its place afterwards leads
// neither reads nor writes elsewhere.
TEST_F(DiskCacheTest, DirectorySwappedForALinkIsNotFollowed) {
  const std::string elsewhere = root_ + "/elsewhere";
  const std::string moved = root_ + "/moved";
  UseDirectory(root_ + "/cache");
  ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
  OnDiskCacheHelper helper;
  ASSERT_TRUE(helper.Init(Options(), Caches(Gpu::WRITE_OR_ERROR)).ok());
  helper.SetIdentity(double_.bytes, kDevice, InferenceOptions{});
  // Init has already opened the directory; now it is moved away and a link to `elsewhere`, holding
  // a planted model file, takes its old path.
  ASSERT_EQ(::rename(dir_.c_str(), moved.c_str()), 0);
  ASSERT_EQ(::symlink(elsewhere.c_str(), dir_.c_str()), 0);
  WriteFile(elsewhere + "/double_token", "planted");

  FixedBytes written("payload");
  ASSERT_TRUE(helper.SaveGpuCaches(written).ok());
  // The write went to the moved directory through the descriptor opened at Init.
  EXPECT_EQ(Payload(moved + "/double_token"), "payload");
  EXPECT_EQ(ReadFile(elsewhere + "/double_token"), "planted");
  EXPECT_FALSE(File::Exists(elsewhere + "/double.tflite.ker"));
  FixedBytes read;
  // Reads use the same descriptor, so both caches come back with the written payload and the
  // planted file is never seen.
  ASSERT_TRUE(helper.ReadGpuCaches(read).ok());
  EXPECT_EQ(read.serialized_model, "payload");
  EXPECT_EQ(read.binary_cache, "payload");
}

TEST_F(DiskCacheTest, FilesNotMadeForThisModelAreIgnoredThenRewritten) {
  // The same graph with a different input shape, which gives different model bytes.
  const LoadedModel other(tflite::gpu::testing::DoubleModel({1, 2, 2, 4}));
  const struct {
    const char* reason;
    std::function<void()> spoil;
  } cases[] = {
      {"made for another model",
       [&] { ASSERT_TRUE(RunOnce(other, Caches(Gpu::TRY_WRITE)).ok()); }},
      {"made for another device",
       [&] {
         ASSERT_TRUE(
             RunOnce(double_, Caches(Gpu::TRY_WRITE), false, "another device")
                 .ok());
       }},
      {"made with other inference options",
       [&] {
         InferenceOptions lossy;
         // Changing one priority changes only the options digest.
         lossy.priority1 = tflite::gpu::InferencePriority::MIN_LATENCY;
         ASSERT_TRUE(
             RunOnce(double_, Caches(Gpu::TRY_WRITE), false, kDevice, lossy)
                 .ok());
       }},
      {"payload checksum differs",
       [&] {
         WriteBoth(double_);
         for (const std::string& path : {kernel_file_, model_file_}) {
           std::string content = ReadFile(path);
           // Flips one bit of the first byte, so only the payload checksum fails.
           content[0] ^= 1;
           WriteFile(path, content);
         }
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    // All cases share one directory; each spoil overwrites the files that the previous case left
    // matching.
    c.spoil();
    CacheLines lines;
    int serializations = fake_.counts().serializations;
    ASSERT_TRUE(RunOnce(double_, Caches(Gpu::TRY_WRITE)).ok());
    ExpectUsed(/*kernel=*/false, /*model=*/false, serializations);
    // Mismatch lines are verbose and are logged on every read, one per file.
    EXPECT_EQ(lines.Count(c.reason), 2) << "one per file";
    // Rewritten for this model: the next runner takes both.
    serializations = fake_.counts().serializations;
    ASSERT_TRUE(RunOnce(double_, Caches(Gpu::TRY_WRITE)).ok());
    ExpectUsed(/*kernel=*/true, /*model=*/true, serializations);
  }
}

TEST_F(DiskCacheTest, ConcurrentWritersLeaveOneWholeFile) {
  Gpu gpu = Caches(Gpu::WRITE_OR_ERROR);
  // Each thread uses its own helper and writes both files ten times with 256 KiB of one letter.
  const auto write = [&](char fill) {
    OnDiskCacheHelper helper;
    ASSERT_TRUE(helper.Init(Options(), gpu).ok());
    helper.SetIdentity(double_.bytes, kDevice, InferenceOptions{});
    FixedBytes source(std::string(size_t{1} << 18, fill));
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(helper.SaveGpuCaches(source).ok());
  };
  std::thread a(write, 'a');
  std::thread b(write, 'b');
  a.join();
  b.join();
  OnDiskCacheHelper reader;
  ASSERT_TRUE(reader.Init(Options(), gpu).ok());
  reader.SetIdentity(double_.bytes, kDevice, InferenceOptions{});
  FixedBytes got;
  ASSERT_TRUE(reader.ReadGpuCaches(got).ok());
  for (const std::string* bytes : {&got.binary_cache, &got.serialized_model}) {
    // Each file must hold one writer's bytes throughout; a mix of letters would mean interleaved
    // writes.
    EXPECT_TRUE(*bytes == std::string(size_t{1} << 18, 'a') ||
                *bytes == std::string(size_t{1} << 18, 'b'));
  }
  // No temporary file is left behind.
  EXPECT_EQ(std::system(("test $(ls -A " + dir_ + " | wc -l) -eq 2").c_str()),
            0);
}

}  // namespace
}  // namespace orvanta::api2
