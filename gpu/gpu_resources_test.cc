/*
 * Tests GpuResources through the graph's own node setup. Nodes parses a text graph config and
 * initializes one CalculatorNode per config node. A test then calls PrepareGpuNode on each node,
 * which picks the context key and executor, and calls Nodes::Prepare, which hands the resources to
 * PrepareForRun as the kGpuService packet. Only after that do the nodes have default calculator
 * contexts that gl_context can look up. The tests then check executor names, which contexts are
 * distinct, GL object sharing, the threads tasks run on, texture pooling and the default service
 * object.
 */
#include "gpu/gpu_resources.h"

#include <pthread.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "absl/synchronization/notification.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "framework/calculator_base.h"
#include "framework/calculator_state.h"
#include "framework/flat_graph_arrays_for_test.h"
#include "framework/legacy_calculator_support.h"
#include "framework/tool/options_registry.h"
#include "framework/tool/tag_map.h"
#include "framework/validated_graph_config.h"
#include "gmock/gmock.h"
#include "google/protobuf/text_format.h"
#include "gpu/gl_texture_view.h"
#include "gpu/gpu_buffer_storage.h"
#include "gpu/gpu_resources_for_test.h"
#include "gpu/gpu_service.h"
#include "gpu/gpu_shared_data.h"
#include "gtest/gtest.h"

namespace orvanta {
namespace {

using ::testing::_;
using ::testing::ElementsAre;
using ::testing::Pair;

// A source that asks for the GPU service.
class GpuSource : public CalculatorBase {
 public:
  // UseService is what puts kGpuService in the contract, and PrepareGpuNode CHECKs for exactly
  // that request.
  static absl::Status GetContract(CalculatorContract* cc) {
    cc->Outputs().Get("", 0).Set<int>();
    cc->UseService(kGpuService);
    return absl::OkStatus();
  }
  absl::Status Process(CalculatorContext*) override { return absl::OkStatus(); }
};
REGISTER_CALCULATOR(GpuSource);

// One of the calculator types that get a context of their own.
class ImageFrameToGpuBufferCalculator : public GpuSource {};
// Only the type name matters: HasOwnContext compares the calculator type string, so this empty
// subclass gets the "auto:" key.
REGISTER_CALCULATOR(ImageFrameToGpuBufferCalculator);

// The nodes of a graph configuration, initialized as the graph does it.
class Nodes {
 public:
  // Any parse, validation or node initialization failure aborts through CHECK. Node i is built
  // from config node i, so node(i) matches the i-th node in the text.
  explicit Nodes(const std::string& config_text) {
    kavemi::CalculatorGraphConfig config;
    CHECK(google::protobuf::TextFormat::ParseFromString(config_text, &config));
    CHECK_OK(validated_.Initialize(config));
    arrays_.Initialize(validated_);
    for (int i = 0; i < config.node_size(); ++i) {
      auto node = std::make_unique<CalculatorNode>();
      int hint = -1;
      CHECK_OK(node->Initialize(
          &validated_,
          NodeTypeInfo::NodeRef(NodeTypeInfo::NodeType::CALCULATOR, i),
          arrays_.inputs.get(), arrays_.outputs.get(),
          arrays_.side_packets.get(), &hint, nullptr));
      nodes_.push_back(std::move(node));
    }
  }

  CalculatorNode* node(int i) { return nodes_[i].get(); }
  // Gives the nodes their contexts, as the start of a run does.
  void Prepare(const std::shared_ptr<GpuResources>& resources) {
    // The service packet holds the shared_ptr, the same shape that CreateDefaultObject returns.
    const std::map<std::string, Packet> services = {
        {kGpuService.key,
         MakePacket<std::shared_ptr<GpuResources>>(resources)}};
    for (auto& node : nodes_) {
      // The callbacks do nothing because these nodes are only set up here and are never scheduled.
      CHECK_OK(node->PrepareForRun(
          {}, services, [] {}, [] {}, [](CalculatorContext*) {},
          [](absl::Status) {}, nullptr));
    }
  }
  // Only after Prepare.
  CalculatorContext* context(int i) {
    // The default context exists only once PrepareForRun has run, so calling this before Prepare
    // is out of order.
    return nodes_[i]->GetDefaultCalculatorContext();
  }

 private:
  ValidatedGraphConfig validated_;
  FlatGraphArrays arrays_;
  std::vector<std::unique_ptr<CalculatorNode>> nodes_;
};

std::string ThreadName() {
  // Sixteen bytes is the pthread thread-name limit including the terminator. Zeroing the buffer
  // means a failed call yields an empty name.
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof(name));
  return name;
}

using GpuResourcesTest = GpuResourcesTestBase;

TEST_F(GpuResourcesTest, SharedContextSharesObjectsWithTheHostOnlyWhenAsked) {
  ASSERT_TRUE(host_.MakeCurrent());
  GLuint texture = 0;
  glGenTextures(1, &texture);
  glBindTexture(GL_TEXTURE_2D, texture);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 1, 1, 0, GL_RGBA, GL_UNSIGNED_BYTE,
               nullptr);
  // glFinish completes the upload before other contexts query the texture.
  glFinish();
  host_.Release();

  auto unshared = GpuResources::Create();
  ASSERT_TRUE(unshared.ok()) << unshared.status();
  for (const auto& [resources, shares] :
       {std::pair{resources_, true}, std::pair{*unshared, false}}) {
    const std::shared_ptr<GlContext>& context = resources->gl_context(nullptr);
    ASSERT_NE(context, nullptr);
    GLboolean is_texture = GL_FALSE;
    // Run executes the query on the context's own thread, where it is current.
    context->Run([&] { is_texture = glIsTexture(texture); });
    EXPECT_EQ(is_texture == GL_TRUE, shares);
  }

  ASSERT_TRUE(host_.MakeCurrent());
  glDeleteTextures(1, &texture);
  host_.Release();
}

TEST_F(GpuResourcesTest, NodesGetContextsAndExecutorsByKey) {
  Nodes nodes(R"pb(
    node {
      name: "main_a"
      calculator: "GpuSource"
      output_stream: "a"
      options {
        [kavemi.GlContextOptions.ext] { gl_context_name: "main" }
      }
    }
    node {
      name: "main_b"
      calculator: "GpuSource"
      output_stream: "b"
      options {
        [kavemi.GlContextOptions.ext] { gl_context_name: "main" }
      }
    }
    node {
      name: "upload"
      calculator: "ImageFrameToGpuBufferCalculator"
      output_stream: "c"
    }
    node { name: "plain" calculator: "GpuSource" output_stream: "d" }
    node {
      name: "empty_name"
      calculator: "GpuSource"
      output_stream: "e"
      options {
        [kavemi.GlContextOptions.ext] { gl_context_name: "" }
      }
    }
    node { name: "unprepared" calculator: "GpuSource" output_stream: "f" }
  )pb");
  // Only the first five nodes are prepared. The sixth, "unprepared", still goes through Prepare so
  // it has a calculator context.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(resources_->PrepareGpuNode(nodes.node(i)).ok());
  }
  nodes.Prepare(resources_);
  // "main" becomes key "user:main", which is appended to "__gpu_". Both nodes resolve to the same
  // executor name.
  EXPECT_EQ(nodes.node(0)->Executor(), "__gpu_user:main");
  EXPECT_EQ(nodes.node(1)->Executor(), "__gpu_user:main");
  EXPECT_EQ(nodes.node(2)->Executor(),
            "__gpu_auto:ImageFrameToGpuBufferCalculator");
  // An empty gl_context_name falls through to HasOwnContext. GpuSource is not one of those types,
  // so the key is the empty shared key, giving "__gpu_".
  EXPECT_EQ(nodes.node(3)->Executor(), "__gpu_");
  EXPECT_EQ(nodes.node(4)->Executor(), "__gpu_");
  // The constructor adds "__gpu"; the other three come from distinct context keys. std::map keeps
  // them sorted, so the shorter prefix sorts first.
  EXPECT_THAT(resources_->GetExecutors(),
              ElementsAre(Pair("__gpu", _), Pair("__gpu_", _),
                          Pair("__gpu_auto:ImageFrameToGpuBufferCalculator", _),
                          Pair("__gpu_user:main", _)));

  // Null cc goes straight to the shared context.
  const std::shared_ptr<GlContext> shared = resources_->gl_context(nullptr);
  const std::shared_ptr<GlContext> main =
      resources_->gl_context(nodes.context(0));
  const std::shared_ptr<GlContext> upload =
      resources_->gl_context(nodes.context(2));
  EXPECT_EQ(resources_->gl_context(nodes.context(1)), main);
  EXPECT_NE(main, shared);
  EXPECT_NE(upload, shared);
  EXPECT_NE(upload, main);
  EXPECT_EQ(resources_->gl_context(nodes.context(3)), shared);
  EXPECT_EQ(resources_->gl_context(nodes.context(4)), shared);
  // The unprepared node has no recorded key. operator[] inserts an empty one, which is the shared
  // key.
  EXPECT_EQ(resources_->gl_context(nodes.context(5)), shared);

  // Preparing again changes nothing.
  ASSERT_TRUE(resources_->PrepareGpuNode(nodes.node(0)).ok());
  // The second call finds both the context and the executor already in their maps, so nothing is
  // added.
  EXPECT_EQ(resources_->gl_context(nodes.context(0)), main);
  EXPECT_EQ(resources_->GetExecutors().size(), 4u);

  // A node's context shares objects with the shared one.
  GLuint texture = 0;
  // GetOrCreateGlContext created "main" with the shared context as its share source. That is why a
  // texture made here is visible there.
  shared->Run([&] {
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 1, 1, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                 nullptr);
    glFinish();
  });
  GLboolean is_texture = GL_FALSE;
  main->Run([&] { is_texture = glIsTexture(texture); });
  EXPECT_TRUE(is_texture);
  shared->Run([&] { glDeleteTextures(1, &texture); });
}

TEST_F(GpuResourcesTest, ExecutorsRunTasksOnTheirContextsThread) {
  Nodes nodes(R"pb(
    node {
      calculator: "GpuSource"
      output_stream: "a"
      options {
        [kavemi.GlContextOptions.ext] { gl_context_name: "main" }
      }
    }
  )pb");
  ASSERT_TRUE(resources_->PrepareGpuNode(nodes.node(0)).ok());
  nodes.Prepare(resources_);
  // GetExecutors returns a copy taken under the lock, so the loop can use it freely.
  const GpuResources::ExecutorMap executors = resources_->GetExecutors();
  const std::map<std::string, std::shared_ptr<GlContext>> expected = {
      {"__gpu", resources_->gl_context(nullptr)},
      {"__gpu_user:main", resources_->gl_context(nodes.context(0))}};
  for (const auto& [name, context] : expected) {
    SCOPED_TRACE(name);
    absl::Notification done;
    std::shared_ptr<GlContext> current;
    std::string thread_name;
    // Schedule does not block, so the notification is what orders the checks after the task has
    // run.
    executors.at(name)->Schedule([&] {
      current = GlContext::GetCurrent();
      thread_name = ThreadName();
      done.Notify();
    });
    done.WaitForNotification();
    EXPECT_EQ(current, context);
    // Each context runs its own thread, yet the test expects the same thread name for both.
    EXPECT_EQ(thread_name, "kavemi_gl");
  }
}

TEST_F(GpuResourcesTest, DroppingAnExecutorWaitsForItsTasks) {
  // A graph frees the queues its tasks run right after dropping its
  // executors: a task still queued or running then would use freed memory.
  auto executor =
      std::make_unique<GlContextExecutor>(resources_->gl_context(nullptr).get());
  // The flag is captured through a shared_ptr, so the task never touches a dead stack variable.
  auto finished = std::make_shared<std::atomic<bool>>(false);
  executor->Schedule([finished] {
    absl::SleepFor(absl::Milliseconds(100));
    *finished = true;
  });
  // The destructor's flush waits on an empty job queued behind the sleeping task. The flag is
  // therefore set before reset returns.
  executor.reset();
  EXPECT_TRUE(*finished);
}

TEST_F(GpuResourcesTest, TextureFactoryUsesThePoolOfTheRunningCalculator) {
  const internal::GpuBufferSpec spec{16, 8, GpuBufferFormat::kBGRA32};
  // This state carries the GPU service packet, so cc->Service(kGpuService) finds available
  // resources.
  CalculatorState state("node", 0, "GpuSource",
                        kavemi::CalculatorGraphConfig::Node(), nullptr);
  ASSERT_TRUE(state
                  .SetServicePacket(
                      kGpuService,
                      MakePacket<std::shared_ptr<GpuResources>>(resources_))
                  .ok());
  // Empty tag maps give a context with no inputs or outputs.
  auto empty_tags = tool::TagMap::Create({});
  ASSERT_TRUE(empty_tags.ok());
  CalculatorContext cc(&state, *empty_tags, *empty_tags);
  // The factory the storage registry uses for textures.
  auto factory =
      internal::GpuBufferStorageRegistry::Get().StorageFactoryForViewProvider(
          kTypeId<internal::ViewProvider<GlTextureView>>);
  ASSERT_TRUE(factory);

  // Creating textures needs a current GL context, so everything runs on the shared context's
  // thread.
  resources_->gl_context(nullptr)->Run([&] {
    // Outside any calculator: a texture of no pool.
    std::shared_ptr<GlTextureBuffer> unpooled =
        GetGlTextureBufferFromPool(spec.width, spec.height, spec.format);
    ASSERT_NE(unpooled, nullptr);
    EXPECT_EQ(unpooled->width(), 16);
    EXPECT_EQ(unpooled->format(), GpuBufferFormat::kBGRA32);

    // From here to the end of the lambda, current() returns &cc, so the factory takes the pool
    // path.
    LegacyCalculatorSupport::Scoped<CalculatorContext> current(&cc);
    std::shared_ptr<internal::GpuBufferStorage> first =
        factory(spec.width, spec.height, spec.format);
    std::shared_ptr<internal::GpuBufferStorage> second =
        factory(spec.width, spec.height, spec.format);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->height(), 8);
    // The second request of a spec is served by its pool.
    auto pool = resources_->gpu_buffer_pool().RequestPool(spec);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(pool->in_use_count(), 1);
  });
  // The Scoped object was destroyed when the lambda returned, so no calculator is current
  // afterwards.
  EXPECT_EQ(LegacyCalculatorSupport::Scoped<CalculatorContext>::current(),
            nullptr);
}

TEST_F(GpuResourcesTest, DefaultServiceObjectAndSharedData) {
  // kGpuService allows default initialization, so this builds unshared resources.
  absl::StatusOr<Packet> packet = kGpuService.CreateDefaultObject();
  ASSERT_TRUE(packet.ok()) << packet.status();
  auto resources = packet->Get<std::shared_ptr<GpuResources>>();
  ASSERT_NE(resources, nullptr);
  EXPECT_NE(resources->gl_context(nullptr), nullptr);
  EXPECT_EQ(std::string(kGpuService.key), "kGpuService");

  GpuSharedData shared(resources);
  EXPECT_EQ(shared.gpu_resources, resources);
  EXPECT_EQ(shared.gl_context, resources->gl_context(nullptr));
  EXPECT_EQ(shared.gpu_buffer_pool, &resources->gpu_buffer_pool());
}

// Graph configs name the options by "kavemi.GlContextOptions", so the registry must resolve that
// name and find gl_context_name.
TEST(GlContextOptionsTest, SchemaIsRegisteredForGraphOptions) {
  const tool::Descriptor* descriptor =
      tool::OptionsRegistry::GetProtobufDescriptor("kavemi.GlContextOptions");
  ASSERT_NE(descriptor, nullptr);
  EXPECT_NE(descriptor->FindFieldByName("gl_context_name"), nullptr);
}

}  // namespace
}  // namespace orvanta
