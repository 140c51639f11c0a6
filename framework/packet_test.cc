/*
 * Tests Packet from end to end: empty packets, type names and validation texts, sharing on copy
 * and emptying on move, and Consume's ownership and type rules. It also covers protobuf payloads
 * seen through holders, the registry that makes empty message holders by name, and freeing of
 * payloads. The type registry's handling of repeated and conflicting registrations is tested too.
 * Death tests cover misuse that stops the process instead of returning a status.
 */
#include "framework/packet.h"

#include <memory>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "google/protobuf/descriptor.pb.h"
#include "gtest/gtest.h"
#include "util/task/log_lines_for_test.h"

namespace orvanta {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;

struct Registered {
  int value = 0;
};
struct Unregistered {};
// Registers only a name, with both function slots null, so DebugTypeName and RegisteredTypeName
// report that name for Registered.
KAVEMI_REGISTER_TYPE(::orvanta::Registered, "::test::Registered", nullptr,
                     nullptr);

// An empty packet answers type queries with placeholders. Validation fails with Internal, not the
// InvalidArgument that a type mismatch gives.
TEST(PacketTest, EmptyPacketDescribesItself) {
  Packet empty;
  EXPECT_TRUE(empty.IsEmpty());
  EXPECT_EQ(empty.Timestamp(), Timestamp::Unset());
  EXPECT_EQ(empty.DebugTypeName(), "{empty}");
  EXPECT_EQ(empty.DebugString(),
            "kavemi::Packet with timestamp: Timestamp::Unset() and no data");
  EXPECT_EQ(empty.ValidateAsType<float>(),
            absl::InternalError("Expected a Packet of type: float, but "
                                "received an empty Packet."));
  EXPECT_EQ(empty.GetProtoMessageLite(), nullptr);
}

TEST(PacketTest, TypeNamesAndValidationTexts) {
  // At returns a stamped copy. int has no custom registered name here, so RegisteredTypeName is
  // empty.
  Packet p = MakePacket<int>(3).At(Timestamp(5));
  EXPECT_EQ(p.DebugString(), "kavemi::Packet with timestamp: 5 and type: int");
  EXPECT_EQ(p.RegisteredTypeName(), "");
  EXPECT_TRUE(p.ValidateAsType<int>().ok());
  EXPECT_EQ(p.Get<int>(), 3);

  Packet registered = MakePacket<Registered>();
  EXPECT_EQ(registered.DebugTypeName(), "::test::Registered");
  EXPECT_EQ(registered.RegisteredTypeName(), "::test::Registered");
  EXPECT_EQ(registered.ValidateAsType<float>(),
            absl::InvalidArgumentError("The Packet stores "
                                       "\"::test::Registered\", but \"float\" "
                                       "was requested."));
  EXPECT_EQ(
      p.ValidateAsType<Registered>(),
      absl::InvalidArgumentError("The Packet stores \"int\", but "
                                 "\"::test::Registered\" was requested."));
  // A type with no registration falls back to its demangled C++ name, anonymous namespace
  // included.
  EXPECT_EQ(MakePacket<Unregistered>().DebugTypeName(),
            "orvanta::(anonymous namespace)::Unregistered");
  // Names registered by the framework itself.
  EXPECT_EQ(MakePacket<Timestamp>(Timestamp(1)).DebugTypeName(),
            "::kavemi::Timestamp");
  EXPECT_EQ(MakePacket<std::vector<Packet>>().DebugTypeName(),
            "::std::vector<::kavemi::Packet>");
  using PacketPair = std::pair<Packet, Packet>;
  // Works from the type alone, with no packet needed.
  EXPECT_EQ(KavemiTypeStringOrDemangled<PacketPair>(),
            "::std::pair<::kavemi::Packet,::kavemi::Packet>");
}

TEST(PacketTest, CopiesShareAndMovesEmpty) {
  Packet original = MakePacket<std::string>("payload").At(Timestamp(1));
  // The copy shares the payload, shown by equal addresses. Only the timestamp differs, and the
  // original keeps 1.
  Packet copy = original.At(Timestamp(2));
  EXPECT_EQ(original.Timestamp(), Timestamp(1));
  EXPECT_EQ(&copy.Get<std::string>(), &original.Get<std::string>());

  // At on an rvalue moves out of copy, leaving it empty with an unset timestamp instead of adding
  // another sharer.
  Packet moved = std::move(copy).At(Timestamp(3));
  EXPECT_TRUE(copy.IsEmpty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(copy.Timestamp(), Timestamp::Unset());
  EXPECT_EQ(moved.Timestamp(), Timestamp(3));
  EXPECT_EQ(&moved.Get<std::string>(), &original.Get<std::string>());

  Packet assigned;
  assigned = std::move(moved);
  EXPECT_TRUE(moved.IsEmpty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(assigned.Timestamp(), Timestamp(3));
  const Packet& same = assigned;
  assigned = same;  // self-assignment changes nothing
  EXPECT_EQ(assigned.Get<std::string>(), "payload");
}

TEST(PacketTest, ConsumeNeedsSoleOwnershipAndTheRightType) {
  Packet packet = MakePacket<std::string>("data").At(Timestamp(7));
  Packet copy = packet;
  // While copy still holds the payload, Consume fails and both packets stay readable.
  absl::StatusOr<std::unique_ptr<std::string>> shared =
      packet.Consume<std::string>();
  EXPECT_EQ(shared.status(), absl::FailedPreconditionError(
                                 "Packet isn't the sole owner of the holder."));
  EXPECT_EQ(packet.Get<std::string>(), "data");
  EXPECT_EQ(copy.Get<std::string>(), "data");

  copy = Packet();
  // The type is checked too: asking a string packet for int gives InvalidArgument and leaves the
  // data in place for the next call.
  EXPECT_EQ(packet.Consume<int>().status().code(),
            absl::StatusCode::kInvalidArgument);
  // Now the packet is sole owner and the type matches. The payload moves into the unique_ptr and
  // the packet turns empty but keeps timestamp 7. A second Consume fails with Internal because
  // nothing is left.
  absl::StatusOr<std::unique_ptr<std::string>> taken =
      packet.Consume<std::string>();
  ASSERT_TRUE(taken.ok());
  EXPECT_EQ(**taken, "data");
  EXPECT_TRUE(packet.IsEmpty());
  EXPECT_EQ(packet.Timestamp(), Timestamp(7));
  EXPECT_EQ(packet.Consume<std::string>().status().code(),
            absl::StatusCode::kInternal);
}

// A holder whose payload points into storage the holder owns.
class ForeignOwnedString : public packet_internal::Holder<std::string> {
 public:
  ForeignOwnedString() : Holder(new std::string("borrowed")) {}
  // Returning true makes Consume refuse with Internal and leave the payload readable in the
  // packet.
  bool HasForeignOwner() const override { return true; }
};

TEST(PacketTest, ConsumeRefusesAForeignOwnedPayload) {
  Packet packet = packet_internal::Create(new ForeignOwnedString());
  EXPECT_EQ(packet.Consume<std::string>().status(),
            absl::InternalError(
                "Foreign holder can't release data ptr without ownership."));
  EXPECT_EQ(packet.Get<std::string>(), "borrowed");
}

TEST(PacketTest, ProtoPayloads) {
  google::protobuf::FileDescriptorProto file;
  file.set_name("x.proto");
  Packet message = MakePacket<google::protobuf::FileDescriptorProto>(file);
  // For a message payload, GetProtoMessageLite points at the stored message itself.
  EXPECT_EQ(message.GetProtoMessageLite(),
            &message.Get<google::protobuf::FileDescriptorProto>());

  std::vector<google::protobuf::FileDescriptorProto> files(2);
  Packet vector = MakePacket<decltype(files)>(files);
  const auto* holder = packet_internal::GetHolder(vector);
  // For a vector of messages, the holder gives a pointer to each element. An empty vector gives an
  // empty list, and a non-vector payload gives InvalidArgument.
  auto messages = holder->GetVectorOfProtoMessageLite();
  ASSERT_TRUE(messages.ok());
  ASSERT_EQ(messages->size(), 2u);
  EXPECT_EQ((*messages)[1], &vector.Get<decltype(files)>()[1]);
  EXPECT_TRUE(packet_internal::GetHolder(MakePacket<decltype(files)>())
                  ->GetVectorOfProtoMessageLite()
                  ->empty());

  auto not_vector = packet_internal::GetHolder(MakePacket<int>(1))
                        ->GetVectorOfProtoMessageLite();
  EXPECT_EQ(not_vector.status(),
            absl::InvalidArgumentError(
                "The Packet stores \"int\"which is not convertible to "
                "vector<proto_ns::MessageLite*>."));
}

TEST(MessageHolderRegistryTest, MakesEmptyHoldersOfRegisteredMessagesByName) {
  using packet_internal::MessageHolderRegistry;
  // The options holders are registered by name alone; a message type that
  // any code puts in a packet (ProtoPayloads above) is registered by that.
  for (const char* name :
       {"kavemi.CalculatorOptions", "kavemi.AssetCalculatorOptions",
        "google.protobuf.FileDescriptorProto"}) {
    SCOPED_TRACE(name);
    // Looks up by full message type name and returns a holder of a default message, hence a
    // serialized size of zero. An unknown name gives NotFound.
    auto holder = MessageHolderRegistry::functions()->Invoke(name);
    ASSERT_TRUE(holder.ok()) << holder.status();
    const google::protobuf::MessageLite* message =
        (*holder)->GetProtoMessageLite();
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->GetTypeName(), name);
    EXPECT_EQ(message->ByteSizeLong(), 0u);
    // A single-message holder is not a vector, so the vector view fails.
    EXPECT_FALSE((*holder)->GetVectorOfProtoMessageLite().ok());
  }
  EXPECT_EQ(MessageHolderRegistry::functions()
                ->Invoke("kavemi.NoSuchOptions")
                .status()
                .code(),
            absl::StatusCode::kNotFound);
}

// Counts live instances, to show holders free their payloads.
struct Counted {
  // Reaches zero only when every packet sharing a payload is gone.
  static inline int live = 0;
  Counted() { ++live; }
  ~Counted() { --live; }
};

TEST(PacketTest, HoldersFreePayloads) {
  {
    Packet a = MakePacket<Counted>();
    Packet b = a;
    EXPECT_EQ(Counted::live, 1);
    // Dropping one of two sharing packets leaves the payload alive.
    a = Packet();
    EXPECT_EQ(Counted::live, 1);
  }
  EXPECT_EQ(Counted::live, 0);
  // Array payloads are released with delete[] (ASan checks the pairing).
  using Pair = int[2];
  // Adopt takes ownership of the raw pointer. Given the array type, the payload is freed as an
  // array.
  Packet array = Adopt(reinterpret_cast<const Pair*>(new int[2]{4, 5}));
  EXPECT_EQ(array.Get<Pair>()[1], 5);
  // The pointer is stored wrapped as std::unique_ptr<int>, so that is the type Get must name.
  Packet unique = AdoptAsUniquePtr(new int(9));
  EXPECT_EQ(*unique.Get<std::unique_ptr<int>>(), 9);
}

TEST(PacketDeathTest, MisuseStopsTheProcess) {
  // Get on a wrong type aborts with the validation text that ValidateAsType would return. An empty
  // packet has no type id, and Adopt refuses null.
  EXPECT_DEATH(MakePacket<int>(1).Get<float>(),
               "Packet::Get\\(\\) failed: The Packet stores \"int\"");
  EXPECT_DEATH(Packet().GetTypeId(), "holder_");
  EXPECT_DEATH(Adopt(static_cast<const int*>(nullptr)), "ptr != nullptr");
}

TEST(TypeRegistryDeathTest, ConflictingRegistrationsStopTheProcess) {
  using type_map_internal::RegisterType;
  struct Local {};
  // The label given here is quoted by the later warning and errors about this type.
  RegisterType("here:1", {kTypeId<Local>, "::test::Local", nullptr, nullptr});
  // A harmless repeat is ignored with a warning.
  std::string registry_file = __FILE__;
  // Aims the sink at the registry's source file so only its messages are caught; 14 is the length
  // of "packet_test.cc".
  registry_file.replace(registry_file.rfind("packet_test.cc"), 14,
                        "type_map.cc");
  util::LogLineSink sink(registry_file);
  absl::AddLogSink(&sink);
  RegisterType("here:2", {kTypeId<Local>, "::test::Local", nullptr, nullptr});
  absl::RemoveLogSink(&sink);
  std::vector<util::LogLine> lines = sink.Take();
  ASSERT_EQ(lines.size(), 2u);  // once per map
  EXPECT_EQ(lines[0].severity, absl::LogSeverity::kWarning);
  EXPECT_EQ(lines[0].text,
            "Ignore kavemi type registration of type ::test::Local at "
            "here:2, since type has been registered with serialization "
            "functions at here:1");
  EXPECT_EQ(KavemiTypeStringOrDemangled<Local>(), "::test::Local");
  // The same id under another name, or the same name with another id, ends the process.
  EXPECT_DEATH(
      RegisterType("here:3",
                   {kTypeId<Local>, "::test::Other", nullptr, nullptr}),
      "Found inconsistent type strings \\(::test::Local vs ::test::Other\\)");
  EXPECT_DEATH(
      RegisterType("here:4", {kTypeId<int>, "::test::Local", nullptr, nullptr}),
      "Found inconsistent type ids");
  auto serialize = [](const Packet&, std::string*) { return absl::OkStatus(); };
  // Registering this type again with a serializer added is also fatal.
  EXPECT_DEATH(RegisterType("here:5", {kTypeId<Local>, "::test::Local",
                                       serialize, nullptr}),
               "Invalid kavemi type registration at here:5");
}

}  // namespace
}  // namespace orvanta
