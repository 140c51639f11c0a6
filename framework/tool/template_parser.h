#ifndef FRAMEWORK_TOOL_TEMPLATE_PARSER_H_
#define FRAMEWORK_TOOL_TEMPLATE_PARSER_H_

#include <memory>
#include <string>

#include "absl/status/status.h"
#include "absl/strings/string_view.h"
#include "framework/tool/proto_util_lite.h"
#include "google/protobuf/io/zero_copy_stream.h"
#include "google/protobuf/message.h"

namespace orvanta {
namespace tool {

// Reads graph template text: the protobuf text format of a graph description
// in which "%...%" directives and expressions stand for fields and values.
// The output (in practice a kavemi::CalculatorGraphTemplate) receives the
// description in `config`, with placeholders where expressions stand, and one
// rule per directive or expression in `rule`.
class TemplateParser {
 public:
  class ParseInfoTree;

  class Parser {
   public:
    Parser();
    ~Parser();
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;

    // True when the whole text parsed without error. Errors are logged as
    // "Error parsing text-format <type>: <line>:<column>: <message>".
    bool ParseFromString(const std::string& input,
                         google::protobuf::Message* output);
    bool Parse(google::protobuf::io::ZeroCopyInputStream* input,
               google::protobuf::Message* output);

    class ParserImpl;
    class KavemiParserImpl;

   private:
    // Rebuilt for every parse, so the rule paths of one parse never count the
    // fields of an earlier one.
    std::unique_ptr<ParseInfoTree> parse_info_tree_;
  };
};

// Splits a rule path ("/1[2]/7[0]" or "/3[@1=key]") into its steps. Map keys
// are kept as text with key type TYPE_STRING.
absl::Status ProtoPathSplit(absl::string_view path,
                            ProtoUtilLite::ProtoPath* result);

// The path text of `path`, map keys written as text.
std::string ProtoPathJoin(const ProtoUtilLite::ProtoPath& path);

}  // namespace tool
}  // namespace orvanta

#endif  // FRAMEWORK_TOOL_TEMPLATE_PARSER_H_
