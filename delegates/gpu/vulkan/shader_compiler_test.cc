/*
 * Exercises ShaderCompiler on a real Vulkan device: module sharing, the disk-cache round trip,
 * rejection of bad cache files, read-only mode, refused cache places, the Vulkan 1.0 and 1.1
 * split, and concurrent use. CountingCompiler counts calls into CompileGlsl, so a test can tell a
 * cache hit (0) from a compilation (1). The fixture swaps the dispatcher's vkCreateShaderModule
 * for a recorder, letting tests see exactly which words reached the driver. Entry builds cache
 * files the way WriteDiskCache does, so tests compare written files exactly and forge bad ones.
 */
#include "delegates/gpu/vulkan/shader_compiler.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/match.h"
#include "absl/synchronization/mutex.h"
#include "delegates/gpu/vulkan/gpu_info.h"
#include "delegates/gpu/vulkan/spirv_cache_entry_generated.h"
#include "delegates/gpu/vulkan/environment_for_test.h"
#include "flatbuffers/flatbuffers.h"
#include "gtest/gtest.h"

namespace tflite {
namespace gpu {
namespace vulkan {
namespace {

constexpr char kFillShader[] = R"(
layout(std430, binding = 0) buffer Output { float data[]; } output_buffer;
void main() {
  output_buffer.data[gl_GlobalInvocationID.x] = 1.0;
}
)";

// Differs from kFillShader only in the stored value: a different text with its own module, whose
// complete text also serves as a mismatch case for kFillShader's file.
constexpr char kOtherShader[] = R"(
layout(std430, binding = 0) buffer Output { float data[]; } output_buffer;
void main() {
  output_buffer.data[gl_GlobalInvocationID.x] = 2.0;
}
)";

// subgroupAdd compiles only with the extension line that the Vulkan 1.1 prologue adds.
constexpr char kSubgroupShader[] = R"(
layout(std430, binding = 0) buffer Output { float data[]; } output_buffer;
void main() {
  uint i = gl_GlobalInvocationID.x;
  output_buffer.data[i] = subgroupAdd(output_buffer.data[i]);
}
)";

ShaderCode Shader(const std::string& source) {
  ShaderCode shader;
  shader.source_code = source;
  return shader;
}

// Counts the texts that reach shaderc.
class CountingCompiler : public ShaderCompiler {
 public:
  using ShaderCompiler::ShaderCompiler;
  // Atomic because Compile may reach CompileGlsl from several threads at once.
  int compilations() const { return compilations_.load(); }

 protected:
  absl::StatusOr<std::vector<uint32_t>> CompileGlsl(
      const std::string& complete_text) const override {
    // Counted before delegating, so failed compilations count as well.
    compilations_.fetch_add(1);
    return ShaderCompiler::CompileGlsl(complete_text);
  }

 private:
  mutable std::atomic<int> compilations_{0};
};

// The code of every module the driver was asked to create, through a
// dispatcher whose vkCreateShaderModule records and forwards.
struct ModuleLog {
  // The driver's own entry point, saved before the dispatcher's pointer is replaced.
  PFN_vkCreateShaderModule real = nullptr;
  absl::Mutex mutex;
  std::vector<std::vector<uint32_t>> codes ABSL_GUARDED_BY(mutex);
};
// Global because the Vulkan callback signature carries no pointer back to the fixture. It is set
// only between SetUp and TearDown.
ModuleLog* module_log = nullptr;

VkResult VKAPI_CALL RecordingCreateShaderModule(
    VkDevice device, const VkShaderModuleCreateInfo* info,
    const VkAllocationCallbacks* allocator, VkShaderModule* module) {
  {
    absl::MutexLock lock(&module_log->mutex);
    // codeSize is in bytes, so dividing by 4 gives words: 1200 bytes record 300 words.
    module_log->codes.emplace_back(info->pCode,
                                   info->pCode + info->codeSize / 4);
  }
  // Recording happens before forwarding, so a failed creation is logged too.
  return module_log->real(device, info, allocator, module);
}

// Matches WriteDiskCache's initial size and field order, so a good entry equals the compiler's
// file byte for byte. A null format_version leaves that field absent.
std::string Entry(std::optional<uint32_t> format_version, uint32_t api_version,
                  const std::string& source,
                  const std::vector<uint32_t>& words) {
  flatbuffers::FlatBufferBuilder builder(1024);
  const auto source_offset = builder.CreateString(source);
  const auto words_offset = builder.CreateVector(words);
  data::ShaderCacheEntryBuilder entry(builder);
  if (format_version.has_value()) entry.add_format_version(*format_version);
  entry.add_api_version(api_version);
  entry.add_source(source_offset);
  entry.add_spirv(words_offset);
  builder.Finish(entry.Finish());
  return std::string(reinterpret_cast<const char*>(builder.GetBufferPointer()),
                     builder.GetSize());
}

class ShaderCompilerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    device_.Create();
    ASSERT_NE(device_.environment, nullptr);
    context_ = device_.context.get();
    ASSERT_OK(RequestGpuInfo(*device_.environment, &gpu_info_));
    dispatch_ = context_->GetDispatch();
    // The real function must be saved before the swap; in the other order the recorder would
    // forward to itself.
    log_.real = dispatch_.vkCreateShaderModule;
    dispatch_.vkCreateShaderModule = RecordingCreateShaderModule;
    module_log = &log_;
    directory_ = scratch_.path();
  }
  // Cleared so no later code reaches this fixture's log after it is destroyed.
  void TearDown() override { module_log = nullptr; }

  SpirvCacheConfig Config(const std::string& directory, bool read_only) {
    SpirvCacheConfig config;
    config.cache_directory = directory;
    config.read_only = read_only;
    return config;
  }

  // Compiles `source` with a fresh module cache (so the disk cache is
  // consulted) and returns how often shaderc ran.
  int CompileFresh(const SpirvCacheConfig& config, const std::string& source,
                   const GpuInfo* gpu_info = nullptr) {
    // A new module cache per call forces Compile past memory to the disk cache. `gpu_info` lets a
    // test pick another Vulkan version.
    ShaderCompiler::ShaderModuleCache modules;
    CountingCompiler compiler(gpu_info != nullptr ? *gpu_info : gpu_info_,
                              &modules, config);
    vk::ShaderModule module;
    EXPECT_OK(compiler.Compile(context_->GetDevice(), dispatch_,
                               Shader(source), &module));
    EXPECT_TRUE(module);
    return compiler.compilations();
  }

  // Reference words from a compiler without a disk cache, used to predict files and created
  // modules.
  std::vector<uint32_t> Words(const std::string& source) {
    ShaderCompiler::ShaderModuleCache modules;
    ShaderCompiler compiler(gpu_info_, &modules, SpirvCacheConfig());
    absl::StatusOr<std::vector<uint32_t>> words =
        compiler.CompileToWords(Shader(source));
    EXPECT_OK(words.status());
    return words.ok() ? *words : std::vector<uint32_t>();
  }

  std::string CompleteText(const std::string& source) {
    ShaderCompiler::ShaderModuleCache modules;
    // A compiler is needed because the prologue depends on the Vulkan version.
    return ShaderCompiler(gpu_info_, &modules, SpirvCacheConfig())
        .CompleteText(source);
  }

  std::string CachePath(const std::string& source) const {
    return directory_ + "/" + ShaderCompiler::CacheFileName(source);
  }

  std::vector<std::vector<uint32_t>> CreatedCodes() {
    absl::MutexLock lock(&log_.mutex);
    // Returns a copy taken under the lock, so it can be compared while other threads record.
    return log_.codes;
  }

  EnvironmentForTest device_;
  ScratchDirectoryForTest scratch_;
  const orvanta::VulkanContext* context_ = nullptr;
  GpuInfo gpu_info_;
  vk::DispatchLoaderDynamic dispatch_;
  ModuleLog log_;
  std::string directory_;
};

// The default config has no disk cache, so only the module cache decides. Two identical texts give
// one compilation and one handle; a different text gives a second compilation.
TEST_F(ShaderCompilerTest, IdenticalTextsShareOneModuleAndOneCompilation) {
  ShaderCompiler::ShaderModuleCache modules;
  CountingCompiler compiler(gpu_info_, &modules, SpirvCacheConfig());
  vk::ShaderModule first;
  vk::ShaderModule second;
  vk::ShaderModule other;
  ASSERT_OK(compiler.Compile(context_->GetDevice(), dispatch_,
                             Shader(kFillShader), &first));
  ASSERT_OK(compiler.Compile(context_->GetDevice(), dispatch_,
                             Shader(kFillShader), &second));
  EXPECT_TRUE(first);
  EXPECT_EQ(first, second);
  EXPECT_EQ(compiler.compilations(), 1);
  ASSERT_OK(compiler.Compile(context_->GetDevice(), dispatch_,
                             Shader(kOtherShader), &other));
  EXPECT_NE(other, first);
  EXPECT_EQ(compiler.compilations(), 2);
  EXPECT_EQ(modules.Lookup(kFillShader), first);
  EXPECT_FALSE(modules.Lookup("never compiled"));
}

// The first fresh build compiles and writes exactly Entry's bytes. The second finds the file and
// runs shaderc zero times.
TEST_F(ShaderCompilerTest, DiskCacheSparesShadercInTheNextBuild) {
  const SpirvCacheConfig config = Config(directory_, false);
  EXPECT_EQ(CompileFresh(config, kFillShader), 1);
  const std::string written = ReadBytesForTest(CachePath(kFillShader));
  ASSERT_FALSE(written.empty());
  EXPECT_EQ(written, Entry(1, gpu_info_.vulkan_info.api_version,
                           CompleteText(kFillShader), Words(kFillShader)));
  EXPECT_EQ(CompileFresh(config, kFillShader), 0);
  // An accepted file is not written again.
  EXPECT_EQ(ReadBytesForTest(CachePath(kFillShader)), written);
}

// Each case plants a bad file under kFillShader's name. It then expects one compilation, the good
// entry rewritten in its place, and the freshly compiled words, not the file's, handed to the
// driver.
TEST_F(ShaderCompilerTest, RejectedFilesAreRecompiledAndRewritten) {
  const SpirvCacheConfig config = Config(directory_, false);
  const uint32_t api = gpu_info_.vulkan_info.api_version;
  const std::string text = CompleteText(kFillShader);
  const std::vector<uint32_t> words = Words(kFillShader);
  const std::string good = Entry(1, api, text, words);
  // A fixed seed makes the random-bytes case the same on every run.
  std::mt19937 random(93);
  std::string noise(512, '\0');
  for (char& c : noise) c = static_cast<char>(random());
  // Valid SPIR-V header words, then nonsense.
  const std::vector<uint32_t> invalid_words = {0x07230203, 0x00010000, 0, 16,
                                               0,          0xDEADBEEF, 7};
  struct Case {
    const char* what;
    std::string bytes;
  };
  // Together the cases reach every rejection in ReadDiskCache: field mismatches, FlatBuffers
  // verification (empty, truncated, random) and SPIR-V validation.
  for (const Case& c : std::vector<Case>{
           {"another api_version",
            Entry(1, VK_MAKE_API_VERSION(0, 1, 0, 0), text, words)},
           {"another text with the same hash",
            Entry(1, api, CompleteText(kOtherShader), words)},
           {"no format_version", Entry(std::nullopt, api, text, words)},
           {"format_version 2", Entry(2, api, text, words)},
           {"empty", ""},
           {"truncated", good.substr(0, good.size() / 2)},
           {"random bytes", noise},
           {"invalid SPIR-V", Entry(1, api, text, invalid_words)},
           {"no words", Entry(1, api, text, {})},
       }) {
    SCOPED_TRACE(c.what);
    WriteBytesForTest(CachePath(kFillShader), c.bytes);
    // Counted before compiling, so each case expects exactly one new creation.
    const size_t created_before = CreatedCodes().size();
    EXPECT_EQ(CompileFresh(config, kFillShader), 1);
    EXPECT_EQ(ReadBytesForTest(CachePath(kFillShader)), good);
    const std::vector<std::vector<uint32_t>> created = CreatedCodes();
    ASSERT_EQ(created.size(), created_before + 1);
    EXPECT_EQ(created.back(), words);
  }
}

// A miss compiles without writing, a valid file is still read, and a damaged file is recompiled
// but left as it was.
TEST_F(ShaderCompilerTest, ReadOnlyCacheIsReadButNeverWritten) {
  const SpirvCacheConfig read_only = Config(directory_, true);
  EXPECT_EQ(CompileFresh(read_only, kFillShader), 1);
  EXPECT_FALSE(std::filesystem::exists(CachePath(kFillShader)));

  // A writable compiler creates the file that the following read-only build reads.
  EXPECT_EQ(CompileFresh(Config(directory_, false), kFillShader), 1);
  const std::string written = ReadBytesForTest(CachePath(kFillShader));
  EXPECT_EQ(CompileFresh(read_only, kFillShader), 0);

  WriteBytesForTest(CachePath(kFillShader), "damaged");
  EXPECT_EQ(CompileFresh(read_only, kFillShader), 1);
  EXPECT_EQ(ReadBytesForTest(CachePath(kFillShader)), "damaged");
}

// A missing directory, a world-writable directory and a cache file replaced by a symlink each
// force a compilation, even with a valid entry planted.
TEST_F(ShaderCompilerTest, UnsafePlacesAreNeverUsed) {
  // A valid entry, planted where the compiler must not trust it.
  const std::string planted =
      Entry(1, gpu_info_.vulkan_info.api_version, CompleteText(kFillShader),
            Words(kFillShader));

  EXPECT_EQ(CompileFresh(Config(directory_ + "/missing", false), kFillShader),
            1);

  const std::string shared = directory_ + "/shared";
  ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
  // chmod follows mkdir because mkdir's mode is reduced by the umask; chmod sets 0777 exactly.
  ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
  const std::string shared_file =
      shared + "/" + ShaderCompiler::CacheFileName(kFillShader);
  WriteBytesForTest(shared_file, planted);
  EXPECT_EQ(CompileFresh(Config(shared, false), kFillShader), 1);
  // Nothing is written to the world-writable directory either.
  EXPECT_EQ(CompileFresh(Config(shared, false), kOtherShader), 1);
  EXPECT_FALSE(std::filesystem::exists(
      shared + "/" + ShaderCompiler::CacheFileName(kOtherShader)));

  const std::string target = directory_ + "/target";
  WriteBytesForTest(target, planted);
  // The cache file name now points at a valid entry stored in another file.
  ASSERT_EQ(::symlink(target.c_str(), CachePath(kFillShader).c_str()), 0);
  EXPECT_EQ(CompileFresh(Config(directory_, false), kFillShader), 1);
  // The link was replaced, not written through.
  EXPECT_FALSE(std::filesystem::is_symlink(CachePath(kFillShader)));
  EXPECT_EQ(ReadBytesForTest(target), planted);
}

// The 1.0 and 1.1 prologues are 87 and 140 bytes long; the 53-byte difference is the subgroup
// extension line.
TEST_F(ShaderCompilerTest, SubgroupOperationsNeedVulkan1_1) {
  GpuInfo vulkan_1_0 = gpu_info_;
  vulkan_1_0.vulkan_info.api_version = VK_MAKE_API_VERSION(0, 1, 0, 0);
  GpuInfo vulkan_1_1 = gpu_info_;
  vulkan_1_1.vulkan_info.api_version = VK_MAKE_API_VERSION(0, 1, 1, 0);
  ShaderCompiler::ShaderModuleCache modules;

  ShaderCompiler new_compiler(vulkan_1_1, &modules, SpirvCacheConfig());
  EXPECT_TRUE(absl::StartsWith(new_compiler.CompleteText(""),
                               "#version 450\nlayout(local_size_x_id = 0, "
                               "local_size_y_id = 1, local_size_z_id = 2) "
                               "in;\n#extension "
                               "GL_KHR_shader_subgroup_arithmetic: enable\n"));
  EXPECT_EQ(new_compiler.CompleteText("").size(), 140u);
  EXPECT_OK(new_compiler.CompileToWords(Shader(kSubgroupShader)).status());

  ShaderCompiler old_compiler(vulkan_1_0, &modules, SpirvCacheConfig());
  EXPECT_EQ(old_compiler.CompleteText("").size(), 87u);
  const absl::Status status =
      old_compiler.CompileToWords(Shader(kSubgroupShader)).status();
  EXPECT_EQ(status.code(), absl::StatusCode::kInternal);
  EXPECT_TRUE(absl::StartsWith(status.message(), "Compilation failed - "))
      << status;
  EXPECT_TRUE(absl::StrContains(status.message(), "subgroupAdd")) << status;
  vk::ShaderModule module;
  // Compile returns shaderc's status unchanged and stores nothing for the failed text.
  EXPECT_EQ(old_compiler.Compile(context_->GetDevice(), dispatch_,
                                 Shader(kSubgroupShader), &module),
            status);
  EXPECT_FALSE(modules.Lookup(kSubgroupShader));

  // Both versions share the file name and keep apart by content.
  EXPECT_EQ(CompileFresh(Config(directory_, false), kFillShader, &vulkan_1_0),
            1);
  EXPECT_EQ(CompileFresh(Config(directory_, false), kFillShader, &vulkan_1_1),
            1);
  EXPECT_EQ(CompileFresh(Config(directory_, false), kFillShader, &vulkan_1_1),
            0);
}

// Eight threads miss together, and more than one may compile, hence >= 1. Insert still keeps one
// module, so every thread gets the same handle, and the file written meanwhile lets a later fresh
// build skip shaderc.
TEST_F(ShaderCompilerTest, ConcurrentCompilationsOfOneTextEndWithOneModule) {
  ShaderCompiler::ShaderModuleCache modules;
  CountingCompiler compiler(gpu_info_, &modules, Config(directory_, false));
  constexpr int kThreads = 8;
  std::vector<vk::ShaderModule> results(kThreads);
  std::vector<absl::Status> statuses(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // Each thread writes only its own slot `i`, so the result vectors need no lock.
    threads.emplace_back([&, i] {
      statuses[i] = compiler.Compile(context_->GetDevice(), dispatch_,
                                     Shader(kFillShader), &results[i]);
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_OK(statuses[i]);
    EXPECT_EQ(results[i], results[0]);
  }
  EXPECT_EQ(modules.Lookup(kFillShader), results[0]);
  EXPECT_GE(compiler.compilations(), 1);
  EXPECT_EQ(CompileFresh(Config(directory_, false), kFillShader), 0);
}

}  // namespace
}  // namespace vulkan
}  // namespace gpu
}  // namespace tflite
