/*
 * Tests of OptionsMap, which serves a node config's option messages by type: Initialize binds the
 * map to a node, Has reports whether the node sets a type, and Get returns a reference to a
 * message of that type. The tests check the lookup order: the CalculatorOptions extension comes
 * first, then node_options entries packed as Any, then a message with no fields set. They also
 * check that Get returns one cached object per type, even when threads race on the first call, and
 * that a map never bound to a node still answers with defaults.
 */
#include "framework/tool/options_map.h"

#include <thread>
#include <vector>

#include "framework/thread_pool_executor.pb.h"
#include "framework/tool/packet_generator_wrapper_calculator.pb.h"
#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"

namespace orvanta {
namespace tool {
namespace {

using WrapperOptions = kavemi::PacketGeneratorWrapperCalculatorOptions;
using PoolOptions = kavemi::ThreadPoolExecutorOptions;

// A parse failure fails the calling test through EXPECT_TRUE but does not stop it, and the node is
// returned either way.
kavemi::CalculatorGraphConfig::Node ParseNode(const std::string& text) {
  kavemi::CalculatorGraphConfig::Node node;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &node));
  return node;
}

TEST(OptionsMapTest, ExtensionThenNodeOptionsThenDefaults) {
  WrapperOptions from_any;
  from_any.set_package("from_any");
  kavemi::CalculatorGraphConfig::Node node;
  // PackFrom wraps each message in a google.protobuf.Any with its own type URL, so two differently
  // typed entries sit in the same repeated field and the map has to tell them apart by type.
  node.add_node_options()->PackFrom(from_any);
  PoolOptions pool;
  pool.set_num_threads(3);
  node.add_node_options()->PackFrom(pool);

  OptionsMap map;
  map.Initialize(node);
  EXPECT_TRUE(map.Has<WrapperOptions>());
  EXPECT_EQ(map.Get<WrapperOptions>().package(), "from_any");
  // No CalculatorOptions extension: found through node_options only.
  EXPECT_EQ(map.Get<PoolOptions>().num_threads(), 3);

  // The extension wins over node_options.
  node.mutable_options()
      ->MutableExtension(WrapperOptions::ext)
      ->set_package("from_extension");
  // The same map is bound again after the node gained the extension; the expectation below shows
  // the new binding replaces what the first call found.
  map.Initialize(node);
  EXPECT_EQ(map.Get<WrapperOptions>().package(), "from_extension");

  kavemi::CalculatorGraphConfig::Node bare;
  // Neither extension nor node_options is set here, so Has is false while Get still returns a
  // message, one with no fields set.
  map.Initialize(bare);
  EXPECT_FALSE(map.Has<WrapperOptions>());
  EXPECT_FALSE(map.Get<WrapperOptions>().has_package());
}

TEST(OptionsMapTest, CachesOneObjectPerType) {
  kavemi::CalculatorGraphConfig::Node node = ParseNode(R"pb(
    calculator: "X"
    options {
      [kavemi.PacketGeneratorWrapperCalculatorOptions.ext] { package: "p" }
    }
  )pb");
  OptionsMap map;
  map.Initialize(node);
  // The reference is kept so its address and contents can be checked after the node is edited.
  const WrapperOptions& first = map.Get<WrapperOptions>();
  // Later edits of the node do not reach the cached copy.
  node.mutable_options()
      ->MutableExtension(WrapperOptions::ext)
      ->set_package("changed");
  // Equal addresses show the second Get returns the object made by the first rather than a new
  // one.
  EXPECT_EQ(&map.Get<WrapperOptions>(), &first);
  EXPECT_EQ(first.package(), "p");

  // Concurrent first uses build one object.
  OptionsMap shared;
  shared.Initialize(node);
  // Each thread writes only its own slot, so the vector needs no lock; the joins below order those
  // writes before the checks.
  std::vector<const PoolOptions*> seen(4);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] { seen[i] = &shared.Get<PoolOptions>(); });
  }
  for (std::thread& t : threads) t.join();
  // Every thread must have received the address the first one got.
  for (const PoolOptions* p : seen) EXPECT_EQ(p, seen[0]);
}

TEST(OptionsMapTest, UnboundMapGivesDefaults) {
  OptionsMap map;
  EXPECT_FALSE(map.Has<PoolOptions>());
  // The unset field reads as its default, which the test expects to be 0.
  EXPECT_EQ(map.Get<PoolOptions>().num_threads(), 0);
}

}  // namespace
}  // namespace tool
}  // namespace orvanta
