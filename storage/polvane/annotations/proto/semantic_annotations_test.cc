/*
 * Checks the annotation protos through their descriptors. For the SemanticType enum it covers the
 * value count, declaration order, numbers, reserved blocks and the tree that each value's
 * classification option forms through implies. It also covers the number and type of each
 * extension on its options message, RetentionSpec's "*" default context, and how FieldOptions
 * keeps semantic_type numbers that the enum does not declare. Parent is the one helper and walks
 * one step up that tree.
 */
#include <map>
#include <string>
#include <vector>

#include "google/protobuf/descriptor.h"
#include "google/protobuf/descriptor.pb.h"
#include "gtest/gtest.h"
#include "proto2/testing/extension_table.h"
#include "proto2/testing/wire_bytes.h"
#include "storage/polvane/annotations/proto/polvane_classification.pb.h"
#include "storage/polvane/annotations/proto/retention_annotations.pb.h"
#include "storage/polvane/annotations/proto/semantic_annotations.pb.h"

namespace polvane {
namespace {

using ::google::protobuf::EnumDescriptor;
using ::google::protobuf::EnumValueDescriptor;
using ::google::protobuf::FieldDescriptor;
using ::google::protobuf::FieldOptions;
using ::orvanta::prototest::Bytes;
using ::orvanta::prototest::ExpectExtensionsByNumber;
using ::orvanta::prototest::WireHex;

// The parent a SemanticType value implies, or nullptr for a root. Fails the
// test when the value's classification is not a single existing name.
const EnumValueDescriptor* Parent(const EnumValueDescriptor& value) {
  const auto& options = value.options();
  // A value without the classification option is a root.
  if (!options.HasExtension(classification::options)) return nullptr;
  const classification::Options& c =
      options.GetExtension(classification::options);
  EXPECT_EQ(c.implies_size(), 1) << value.name();
  // After a failed expectation, returning nullptr makes the caller's walk stop as if at a root.
  if (c.implies_size() != 1) return nullptr;
  const EnumValueDescriptor* parent =
      value.type()->FindValueByName(c.implies(0));
  EXPECT_NE(parent, nullptr) << value.name() << " implies " << c.implies(0);
  return parent;
}

TEST(SemanticTypeTest, ValuesFormATreeOfEighteenRootsAndThreeLevels) {
  const EnumDescriptor* type = SemanticType_descriptor();
  ASSERT_EQ(type->value_count(), 94);
  int roots = 0;
  std::map<std::string, int> depth;
  for (int i = 0; i < type->value_count(); ++i) {
    const EnumValueDescriptor* value = type->value(i);
    // levels counts the value and each ancestor; a value whose grandparent is a root gets 3.
    int levels = 1;
    for (const EnumValueDescriptor* p = Parent(*value); p != nullptr;
         p = Parent(*p)) {
      ++levels;
      // Besides bounding the depth, this ends the walk if implies ever formed a cycle.
      ASSERT_LE(levels, 3) << value->name();
    }
    if (levels == 1) ++roots;
    depth[value->name()] = levels;
  }
  EXPECT_EQ(roots, 18);
  for (const char* deepest :
       {"ST_CREDIT_INFO", "ST_AGE", "ST_CHD_PAN", "ST_PAYMENT_ID"}) {
    // depth[] inserts 0 for a name never seen, so a missing value fails here too.
    EXPECT_EQ(depth[deepest], 3) << deepest;
  }
  EXPECT_EQ(Parent(*type->FindValueByName("ST_PERSONAL_DATA"))->name(),
            "ST_USER_CONTENT");
}

// Indexes are declaration positions, not numbers. Index 33 is ST_AGE 1209 but index 34 is
// ST_CARDHOLDER_DATA 1202, and index 78 (2000) follows index 77 (2407).
TEST(SemanticTypeTest, KeepsTheTablesDeclarationOrder) {
  const EnumDescriptor* type = SemanticType_descriptor();
  struct Case {
    int index;
    const char* name;
    int number;
  };
  for (const Case& c : std::vector<Case>{
           {0, "ST_NOT_SPECIFIED", 0},
           {1, "ST_NOT_REQUIRED", 999},
           {33, "ST_AGE", 1209},
           {34, "ST_CARDHOLDER_DATA", 1202},
           {69, "ST_USER_CORE_CONTENT", 1908},
           {70, "ST_PERSONAL_DATA", 2400},
           {77, "ST_VOICE", 2407},
           {78, "ST_THIRD_PARTY_DATA", 2000},
           {93, "ST_REFERER_URL", 9905},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(type->value(c.index)->name(), c.name);
    EXPECT_EQ(type->value(c.index)->number(), c.number);
  }
}

TEST(SemanticTypeTest, ReservesThreeBlocks) {
  const EnumDescriptor* type = SemanticType_descriptor();
  ASSERT_EQ(type->reserved_range_count(), 3);
  for (int i = 0; i < 3; ++i) {
    // Enum reserved ranges are inclusive, so the blocks are 10000–10999, 11000–11999 and
    // 12000–12999.
    EXPECT_EQ(type->reserved_range(i)->start, 10000 + 1000 * i);
    EXPECT_EQ(type->reserved_range(i)->end, 10999 + 1000 * i);
  }
  // These are the first, a middle and the last number of the three blocks.
  for (int number : {10000, 11500, 12999}) {
    EXPECT_FALSE(SemanticType_IsValid(number)) << number;
    // Reserved numbers are not valid values of the enum.
    EXPECT_TRUE(type->IsReservedNumber(number)) << number;
  }
}

TEST(PolvaneExtensionsTest, EachIsFoundByNumberOnItsExtendee) {
  const auto* field = FieldOptions::descriptor();
  const auto* message = google::protobuf::MessageOptions::descriptor();
  const auto* file = google::protobuf::FileOptions::descriptor();
  const auto kEnum = FieldDescriptor::TYPE_ENUM;
  const auto kMessage = FieldDescriptor::TYPE_MESSAGE;
  // Each row gives the extendee, field number, full name and field type. 69646961 appears twice,
  // which is allowed because extension numbers only need to be distinct per extendee.
  ExpectExtensionsByNumber({
      {google::protobuf::EnumValueOptions::descriptor(), 268862122,
       "polvane.classification.options", kMessage},
      {field, 40075780, "polvane.semantic_type", kEnum},
      {field, 40270992, "polvane.qualifier", kMessage},
      {field, 69646961, "polvane.location_qualifier", kMessage},
      {field, 40093572, "polvane.field_details", kMessage},
      {field, 40221563, "polvane.data_format", kEnum},
      {field, 40223876, "polvane.retention", kMessage},
      {message, 41149386, "polvane.msg_semantic_type", kEnum},
      {message, 41551199, "polvane.msg_qualifier", kMessage},
      {message, 69646961, "polvane.msg_location_qualifier", kMessage},
      {message, 41744383, "polvane.msg_details", kMessage},
      {message, 41909987, "polvane.msg_retention", kMessage},
      {file, 43601160, "polvane.file_vetted_for_polvane_annotations",
       FieldDescriptor::TYPE_BOOL},
      {file, 71304954, "polvane.file_vetting_status",
       FieldDescriptor::TYPE_STRING},
  });
  // The first declared field of each details message must not use packed encoding.
  EXPECT_FALSE(FieldDetails::descriptor()->field(0)->is_packed());
  EXPECT_FALSE(MessageDetails::descriptor()->field(0)->is_packed());
}

TEST(RetentionSpecTest, ContextReadsStarUnsetAndAfterClear) {
  RetentionSpec spec;
  // An unset context reads "*", not the empty string.
  EXPECT_EQ(spec.context(), "*");
  spec.set_context("logs");
  spec.set_desired_retention(RT_WEEK);
  // Clear resets every field, so has_context is false and the retention goes back to RT_DEFAULT.
  spec.Clear();
  EXPECT_FALSE(spec.has_context());
  EXPECT_EQ(spec.context(), "*");
  EXPECT_EQ(spec.desired_retention(), RT_DEFAULT);
  // Nothing is written, so no field is present after Clear.
  EXPECT_EQ(WireHex(spec), "");
}

TEST(FieldAnnotationsTest, ParseDeclaredValuesAndKeepOthersUnknown) {
  struct Case {
    const char* hex;
    bool recognised;
  };
  // semantic_type 1105 (ST_PONDRA_ID), then 10500 and 12999 from the
  // reserved blocks, then 17, which no value has.
  for (const Case& c : std::vector<Case>{
           {"a0 a0 f0 98 01 d1 08", true},
           {"a0 a0 f0 98 01 84 52", false},
           {"a0 a0 f0 98 01 c7 65", false},
           {"a0 a0 f0 98 01 11", false},
       }) {
    SCOPED_TRACE(c.hex);
    FieldOptions options;
    // All four parse. An undeclared number is kept in the unknown fields instead of setting the
    // extension.
    ASSERT_TRUE(options.ParseFromString(Bytes(c.hex)));
    EXPECT_EQ(options.HasExtension(semantic_type), c.recognised);
    // The unrecognised value is held as exactly one unknown field.
    EXPECT_EQ(options.unknown_fields().field_count(), c.recognised ? 0 : 1);
    // Recognised or not, the value is written back byte for byte.
    EXPECT_EQ(WireHex(options), c.hex);
    if (c.recognised) {
      EXPECT_EQ(options.GetExtension(semantic_type), ST_PONDRA_ID);
    }
  }
}

TEST(FieldAnnotationsTest, RetentionEntriesKeepTheirOrder) {
  FieldOptions options;
  // retention is repeated, so each AddExtension appends a new entry.
  options.AddExtension(retention)->set_desired_retention(RT_YEAR);
  options.AddExtension(retention)->set_context("backup");
  FieldOptions parsed;
  ASSERT_TRUE(parsed.ParseFromString(options.SerializeAsString()));
  ASSERT_EQ(parsed.ExtensionSize(retention), 2);
  EXPECT_EQ(parsed.GetExtension(retention, 0).desired_retention(), RT_YEAR);
  // The first entry never had its context set, so it still reads "*" after the round trip.
  EXPECT_EQ(parsed.GetExtension(retention, 0).context(), "*");
  EXPECT_EQ(parsed.GetExtension(retention, 1).context(), "backup");
}

}  // namespace
}  // namespace polvane
