/*
 * Tests the parser interface's defaults. The unsupported parser refuses both calls without
 * touching the graph. A minimal subclass inherits an empty variable-input map.
 */
#include "sorvane/common/operation_parser.h"

#include <memory>

#include "gtest/gtest.h"

namespace sorvane {
namespace {

// A parser that overrides only what it must.
class AddingParser : public TFLiteOperationParser {
 public:
  absl::Status Parse(const TfLiteNode*, const TfLiteRegistration*,
                     GraphFloat32* graph, ObjectReader*) override {
    graph->NewNode();
    return absl::OkStatus();
  }
  absl::Status IsSupported(const TfLiteContext*, const TfLiteNode*,
                           const TfLiteRegistration*) override {
    return absl::OkStatus();
  }
};

// The reader is null here; the unsupported parser never reads its arguments, so this call still
// returns its status.
TEST(OperationParserTest, UnsupportedParserRefusesBothCalls) {
  std::unique_ptr<TFLiteOperationParser> parser =
      std::make_unique<UnsupportedOperationParser>();
  GraphFloat32 graph;
  TfLiteNode node{};
  TfLiteRegistration registration{};
  TfLiteContext context{};
  const absl::Status expected =
      absl::UnimplementedError("Operation is not supported.");
  EXPECT_EQ(parser->IsSupported(&context, &node, &registration), expected);
  EXPECT_EQ(parser->Parse(&node, &registration, &graph, nullptr), expected);
  EXPECT_TRUE(graph.nodes().empty());
  // The base class default holds even after a failed Parse.
  EXPECT_TRUE(parser->GetNewValueIdsForVariableInputNodes().empty());
}

TEST(OperationParserTest, DefaultVariableInputMapIsEmpty) {
  std::unique_ptr<TFLiteOperationParser> parser =
      std::make_unique<AddingParser>();
  GraphFloat32 graph;
  // Null node and registration are accepted only because AddingParser ignores them.
  ASSERT_TRUE(parser->Parse(nullptr, nullptr, &graph, nullptr).ok());
  EXPECT_EQ(graph.nodes().size(), 1u);
  EXPECT_TRUE(parser->GetNewValueIdsForVariableInputNodes().empty());
}

}  // namespace
}  // namespace sorvane
