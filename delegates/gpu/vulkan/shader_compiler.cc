/*
 * Turns shader body text into Vulkan compute shader modules. A fixed prologue is prepended,
 * shaderc compiles the result to SPIR-V words, and the words are handed to the driver. Compile
 * first asks the shared ShaderModuleCache by the bare source text. It then tries the on-disk entry
 * named by a hash of that text, and only on a miss runs CompileGlsl and writes the fresh words
 * back to disk. A disk entry is used only when its FlatBuffer verifies, its format version, Vulkan
 * version and complete text match this compiler's, and SPIRV-Tools accepts its words. The Vulkan
 * API version fixed at construction picks the prologue, the shaderc target and the validator
 * environment.
 */
#include "delegates/gpu/vulkan/shader_compiler.h"

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/string_view.h"
#include "delegates/gpu/vulkan/spirv_cache_entry_generated.h"
#include "delegates/gpu/vulkan/vulkan_result.h"
#include "flatbuffers/flatbuffers.h"
#include "shaderc/shaderc.h"
#include "sorvane/pelkar/shaderc_compiler.h"
#include "spirv-tools/libspirv.h"
#include "util/task/status_macros.h"

// libfarmhash exports its per-variant functions without declaring them in
// farmhash.h; the cache file names use this variant's fixed hash.
namespace farmhashna {
uint64_t Hash64(const char* s, size_t len);
}  // namespace farmhashna

namespace tflite {
namespace gpu {
namespace vulkan {
namespace {

// Vulkan packs a version as major, minor and patch from the high bits down, so >= against this
// value holds for 1.1 and later. 1.0.250 is still below 1.1.0 because the patch sits in the low
// bits.
constexpr uint32_t kVulkan1_1 = VK_MAKE_API_VERSION(0, 1, 1, 0);

// Prepended to every source text. Workgroup sizes come from specialization constants 0, 1 and 2,
// so shader bodies declare none. The two literals total 87 bytes.
constexpr char kPrologue[] =
    "#version 450\n"
    "layout(local_size_x_id = 0, local_size_y_id = 1, local_size_z_id = 2) "
    "in;\n";
// Added only for Vulkan 1.1 or later, which makes the prologue 140 bytes. Without it, subgroup
// arithmetic such as subgroupAdd fails to compile.
constexpr char kSubgroupLine[] =
    "#extension GL_KHR_shader_subgroup_arithmetic: enable\n";

// Words from disk reach the driver only if they validate for the version
// they were compiled for.
bool ValidSpirv(const std::vector<uint32_t>& words, uint32_t api_version) {
  // The validator environment follows the same version split as the shaderc target, so words
  // compiled for 1.1 are judged by 1.1 rules.
  spv_context context = spvContextCreate(
      api_version >= kVulkan1_1 ? SPV_ENV_VULKAN_1_1 : SPV_ENV_VULKAN_1_0);
  spv_validator_options options = spvValidatorOptionsCreate();
  // The same layouts shaderc emits for this target.
  spvValidatorOptionsSetRelaxBlockLayout(options, api_version >= kVulkan1_1);
  // The binary points at the vector's words in place, and the null diagnostic argument asks for no
  // message, since only pass or fail matters here.
  spv_const_binary_t binary = {words.data(), words.size()};
  const spv_result_t result =
      spvValidateWithOptions(context, options, &binary, nullptr);
  // Both SPIRV-Tools objects are released before returning, whether validation passed or failed.
  spvValidatorOptionsDestroy(options);
  spvContextDestroy(context);
  return result == SPV_SUCCESS;
}

}  // namespace

// Holds the shaderc options built once per compiler from its Vulkan version. The shaderc compiler
// object itself is fetched on each call in CompileGlsl.
struct ShaderCompiler::Shaderc {
  explicit Shaderc(uint32_t api_version)
      : options(shaderc_compile_options_initialize()) {
    shaderc_compile_options_set_optimization_level(
        options, shaderc_optimization_level_performance);
    // Below 1.1 no target env is set, leaving shaderc's default target in place.
    if (api_version >= kVulkan1_1) {
      shaderc_compile_options_set_target_env(
          options, shaderc_target_env_vulkan, shaderc_env_version_vulkan_1_1);
    }
  }
  // Runs when the owning ShaderCompiler drops its unique_ptr, so the options live exactly as long
  // as that compiler.
  ~Shaderc() { shaderc_compile_options_release(options); }

  // Safe to use from several threads at once: compilation only reads it.
  // The compiler is the process's, so that glslang's built-in tables
  // outlive each model's build.
  const shaderc_compile_options_t options;
};

vk::ShaderModule ShaderCompiler::ShaderModuleCache::Lookup(
    const std::string& text) const {
  // Shared lock: concurrent Lookups proceed together and wait only while an Insert holds the
  // mutex.
  absl::ReaderMutexLock lock(&mutex_);
  const auto it = modules_.find(text);
  // Only the raw handle leaves the map. Ownership stays with the stored UniqueModule, so the
  // handle lives as long as this cache.
  return it == modules_.end() ? vk::ShaderModule() : it->second.get();
}

vk::ShaderModule ShaderCompiler::ShaderModuleCache::Insert(
    const std::string& text, UniqueModule module) {
  absl::MutexLock lock(&mutex_);
  // try_emplace does not move from `module` when the key already exists. The first module stored
  // for a text therefore wins, and every later caller receives that one.
  const auto [it, inserted] = modules_.try_emplace(text, std::move(module));
  // When not inserted, `module` (still ours) destroys the late duplicate.
  return it->second.get();
}

ShaderCompiler::ShaderCompiler(const GpuInfo& gpu_info,
                               ShaderModuleCache* module_cache,
                               SpirvCacheConfig cache_config)
    : api_version_(gpu_info.vulkan_info.api_version),
      shaderc_(std::make_unique<Shaderc>(api_version_)),
      module_cache_(module_cache),
      cache_config_(std::move(cache_config)) {
  // An empty directory name leaves cache_directory_ unset, which turns off both ReadDiskCache and
  // WriteDiskCache.
  if (!cache_config_.cache_directory.empty()) {
    absl::StatusOr<::orvanta::file::PrivateCacheDirectory> directory =
        ::orvanta::file::PrivateCacheDirectory::Open(
            cache_config_.cache_directory);
    // A directory that Open rejects is dropped without error. The compiler then works with no disk
    // cache instead of failing construction.
    if (directory.ok()) cache_directory_ = *std::move(directory);
  }
}

ShaderCompiler::~ShaderCompiler() = default;

// The version fixed at construction picks the prologue, so one source yields complete texts 87 or
// 140 bytes longer for 1.0 and 1.1 compilers.
std::string ShaderCompiler::CompleteText(const std::string& source_code) const {
  return api_version_ >= kVulkan1_1
             ? absl::StrCat(kPrologue, kSubgroupLine, source_code)
             : absl::StrCat(kPrologue, source_code);
}

// Hashes the bare source, not the complete text, so compilers of different Vulkan versions share
// one file name per source. ReadDiskCache tells their entries apart by the stored api_version and
// text.
std::string ShaderCompiler::CacheFileName(const std::string& source_code) {
  return absl::StrCat(
      "tflite_", farmhashna::Hash64(source_code.data(), source_code.size()),
      ".gpu.cache");
}

absl::StatusOr<std::vector<uint32_t>> ShaderCompiler::CompileGlsl(
    const std::string& complete_text) const {
  // A failure to obtain the process-wide shaderc compiler is returned as its own status.
  ASSIGN_OR_RETURN(const shaderc_compiler_t compiler,
                   ::sorvane::pelkar::ProcessShadercCompiler());
  // Always compiled as a compute shader with entry point main. "Compute" is the input name shaderc
  // puts in its messages.
  shaderc_compilation_result_t result = shaderc_compile_into_spv(
      compiler, complete_text.data(), complete_text.size(),
      shaderc_compute_shader, "Compute", "main", shaderc_->options);
  // One result object serves both branches, so the shaderc result is released in a single place
  // below.
  absl::StatusOr<std::vector<uint32_t>> words;
  // A null result and a failed status both become an internal error. With a null result, the text
  // after the prefix is empty.
  if (result == nullptr || shaderc_result_get_compilation_status(result) !=
                               shaderc_compilation_status_success) {
    words = absl::InternalError(absl::StrCat(
        "Compilation failed - ",
        result != nullptr ? shaderc_result_get_error_message(result) : ""));
  } else {
    const size_t length = shaderc_result_get_length(result);
    // shaderc reports bytes, and dividing by four gives words: 1200 bytes become 300 words, and
    // memcpy copies exactly that many.
    words.emplace(length / sizeof(uint32_t));
    std::memcpy(words->data(), shaderc_result_get_bytes(result),
                words->size() * sizeof(uint32_t));
  }
  // Released only after the message has been copied by StrCat or the bytes by memcpy, since both
  // point into the result.
  if (result != nullptr) shaderc_result_release(result);
  return words;
}

absl::StatusOr<std::vector<uint32_t>> ShaderCompiler::CompileToWords(
    const ShaderCode& shader) const {
  // Uses neither the module cache, the disk cache nor any device: only the prologue and shaderc.
  return CompileGlsl(CompleteText(shader.source_code));
}

std::optional<std::vector<uint32_t>> ShaderCompiler::ReadDiskCache(
    const std::string& file_name, const std::string& complete_text) const {
  // No directory, whether the disk cache is off or was rejected at construction, counts as a miss.
  if (!cache_directory_.has_value()) return std::nullopt;
  const absl::StatusOr<std::string> bytes = cache_directory_->Read(file_name);
  // A read error and an empty file are both misses. Compile then recompiles and, unless the cache
  // is read-only, rewrites the file.
  if (!bytes.ok() || bytes->empty()) return std::nullopt;
  // The verifier bounds-checks offsets before any field is read, so truncated or random bytes are
  // turned away here instead of being read out of range.
  flatbuffers::Verifier verifier(
      reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size());
  if (!data::VerifyShaderCacheEntryBuffer(verifier)) return std::nullopt;
  const data::ShaderCacheEntry* entry = data::GetShaderCacheEntry(bytes->data());
  // Each test rejects one mismatch: a missing or other format_version, words for another Vulkan
  // version sharing this file name, another complete text hashed to the same name, or an absent or
  // empty spirv vector.
  if (!entry->format_version().has_value() || *entry->format_version() != 1 ||
      entry->api_version() != api_version_ || entry->source() == nullptr ||
      absl::string_view(entry->source()->c_str(), entry->source()->size()) !=
          complete_text ||
      entry->spirv() == nullptr || entry->spirv()->size() == 0) {
    return std::nullopt;
  }
  // Copies the words out of `bytes`, which is freed when this function returns.
  std::vector<uint32_t> words(entry->spirv()->begin(), entry->spirv()->end());
  // SPIR-V validation is the last check: words that pass every field check but fail validation are
  // still a miss.
  if (!ValidSpirv(words, api_version_)) return std::nullopt;
  return words;
}

void ShaderCompiler::WriteDiskCache(const std::string& file_name,
                                    const std::string& complete_text,
                                    const std::vector<uint32_t>& words) const {
  // Read-only mode still reads in ReadDiskCache; only writing is skipped here.
  if (!cache_directory_.has_value() || cache_config_.read_only) return;
  // The builder grows past 1024 bytes as needed. The string and vector are built before the table
  // builder starts, as FlatBuffers requires.
  flatbuffers::FlatBufferBuilder builder(1024);
  const auto source = builder.CreateString(complete_text);
  const auto spirv = builder.CreateVector(words);
  data::ShaderCacheEntryBuilder entry(builder);
  // These values are exactly what ReadDiskCache checks: format version 1, this compiler's
  // api_version, the complete text and the words.
  entry.add_format_version(1);
  entry.add_api_version(api_version_);
  entry.add_source(source);
  entry.add_spirv(spirv);
  builder.Finish(entry.Finish());
  // A cache that cannot be written only costs the next run a compilation.
  (void)cache_directory_->Write(
      file_name,
      absl::string_view(reinterpret_cast<const char*>(builder.GetBufferPointer()),
                        builder.GetSize()));
}

// The module cache is asked first, by the bare source, so a hit skips the prologue, hashing and
// all disk work. Threads that miss together each create a module. Insert keeps the first one and
// destroys the rest, so every caller ends with the same handle.
absl::Status ShaderCompiler::Compile(vk::Device device,
                                     const vk::DispatchLoaderDynamic& d,
                                     const ShaderCode& shader,
                                     vk::ShaderModule* out) const {
  const vk::ShaderModule cached = module_cache_->Lookup(shader.source_code);
  if (cached) {
    *out = cached;
    return absl::OkStatus();
  }
  const std::string complete_text = CompleteText(shader.source_code);
  const std::string file_name = CacheFileName(shader.source_code);
  std::optional<std::vector<uint32_t>> words =
      ReadDiskCache(file_name, complete_text);
  // The file is written only after a fresh compilation. An accepted entry is never rewritten, and
  // a rejected one is overwritten with the new words.
  if (!words.has_value()) {
    absl::StatusOr<std::vector<uint32_t>> compiled = CompileGlsl(complete_text);
    // A compile error returns before any file is written or module made, so nothing is cached for
    // text that does not compile.
    if (!compiled.ok()) return compiled.status();
    words = *std::move(compiled);
    WriteDiskCache(file_name, complete_text, *words);
  }
  // codeSize is in bytes, four per word.
  const vk::ShaderModuleCreateInfo create_info(
      {}, words->size() * sizeof(uint32_t), words->data());
  vk::ShaderModule module;
  const vk::Result result =
      device.createShaderModule(&create_info, nullptr, &module, d);
  // On failure the mapped Vulkan status is returned. The words may already be on disk, but the
  // module cache is not touched.
  if (result != vk::Result::eSuccess) {
    return VkResultToStatus(static_cast<VkResult>(result));
  }
  *out = module_cache_->Insert(
      shader.source_code,
      ShaderModuleCache::UniqueModule(
          module,
          vk::ObjectDestroy<vk::Device, vk::DispatchLoaderDynamic>(
              device, nullptr, d)));
  return absl::OkStatus();
}

}  // namespace vulkan
}  // namespace gpu
}  // namespace tflite
