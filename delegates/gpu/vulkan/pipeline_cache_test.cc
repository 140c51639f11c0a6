/*
 * Exercises loading and saving a pipeline cache on a real device inside a scratch directory. SetUp
 * creates the device and records its properties so Header can build exactly the header bytes this
 * device writes. Load wraps LoadPipelineCache and also demands a live cache back. The tests cover
 * the header check field by field, a save-then-load round trip with the file's mode, and deletion
 * of unusable files. They also cover the refusal to touch non-private directories and a save
 * killed mid-write.
 */
#include "delegates/gpu/vulkan/pipeline_cache.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/str_cat.h"
#include "delegates/gpu/vulkan/environment_for_test.h"
#include "gtest/gtest.h"

namespace tflite {
namespace gpu {
namespace vulkan {
namespace {

using UniqueCache =
    vk::UniqueHandle<vk::PipelineCache, vk::DispatchLoaderDynamic>;

class PipelineCacheTest : public ::testing::Test {
 protected:
  // A fatal failure here skips the test body, and everything below needs the live device.
  void SetUp() override {
    device_.Create();
    ASSERT_NE(device_.environment, nullptr);
    environment_ = device_.environment.get();
    context_ = device_.context.get();
    properties_ =
        context_->GetPhysicalDevice().getProperties(context_->GetDispatch());
    directory_ = scratch_.path();
    path_ = directory_ + "/pipelines.bin";
  }

  // The header this device writes, followed by `extra` bytes.
  std::string Header(uint32_t header_size = 32, size_t extra = 0) const {
    pipeline_cache_header_v1 header;
    header.headerSize = header_size;
    header.headerVersion = 1;
    header.vendorID = properties_.vendorID;
    header.deviceID = properties_.deviceID;
    std::memcpy(header.pipelineCacheUUID, properties_.pipelineCacheUUID.data(),
                VK_UUID_SIZE);
    // Raw struct bytes, so the size sits at offset 0, the version at 4, the vendor at 8, the
    // device at 12 and the UUID at 16 through 31; the tests flip bytes at these offsets.
    std::string bytes(reinterpret_cast<const char*>(&header), sizeof(header));
    bytes.append(extra, '\0');
    return bytes;
  }

  // A failed load or a null handle is only a non-fatal failure, and the test goes on with what
  // came back.
  UniqueCache Load(const std::string& path) {
    UniqueCache cache;
    EXPECT_OK(LoadPipelineCache(*environment_, path, &cache));
    EXPECT_TRUE(cache);
    return cache;
  }

  EnvironmentForTest device_;
  ScratchDirectoryForTest scratch_;
  const orvanta::VulkanContext* context_ = nullptr;
  ExecutionEnvironment* environment_ = nullptr;
  vk::PhysicalDeviceProperties properties_;
  std::string directory_;
  std::string path_;
};

TEST_F(PipelineCacheTest, HeaderTest) {
  pipeline_cache_header_v1 header;
  std::memcpy(&header, Header().data(), sizeof(header));
  EXPECT_TRUE(header.good(properties_));
  // Any non-zero size passes this test; loading has a stricter rule.
  header.headerSize = 16;
  EXPECT_TRUE(header.good(properties_));
  header.headerSize = 0;
  EXPECT_FALSE(header.good(properties_));
  header.headerSize = 32;
  header.headerVersion = 2;
  EXPECT_FALSE(header.good(properties_));
  header.headerVersion = 1;
  // XOR with 1 flips one bit and the second XOR restores it, so each check alters exactly one
  // field.
  header.vendorID ^= 1;
  EXPECT_FALSE(header.good(properties_));
  header.vendorID ^= 1;
  header.deviceID ^= 1;
  EXPECT_FALSE(header.good(properties_));
  header.deviceID ^= 1;
  header.pipelineCacheUUID[15] ^= 1;
  EXPECT_FALSE(header.good(properties_));
}

TEST_F(PipelineCacheTest, SavedDataIsLoadedAgain) {
  UniqueCache cache = Load(path_);
  // With no file, loading gives an empty cache and creates nothing on disk.
  EXPECT_FALSE(std::filesystem::exists(path_));
  ASSERT_OK(SavePipelineCache(*environment_, path_, cache.get()));
  const std::string saved = ReadBytesForTest(path_);
  ASSERT_GE(saved.size(), 32u);
  pipeline_cache_header_v1 header;
  std::memcpy(&header, saved.data(), sizeof(header));
  EXPECT_TRUE(header.good(properties_));
  struct stat st;
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // The saved file is readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  cache = Load(path_);
  // Data this device wrote passes every check, so loading keeps the file byte for byte.
  EXPECT_EQ(ReadBytesForTest(path_), saved);
}

TEST_F(PipelineCacheTest, DataTheDriverMustNotSeeIsDroppedAndRemoved) {
  std::string other_device = Header();
  other_device[8] ^= 1;  // vendorID
  std::string other_uuid = Header();
  other_uuid[31] ^= 1;
  struct Case {
    const char* what;
    std::string bytes;
  };
  // Header(16, 8) is 40 bytes whose headerSize passes good but is below 32; Header(4096, 8) claims
  // more than its 40 bytes; ten bytes cannot hold a header. Each is loaded, must be deleted, and
  // the save afterwards writes the empty cache's own header in its place.
  for (const Case& c : std::vector<Case>{
           {"another device", other_device},
           {"another driver", other_uuid},
           {"header size 16", Header(16, 8)},
           {"header size beyond the data", Header(4096, 8)},
           {"10 bytes", std::string(10, '\x01')},
       }) {
    SCOPED_TRACE(c.what);
    WriteBytesForTest(path_, c.bytes);
    UniqueCache cache = Load(path_);
    EXPECT_FALSE(std::filesystem::exists(path_));
    ASSERT_OK(SavePipelineCache(*environment_, path_, cache.get()));
    EXPECT_EQ(ReadBytesForTest(path_).substr(0, 32), Header());
  }
}

TEST_F(PipelineCacheTest, OnlyPrivateDirectoriesAreUsed) {
  const std::string missing = directory_ + "/missing/pipelines.bin";
  UniqueCache cache = Load(missing);
  EXPECT_OK(SavePipelineCache(*environment_, missing, cache.get()));
  // Neither load nor save creates the missing directory, yet both report OK.
  EXPECT_FALSE(std::filesystem::exists(directory_ + "/missing"));

  // Another user could have planted or could replace this file.
  const std::string shared = directory_ + "/shared";
  ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
  // mkdir's mode is masked by the umask, so chmod sets the world-writable mode explicitly.
  ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
  const std::string planted = shared + "/pipelines.bin";
  std::string foreign = Header();
  foreign[12] ^= 1;  // deviceID
  WriteBytesForTest(planted, foreign);
  // The world-writable directory is never opened, so the foreign file is neither read nor removed,
  // and the save below leaves it as it was.
  cache = Load(planted);
  EXPECT_EQ(ReadBytesForTest(planted), foreign);
  EXPECT_OK(SavePipelineCache(*environment_, planted, cache.get()));
  EXPECT_EQ(ReadBytesForTest(planted), foreign);
}

// The saving process dies in the middle of the write (the file-size limit
// raises SIGXFSZ): the file saved before stays whole.
TEST_F(PipelineCacheTest, InterruptedSaveLeavesTheOldFileWhole) {
  UniqueCache cache = Load(path_);
  const std::string old_contents = Header(32, 64);
  WriteBytesForTest(path_, old_contents);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // Only the child saves. SIGXFSZ is reset to its default so that passing the 16-byte limit kills
  // the process rather than failing the write, and any save passes it since the header alone is 32
  // bytes. The alarm kills a hung child with SIGALRM, which fails the signal check below.
  if (child == 0) {
    ::alarm(20);
    ::signal(SIGXFSZ, SIG_DFL);
    const struct rlimit limit = {16, 16};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    (void)SavePipelineCache(*environment_, path_, cache.get());
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGXFSZ);
  // The save wrote to a temporary file before any rename, so the old 96 bytes remain intact.
  EXPECT_EQ(ReadBytesForTest(path_), old_contents);
}

}  // namespace
}  // namespace vulkan
}  // namespace gpu
}  // namespace tflite
