/*
 * Checks the asset parsing functions against a temporary directory that holds one real file. The
 * fixture creates the directory and file before each test and deletes them afterwards. Its Parse
 * helper turns a text-format registry into a proto after swapping placeholders for real absolute
 * paths. The ParseAssets cases check which entries land in the registry, which become remote files
 * in found order, and the error text for an asset with no usable source. Two plain tests pin down
 * how the platform path is chosen and how existence is checked.
 */
#include "effect/internal/asset_parsing.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_replace.h"
#include "gmock/gmock.h"
#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"

namespace ombrix::effect {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;
using Location = AssetRegistryProto::AssetLocation;
using Asset = internal::AssetParseResult::Asset;

// Matches an Asset only when both its URL and its archive type equal the expected ones, so a test
// can assert the remote list element by element in order.
MATCHER_P2(IsAsset, url, archive_type, "") {
  return arg.url == url && arg.archive_type == archive_type;
}

class ParseAssetsTest : public ::testing::Test {
 protected:
  // The directory sits under the test's temporary root, and create_directories does not fail when
  // it already exists. bg.png is written with three bytes so it exists on disk, while missing.png
  // is only a path that is never created.
  void SetUp() override {
    dir_ = std::filesystem::path(::testing::TempDir()) / "parse_assets_test";
    std::filesystem::create_directories(dir_);
    existing_ = (dir_ / "bg.png").string();
    std::ofstream(existing_) << "png";
    missing_ = (dir_ / "missing.png").string();
  }
  // Removing the whole directory keeps one test's file from being seen by the next.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // $EXISTING and $MISSING stand for an absolute path of a file the test
  // made and of one that does not exist.
  AssetRegistryProto Parse(const std::string& text) const {
    const std::string expanded = absl::StrReplaceAll(
        text, {{"$EXISTING", existing_}, {"$MISSING", missing_}});
    AssetRegistryProto proto;
    // A parse failure is reported but is not fatal: the expanded text is printed and the partly
    // filled proto is still returned.
    EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(expanded, &proto))
        << expanded;
    return proto;
  }

  std::filesystem::path dir_;
  std::string existing_;
  std::string missing_;
};

TEST_F(ParseAssetsTest, EmptyRegistry) {
  auto result = internal::ParseAssets(AssetRegistryProto());
  ASSERT_TRUE(result.ok()) << result.status();
  EXPECT_EQ(result->asset_registry->GetSize(), 0u);
  EXPECT_THAT(result->remote_assets, IsEmpty());
  EXPECT_THAT(result->remote_asset_ids, IsEmpty());
}

// Entry by entry: the second "raw" replaces the first, and "local" resolves on disk so its
// remote_url is ignored. "dir" shows that an existing directory such as "/" counts as present.
// "fallback" has a missing path, so its remote URL is used. "set" contributes three files and
// "zip" one archive file.
TEST_F(ParseAssetsTest, RegistersWhatResolvesOnTheDeviceAndCollectsRemoteFiles) {
  auto result = internal::ParseAssets(Parse(R"pb(
    remote_base_url: "https://assets.example/base/"
    entry { asset_id: "raw" raw_asset_filename: "relative/name.png" }
    entry {
      asset_id: "local"
      asset_location {
        built_in_path_info { desktop_full_path: "$EXISTING" }
        remote_url: "never_used.png"
      }
    }
    entry {
      asset_id: "dir"
      asset_location { built_in_path_info { desktop_full_path: "/" } }
    }
    entry {
      asset_id: "fallback"
      asset_location {
        built_in_path_info { desktop_full_path: "$MISSING" }
        remote_url: "/fallback.png"
      }
    }
    entry {
      asset_id: "set"
      asset_location {
        remote_file_set { remote_url: "a" remote_url: "b" remote_url: "c" }
      }
    }
    entry {
      asset_id: "zip"
      asset_location {
        remote_file_set_archive { remote_url: "z.zip" archive_type: ZIP_ARCHIVE }
      }
    }
    entry { asset_id: "raw" raw_asset_filename: "replaced.png" }
  )pb"));
  ASSERT_TRUE(result.ok()) << result.status();
  EXPECT_THAT(result->asset_registry->GetRegistryMap(),
              UnorderedElementsAre(Pair("raw", "replaced.png"),
                                   Pair("local", existing_), Pair("dir", "/")));
  // The base ends in "/" and "/fallback.png" starts with one, yet the joined URL has a single
  // slash. Files of a plain set keep UNKNOWN_ARCHIVE; only the archive entry carries ZIP_ARCHIVE.
  EXPECT_THAT(
      result->remote_assets,
      ElementsAre(
          IsAsset("https://assets.example/base/fallback.png",
                  Location::UNKNOWN_ARCHIVE),
          IsAsset("https://assets.example/base/a", Location::UNKNOWN_ARCHIVE),
          IsAsset("https://assets.example/base/b", Location::UNKNOWN_ARCHIVE),
          IsAsset("https://assets.example/base/c", Location::UNKNOWN_ARCHIVE),
          IsAsset("https://assets.example/base/z.zip", Location::ZIP_ARCHIVE)));
  // remote_asset_ids is a std::set, so ids come out sorted rather than in entry order; here the
  // two orders agree.
  EXPECT_THAT(result->remote_asset_ids, ElementsAre("fallback", "set", "zip"));
}

// With no remote_base_url, the URL is passed through unchanged, scheme and host included.
TEST_F(ParseAssetsTest, RemoteUrlWithoutBaseIsKeptAsWritten) {
  auto result = internal::ParseAssets(Parse(R"pb(
    entry { asset_id: "a" asset_location { remote_url: "https://h/x.png" } }
  )pb"));
  ASSERT_TRUE(result.ok()) << result.status();
  EXPECT_THAT(result->remote_assets,
              ElementsAre(IsAsset("https://h/x.png", Location::UNKNOWN_ARCHIVE)));
}

TEST_F(ParseAssetsTest, AnAssetWithNeitherADevicePathNorRemoteInfoFails) {
  struct Case {
    const char* name;
    const char* entry;
    std::string message_end;
  };
  // Each case pairs an unusable location with the end of the expected message. A declared but
  // absent path names that path, while no path at all for this platform ends in "defined". A
  // relative path fails even though bg.png exists in the test directory.
  for (const Case& c : std::vector<Case>{
           {"missing absolute path",
            R"pb(asset_location { built_in_path_info { desktop_full_path: "$MISSING" } })pb",
            absl::StrCat("found at declared path: ", missing_)},
           {"relative paths never exist",
            R"pb(asset_location { built_in_path_info { desktop_full_path: "bg.png" } })pb",
            "found at declared path: bg.png"},
           {"no embedded file exists",
            R"pb(asset_location { built_in_path_info { default_relative_path: "embedded:bg.png" } })pb",
            "found at declared path: embedded:bg.png"},
           {"no path for this platform",
            R"pb(asset_location { built_in_path_info { default_relative_path: "bg.png" } })pb",
            "defined"},
           {"empty location", "asset_location {}", "defined"},
       }) {
    SCOPED_TRACE(c.name);
    // A valid "ok" entry comes first, so the failure is shown to come from the second entry. Since
    // "ok" adds no remote file, both counts in the failed check are 0.
    auto result = internal::ParseAssets(Parse(absl::StrCat(
        R"pb(entry { raw_asset_filename: "first.png" asset_id: "ok" }
             entry { asset_id: "bg" )pb",
        c.entry, "}")));
    // The failed check surfaces as kInternal, with the compared expression and its values in the
    // message ahead of the asset-specific text.
    EXPECT_EQ(result.status().code(), absl::StatusCode::kInternal);
    EXPECT_THAT(
        std::string(result.status().message()),
        ::testing::AllOf(
            HasSubstr(") parse_result->remote_assets.size() > "
                      "previous_remote_assets_count (0 vs. 0) "),
            EndsWith(absl::StrCat(
                "Asset bg has no remote info and no built-in asset ",
                c.message_end))));
  }
}

TEST(AssetPathsTest, PathForCurrentPlatform) {
  struct Case {
    const char* info;
    std::optional<std::string> path;
  };
  // In order: an embedded default path wins over the desktop path, and a non-embedded default is
  // passed over for the desktop path. A desktop path set to the empty string is still returned, as
  // "". Paths for other platforms alone give nullopt.
  for (const Case& c : std::vector<Case>{
           {R"pb(default_relative_path: "embedded:x" desktop_full_path: "/d")pb",
            "embedded:x"},
           {R"pb(default_relative_path: "x" desktop_full_path: "/d")pb", "/d"},
           {R"pb(desktop_full_path: "")pb", ""},
           {R"pb(default_relative_path: "x" robelt_full_path: "/r" ios_relative_bundle_path: "i")pb",
            std::nullopt},
       }) {
    SCOPED_TRACE(c.info);
    Location::BuiltInPathInfo info;
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(c.info, &info));
    EXPECT_EQ(GetPathForCurrentPlatform(info), c.path);
  }
}

TEST(AssetPathsTest, PathExistsOnlyWhenAbsoluteAndPresent) {
  // A directory counts. The empty string and "." fail as not absolute. An embedded key fails
  // because no embedded file of that name exists here.
  EXPECT_TRUE(PathExistsOnCurrentDevice("/"));
  EXPECT_FALSE(PathExistsOnCurrentDevice(""));
  EXPECT_FALSE(PathExistsOnCurrentDevice("."));
  EXPECT_FALSE(PathExistsOnCurrentDevice("/no/such/file"));
  EXPECT_FALSE(PathExistsOnCurrentDevice("embedded:anything"));
}

}  // namespace
}  // namespace ombrix::effect
