/*
 * Parses the KeepIfMax2D custom operation and lowers it to two graph nodes.
 * ParseKeepIfMax2dOptions fills the attribute record from the verified option map and rejects
 * unknown keys. ParseTfLiteNodeOption checks the node, parses and size-checks the kernel, then
 * derives a same-size max-pooling record from it. IsSupported runs that parse without touching a
 * graph, while Parse builds the pooling node followed by the compare node and feeds the original
 * input to both.
 */
#include "sorvane/common/tavoro/keep_if_max_2d.h"

#include <string>
#include <vector>

#include "sorvane/common/object_reader.h"
#include "sorvane/common/tavoro/flex_options.h"
#include "sorvane/common/tavoro/parser_util.h"
#include "util/task/status_macros.h"

namespace sorvane {

absl::Status ParseKeepIfMax2dOptions(const void* data, uint32_t data_size,
                                     KeepIfMax2dPt2Attributes* attr) {
  // Absent options read as an empty map, so the record keeps its defaults: a 3x3 kernel and a
  // replace value of 0.
  ASSIGN_OR_RETURN(const flexbuffers::Map map,
                   CustomOptionsMap(data, data_size));
  return ForEachOption(
      map, [&](const std::string& key, const flexbuffers::Reference& value) {
        if (key == "kernel_width") {
          attr->kernel_width = static_cast<int32_t>(value.AsInt64());
        } else if (key == "kernel_height") {
          attr->kernel_height = static_cast<int32_t>(value.AsInt64());
        } else if (key == "replace_value") {
          attr->replace_value = static_cast<float>(value.AsDouble());
        } else {
          // ForEachOption stops here, so fields whose keys come after an unknown key are left
          // unchanged.
          return absl::InvalidArgumentError(key);
        }
        return absl::OkStatus();
      });
}

absl::Status KeepIfMax2dPt2OperationParser::ParseTfLiteNodeOption(
    const TfLiteNode* tflite_node, Pooling2DAttributes* pool_attr,
    KeepIfMax2dPt2Attributes* keep_attr) {
  RETURN_IF_ERROR(tavoro::CheckNodeOptions(tflite_node));
  // Parsed into a local, so *keep_attr is written only after the size check passes.
  KeepIfMax2dPt2Attributes keep;
  RETURN_IF_ERROR(ParseKeepIfMax2dOptions(tflite_node->custom_initial_data,
                                          tflite_node->custom_initial_data_size,
                                          &keep));
  RETURN_IF_ERROR(tavoro::CheckSize("KeepIfMax2D kernel", keep.kernel_height,
                                    keep.kernel_width));
  *keep_attr = keep;
  pool_attr->type = PoolingType::MAX;
  pool_attr->strides = HW(1, 1);
  pool_attr->kernel = HW(keep.kernel_height, keep.kernel_width);
  // With stride 1 the pooled tensor keeps the input's size; an even window
  // reaches one further up and left.
  pool_attr->padding.prepended =
      HW(keep.kernel_height / 2, keep.kernel_width / 2);
  // Prepended plus appended padding is kernel - 1 for any kernel of 1 or more (kernel 4: 2 + 1 =
  // 3), so with stride 1 the output size is in + 3 - 4 + 1 = in.
  pool_attr->padding.appended =
      HW((keep.kernel_height - 1) / 2, (keep.kernel_width - 1) / 2);
  // Only the pooled maxima are needed, not their positions.
  pool_attr->output_indices = false;
  return absl::OkStatus();
}

absl::Status KeepIfMax2dPt2OperationParser::IsSupported(
    const TfLiteContext* context, const TfLiteNode* tflite_node,
    const TfLiteRegistration* registration) {
  RETURN_IF_ERROR(tavoro::CheckVersionInputsOutputs(
      context, tflite_node, registration, /*max_version=*/0,
      /*runtime_inputs=*/1, /*outputs=*/1));
  // Both records are discarded; IsSupported needs only the parse to succeed.
  Pooling2DAttributes pool_attr;
  KeepIfMax2dPt2Attributes keep_attr;
  return ParseTfLiteNodeOption(tflite_node, &pool_attr, &keep_attr);
}

absl::Status KeepIfMax2dPt2OperationParser::Parse(
    const TfLiteNode* tflite_node, const TfLiteRegistration* /*registration*/,
    GraphFloat32* graph, ObjectReader* reader) {
  Pooling2DAttributes pool_attr;
  KeepIfMax2dPt2Attributes keep_attr;
  RETURN_IF_ERROR(ParseTfLiteNodeOption(tflite_node, &pool_attr, &keep_attr));

  Node* pool = graph->NewNode();
  pool->operation.type = ToString(OperationType::POOLING_2D);
  pool->operation.attributes = pool_attr;
  RETURN_IF_ERROR(reader->AddInput(pool, 0));
  // AddInput has just attached the node's first input, so element 0 is the model's input tensor.
  Value* input = graph->FindInputs(pool->id)[0];

  Value* pooled = graph->NewValue();
  pooled->tensor.type = input->tensor.type;
  // The pooled tensor takes the input's type and shape, which the padding above keeps equal in
  // size.
  pooled->tensor.shape = input->tensor.shape;
  RETURN_IF_ERROR(graph->SetProducer(pool->id, pooled->id));

  Node* keep = graph->NewNode();
  keep->operation.type = kKeepIfMax2dPt2Type;
  keep->operation.attributes = keep_attr;
  // The compare node reads the unpooled input and the pooled maxima, added in that order.
  RETURN_IF_ERROR(graph->AddConsumer(keep->id, input->id));
  RETURN_IF_ERROR(graph->AddConsumer(keep->id, pooled->id));
  // The operation's output comes from the compare node, so consumers see the kept-or-replaced
  // tensor.
  return reader->AddOutput(keep, 0);
}

}  // namespace sorvane
