/*
 * Tests subgraph lookup and configuration. EchoSubgraph writes what it sees into its output: the
 * node's model_path goes into `type`, and the label service's value, or "none", goes into
 * `package`. The tests cover lookup with and without a context, local registrations shadowing
 * global ones, resolution of names relative to a namespace, NotFound and Unimplemented errors, and
 * the three sources Subgraph::GetOptions reads.
 */
#include "framework/subgraph.h"

#include <memory>
#include <string>

#include "framework/tool/testdata/night_light_options.pb.h"
#include "gmock/gmock.h"
#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"

namespace orvanta {
namespace {

using ::kavemi::CalculatorGraphConfig;
using ::kavemi::test::NightLightCalculatorOptions;

// A parse failure is recorded as a test failure, but the partially parsed config is still
// returned.
CalculatorGraphConfig ParseGraph(const std::string& text) {
  CalculatorGraphConfig config;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &config));
  return config;
}

constexpr GraphService<std::string> kLabelService("test_label_service");

// Names the graph after the option it reads and the service it finds, so a
// test can see what the subgraph saw.
class EchoSubgraph : public Subgraph {
 public:
  absl::StatusOr<CalculatorGraphConfig> GetConfig(
      SubgraphContext* context) override {
    CalculatorGraphConfig config;
    // With no NightLightCalculatorOptions on the node, model_path reads as empty, so `type` is
    // empty.
    config.set_type(
        context->NodeOptions<NightLightCalculatorOptions>().model_path());
    ServiceBinding<std::string> service = context->Service(kLabelService);
    // "none" marks a context whose service manager lacks kLabelService.
    config.set_package(service.IsAvailable() ? service.GetObject() : "none");
    return config;
  }
};
// Registered globally at load, so a default-constructed GraphRegistry finds it through its
// fallback.
REGISTER_SUBGRAPH(EchoSubgraph);

// Overrides neither GetConfig form, so both paths end in the base Unimplemented error.
class UnfinishedSubgraph : public Subgraph {};
REGISTER_SUBGRAPH(UnfinishedSubgraph);

TEST(GraphRegistryTest, SubgraphSeesNodeOptionsAndServices) {
  GraphRegistry registry;
  auto node = ParseGraph(R"pb(
                node {
                  calculator: "EchoSubgraph"
                  options {
                    [kavemi.test.NightLightCalculatorOptions.ext] {
                      model_path: "m.tflite"
                    }
                  }
                })pb")
                  .node(0);
  GraphServiceManager services;
  ASSERT_TRUE(services
                  .SetServiceObject(kLabelService,
                                    std::make_shared<std::string>("labels"))
                  .ok());
  // The context borrows `node` and `services`, which live until the end of the test.
  SubgraphContext context(&node, &services);
  auto config = registry.CreateByName("", "EchoSubgraph", &context);
  ASSERT_TRUE(config.ok()) << config.status();
  EXPECT_EQ(config->type(), "m.tflite");
  EXPECT_EQ(config->package(), "labels");

  // Without a context: an empty node, default options and no services.
  config = registry.CreateByName("", "EchoSubgraph");
  ASSERT_TRUE(config.ok()) << config.status();
  EXPECT_EQ(config->type(), "");
  EXPECT_EQ(config->package(), "none");
}

TEST(GraphRegistryTest, LocalRegistrationWinsAndIsACopy) {
  GraphRegistry registry;
  CalculatorGraphConfig local = ParseGraph(R"pb(type: "local")pb");
  // Registration copies `local`, so the set_type call below must not change what CreateByName
  // returns.
  registry.Register("EchoSubgraph", local);
  local.set_type("changed");

  EXPECT_TRUE(registry.IsRegistered("", "EchoSubgraph"));
  auto config = registry.CreateByName("", "EchoSubgraph");
  ASSERT_TRUE(config.ok());
  EXPECT_EQ(config->type(), "local");
  // Another registry still sees the global class.
  EXPECT_EQ(
      GraphRegistry::global_graph_registry.CreateByName("", "EchoSubgraph")
          ->type(),
      "");
}

TEST(GraphRegistryTest, ResolvesNamesWithinTheNamespace) {
  // The fallback is empty, so only the four local names can match and no global class interferes.
  GraphRegistry::FunctionRegistry fallback;
  GraphRegistry registry(&fallback);
  registry.Register("::x::y::a::b::Foo", ParseGraph(R"pb(type: "xy")pb"));
  registry.Register("::x::a::b::Foo", ParseGraph(R"pb(type: "x")pb"));
  registry.Register("::a::b::Foo", ParseGraph(R"pb(type: "top")pb"));
  registry.Register("Foo", ParseGraph(R"pb(type: "bare")pb"));

  struct Case {
    const char* ns;
    const char* name;
    const char* type;
  };
  // Expected resolution, as asserted here. Within "x.y", "a.b.Foo" is tried innermost first, as
  // ::x::y::a::b::Foo. Within "x.z" no ::x::z::a::b::Foo exists, so it falls outward to
  // ::x::a::b::Foo. A leading dot resolves from the top, so ".a.b.Foo" gives "top" even inside
  // "x.y", and ".Foo" finds the bare "Foo".
  for (const Case& c : std::vector<Case>{
           {"x.y", "a.b.Foo", "xy"},
           {"x.z", "a.b.Foo", "x"},
           {"w", "a.b.Foo", "top"},
           {"x.y", ".Foo", "bare"},
           {"x.y", ".a.b.Foo", "top"},
       }) {
    SCOPED_TRACE(absl::StrCat(c.ns, " ", c.name));
    auto config = registry.CreateByName(c.ns, c.name);
    ASSERT_TRUE(config.ok()) << config.status();
    EXPECT_EQ(config->type(), c.type);
  }
  // "Bar" appears in neither the local table nor the empty fallback.
  EXPECT_FALSE(registry.IsRegistered("x.y", "Bar"));
}

TEST(GraphRegistryTest, ReportsMissingAndUnimplementedSubgraphs) {
  GraphRegistry registry;
  // The NotFound message comes from the global registry's Invoke, which the lookup falls through
  // to.
  auto config = registry.CreateByName("", "NoSuchSubgraph");
  EXPECT_EQ(config.status().code(), absl::StatusCode::kNotFound);
  EXPECT_EQ(config.status().message(),
            "No registered object with name: NoSuchSubgraph");

  config = registry.CreateByName("", "UnfinishedSubgraph");
  EXPECT_EQ(config.status().code(), absl::StatusCode::kUnimplemented);
  EXPECT_EQ(config.status().message(), "Not implemented.");
}

TEST(SubgraphTest, GetOptionsReadsExtensionOrNodeOptionsOrDefaults) {
  // The three nodes carry gain through the options extension, through a node_options Any, and not
  // at all.
  CalculatorGraphConfig config = ParseGraph(R"pb(
    node {
      options {
        [kavemi.test.NightLightCalculatorOptions.ext] { gain: 2 }
      }
    }
    node {
      node_options {
        [type.googleapis.com/kavemi.test.NightLightCalculatorOptions] {
          gain: 3
        }
      }
    }
    node {}
  )pb");
  EXPECT_EQ(
      Subgraph::GetOptions<NightLightCalculatorOptions>(config.node(0)).gain(),
      2);
  EXPECT_EQ(
      Subgraph::GetOptions<NightLightCalculatorOptions>(config.node(1)).gain(),
      3);
  // With neither source present, GetOptions returns a default message, with no field set.
  EXPECT_FALSE(Subgraph::GetOptions<NightLightCalculatorOptions>(config.node(2))
                   .has_gain());
}

}  // namespace
}  // namespace orvanta
