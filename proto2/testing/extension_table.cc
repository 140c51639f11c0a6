/*
 * Checks, row by row, that the generated descriptor pool holds each expected extension under its
 * number on its extendee, with the expected full name and field type.
 */
#include "proto2/testing/extension_table.h"

#include "gtest/gtest.h"

namespace orvanta::prototest {

void ExpectExtensionsByNumber(const std::vector<ExtensionRow>& rows) {
  for (const ExtensionRow& row : rows) {
    // Every failure reported for this row carries the row's expected full name.
    SCOPED_TRACE(row.full_name);
    const google::protobuf::FieldDescriptor* extension =
        google::protobuf::DescriptorPool::generated_pool()
            ->FindExtensionByNumber(row.extendee, row.number);
    if (extension == nullptr) {
      ADD_FAILURE() << "no extension " << row.number << " on "
                    << row.extendee->full_name();
      // A missing extension is reported once and its name and type checks are skipped; the
      // remaining rows are still checked.
      continue;
    }
    EXPECT_EQ(extension->full_name(), row.full_name);
    EXPECT_EQ(extension->type(), row.type);
  }
}

}  // namespace orvanta::prototest
