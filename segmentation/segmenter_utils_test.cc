/*
 * Tests ReadSegmentationSpec on models built in memory. MetadataBytes serializes segmenter
 * metadata, and each optional field of Metadata decides whether that field is written. Model wraps
 * those bytes in a one-input, one-output model through ModelEditor and then applies an optional
 * edit. Read runs the byte overload on the result. Table-driven cases cover alpha layers,
 * activation codes and each rejection with its status code and message; the last test calls the
 * metadata loader directly with no identifier.
 */
#include "compat/tflite/schema/schema_generated.h"
#include "segmentation/segmenter_utils.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "flatbuffers/flatbuffers.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "segmentation/metadata_utils.h"
#include "segmentation/segmenter_metadata_generated.h"
#include "segmentation/tflite_flatbuffer_utils.h"
#include "sorvane/testing/model_editor/model_editor.h"

namespace research::nubrix::api {
namespace {

using ::orvanta::model_tools::ModelEditor;
using ::testing::HasSubstr;

// Segmenter metadata as the fields are set; absent ones are left out.
struct Metadata {
  // The defaults form an accepted spec: two layers, and one output layer with activation code 3
  // (softmax) and layer index 1. As the tests use fb::OutputLayer, the second argument is the
  // activation code and the third is the layer index.
  std::optional<int> number_of_layers = 2;
  std::optional<std::vector<fb::OutputLayer>> output_layers =
      std::vector<fb::OutputLayer>{fb::OutputLayer(0, 3, 1)};
  // -1 is negative, so the reader leaves the previous-mask alpha off.
  std::optional<int> layer_to_set_as_alpha = -1;
};

// The identifier can be overridden so that a case can write metadata under a different identifier
// and expect it to be rejected.
std::string MetadataBytes(const Metadata& m, const char* identifier = "SEMD") {
  flatbuffers::FlatBufferBuilder builder;
  flatbuffers::Offset<flatbuffers::Vector<const fb::OutputLayer*>> layers;
  // The vector is built before the table builder starts, because a flatbuffer object cannot be
  // built while a table is under construction.
  if (m.output_layers) layers = builder.CreateVectorOfStructs(*m.output_layers);
  fb::SegmenterMetadataBuilder table(builder);
  if (m.number_of_layers) table.add_number_of_layers(*m.number_of_layers);
  if (m.output_layers) table.add_output_layers(layers);
  if (m.layer_to_set_as_alpha) {
    // Written even when equal to the default, to tell present from absent.
    builder.ForceDefaults(true);
    table.add_layer_to_set_as_alpha(*m.layer_to_set_as_alpha);
    // ForceDefaults is switched off again so that only this field is forced.
    builder.ForceDefaults(false);
  }
  // Finishing with an identifier writes it just after the root offset, which is where the reader
  // looks for "SEMD".
  builder.Finish(table.Finish(), identifier);
  return std::string(reinterpret_cast<const char*>(builder.GetBufferPointer()),
                     builder.GetSize());
}

// A model with one [1, 257, 129, 3] input, one [1, 257, 129, 2] output and
// the metadata in the buffer `metadata_buffer[0]` names; `edit` changes it.
std::string Model(const std::string& metadata,
                  const std::function<void(ModelEditor&)>& edit = nullptr) {
  ModelEditor editor;
  editor.SetInputs({editor.AddTensor("image", tflite::TensorType_FLOAT32,
                                     {1, 257, 129, 3})});
  editor.SetOutputs(
      {editor.AddTensor("mask", tflite::TensorType_FLOAT32, {1, 257, 129, 2})});
  // metadata_buffer lists buffer indices, and here it points at the single buffer just added with
  // the metadata bytes.
  editor.model().metadata_buffer = {editor.AddBuffer(metadata)};
  // The edit runs after the defaults are set, so it can replace shapes, inputs, outputs, buffers
  // or metadata indices before serialization.
  if (edit) edit(editor);
  return editor.Serialize();
}

std::string ModelWith(const Metadata& m) { return Model(MetadataBytes(m)); }

absl::StatusOr<SegmentationSpecV0> Read(const std::string& bytes) {
  return ReadSegmentationSpec(absl::MakeConstSpan(bytes.data(), bytes.size()));
}

// Shapes are read as NHWC: {3, 240, 320, 4} gives height 240, width 320 and channels 4. The batch
// sizes 3 and 5 are not part of the spec and do not cause a failure.
TEST(SegmenterUtilsTest, ReadsTheSpecOfAModel) {
  const std::string bytes = Model(MetadataBytes({}), [](ModelEditor& e) {
    e.subgraph().tensors[0]->shape = {3, 240, 320, 4};
    e.subgraph().tensors[1]->shape = {5, 120, 160, 2};
  });
  absl::StatusOr<SegmentationSpecV0> spec = Read(bytes);
  ASSERT_TRUE(spec.ok()) << spec.status();
  EXPECT_EQ(spec->input_shape.width, 320);
  EXPECT_EQ(spec->input_shape.height, 240);
  EXPECT_EQ(spec->input_shape.channels, 4);
  EXPECT_EQ(spec->output_shape.width, 160);
  EXPECT_EQ(spec->output_shape.height, 120);
  EXPECT_EQ(spec->output_shape.channels, 2);
  // Index 1 comes from the default output layer, not from the tensor shapes.
  EXPECT_EQ(spec->output_layer_index, 1);
  EXPECT_FALSE(spec->set_previous_mask_as_alpha);
  EXPECT_EQ(spec->activation, kActivationSoftmax);
}

TEST(SegmenterUtilsTest, LayerToSetAsAlpha) {
  struct Case {
    std::optional<int> alpha;
    int layer;
    bool expected;
  };
  // Each case is {alpha, layer, expected}. Every negative alpha leaves the feedback off whatever
  // the layer is. Alpha is on only when it is absent or equal to the layer.
  for (const Case& c : std::vector<Case>{{-1, 0, false},
                                         {-1, 1, false},
                                         {-7, 0, false},
                                         {std::nullopt, 0, true},
                                         {0, 0, true},
                                         {1, 1, true}}) {
    // The trace key is alpha times 10 plus layer: alpha -1 with layer 1 gives -9, and an absent
    // alpha counts as 999, giving 9990.
    SCOPED_TRACE(c.alpha.value_or(999) * 10 + c.layer);
    Metadata m;
    m.layer_to_set_as_alpha = c.alpha;
    m.output_layers = {fb::OutputLayer(0, 3, c.layer)};
    absl::StatusOr<SegmentationSpecV0> spec = Read(ModelWith(m));
    ASSERT_TRUE(spec.ok()) << spec.status();
    EXPECT_EQ(spec->set_previous_mask_as_alpha, c.expected);
    EXPECT_EQ(spec->output_layer_index, c.layer);
  }
}

TEST(SegmenterUtilsTest, ActivationCodes) {
  struct Case {
    int code;
    int channels;
    ActivationFn expected;
  };
  // Code 1 passes with both 1 and 2 channels; codes 0 and 3 both give softmax.
  for (const Case& c : std::vector<Case>{{0, 2, kActivationSoftmax},
                                         {1, 1, kActivationNone},
                                         {1, 2, kActivationNone},
                                         {2, 1, kActivationSigmoid},
                                         {3, 2, kActivationSoftmax}}) {
    SCOPED_TRACE(c.code * 10 + c.channels);
    Metadata m;
    m.output_layers = {fb::OutputLayer(0, c.code, 1)};
    absl::StatusOr<SegmentationSpecV0> spec =
        Read(Model(MetadataBytes(m), [&](ModelEditor& e) {
          // Only the channel dimension of the output tensor changes; the other dimensions keep the
          // default 1, 257 and 129.
          e.subgraph().tensors[1]->shape[3] = c.channels;
        }));
    ASSERT_TRUE(spec.ok()) << spec.status();
    EXPECT_EQ(spec->activation, c.expected);
  }
}

// Each rejected model with the error code and the text it must carry.
TEST(SegmenterUtilsTest, RejectsWithItsMessage) {
  // Default metadata, with an edit to the model itself.
  auto edited = [](std::function<void(ModelEditor&)> edit) {
    return Model(MetadataBytes({}), edit);
  };
  // A default model whose metadata fields are edited.
  auto metadata = [](std::function<void(Metadata&)> edit) {
    Metadata m;
    edit(m);
    return ModelWith(m);
  };
  // A single output layer with the given activation code, plus an output tensor with that many
  // channels.
  auto activation = [](int code, int channels) {
    Metadata m;
    m.output_layers = {fb::OutputLayer(0, code, 1)};
    return Model(MetadataBytes(m), [=](ModelEditor& e) {
      e.subgraph().tensors[1]->shape[3] = channels;
    });
  };
  // A flatbuffer, but not a model: the metadata on its own.
  const std::string not_a_model = MetadataBytes({});
  struct Case {
    const char* name;
    std::string bytes;
    absl::StatusCode code;
    std::string message;
  };
  const absl::StatusCode kInternal = absl::StatusCode::kInternal;
  // Cases follow the reading order: model bytes, metadata buffer index and data, metadata table,
  // subgraph, input, output, and last the activation.
  for (const Case& c : std::vector<Case>{
           {"empty", "", kInternal, "Model data is empty."},
           {"garbage", "not a model at all", kInternal,
            "Model verification failed."},
           {"other identifier", not_a_model, kInternal,
            "Model verification failed."},
           {"no metadata buffer",
            edited([](ModelEditor& e) { e.model().metadata_buffer.clear(); }),
            kInternal, "Metadata is missing."},
           {"index -1", edited([](ModelEditor& e) {
              // The expected message names -1, so the first entry is the one read even though a
              // second entry follows it.
              e.model().metadata_buffer = {-1, 1};
            }),
            kInternal, "Invalid metadata buffer index -1"},
           {"index past the buffers", edited([](ModelEditor& e) {
              // This index is one past the last buffer, and the expected text gives it as 2.
              e.model().metadata_buffer = {
                  static_cast<int>(e.model().buffers.size())};
            }),
            kInternal, "Invalid metadata buffer index 2"},
           {"no buffers", edited([](ModelEditor& e) {
              // With no buffers left, even index 0 is out of range.
              e.model().buffers.clear();
              e.model().metadata_buffer = {0};
            }),
            kInternal, "Invalid metadata buffer index 0"},
           {"no data", Model(""), kInternal, "Metadata buffer data was null"},
           {"short data", Model("SEMD"), kInternal,
            "Metadata has no identifier: SEMD"},
           {"other metadata", Model(MetadataBytes({}, "FDMD")), kInternal,
            "Metadata has no identifier: SEMD"},
           {"corrupt metadata",
            Model(std::string("\xF0\x00\x00\x00SEMD\x00\x00\x00\x00", 12)),
            kInternal, "Metadata buffer verification failed, identifier: SEMD"},
           {"no layer count",
            metadata([](Metadata& m) { m.number_of_layers.reset(); }),
            kInternal,
            "Only one or two layers segmentation is supported right now."},
           {"three layers",
            metadata([](Metadata& m) { m.number_of_layers = 3; }), kInternal,
            "Only one or two layers segmentation is supported right now."},
           {"no output layers",
            metadata([](Metadata& m) { m.output_layers.reset(); }), kInternal,
            "Exactly one output layer is supported right now."},
           {"two output layers", metadata([](Metadata& m) {
              // Both entries are well formed, but a count of two fails the exactly-one check.
              m.output_layers = {fb::OutputLayer(0, 3, 0),
                                 fb::OutputLayer(0, 3, 1)};
            }),
            kInternal, "Exactly one output layer is supported right now."},
           {"alpha of another layer", metadata([](Metadata& m) {
              m.output_layers = {fb::OutputLayer(0, 3, 0)};
              // Alpha 1 does not match output layer 0, so the alpha check fails.
              m.layer_to_set_as_alpha = 1;
            }),
            kInternal,
            "Only support single output layer as previous frame alpha."},
           {"no subgraphs",
            edited([](ModelEditor& e) { e.model().subgraphs.clear(); }),
            kInternal, "Incorrect model - must have at least one subgraph."},
           {"no inputs", edited([](ModelEditor& e) { e.SetInputs({}); }),
            kInternal, "Model must have only one input."},
           {"two inputs", edited([](ModelEditor& e) {
              // Tensors 0 and 1 both exist, so only the count of inputs is at fault.
              e.SetInputs({0, 1});
            }),
            kInternal, "Model must have only one input."},
           {"input index out of range",
            edited([](ModelEditor& e) { e.SetInputs({7}); }), kInternal,
            "Incorrect model - input tensor index 7 is out of range."},
           {"input of rank 3", edited([](ModelEditor& e) {
              // A rank-3 shape is rejected before its channel count is looked at.
              e.subgraph().tensors[0]->shape = {257, 129, 3};
            }),
            kInternal, "Incorrect model - input tensor must have 4 dimensions"},
           {"input without shape",
            edited([](ModelEditor& e) { e.subgraph().tensors[0]->shape = {}; }),
            kInternal, "Incorrect model - input tensor must have 4 dimensions"},
           {"two-channel input", edited([](ModelEditor& e) {
              // Two input channels fall outside the accepted 3 or 4.
              e.subgraph().tensors[0]->shape[3] = 2;
            }),
            kInternal, "Model input has to be 3 or 4 channels input."},
           {"no outputs", edited([](ModelEditor& e) { e.SetOutputs({}); }),
            kInternal, "Model must have only one output."},
           {"two outputs", edited([](ModelEditor& e) {
              // Listing the same tensor twice still counts as two outputs.
              e.SetOutputs({1, 1});
            }),
            kInternal, "Model must have only one output."},
           {"output index out of range",
            edited([](ModelEditor& e) { e.SetOutputs({-2}); }), kInternal,
            "Incorrect model - output tensor index -2 is out of range."},
           {"output of rank 2", edited([](ModelEditor& e) {
              e.subgraph().tensors[1]->shape = {257, 2};
            }),
            kInternal,
            "Incorrect model - output tensor must have 4 dimensions"},
           {"three-channel output", edited([](ModelEditor& e) {
              // Three output channels fall outside the accepted 1 or 2.
              e.subgraph().tensors[1]->shape[3] = 3;
            }),
            kInternal, "Model output has to be 1 or 2 channels output."},
           {"unknown activation, 1 channel", activation(0, 1), kInternal,
            "Incorrect output number of channels for UNKNOWN (SOFTMAX) "
            "post-processing activation function."},
           {"sigmoid, 2 channels", activation(2, 2), kInternal,
            "Expected 1 output channel for SIGMOID, but got 2 channels "
            "instead."},
           {"softmax, 1 channel", activation(3, 1), kInternal,
            "Expected 2 output channels for SOFTMAX, but got 1 channels "
            "instead."},
           {"activation 4", activation(4, 2), absl::StatusCode::kUnimplemented,
            "Unknown model activation function."},
           {"activation -1", activation(-1, 2),
            absl::StatusCode::kUnimplemented,
            "Unknown model activation function."},
       }) {
    SCOPED_TRACE(c.name);
    absl::StatusOr<SegmentationSpecV0> spec = Read(c.bytes);
    ASSERT_FALSE(spec.ok());
    EXPECT_EQ(spec.status().code(), c.code);
    // Messages are matched as substrings because they can carry extra text, such as the failed
    // condition that the next test looks for.
    EXPECT_THAT(spec.status().message(), HasSubstr(c.message));
  }
}

// A failed check names its condition in the message: empty data gives "!model_data.empty()", and a
// count of 5 gives the layer-count condition.
TEST(SegmenterUtilsTest, ChecksNameTheFailedCondition) {
  absl::StatusOr<SegmentationSpecV0> spec = Read("");
  ASSERT_FALSE(spec.ok());
  EXPECT_THAT(spec.status().message(), HasSubstr("!model_data.empty()"));
  Metadata m;
  m.number_of_layers = 5;
  spec = Read(ModelWith(m));
  ASSERT_FALSE(spec.ok());
  EXPECT_THAT(spec.status().message(),
              HasSubstr("metadata_fb->number_of_layers() == 1 || "
                        "metadata_fb->number_of_layers() == 2"));
}

// With a null identifier, no identifier is checked and the metadata buffer is only verified.
TEST(MetadataUtilsTest, WithoutIdentifierVerifiesTheBufferOnly) {
  const std::string good = ModelWith({});
  absl::StatusOr<const tflite::Model*> model =
      VerifyAndGetModel(absl::MakeConstSpan(good.data(), good.size()));
  ASSERT_TRUE(model.ok()) << model.status();
  absl::StatusOr<const fb::SegmenterMetadata*> metadata =
      VerifyAndLoadMetadata<fb::SegmenterMetadata>(**model, nullptr);
  ASSERT_TRUE(metadata.ok()) << metadata.status();
  EXPECT_EQ((*metadata)->number_of_layers(), 2);

  // Four bytes: too short to verify, with no identifier asked for.
  const std::string short_data = Model("SEMD");
  model = VerifyAndGetModel(
      absl::MakeConstSpan(short_data.data(), short_data.size()));
  ASSERT_TRUE(model.ok()) << model.status();
  metadata = VerifyAndLoadMetadata<fb::SegmenterMetadata>(**model, nullptr);
  // Without an identifier, the four bytes fail in verification, and the message has no identifier
  // suffix.
  ASSERT_FALSE(metadata.ok());
  EXPECT_THAT(metadata.status().message(),
              HasSubstr("Metadata buffer verification failed."));
}

}  // namespace
}  // namespace research::nubrix::api
