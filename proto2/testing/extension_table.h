#ifndef PROTO2_TESTING_EXTENSION_TABLE_H_
#define PROTO2_TESTING_EXTENSION_TABLE_H_

#include <string>
#include <vector>

#include "google/protobuf/descriptor.h"

namespace orvanta::prototest {

// One extension as a schema declares it.
struct ExtensionRow {
  const google::protobuf::Descriptor* extendee;
  int number;
  std::string full_name;
  google::protobuf::FieldDescriptor::Type type;
};

// Fails the current test for each row that the generated pool does not hold
// as declared: looked up by number on its extendee, then compared by name
// and type.
void ExpectExtensionsByNumber(const std::vector<ExtensionRow>& rows);

}  // namespace orvanta::prototest

#endif  // PROTO2_TESTING_EXTENSION_TABLE_H_
