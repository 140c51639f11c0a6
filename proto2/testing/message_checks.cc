/*
 * Test checks of generated protobuf messages. Each check finds its type by full name through
 * NewGeneratedMessage and reads its fixture as spaced hex, using Bytes to get raw bytes and
 * WireHex to spell a message back. Each check first sets a trace naming the type and fixture, then
 * returns early when the type is missing, since that lookup has already failed the test. The
 * round-trip check compares text-format input with the fixture in both directions. The other two
 * parse partially, so unknown or incomplete data is kept and can be serialised back for
 * comparison.
 */
#include "proto2/testing/message_checks.h"

#include <string>
#include <vector>

#include "google/protobuf/arena.h"
#include "google/protobuf/descriptor.h"
#include "google/protobuf/text_format.h"
#include "google/protobuf/util/message_differencer.h"
#include "gtest/gtest.h"
#include "proto2/testing/wire_bytes.h"

namespace orvanta::prototest {

using ::google::protobuf::Message;

std::unique_ptr<Message> NewGeneratedMessage(absl::string_view full_name) {
  const google::protobuf::Descriptor* type =
      google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(
          std::string(full_name));
  if (type == nullptr) {
    ADD_FAILURE() << "no generated message type " << full_name;
    return nullptr;
  }
  // GetPrototype gives the factory's default instance; New() makes a fresh empty message of the
  // same type, owned by the returned pointer.
  return std::unique_ptr<Message>(
      google::protobuf::MessageFactory::generated_factory()
          ->GetPrototype(type)
          ->New());
}

void ExpectWireBothWays(absl::string_view full_name, absl::string_view text,
                        absl::string_view hex) {
  SCOPED_TRACE(std::string(full_name) + " {" + std::string(text) + "}");
  std::unique_ptr<Message> message = NewGeneratedMessage(full_name);
  if (message == nullptr) return;
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(std::string(text),
                                                            message.get()));
  EXPECT_EQ(WireHex(*message), hex);

  // A separate empty instance of the same type, so the parse-back does not start from, or merge
  // into, the text-parsed message.
  std::unique_ptr<Message> parsed(message->New());
  ASSERT_TRUE(parsed->ParseFromString(Bytes(hex)));
  EXPECT_TRUE(
      google::protobuf::util::MessageDifferencer::Equals(*parsed, *message));
}

void ExpectOnlyUnknownFields(absl::string_view full_name,
                             absl::string_view hex) {
  SCOPED_TRACE(std::string(full_name) + " " + std::string(hex));
  std::unique_ptr<Message> message = NewGeneratedMessage(full_name);
  if (message == nullptr) return;
  ASSERT_TRUE(message->ParsePartialFromString(Bytes(hex)));
  std::vector<const google::protobuf::FieldDescriptor*> set;
  message->GetReflection()->ListFields(*message, &set);
  // gtest builds the streamed text only when the expectation fails, so front() is read only when
  // the list is not empty.
  EXPECT_TRUE(set.empty()) << set.front()->full_name() << " is set";
  // Bytes of fields the type does not know are kept as unknown fields and written back, so the
  // fixture must come back byte for byte.
  EXPECT_EQ(WireHex(*message), hex);
}

void ExpectInitialised(absl::string_view full_name, absl::string_view hex,
                       bool initialised) {
  SCOPED_TRACE(std::string(full_name) + " " + std::string(hex));
  std::unique_ptr<Message> message = NewGeneratedMessage(full_name);
  if (message == nullptr) return;
  // The full parse returns false when required fields are missing; the partial parse then reloads
  // the same bytes, so the checks below see all of them either way.
  EXPECT_EQ(message->ParseFromString(Bytes(hex)), initialised);
  ASSERT_TRUE(message->ParsePartialFromString(Bytes(hex)));
  EXPECT_EQ(message->IsInitialized(), initialised);
  EXPECT_EQ(WireHex(*message), hex);
}

void ExpectEveryMessageBuildsOnAnArena(absl::string_view file_name) {
  SCOPED_TRACE(file_name);
  const google::protobuf::FileDescriptor* file =
      google::protobuf::DescriptorPool::generated_pool()->FindFileByName(
          std::string(file_name));
  ASSERT_NE(file, nullptr);
  // Declared before the loop so that it outlives every message made in it; the messages belong to
  // the arena and are never deleted one by one.
  google::protobuf::Arena arena;
  for (int i = 0; i < file->message_type_count(); ++i) {
    SCOPED_TRACE(file->message_type(i)->full_name());
    Message* message = google::protobuf::MessageFactory::generated_factory()
                           ->GetPrototype(file->message_type(i))
                           ->New(&arena);
    EXPECT_EQ(message->GetArena(), &arena);
  }
}

}  // namespace orvanta::prototest
