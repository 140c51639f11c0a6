/*
 * Turns metadata JSON into binary FlatBuffer bytes by loading the built-in schema into a
 * flatbuffers::Parser, parsing the JSON against it, and copying out the builder's finished buffer.
 */
#include "image_search/task/metadata/metadata_json.h"

#include <string>

#include "absl/strings/str_cat.h"
#include "flatbuffers/idl.h"

namespace orvanta::model_tools {

extern const char kMetadataSchemaText[];  // generated from the .fbs

absl::StatusOr<std::string> MetadataFromJson(absl::string_view json) {
  flatbuffers::Parser parser;
  // A schema failure is reported as internal, since the schema text is compiled in and is not
  // caller input.
  if (!parser.Parse(kMetadataSchemaText)) {
    return absl::InternalError(
        absl::StrCat("Metadata schema does not parse: ", parser.error_));
  }
  // Parse takes a null-terminated C string, and a string_view need not end in one.
  const std::string text(json);
  if (!parser.Parse(text.c_str())) {
    return absl::InvalidArgumentError(
        absl::StrCat("Invalid metadata JSON: ", parser.error_));
  }
  // The bytes are copied out because the builder belongs to the parser, which is destroyed on
  // return.
  return std::string(
      reinterpret_cast<const char*>(parser.builder_.GetBufferPointer()),
      parser.builder_.GetSize());
}

}  // namespace orvanta::model_tools
