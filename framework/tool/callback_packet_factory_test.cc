/*
 * Exercises CallbackPacketFactory through the registry: the type FillExpectations declares, each
 * way CreatePacket rejects options, how the two callback kinds write to their targets, and the
 * factory running from a graph configuration. Targets are registered with
 * CallbackTargetRegistration, whose PointerText gives the address text that the options carry.
 */
#include "framework/tool/callback_packet_factory.h"

#include <memory>
#include <string>
#include <vector>

#include "framework/packet_factory.h"
#include "framework/packet_generator_graph.h"
#include "framework/timestamp.h"
#include "framework/tool/callback_packet_factory.pb.h"
#include "framework/tool/callback_target.h"
#include "gtest/gtest.h"
#include "thread/closure.h"

namespace kavemi {
namespace {

using ::orvanta::MakePacket;
using ::orvanta::Packet;
using ::orvanta::Timestamp;
using ::orvanta::tool::CallbackTargetRegistration;
using PacketCallback = Callback1<const Packet&>;

PacketFactoryOptions Options(CallbackPacketFactoryOptions::PointerType type,
                             const std::string& pointer) {
  PacketFactoryOptions options;
  auto* ext = options.MutableExtension(CallbackPacketFactoryOptions::ext);
  ext->set_type(type);
  ext->set_pointer(pointer);
  return options;
}

// Looks the factory up by its registered name in the unnamed namespace. A failure is reported here
// and nullptr is returned, so each caller's ASSERT_NE can stop the test.
std::unique_ptr<internal::StaticAccessToFactory> Factory() {
  auto factory =
      PacketFactoryRegistry::functions()->Invoke("", "CallbackPacketFactory");
  EXPECT_TRUE(factory.ok()) << factory.status();
  return factory.ok() ? *std::move(factory) : nullptr;
}

// The callback a successful CreatePacket made.
PacketCallback& CallbackOf(const Packet& packet) {
  return *packet.Get<std::unique_ptr<PacketCallback>>();
}

TEST(CallbackPacketFactoryTest, FillExpectationsAcceptsOnlyKnownTypes) {
  auto factory = Factory();
  ASSERT_NE(factory, nullptr);
  for (auto type : {CallbackPacketFactoryOptions::VECTOR_PACKET,
                    CallbackPacketFactoryOptions::POST_STREAM_PACKET}) {
    orvanta::PacketType packet_type;
    ASSERT_TRUE(factory->FillExpectations(Options(type, ""), &packet_type).ok());
    // Ownership passes into the packet through release, so the callback is freed along with the
    // packet.
    std::unique_ptr<PacketCallback> callback(
        util::functional::NewPermanentCallback<const Packet&>(
            [](const Packet&) {}));
    EXPECT_TRUE(packet_type
                    .Validate(orvanta::AdoptAsUniquePtr(callback.release()))
                    .ok());
    // The declared type is a unique_ptr to a callback, so an int packet must fail validation.
    EXPECT_FALSE(packet_type.Validate(MakePacket<int>(1)).ok());
  }
  orvanta::PacketType packet_type;
  absl::Status status = factory->FillExpectations(
      Options(CallbackPacketFactoryOptions::UNKNOWN, ""), &packet_type);
  EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(status.message(), "Invalid type of callback to produce.");
}

TEST(CallbackPacketFactoryTest, CreatePacketRejectsBadOptions) {
  auto factory = Factory();
  ASSERT_NE(factory, nullptr);
  std::vector<Packet> vector;
  Packet packet;
  CallbackTargetRegistration vector_registration(&vector);
  CallbackTargetRegistration packet_registration(&packet);
  std::vector<Packet> unregistered;
  // The registration is a temporary destroyed at the end of this statement, so the text names an
  // address that is no longer registered.
  const std::string unregistered_text =
      CallbackTargetRegistration(&unregistered).PointerText();

  struct Case {
    const char* label;
    CallbackPacketFactoryOptions::PointerType type;
    std::string pointer;
    const char* message;  // prefix of the expected message
  };
  // The order of the cases shows the pointer text is parsed before the type is examined: UNKNOWN
  // with "zz" fails on the text, while UNKNOWN with a valid address fails on the type.
  for (const Case& c : std::vector<Case>{
           {"empty text", CallbackPacketFactoryOptions::VECTOR_PACKET, "",
            "Stored pointer value in options is invalid."},
           {"not a pointer", CallbackPacketFactoryOptions::POST_STREAM_PACKET,
            "vector", "Stored pointer value in options is invalid."},
           {"unknown type is checked after the text",
            CallbackPacketFactoryOptions::UNKNOWN, "zz",
            "Stored pointer value in options is invalid."},
           {"unknown type", CallbackPacketFactoryOptions::UNKNOWN,
            vector_registration.PointerText(), "Invalid type to dump into."},
           {"unregistered address", CallbackPacketFactoryOptions::VECTOR_PACKET,
            unregistered_text, "Stored pointer value 0x"},
           {"registered as the other type",
            CallbackPacketFactoryOptions::POST_STREAM_PACKET,
            vector_registration.PointerText(), "Stored pointer value 0x"},
       }) {
    SCOPED_TRACE(c.label);
    Packet output;
    // A registration matches only the kind it was made for, so the vector address requested as a
    // post-stream target fails like an unregistered one.
    absl::Status status =
        factory->CreatePacket(Options(c.type, c.pointer), &output);
    EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument);
    // Only a prefix is compared because the unregistered-address message goes on to print the
    // address.
    EXPECT_EQ(status.message().substr(0, std::string(c.message).size()),
              c.message)
        << status;
    // On every failure the output packet must stay empty.
    EXPECT_TRUE(output.IsEmpty());
  }
}

TEST(CallbackPacketFactoryTest, PostStreamCallbackKeepsOnlyPostStreamPacket) {
  auto factory = Factory();
  ASSERT_NE(factory, nullptr);
  // The starting value -1 at time 0 shows which later packets overwrote the target.
  Packet target = MakePacket<int>(-1).At(Timestamp(0));
  CallbackTargetRegistration registration(&target);
  Packet output;
  ASSERT_TRUE(factory
                  ->CreatePacket(
                      Options(CallbackPacketFactoryOptions::POST_STREAM_PACKET,
                              registration.PointerText()),
                      &output)
                  .ok());
  // The created side packet carries no timestamp.
  EXPECT_TRUE(output.Timestamp() == Timestamp::Unset());
  PacketCallback& callback = CallbackOf(output);
  callback.Run(MakePacket<int>(1).At(Timestamp(1)));
  callback.Run(MakePacket<int>(2).At(Timestamp(2)));
  // Packets at ordinary timestamps are dropped, so the target still holds -1.
  EXPECT_EQ(target.Get<int>(), -1);
  callback.Run(MakePacket<int>(3).At(Timestamp::PostStream()));
  // An ordinary packet arriving after PostStream is dropped as well, so 3 stays.
  callback.Run(MakePacket<int>(4).At(Timestamp(4)));
  EXPECT_EQ(target.Get<int>(), 3);
  EXPECT_TRUE(target.Timestamp() == Timestamp::PostStream());
}

TEST(CallbackPacketFactoryTest, VectorCallbackAppendsEveryPacketInOrder) {
  auto factory = Factory();
  ASSERT_NE(factory, nullptr);
  std::vector<Packet> target;
  CallbackTargetRegistration registration(&target);
  Packet output;
  ASSERT_TRUE(factory
                  ->CreatePacket(
                      Options(CallbackPacketFactoryOptions::VECTOR_PACKET,
                              registration.PointerText()),
                      &output)
                  .ok());
  PacketCallback& callback = CallbackOf(output);
  // Out-of-order timestamps and an empty packet are all appended as given, in call order.
  callback.Run(MakePacket<int>(1).At(Timestamp(5)));
  callback.Run(Packet());
  callback.Run(MakePacket<int>(2).At(Timestamp(3)));
  ASSERT_EQ(target.size(), 3u);
  EXPECT_EQ(target[0].Get<int>(), 1);
  EXPECT_TRUE(target[1].IsEmpty());
  EXPECT_EQ(target[2].Get<int>(), 2);
}

// A configuration's packet_factory entry runs as a generator before the run.
TEST(CallbackPacketFactoryTest, RunsFromAGraphConfiguration) {
  std::vector<Packet> target;
  CallbackTargetRegistration registration(&target);
  PacketFactoryConfig config;
  config.set_packet_factory("CallbackPacketFactory");
  config.set_output_side_packet("collect");
  *config.mutable_options() = Options(
      CallbackPacketFactoryOptions::VECTOR_PACKET, registration.PointerText());
  orvanta::PacketGeneratorGraph graph;
  // InitializeGraph runs the factory as a generator with no input side packets, so "collect" is
  // available in BasePackets right away.
  ASSERT_TRUE(graph.InitializeGraph({}, {config}, {}).ok());
  CallbackOf(graph.BasePackets().at("collect")).Run(MakePacket<int>(7));
  ASSERT_EQ(target.size(), 1u);
  EXPECT_EQ(target[0].Get<int>(), 7);

  // "0x1" parses as a pointer but names no registered target.
  config.mutable_options()
      ->MutableExtension(CallbackPacketFactoryOptions::ext)
      ->set_pointer("0x1");
  orvanta::PacketGeneratorGraph unregistered;
  absl::Status status = unregistered.InitializeGraph({}, {config}, {});
  EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument);
  // The graph prefixes the factory's own error with the factory and method that failed, and keeps
  // the InvalidArgument code.
  EXPECT_NE(status.message().find("CallbackPacketFactory::CreatePacket() "
                                  "failed: Stored pointer value 0x1"),
            std::string::npos)
      << status;
}

}  // namespace
}  // namespace kavemi
