/*
 * Tests the embedded table built from testdata, EmbeddedResources lookup, loading and tokens, disk
 * reads through ReadFileInside, and the effects-side wrappers. Table tests check the layout the
 * build step produces; lookup tests pin which paths reach the table; disk tests build temporary
 * trees with links, a FIFO, a directory and sparse files to exercise the root check, the type
 * check and the size bounds, and use sysfs and /proc for files whose reported size is wrong. A
 * threaded test loads and hashes concurrently, and the last test installs LoadResourceData as the
 * graph runtime's resource provider.
 */
#include "effects_pipeline/utils/resource_loader.h"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "effects_pipeline/utils/city_hash.h"
#include "framework/resource_util.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/data_dir.h"

// Built from testdata/ by orv_embed_files (see CMakeLists.txt).
const FileToc* orv_test_resources_create();

namespace quelvin {
namespace {

namespace fs = std::filesystem;

// The one table entry with a directory in its name, reachable both by this full name and by its
// basename.
constexpr absl::string_view kTemplateName =
    "quelvin/ml/effects_pipeline/effects/graph.textpbt";

// Reads a whole file as bytes, NULs included.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const fs::path& path, const std::string& contents) {
  std::ofstream out(path, std::ios::binary);
  out << contents;
  ASSERT_TRUE(out) << path;
}

// Reads a source-tree test data file, the plain counterpart of an embedded entry.
std::string TestData(const std::string& name) {
  return ReadFile(fs::path(orvanta::testdata::SourceDir()) /
                  "effects_pipeline/utils/testdata" / name);
}

// MD5 through OpenSSL as lowercase hex, to compare with the table's stored digests and with Hash
// tokens.
std::string Md5Hex(const std::string& data) {
  unsigned char md5[16];
  unsigned int len = 0;
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), md5, &len, EVP_md5(), nullptr),
            1);
  return absl::BytesToHexString(
      absl::string_view(reinterpret_cast<char*>(md5), len));
}

// A fresh directory per test, removed afterwards.
class TempDir {
 public:
  // mkdtemp fills in the XXXXXX in place, so pattern must be mutable; the destructor removes the
  // directory recursively.
  TempDir() {
    std::string pattern =
        (fs::temp_directory_path() / "orv_resources_XXXXXX").string();
    EXPECT_NE(mkdtemp(pattern.data()), nullptr);
    path_ = pattern;
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

TEST(EmbeddedTableTest, EntriesAreAlignedTerminatedAndDigested) {
  // Entries in table order with the test data file each must equal; an empty second field marks an
  // enciphered entry, whose bytes are ciphertext and cannot be compared.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"bg.png", "bg.png"},
      {"with_nul.bin", "with_nul.bin"},
      {std::string(kTemplateName), "graph.textpbt"},
      {"empty.txt", "empty.txt"},
      {"model.obf", ""},
      {"model_copy.obf", ""},
      {"big_model.obf", ""},
  };
  const FileToc* toc = orv_test_resources_create();
  size_t i = 0;
  for (; toc[i].name != nullptr; ++i) {
    ASSERT_LT(i, expected.size());
    const FileToc& e = toc[i];
    SCOPED_TRACE(e.name);
    EXPECT_EQ(e.name, expected[i].first);
    // Each entry's data must start on a 16-byte boundary and have a NUL just past its last byte.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(e.data) % 16, 0u);
    EXPECT_EQ(e.data[e.size], '\0');
    const std::string contents(e.data, e.size);
    // The stored digest covers the stored bytes, which are ciphertext for ".obf" entries.
    EXPECT_EQ(absl::BytesToHexString(
                  absl::string_view(reinterpret_cast<const char*>(e.md5), 16)),
              Md5Hex(contents));
    if (!expected[i].second.empty()) {
      EXPECT_EQ(contents, TestData(expected[i].second));
    }
  }
  EXPECT_EQ(i, expected.size());
  // One file under two names is enciphered and stored once.
  EXPECT_EQ(toc[5].data, toc[4].data);
  EXPECT_EQ(toc[5].size, toc[4].size);
  EXPECT_NE(toc[6].data, toc[4].data);
  // The terminator has a null name, null data and size 0.
  EXPECT_EQ(toc[i].data, nullptr);
  EXPECT_EQ(toc[i].size, 0u);
}

TEST(EmbeddedResourcesTest, LooksUpOnlyEmbeddedNames) {
  const EmbeddedResources resources(orv_test_resources_create(), {});
  struct Case {
    const char* path;
    const char* entry;  // null: not an embedded resource
  };
  for (const Case& c : std::vector<Case>{
           {"/tavorodata/bg.png", "bg.png"},
           {"bg.png", "bg.png"},
           {"graph.textpbt", kTemplateName.data()},
           {"/tavorodata/graph.textpbt", kTemplateName.data()},
           {kTemplateName.data(), kTemplateName.data()},
           {"/tavorodata/model.obf", "model.obf"},
           // Everything under the embedded directory is embedded.
           {"/tavorodata/sub/bg.png", "bg.png"},
           // Other directories never reach the table through a basename.
           {"/run/camera/bg.png", nullptr},
           {"/any/dir/bg.png", nullptr},
           {"dir/bg.png", nullptr},
           // Case-sensitive.
           {"BG.png", nullptr},
           {"/tavorodata/model.OBF", nullptr},
           {"", nullptr},
           {"/tavorodata/", nullptr},
           {"/tavorodata/missing.png", nullptr},
       }) {
    SCOPED_TRACE(c.path);
    // The cases split by the lookup rule: the embedded prefix or a bare name matches by basename,
    // a full entry name matches exactly, and anything else never matches.
    const FileToc* entry = resources.GetTocEntry(c.path);
    if (c.entry == nullptr) {
      EXPECT_EQ(entry, nullptr);
    } else {
      ASSERT_NE(entry, nullptr);
      EXPECT_STREQ(entry->name, c.entry);
    }
  }
}

TEST(EmbeddedResourcesTest, LoadsPlainAndEncipheredEntries) {
  const EmbeddedResources resources(orv_test_resources_create(), {});
  struct Case {
    const char* path;
    std::string expected;
  };
  for (const Case& c : std::vector<Case>{
           {"/tavorodata/bg.png", TestData("bg.png")},
           {"with_nul.bin", TestData("with_nul.bin")},
           {"graph.textpbt", TestData("graph.textpbt")},
           {"empty.txt", ""},
           // Enciphered at build time by encipher_model.
           {"/tavorodata/model.obf", TestData("model.tflite")},
           {"model.obf", TestData("model.tflite")},
           {"model_copy.obf", TestData("model.tflite")},
           {"/tavorodata/big_model.obf", TestData("big_model.bin")},
       }) {
    SCOPED_TRACE(c.path);
    // Starting from "stale" shows Load replaces the output, even with the empty entry's empty
    // contents.
    std::string out = "stale";
    ASSERT_TRUE(resources.Load(c.path, &out).ok());
    EXPECT_EQ(out, c.expected);
  }
}

TEST(EmbeddedResourcesTest, ContentTokens) {
  const EmbeddedResources resources(orv_test_resources_create(), {});
  std::string token;
  // A plain entry's token is its stored MD5 as 32 lowercase hex digits.
  ASSERT_TRUE(resources.Hash("/tavorodata/bg.png", &token).ok());
  EXPECT_EQ(token, Md5Hex(TestData("bg.png")));
  EXPECT_THAT(token, testing::MatchesRegex("[0-9a-f]{32}"));
  ASSERT_TRUE(resources.Hash("empty.txt", &token).ok());
  // The token of the empty entry, equal to the MD5 of no bytes.
  EXPECT_EQ(token, "d41d8cd98f00b204e9800998ecf8427e");

  // ".obf" tokens name the plain model, not the (randomly enciphered) bytes.
  for (const auto& [path, plain_file] :
       std::vector<std::pair<const char*, const char*>>{
           {"/tavorodata/model.obf", "model.tflite"},
           {"big_model.obf", "big_model.bin"}}) {
    SCOPED_TRACE(path);
    const std::string plain = TestData(plain_file);
    ASSERT_TRUE(resources.Hash(path, &token).ok());
    EXPECT_EQ(token,
              absl::StrCat(util_hash::CityHash64(plain.data(), plain.size())));
    // A nonzero decimal with no leading zero and at most 20 digits, the width of the largest
    // 64-bit value.
    EXPECT_THAT(token, testing::MatchesRegex("[1-9][0-9]{0,19}"));
  }

  // No disk fallback for tokens.
  TempDir dir;
  // A disk file that Load would read under this root still gets NotFound from Hash, as does an
  // unknown embedded name.
  WriteFile(dir.path() / "bg.png", "disk");
  const std::string disk_path = (dir.path() / "bg.png").string();
  const EmbeddedResources with_disk(orv_test_resources_create(),
                                    {dir.path().string()});
  for (const std::string& path :
       {disk_path, std::string("/tavorodata/x.png")}) {
    const absl::Status status = with_disk.Hash(path, &token);
    EXPECT_EQ(status.code(), absl::StatusCode::kNotFound);
    EXPECT_EQ(status.message(), path + " not found");
  }
}

TEST(EmbeddedResourcesTest, TamperedModelFailsToLoadAndToHash) {
  // A copy of the table whose model has one altered byte.
  const FileToc* real = orv_test_resources_create();
  // tampered owns the altered bytes and must outlive resources, which only borrows the table.
  std::vector<FileToc> toc;
  std::string tampered;
  for (const FileToc* e = real; e->name != nullptr; ++e) {
    toc.push_back(*e);
    if (std::string(e->name) == "model.obf") {
      tampered.assign(e->data, e->size);
      // Byte 20 lies past the 5-byte prefix and the 12-byte IV; flipping its high bit breaks
      // authentication.
      tampered[20] = static_cast<char>(tampered[20] ^ 0x80);
      toc.back().data = tampered.data();
    }
  }
  // A value-initialized FileToc has a null name and ends the copied table.
  toc.push_back(FileToc{});
  const EmbeddedResources resources(toc.data(), {});
  std::string out;
  for (const absl::Status& status :
       {resources.Load("/tavorodata/model.obf", &out),
        resources.Hash("/tavorodata/model.obf", &out)}) {
    // Load and Hash both go through Decipher, so both fail with the same Internal status and
    // message.
    EXPECT_EQ(status.code(), absl::StatusCode::kInternal);
    EXPECT_EQ(status.message(), "Error loading /tavorodata/model.obf");
  }
  // The untouched model still loads.
  EXPECT_TRUE(resources.Load("big_model.obf", &out).ok());
}

TEST(EmbeddedResourcesTest, ReadsDiskFilesOnlyUnderAllowedRoots) {
  TempDir root;
  TempDir outside;
  // Eleven bytes with embedded NULs show that disk reads keep every byte.
  const std::string with_nuls("disk\0bytes\0", 11);
  WriteFile(root.path() / "image.bin", with_nuls);
  WriteFile(root.path() / "bg.png", "not the embedded one");
  WriteFile(root.path() / "model.OBF", "plain on disk");
  WriteFile(root.path() / "empty", "");
  fs::create_directory(root.path() / "dir");
  // A FIFO: the open must not block, and the type check then rejects it.
  ASSERT_EQ(mkfifo((root.path() / "fifo").c_str(), 0600), 0);
  WriteFile(outside.path() / "secret", "secret");
  // link leads outside the root and must be refused; inner_link resolves inside and is read.
  fs::create_symlink(outside.path() / "secret", root.path() / "link");
  fs::create_symlink(root.path() / "image.bin", root.path() / "inner_link");

  // The root may be given with a trailing slash or through a link.
  const EmbeddedResources resources(orv_test_resources_create(),
                                    {root.path().string() + "/"});
  const std::string r = root.path().string();
  struct Case {
    std::string path;
    absl::StatusCode code;
    std::string contents_or_message;
  };
  // bg.png and model.OBF sit outside the embedded directory, so they come from disk: the first is
  // not the embedded bg.png and the second is not deciphered. The path with a NUL starts with the
  // embedded prefix, misses the table and is refused by the NUL check; the root itself fails the
  // prefix check because of the added slash.
  for (const Case& c : std::vector<Case>{
           {r + "/image.bin", absl::StatusCode::kOk, with_nuls},
           {r + "/bg.png", absl::StatusCode::kOk, "not the embedded one"},
           {r + "/model.OBF", absl::StatusCode::kOk, "plain on disk"},
           {r + "/empty", absl::StatusCode::kOk, ""},
           {r + "/inner_link", absl::StatusCode::kOk, with_nuls},
           {r + "/dir/../image.bin", absl::StatusCode::kOk, with_nuls},
           {r + "/missing", absl::StatusCode::kNotFound,
            r + "/missing can't be opened"},
           {"", absl::StatusCode::kNotFound, " can't be opened"},
           {std::string("/tavorodata/x\0y", 15), absl::StatusCode::kNotFound,
            std::string("/tavorodata/x\0y can't be opened", 31)},
           {r + "/link", absl::StatusCode::kPermissionDenied, ""},
           {r + "/../" + outside.path().filename().string() + "/secret",
            absl::StatusCode::kPermissionDenied, ""},
           {(outside.path() / "secret").string(),
            absl::StatusCode::kPermissionDenied, ""},
           {r, absl::StatusCode::kPermissionDenied, ""},
           {r + "/dir", absl::StatusCode::kInvalidArgument, ""},
           {r + "/fifo", absl::StatusCode::kInvalidArgument, ""},
       }) {
    SCOPED_TRACE(c.path);
    std::string out = "stale";
    const absl::Status status = resources.Load(c.path, &out);
    EXPECT_EQ(status.code(), c.code) << status;
    // An empty expected message for an error case means only the code is checked.
    if (c.code == absl::StatusCode::kOk) {
      EXPECT_EQ(out, c.contents_or_message);
    } else if (!c.contents_or_message.empty()) {
      EXPECT_EQ(status.message(), c.contents_or_message);
    }
  }
}

TEST(EmbeddedResourcesTest, ShortReadIsAnError) {
  // sysfs files claim a page-sized length but hold a few bytes: the read
  // ends before the size the file reported when it was opened.
  const fs::path dir = "/sys/kernel/mm/transparent_hugepage";
  std::error_code ec;
  // The test needs a sysfs file whose reported size is 4096; without one it is skipped.
  if (fs::file_size(dir / "enabled", ec) != 4096 || ec) {
    GTEST_SKIP() << "no sysfs file with a stale size here";
  }
  const EmbeddedResources resources(orv_test_resources_create(),
                                    {dir.string()});
  std::string out = "stale";
  // The file reports 4096 bytes but gives fewer, so the read ends short with DataLoss and out is
  // untouched.
  const absl::Status status = resources.Load((dir / "enabled").string(), &out);
  EXPECT_EQ(status.code(), absl::StatusCode::kDataLoss) << status;
  EXPECT_EQ(out, "stale");
}

// Reads run on the host's set-effect thread: a file is read up to the size
// it had when opened and the cap, never on as long as it grows.
TEST(EmbeddedResourcesTest, ReadsAreBoundedBySizeAndCap) {
  // Sparse files give exact sizes without writing data.
  TempDir root;
  const auto sized = [&](const char* name, size_t size) {
    const fs::path path = root.path() / name;
    WriteFile(path, "");
    fs::resize_file(path, size);  // sparse: no disk, no memory
    return path.string();
  };
  // One file exactly at the cap, 67108864 bytes, and one a byte over.
  const std::string largest = sized("largest", kMaxResourceFileBytes);
  const std::string huge = sized("huge", kMaxResourceFileBytes + 1);
  const EmbeddedResources resources(orv_test_resources_create(),
                                    {root.path().string()});
  std::string out = "stale";
  absl::Status status = resources.Load(huge, &out);
  EXPECT_EQ(status.code(), absl::StatusCode::kResourceExhausted) << status;
  EXPECT_EQ(status.message(),
            huge +
                " is 67108865 bytes, more than the 67108864 a resource "
                "file may have");
  EXPECT_EQ(out, "stale");
  // The file at the cap is read whole; the spare byte meets end of file.
  ASSERT_TRUE(resources.Load(largest, &out).ok());
  EXPECT_EQ(out.size(), kMaxResourceFileBytes);

  // Files in /proc report no size and yet hold text: to a read bounded by
  // the size, one that grew after it was opened.
  const std::string status_file = "/proc/self/status";
  out = "stale";
  // Using /proc as the root lets the path pass the root check, so the size bound is what fails.
  status = ReadFileInside(status_file, {"/proc"}, &out);
  EXPECT_EQ(status.code(), absl::StatusCode::kDataLoss) << status;
  EXPECT_EQ(status.message(),
            status_file + " grew past its 0 bytes while it was read");
  EXPECT_EQ(out, "stale");
}

TEST(EmbeddedResourcesTest, ServesManyThreadsAtOnce) {
  const EmbeddedResources resources(orv_test_resources_create(), {});
  const std::string model = TestData("big_model.bin");
  std::string expected_token;
  // The expected token is computed once; then four threads each load and hash the big model 20
  // times at once.
  ASSERT_TRUE(resources.Hash("big_model.obf", &expected_token).ok());
  std::vector<std::thread> threads;
  // One counter per thread, so no two threads write the same element.
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        std::string out, token;
        if (!resources.Load("/tavorodata/big_model.obf", &out).ok() ||
            out != model || !resources.Hash("big_model.obf", &token).ok() ||
            token != expected_token) {
          ++failures[t];
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_THAT(failures, testing::Each(0));
}

TEST(EffectsResourcesTest, ServeTheEffectsTableAndOnlyTheUserDirectory) {
  std::string out;
  // Outside the user directory nothing is read, even when it exists.
  EXPECT_EQ(LoadResourceData("/proc/self/exe", &out).code(),
            absl::StatusCode::kPermissionDenied);
  // /proc/self/exe resolves outside /run/camera and is refused; a missing file there cannot be
  // resolved, so it gives NotFound.
  EXPECT_EQ(LoadResourceData("/run/camera/missing.png", &out).code(),
            absl::StatusCode::kNotFound);
  // Hash never reads the disk, so an unknown embedded name is NotFound with the path and " not
  // found".
  const absl::Status token =
      GetEmbeddedResourceHash("/tavorodata/no_such_model.obf", &out);
  EXPECT_EQ(token.code(), absl::StatusCode::kNotFound);
  EXPECT_EQ(token.message(), "/tavorodata/no_such_model.obf not found");
}

TEST(EffectsResourcesTest, FitsTheGraphRuntimesResourceProvider) {
  TempDir dir;
  const std::string file = (dir.path() / "shader.glsl").string();
  WriteFile(file, "void main() {}");
  orvanta::SetCustomGlobalResourceProvider(LoadResourceData);
  std::string out;
  // Without the provider the runtime would read this file.
  EXPECT_EQ(orvanta::GetResourceContents(file, &out).code(),
            absl::StatusCode::kPermissionDenied);
  EXPECT_EQ(orvanta::GetResourceContents("/tavorodata/none.obf", &out).code(),
            absl::StatusCode::kNotFound);
  // Clearing the provider restores the runtime's own reads for later tests, and the same file is
  // then read.
  orvanta::SetCustomGlobalResourceProvider(nullptr);
  ASSERT_TRUE(orvanta::GetResourceContents(file, &out).ok());
  EXPECT_EQ(out, "void main() {}");
}

}  // namespace
}  // namespace quelvin
