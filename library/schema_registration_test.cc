// Loads the shared library as a host does and finds the schemas it
// registers at load in the process's generated descriptor pool. This
// program links none of them itself. Loading changes none of the host's
// environment.

#include <dlfcn.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "google/protobuf/descriptor.h"
#include "google/protobuf/descriptor.pb.h"
#include "google/protobuf/message.h"
#include "gtest/gtest.h"

extern char** environ;

namespace {

using ::google::protobuf::DescriptorPool;
using ::google::protobuf::FileDescriptor;
using ::google::protobuf::MessageFactory;

void* LoadLibrary() {
  void* handle = dlopen(ORV_QUELVIN_ML_PATH, RTLD_NOW | RTLD_LOCAL);
  EXPECT_NE(handle, nullptr) << dlerror();
  return handle;
}

TEST(SchemaRegistrationTest, FilesMessagesAndOptionsAreThereAfterLoading) {
  void* handle = LoadLibrary();
  ASSERT_NE(handle, nullptr);
  const DescriptorPool* pool = DescriptorPool::generated_pool();
  for (const char* name : {
           "storage/polvane/annotations/proto/retention_annotations.proto",
           "storage/polvane/annotations/proto/polvane_classification.proto",
           "storage/polvane/annotations/proto/semantic_annotations.proto",
           "logs/proto/logs_annotations/logs_annotations.proto",
           "frameworks/testing/callecho/processors/callecho_field_option.proto",
           "security/kelpar/proto/core/kelpar_core.proto",
           "net/base/qos.proto",
           "security/credentials/proto/justification.proto",
           "security/credentials/proto/principal.proto",
           "identity/swalbe/proto/platform_options.proto",
           "identity/swalbe/proto/universe.proto",
           "proto2/bridge/message_set.proto",
           "security/credentials/proto/data_access_token_scope.proto",
           "security/data_access/proto/standard_dat_scope.proto",
           "security/kelpar/proto/kelpar.proto",
           "security/credentials/proto/iam_request_attributes.proto",
           "security/credentials/proto/authenticator.proto",
           "security/credentials/proto/end_user_credentials.proto",
           "net/rpc/rpc-authority.proto",
           "tech/file/proto/blob_types.proto",
           "tech/file/proto/types.proto",
           "file/base/options.proto",
           "file/base/encryptionoptions.proto",
           "file/base/fileproperties.proto",
           "file/base/setstatoptions.proto",
           "file/base/filesystem.proto",
           "stats/io/proto/expvar.proto",
           "stats/io/proto/expvar_typed.proto",
       }) {
    SCOPED_TRACE(name);
    const FileDescriptor* file = pool->FindFileByName(name);
    ASSERT_NE(file, nullptr);
    for (int i = 0; i < file->message_type_count(); ++i) {
      EXPECT_NE(MessageFactory::generated_factory()->GetPrototype(
                    file->message_type(i)),
                nullptr)
          << file->message_type(i)->full_name();
    }
  }

  // A consumer reads an annotation through descriptors alone: the option
  // parsed as a registered extension, not as an unknown field.
  const auto* user_id =
      pool->FindMessageTypeByName("security.credentials.PondraUserProto")
          ->FindFieldByName("user_id");
  const auto* semantic_type =
      pool->FindExtensionByName("polvane.semantic_type");
  ASSERT_NE(semantic_type, nullptr);
  const google::protobuf::Message& options = user_id->options();
  EXPECT_EQ(options.GetReflection()->GetEnumValue(options, semantic_type),
            1105);  // ST_PONDRA_ID

  // A message-set item parses into the payload registered for its number.
  std::unique_ptr<google::protobuf::Message> set(
      MessageFactory::generated_factory()
          ->GetPrototype(
              pool->FindMessageTypeByName("proto2.bridge.MessageSet"))
          ->New());
  // Type id 152383528, payload {undeleted_files: 3}.
  ASSERT_TRUE(set->ParseFromString(
      std::string("\x0b\x10\xa8\xe0\xd4\x48\x1a\x02\x10\x03\x0c", 11)));
  std::vector<const google::protobuf::FieldDescriptor*> fields;
  set->GetReflection()->ListFields(*set, &fields);
  ASSERT_EQ(fields.size(), 1u);
  EXPECT_EQ(fields[0]->full_name(),
            "file.DeleteRecursed.message_set_extension");
  set.reset();
  EXPECT_EQ(dlclose(handle), 0);
}

TEST(SchemaRegistrationTest, ReloadingKeepsTheProcessAndItsSchemas) {
  for (int i = 0; i < 3; ++i) {
    void* handle = LoadLibrary();
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(dlclose(handle), 0);
  }
  EXPECT_NE(DescriptorPool::generated_pool()->FindMessageTypeByName(
                "security.credentials.PrincipalProto"),
            nullptr);
}

std::set<std::string> EnvironmentVariables() {
  std::set<std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    variables.insert(*entry);
  }
  return variables;
}

// The environment as the cases start, before any of them loads the library.
std::set<std::string>& HostEnvironment() {
  static auto* const variables = new std::set<std::string>();
  return *variables;
}
class HostEnvironmentSnapshot : public ::testing::Environment {
 public:
  void SetUp() override { HostEnvironment() = EnvironmentVariables(); }
};
::testing::Environment* const kSnapshot =
    ::testing::AddGlobalTestEnvironment(new HostEnvironmentSnapshot);

// The environment is the host's: loading the library changes none of it (a
// test helper once came along and turned off the host's GPU shader cache).
TEST(LibraryLoadTest, LoadingLeavesTheHostsEnvironmentAlone) {
  void* handle = LoadLibrary();
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(dlclose(handle), 0);
  const std::set<std::string> now = EnvironmentVariables();
  for (const std::string& variable : now) {
    EXPECT_EQ(HostEnvironment().count(variable), 1u)
        << "Set at load: " << variable;
  }
  for (const std::string& variable : HostEnvironment()) {
    EXPECT_EQ(now.count(variable), 1u) << "Changed at load: " << variable;
  }
}

}  // namespace
