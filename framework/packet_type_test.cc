/*
 * Checks PacketType's names, same-as resolution, validation texts and connection rules, then
 * set-level validation including missing ports and fatal misuse, packet-set validation, and
 * Collection storage. Frame and Image are registered under "::test::" names, while Gpu is left
 * unregistered so that its name falls back to the demangled C++ name.
 */
#include "framework/packet_type.h"

#include <string>
#include <vector>

#include "framework/packet_set.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace orvanta {
namespace {

using ::testing::HasSubstr;

struct Frame {};
struct Image {};
struct Gpu {};
KAVEMI_REGISTER_TYPE(::orvanta::Frame, "::test::Frame", nullptr, nullptr);
KAVEMI_REGISTER_TYPE(::orvanta::Image, "::test::Image", nullptr, nullptr);

// Entries take the forms "TAG:index:name", "TAG:name" and a bare "name", the last reached as
// Get("", 0).
std::shared_ptr<tool::TagMap> Map(const std::vector<std::string>& entries) {
  return *tool::TagMap::Create(entries);
}

TEST(PacketTypeTest, DebugTypeNames) {
  PacketType undefined, exact, one_of, any, same;
  exact.Set<int>();
  one_of.SetOneOf<Image, Frame>();
  any.SetAny();
  same.SetSameAs(&exact);
  EXPECT_EQ(undefined.DebugTypeName(), "[Undefined Type]");
  EXPECT_EQ(exact.DebugTypeName(), "int");
  EXPECT_EQ(one_of.DebugTypeName(), "OneOf<::test::Image, ::test::Frame>");
  EXPECT_EQ(any.DebugTypeName(), "[Any Type]");
  EXPECT_EQ(same.DebugTypeName(), "[Same Type As int]");
  EXPECT_TRUE(exact.IsExactType());
  EXPECT_TRUE(one_of.IsOneOf());
  EXPECT_TRUE(any.IsAny());
  // A same-as port is not exact even when its chain ends at an exact type.
  EXPECT_FALSE(same.IsExactType());  // unresolved
}

TEST(PacketTypeTest, SameAsChainsResolveToTheEnd) {
  PacketType p, q, r;
  // q's chain still ends at q, so p stores q. Once q links to r, GetSameAs walks p to q to r.
  p.SetSameAs(&q);  // q is undefined yet
  q.SetSameAs(&r);
  r.Set<int>();
  EXPECT_EQ(p.GetSameAs(), &r);
  EXPECT_EQ(p.DebugTypeName(), "[Same Type As int]");
  EXPECT_TRUE(p.Validate(MakePacket<int>(1)).ok());
  EXPECT_EQ(p.Validate(MakePacket<float>(1)).code(),
            absl::StatusCode::kInvalidArgument);

  // A link back to itself, directly or through a chain, accepts anything.
  PacketType self;
  // The chain of self ends at self, so SetSameAs turns it into any.
  self.SetSameAs(&self);
  EXPECT_TRUE(self.IsAny());
  PacketType a, b;
  // b stores a. Then a.SetSameAs(&b) resolves through b back to a and becomes any, while b still
  // names its link.
  b.SetSameAs(&a);
  a.SetSameAs(&b);
  EXPECT_TRUE(a.IsAny());
  EXPECT_EQ(b.DebugTypeName(), "[Same Type As [Any Type]]");
}

TEST(PacketTypeTest, ValidateTexts) {
  PacketType undefined, any, one_of, exact;
  any.SetAny();
  one_of.SetOneOf<Image, Frame>();
  // Optional is set here only to show that it changes no result below.
  exact.Set<int>().Optional();  // the flag plays no part in validation
  EXPECT_EQ(undefined.Validate(MakePacket<int>(1)),
            absl::InvalidArgumentError(
                "Uninitialized PacketType was used for validation."));
  // The any type still rejects empty packets, and the message uses its debug name.
  EXPECT_EQ(any.Validate(Packet()),
            absl::InvalidArgumentError(
                "Empty packets are not allowed for type: [Any Type]"));
  EXPECT_TRUE(any.Validate(MakePacket<Gpu>()).ok());
  EXPECT_TRUE(one_of.Validate(MakePacket<Frame>()).ok());
  absl::Status wrong = one_of.Validate(MakePacket<Gpu>());
  EXPECT_EQ(wrong.code(), absl::StatusCode::kInvalidArgument);
  EXPECT_THAT(wrong.message(),
              HasSubstr("\", but one of \"::test::Image\", \"::test::Frame\" "
                        "was requested."));
  // Gpu's demangled name starts with its namespace.
  EXPECT_THAT(wrong.message(), HasSubstr("The Packet stores \"orvanta::"));
  // An exact type hands the empty packet to the packet's own check, which returns kInternal rather
  // than the kInvalidArgument of the other branches.
  EXPECT_EQ(exact.Validate(Packet()).code(), absl::StatusCode::kInternal);
}

TEST(PacketTypeTest, Consistency) {
  PacketType exact_int, exact_float, one_of, any, undefined, same;
  exact_int.Set<int>();
  exact_float.Set<float>();
  one_of.SetOneOf<int, float>();
  any.SetAny();
  same.SetSameAs(&exact_float);
  struct Case {
    const PacketType* a;
    const PacketType* b;
    bool consistent;
  };
  // Id-bearing pairs need a shared id, a special side decides through its accept function, and
  // anything else is false. any against undefined is true because AcceptAny accepts any spec.
  for (const Case& c : std::vector<Case>{
           {&exact_int, &one_of, true},
           {&one_of, &exact_int, true},
           {&exact_int, &exact_float, false},
           {&exact_int, &any, true},
           {&any, &exact_int, true},
           {&any, &undefined, true},
           {&undefined, &any, true},
           {&undefined, &undefined, false},
           {&exact_int, &undefined, false},
           {&same, &exact_float, true},
           {&same, &exact_int, false},
       }) {
    SCOPED_TRACE(c.a->DebugTypeName() + " vs " + c.b->DebugTypeName());
    EXPECT_EQ(c.a->IsConsistentWith(*c.b), c.consistent);
  }
}

TEST(PacketTypeSetTest, ValidationReportsMissingAndUnsetPorts) {
  PacketTypeSet set(Map({"VIDEO:0:a", "VIDEO:1:b", "c"}));
  set.Get("VIDEO", 0).Set<int>();
  set.Get("", 0).SetAny();
  // VIDEO 1 is still undefined, so exactly one line is expected.
  EXPECT_EQ(ValidatePacketTypeSet(set),
            absl::InvalidArgumentError("ValidatePacketTypeSet failed:\n"
                                       "Tag \"VIDEO\" index 1 was not "
                                       "expected."));
  // A same-as link counts as initialized even though its chain ends elsewhere.
  set.Get("VIDEO", 1).SetSameAs(&set.Get("VIDEO", 0));
  EXPECT_TRUE(ValidatePacketTypeSet(set).ok());

  // Missing ports can be set like others; optional ones are not reported.
  set.Get("AUDIO", 0).Set<int>();
  set.Get("AUDIO", 0).Set<float>();  // same record both times
  set.Get("MASK", 2).Set<int>().Optional();
  EXPECT_TRUE(set.GetErrorHandler().HasError());
  // MASK 2 is optional, so only AUDIO 0 is reported; missing-port lines come before unset-port
  // lines.
  EXPECT_EQ(ValidatePacketTypeSet(set),
            absl::InvalidArgumentError("ValidatePacketTypeSet failed:\n"
                                       "Failed to get tag \"AUDIO\" index 0"));
  // The list was built once by the call above and is returned as it was.
  EXPECT_EQ(set.GetErrorHandler().ErrorMessages().size(), 1u);
}

TEST(PacketTypeSetTest, OnlyOptionalMissingPortsPass) {
  PacketTypeSet set(0);
  set.Get("EXTRA", 0).SetAny().Optional();
  // The request makes HasError true, but the only missing port is optional, so no message results.
  EXPECT_TRUE(ValidatePacketTypeSet(set).ok());
}

TEST(PacketTypeSetDeathTest, HandlerMisuseIsFatal) {
  PacketTypeSet set(1);
  // No port has been requested yet, so the handler has no record and the CHECK fires.
  EXPECT_DEATH(set.GetErrorHandler().ErrorMessages(),
               "ErrorMessages\\(\\) can only be called if errors have "
               "occurred.  Call HasError\\(\\) before calling this function.");
  set.Get("LATE", 0);
  // Building the messages freezes the handler; the next request hits the CHECK in GetFallback.
  set.GetErrorHandler().ErrorMessages();
  EXPECT_DEATH(set.Get("LATE", 1), "!missing_->initialized_errors");
  // Ids outside the map are fatal whatever the handler.
  EXPECT_DEATH(set.Get(CollectionItemId(1)), "id < EndId\\(\\)");
  EXPECT_DEATH(set.Get(CollectionItemId(-1)), "BeginId\\(\\) <= id");
}

TEST(ValidatePacketSetTest, ReportsEveryFailingPort) {
  PacketTypeSet types(Map({"A:x", "B:0:y", "B:1:z"}));
  types.Get("A", 0).Set<int>();
  types.Get("B", 0).SetAny();
  types.Get("B", 1).Set<float>().Optional();
  // Port names differ from the type set's, yet only tags and counts must match.
  PacketSet packets(Map({"A:p", "B:0:q", "B:1:r"}));  // names may differ
  packets.Get("A", 0) = MakePacket<int>(1);
  packets.Get("B", 0) = MakePacket<Frame>();
  // The float type accepts a float packet whatever its optional flag.
  packets.Get("B", 1) = MakePacket<float>(2);
  EXPECT_TRUE(ValidatePacketSet(types, packets).ok());

  // An empty exact port and an int in a float port give two failures, reported in id order.
  packets.Get("A", 0) = Packet();
  packets.Get("B", 1) = MakePacket<int>(3);
  absl::Status status = ValidatePacketSet(types, packets);
  // One failure carries kInternal from the empty exact check, so the combined code is kUnknown.
  EXPECT_EQ(status.code(), absl::StatusCode::kUnknown);  // codes differ
  EXPECT_EQ(status.message(),
            "ValidatePacketSet failed:\n"
            "Packet \"x\" with tag \"A\" and index 0 failed validation.  "
            "Expected a Packet of type: int, but received an empty Packet.\n"
            "Packet \"z\" with tag \"B\" and index 1 failed validation.  "
            "The Packet stores \"int\", but \"float\" was requested.");

  // B has one entry here against two in the type set, so the maps differ before any packet is
  // checked.
  PacketSet mismatched(Map({"A:p", "B:q"}));
  EXPECT_EQ(ValidatePacketSet(types, mismatched),
            absl::InvalidArgumentError(
                "TagMaps do not match.  PacketTypeSet TagMap:\n"
                "A:x\nB:0:y\nB:1:z\n\nPacketSet TagMap:\nA:p\nB:q"));
}

TEST(CollectionTest, ValueAndPointerStorage) {
  PacketSet packets(Map({"A:x", "B:0:y", "B:1:z"}));
  ASSERT_EQ(packets.NumEntries(), 3);
  for (const Packet& p : packets) {
    EXPECT_TRUE(p.IsEmpty());
    EXPECT_EQ(p.Timestamp(), Timestamp::Unset());
  }
  packets.Get("B", 1) = MakePacket<int>(7);
  // Ids follow map order A:0, B:0, B:1, so id 2 is B 1 and EndId("B") is 3.
  EXPECT_EQ(packets.Get(CollectionItemId(2)).Get<int>(), 7);
  EXPECT_EQ(packets.NumEntries("B"), 2);
  EXPECT_TRUE(packets.HasTag("A"));
  EXPECT_EQ(packets.EndId("B"), CollectionItemId(3));

  int first = 1, second = 2;
  // Pointer storage holds pointers set through GetPtr; Get dereferences them, so Get("", 1) reads
  // second.
  internal::Collection<int, internal::CollectionStorage::kStorePointer>
      pointers(2);
  pointers.GetPtr(0) = &first;
  pointers.GetPtr(1) = &second;
  EXPECT_EQ(pointers.Get("", 1), 2);
  EXPECT_EQ(pointers.GetPtr(0), &first);
}

TEST(CollectionDeathTest, MissingPortIsFatal) {
  PacketSet packets(1);
  // A packet set makes a missing port fatal, with the text that the type set's handler collects
  // instead.
  EXPECT_DEATH(packets.Get("NONE", 3), "Failed to get tag \"NONE\" index 3");
  EXPECT_DEATH(PacketSet(-1), "num_entries");
}

}  // namespace
}  // namespace orvanta
