/*
 * Tests GlCalculatorHelper across its lifecycle: contract setup (current and legacy), refusal to
 * run before a successful Open, and GL work on a helper opened through a GPU_SHARED side packet.
 * The fixture builds GpuResources over a test host context and wraps them in a GpuSharedData
 * passed as that packet, so each GL test runs its body through helper_.RunInGlContext and checks
 * results from inside it. A last graph test runs a calculator that opens a helper without having
 * updated its contract, and checks the error the graph returns.
 */
#include "gpu/gl_calculator_helper.h"

#include <memory>
#include <string>
#include <vector>

#include "framework/calculator.pb.h"
#include "framework/calculator_base.h"
#include "framework/calculator_graph.h"
#include "framework/calculator_contract.h"
#include "framework/formats/image.h"
#include "framework/formats/image_frame.h"
#include "framework/legacy_calculator_support.h"
#include "framework/packet.h"
#include "framework/packet_set.h"
#include "framework/tool/tag_map.h"
#include "gmock/gmock.h"
#include "google/protobuf/text_format.h"
#include "gpu/gpu_resources.h"
#include "gpu/gpu_service.h"
#include "gpu/gpu_shared_data.h"
#include "gpu/host_context_for_test.h"
#include "gtest/gtest.h"

namespace orvanta {
namespace {

using ::testing::HasSubstr;

// A parse failure is reported through EXPECT_TRUE, but a default node is still returned and the
// calling test carries on with it.
kavemi::CalculatorGraphConfig::Node ParseNode(const std::string& text) {
  kavemi::CalculatorGraphConfig::Node node;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &node));
  return node;
}

// Both forms of RunInGlContext must refuse before Open: the status form returns the internal
// error, and the void form drops that error, so `ran` stays false after both calls.
TEST(GlCalculatorHelperTest, NothingRunsBeforeOpen) {
  GlCalculatorHelper helper;
  bool ran = false;
  const absl::Status status = helper.RunInGlContext([&]() -> absl::Status {
    ran = true;
    return absl::OkStatus();
  });
  EXPECT_EQ(status, absl::InternalError("helper not initialized"));
  helper.RunInGlContext([&] { ran = true; });
  EXPECT_FALSE(ran);
}

// The node names a GPU_SHARED side packet so that UpdateContract has a slot to type; the final Get
// checks that slot.
TEST(GlCalculatorHelperTest, ContractRequestsTheGpuServiceAndTypesGpuShared) {
  const auto node = ParseNode(R"pb(
    calculator: "AnyCalculator"
    input_side_packet: "GPU_SHARED:gpu_shared"
  )pb");
  CalculatorContract contract;
  ASSERT_TRUE(contract.Initialize(node).ok());
  ASSERT_TRUE(GlCalculatorHelper::UpdateContract(&contract, true).ok());
  ASSERT_TRUE(GlCalculatorHelper::UpdateContract(&contract, false).ok());
  ASSERT_TRUE(contract.ServiceRequests().contains(kGpuService.key));
  // A later required request does not undo the optional one.
  EXPECT_TRUE(contract.ServiceRequests().at(kGpuService.key).IsOptional());
  EXPECT_TRUE(
      contract.InputSidePackets().Get("GPU_SHARED", 0).IsExactType());
}

// Three cases of the legacy entry point: with a legacy contract scope set, the service is
// requested through that contract even though the node has no GPU_SHARED packet; without a scope,
// a node with GPU_SHARED gets that packet typed; with neither, the call fails with the message
// checked.
TEST(GlCalculatorHelperTest, LegacySetupUsesTheCurrentContractOrGpuShared) {
  const auto with_gpu_shared = ParseNode(R"pb(
    calculator: "AnyCalculator"
    input_side_packet: "GPU_SHARED:gpu_shared"
  )pb");
  const auto without = ParseNode(R"pb(calculator: "AnyCalculator")pb");
  {
    CalculatorContract contract;
    ASSERT_TRUE(contract.Initialize(without).ok());
    // Makes `contract` the current legacy contract until the block ends, which is how
    // SetupInputSidePackets reaches its service requests.
    LegacyCalculatorSupport::Scoped<CalculatorContract> scope(&contract);
    ASSERT_TRUE(GlCalculatorHelper::SetupInputSidePackets(
                    &contract.InputSidePackets())
                    .ok());
    EXPECT_TRUE(contract.ServiceRequests().contains(kGpuService.key));
  }
  {
    CalculatorContract contract;
    ASSERT_TRUE(contract.Initialize(with_gpu_shared).ok());
    ASSERT_TRUE(GlCalculatorHelper::SetupInputSidePackets(
                    &contract.InputSidePackets())
                    .ok());
    EXPECT_TRUE(
        contract.InputSidePackets().Get("GPU_SHARED", 0).IsExactType());
  }
  {
    CalculatorContract contract;
    ASSERT_TRUE(contract.Initialize(without).ok());
    const absl::Status status = GlCalculatorHelper::SetupInputSidePackets(
        &contract.InputSidePackets());
    EXPECT_THAT(status.message(),
                HasSubstr("A GPU_SHARED input side packet is required here."));
  }
}

// A helper opened the legacy way, outside any calculator: on the shared
// context of resources that share the host's context.
class OpenedHelperTest : public testing::Test {
 protected:
  // Resources are created from the host's context, so the helper's context shares with it. Members
  // are destroyed in reverse order, so helper_ goes first and host_ last, after everything built
  // on its context.
  void SetUp() override {
    ASSERT_TRUE(host_.ok());
    auto resources = GpuResources::Create(host_.context());
    ASSERT_TRUE(resources.ok()) << resources.status();
    gpu_shared_ = std::make_unique<GpuSharedData>(*resources);
    auto tag_map = tool::TagMap::Create({"GPU_SHARED:gpu_shared"});
    ASSERT_TRUE(tag_map.ok());
    side_packets_ = std::make_unique<PacketSet>(*tag_map);
    // The packet holds a raw pointer; gpu_shared_ owns the object for the life of the fixture.
    side_packets_->Get("GPU_SHARED", 0) =
        MakePacket<GpuSharedData*>(gpu_shared_.get());
    ASSERT_TRUE(helper_.Open(*side_packets_).ok());
  }

  HostContextForTest host_;
  std::unique_ptr<GpuSharedData> gpu_shared_;
  std::unique_ptr<PacketSet> side_packets_;
  GlCalculatorHelper helper_;
};

// `other` is opened from the same side packets, so its calls run in helper_'s context here and its
// framebuffer comes from the same per-context attachment.
TEST_F(OpenedHelperTest, BindsPooledDestinationsThroughOneFramebuffer) {
  GlCalculatorHelper other;
  ASSERT_TRUE(other.Open(*side_packets_).ok());
  const absl::Status status = helper_.RunInGlContext([&]() -> absl::Status {
    // A pooled 64x32 destination in the default kBGRA32 format; the viewport check below expects
    // exactly these sizes.
    GlTexture dst = helper_.CreateDestinationTexture(64, 32);
    EXPECT_EQ(dst.width(), 64);
    EXPECT_EQ(dst.height(), 32);
    helper_.BindFramebuffer(dst);
    GLint viewport[4] = {0, 0, 0, 0};
    glGetIntegerv(GL_VIEWPORT, viewport);
    EXPECT_THAT(viewport, testing::ElementsAre(0, 0, 64, 32));
    GLint first = 0;
    glGetIntegerv(GL_FRAMEBUFFER_BINDING, &first);
    EXPECT_NE(first, 0);
    EXPECT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER),
              static_cast<GLenum>(GL_FRAMEBUFFER_COMPLETE));

    // Two helpers on one context render through the same framebuffer.
    GlTexture other_dst = other.CreateDestinationTexture(8, 8);
    // Unbinding first means the binding read after other.BindFramebuffer comes from that call and
    // was not left over from helper_'s.
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    other.BindFramebuffer(other_dst);
    GLint second = 0;
    glGetIntegerv(GL_FRAMEBUFFER_BINDING, &second);
    EXPECT_EQ(second, first);

    // A released handle has no texture but still has its buffer.
    dst.Release();
    EXPECT_EQ(dst.name(), 0u);
    EXPECT_EQ(dst.width(), 0);
    EXPECT_EQ(dst.height(), 0);
    std::unique_ptr<GpuBuffer> buffer = dst.GetFrame<GpuBuffer>();
    EXPECT_EQ(buffer->width(), 64);
    EXPECT_EQ(buffer->height(), 32);
    return absl::OkStatus();
  });
  EXPECT_TRUE(status.ok()) << status;
}

// A 5x3 SRGBA frame on the CPU side; CreateSourceTexture must move the caller's image itself to
// the GPU, which the final UsesGpu check sees, besides giving a texture of the right size.
TEST_F(OpenedHelperTest, CpuImageBecomesAGpuImage) {
  Image image(std::make_shared<ImageFrame>(kavemi::ImageFormat::SRGBA, 5, 3));
  ASSERT_FALSE(image.UsesGpu());
  const absl::Status status = helper_.RunInGlContext([&]() -> absl::Status {
    GlTexture src = helper_.CreateSourceTexture(image);
    EXPECT_NE(src.name(), 0u);
    EXPECT_EQ(src.width(), 5);
    EXPECT_EQ(src.height(), 3);
    return absl::OkStatus();
  });
  EXPECT_TRUE(status.ok()) << status;
  EXPECT_TRUE(image.UsesGpu());
}

// Each case makes a texture operation fail inside a run whose function returns Ok; the run must
// still fail because the helper keeps the texture error. The name starts at 1 so that reading 0
// shows it was overwritten by the empty texture.
TEST_F(OpenedHelperTest, TextureFailuresAreReturnedByTheRun) {
  struct Case {
    const char* name;
    std::function<GlTexture(GlCalculatorHelper&)> make;
  };
  for (const Case& c : std::vector<Case>{
           {"pool cannot make the texture",
            [](GlCalculatorHelper& h) {
              // A 1048576 x 1048576 request, which the case expects the pool to refuse.
              return h.CreateDestinationTexture(1 << 20, 1 << 20);
            }},
           {"empty buffer",
            [](GlCalculatorHelper& h) {
              return h.CreateSourceTexture(GpuBuffer());
            }},
           {"frame without pixels",
            [](GlCalculatorHelper& h) {
              return h.CreateSourceTexture(ImageFrame());
            }},
       }) {
    SCOPED_TRACE(c.name);
    GLuint name = 1;
    std::unique_ptr<GpuBuffer> buffer;
    const absl::Status status = helper_.RunInGlContext([&]() -> absl::Status {
      GlTexture texture = c.make(helper_);
      name = texture.name();
      buffer = texture.GetFrame<GpuBuffer>();
      return absl::OkStatus();
    });
    EXPECT_FALSE(status.ok());
    EXPECT_EQ(name, 0u);
    EXPECT_FALSE(*buffer);
    // The next run starts clean.
    EXPECT_TRUE(helper_.RunInGlContext([] { return absl::OkStatus(); }).ok());
  }
}

// A PacketSet built from an empty tag map has no GPU_SHARED entry, so legacy Open fails and the
// helper stays unopened: runs keep returning the not-initialized error.
TEST_F(OpenedHelperTest, LegacyOpenRefusesAMissingGpuSharedPacket) {
  auto tag_map = tool::TagMap::Create(std::vector<std::string>{});
  ASSERT_TRUE(tag_map.ok());
  PacketSet no_side_packets(*tag_map);
  GlCalculatorHelper helper;
  EXPECT_THAT(helper.Open(no_side_packets).message(),
              HasSubstr("A GPU_SHARED input side packet is required here."));
  EXPECT_EQ(helper.RunInGlContext([] { return absl::OkStatus(); }),
            absl::InternalError("helper not initialized"));
}

// Opens a helper without having asked for the GPU service.
class ForgetfulGlCalculator : public CalculatorBase {
 public:
  // Declares only an input of any type and never calls UpdateContract, so the graph offers no GPU
  // service to Open.
  static absl::Status GetContract(CalculatorContract* cc) {
    cc->Inputs().Get("", 0).SetAny();
    return absl::OkStatus();
  }
  absl::Status Open(CalculatorContext* cc) override { return helper_.Open(cc); }
  absl::Status Process(CalculatorContext*) override { return absl::OkStatus(); }

 private:
  GlCalculatorHelper helper_;
};
REGISTER_CALCULATOR(ForgetfulGlCalculator);

// The Open failure surfaces only when the run ends: StartRun and closing the sources succeed, and
// WaitUntilDone returns the helper's error with its hint about UpdateContract.
TEST(GlCalculatorHelperGraphTest, OpenWithoutTheGpuServiceFails) {
  kavemi::CalculatorGraphConfig config;
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(
      R"pb(
        input_stream: "in"
        node { calculator: "ForgetfulGlCalculator" input_stream: "in" }
      )pb",
      &config));
  CalculatorGraph graph;
  ASSERT_TRUE(graph.Initialize(config).ok());
  ASSERT_TRUE(graph.StartRun({}).ok());
  ASSERT_TRUE(graph.CloseAllPacketSources().ok());
  const absl::Status status = graph.WaitUntilDone();
  EXPECT_THAT(status.message(),
              HasSubstr("GPU service not available. Did you forget to call "
                        "GlCalculatorHelper::UpdateContract?"));
}

}  // namespace
}  // namespace orvanta
