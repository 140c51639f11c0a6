// Adapts TensorFlow Lite models for our graphs and tests.
//
//   model_tool summary IN
//   model_tool rename-tensor IN OUT OLD_NAME NEW_NAME
//   model_tool gather-output IN OUT INDICES_FILE OUTPUT_NAME
//       Appends a selection of the listed class indices (whitespace-
//       separated) along the last axis of output 0 and makes its result the
//       only output, named OUTPUT_NAME, with output 0's type and
//       quantization.
//   model_tool adapt-segmenter IN OUT CLASS
//       Makes a float segmentation model with [-1, 1] input and per-class
//       scores our segmenter's model: [0, 1] input, output
//       (log(1 - p), log p) for the softmax probability p of CLASS, and
//       "SEMD" segmenter metadata.
//   model_tool adapt-segmenter-mask IN OUT CLASS
//       The same model as the Vulkan road's person mask: [0, 1] input, one
//       output [1, H, W, 1], the softmax probability of CLASS.
//   model_tool adapt-face-detector IN OUT
//       Makes the slim 320x240 face detector a version-1 "FDMD" face
//       detector: decoded boxes against the metadata's anchors and
//       face-minus-background logits, with constant shapes only.
//   model_tool set-metadata IN OUT METADATA_JSON [FILE...]
//       Sets the TFLITE_METADATA buffer from JSON in the metadata schema and
//       attaches the FILEs (under their base names) as associated files.
//   model_tool stand-in ROLE OUT
//       Writes the stand-in model of ROLE for relighting: "normals" or
//       "albedo" (constant), or "light" (the environment-light probe of a
//       face crop).
//   model_tool stand-in-classifier IN OUT
//       Writes a cheap stand-in of the image classifier IN with its input,
//       output and metadata (for fuzzing the code around it).

#include <algorithm>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "compat/tflite/schema/schema_generated.h"
#include "image_search/task/metadata/metadata_json.h"
#include "tools/model_adapters.h"
#include "sorvane/testing/model_editor/model_editor.h"
#include "relighting/stand_in_models.h"

namespace orvanta::model_tools {
namespace {

absl::StatusOr<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream contents;
  if (!in || !(contents << in.rdbuf())) {
    return absl::NotFoundError(absl::StrCat("Cannot read ", path));
  }
  return std::move(contents).str();
}

absl::Status WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) return absl::InternalError(absl::StrCat("Cannot write ", path));
  return absl::OkStatus();
}

absl::StatusOr<ModelEditor> Load(const std::string& path) {
  absl::StatusOr<std::string> bytes = ReadFile(path);
  if (!bytes.ok()) return bytes.status();
  return ModelEditor::FromBytes(*bytes);
}

std::string Shape(const std::vector<int>& shape) {
  std::string text = "[";
  for (size_t i = 0; i < shape.size(); ++i) {
    absl::StrAppend(&text, i ? "," : "", shape[i]);
  }
  return text + "]";
}

absl::Status Summary(const std::string& in) {
  absl::StatusOr<ModelEditor> editor = Load(in);
  if (!editor.ok()) return editor.status();
  tflite::SubGraphT& g = editor->subgraph();
  auto print = [&](const char* what, const std::vector<int>& indices) {
    for (int i : indices) {
      const tflite::TensorT& t = *g.tensors.at(i);
      std::cout << what << " " << i << " \"" << t.name << "\" "
                << tflite::EnumNameTensorType(t.type) << Shape(t.shape) << "\n";
    }
  };
  print("input", g.inputs);
  print("output", g.outputs);
  for (const auto& op : g.operators) {
    const auto& code = *editor->model().operator_codes.at(op->opcode_index);
    const auto builtin = static_cast<tflite::BuiltinOperator>(
        std::max<int>(code.builtin_code, code.deprecated_builtin_code));
    std::cout << "op "
              << (code.custom_code.empty()
                      ? tflite::EnumNameBuiltinOperator(builtin)
                      : code.custom_code.c_str())
              << "\n";
  }
  for (const auto& m : editor->model().metadata) {
    std::cout << "metadata \"" << m->name << "\"\n";
  }
  return absl::OkStatus();
}

absl::Status RenameTensor(const std::string& in, const std::string& out,
                          const std::string& from, const std::string& to) {
  absl::StatusOr<ModelEditor> editor = Load(in);
  if (!editor.ok()) return editor.status();
  absl::StatusOr<int> tensor = editor->FindTensor(from);
  if (!tensor.ok()) return tensor.status();
  if (auto s = editor->RenameTensor(*tensor, to); !s.ok()) return s;
  return WriteFile(out, editor->Serialize());
}

absl::Status GatherOutput(const std::string& in, const std::string& out,
                          const std::string& indices_file,
                          const std::string& name) {
  absl::StatusOr<ModelEditor> editor = Load(in);
  if (!editor.ok()) return editor.status();
  absl::StatusOr<std::string> text = ReadFile(indices_file);
  if (!text.ok()) return text.status();
  std::vector<int32_t> indices;
  std::istringstream stream(*text);
  for (int32_t i; stream >> i;) indices.push_back(i);
  if (!stream.eof() || indices.empty()) {
    return absl::InvalidArgumentError("The indices file must hold integers.");
  }
  if (auto s = AppendGatherOutput(*editor, indices, name); !s.ok()) return s;
  return WriteFile(out, editor->Serialize());
}

absl::Status AdaptSegmenter(const std::string& in, const std::string& out,
                            const std::string& class_text,
                            absl::Status (*adapt)(ModelEditor& editor,
                                                  int class_index)) {
  absl::StatusOr<ModelEditor> editor = Load(in);
  if (!editor.ok()) return editor.status();
  int class_index = 0;
  if (!absl::SimpleAtoi(class_text, &class_index)) {
    return absl::InvalidArgumentError("CLASS must be an integer.");
  }
  if (auto s = adapt(*editor, class_index); !s.ok()) return s;
  return WriteFile(out, editor->Serialize());
}

absl::Status AdaptFaceDetector(const std::string& in, const std::string& out) {
  absl::StatusOr<ModelEditor> editor = Load(in);
  if (!editor.ok()) return editor.status();
  if (auto s = AdaptToFaceDetector(*editor); !s.ok()) return s;
  return WriteFile(out, editor->Serialize());
}

absl::Status SetMetadata(const std::string& in, const std::string& out,
                         const std::string& json_path,
                         const std::vector<std::string>& files) {
  absl::StatusOr<ModelEditor> editor = Load(in);
  if (!editor.ok()) return editor.status();
  absl::StatusOr<std::string> json = ReadFile(json_path);
  if (!json.ok()) return json.status();
  absl::StatusOr<std::string> metadata = MetadataFromJson(*json);
  if (!metadata.ok()) return metadata.status();
  editor->SetMetadata("TFLITE_METADATA", *metadata);
  std::vector<std::pair<std::string, std::string>> attached;
  for (const std::string& path : files) {
    absl::StatusOr<std::string> contents = ReadFile(path);
    if (!contents.ok()) return contents.status();
    attached.emplace_back(path.substr(path.find_last_of('/') + 1), *contents);
  }
  editor->SetAssociatedFiles(std::move(attached));
  return WriteFile(out, editor->Serialize());
}

absl::Status WriteStandIn(const std::string& role, const std::string& out) {
  if (role == "normals") {
    return WriteFile(out,
                     MakeNormalsStandIn(StandInOutput::kConstant).Serialize());
  }
  if (role == "albedo") {
    return WriteFile(out,
                     MakeAlbedoStandIn(StandInOutput::kConstant).Serialize());
  }
  if (role == "light") return WriteFile(out, MakeLightStandIn().Serialize());
  return absl::InvalidArgumentError(
      absl::StrCat("Unknown stand-in role \"", role,
                   "\": expected \"normals\", \"albedo\" or \"light\"."));
}

absl::Status WriteClassifierStandIn(const std::string& in,
                                    const std::string& out) {
  absl::StatusOr<ModelEditor> editor = Load(in);
  if (!editor.ok()) return editor.status();
  absl::StatusOr<ModelEditor> stand_in = MakeClassifierStandIn(*editor);
  if (!stand_in.ok()) return stand_in.status();
  return WriteFile(out, stand_in->Serialize());
}

absl::Status Run(const std::vector<std::string>& args) {
  const std::string command = args.empty() ? "" : args[0];
  if (command == "summary" && args.size() == 2) return Summary(args[1]);
  if (command == "rename-tensor" && args.size() == 5) {
    return RenameTensor(args[1], args[2], args[3], args[4]);
  }
  if (command == "gather-output" && args.size() == 5) {
    return GatherOutput(args[1], args[2], args[3], args[4]);
  }
  if (command == "adapt-segmenter" && args.size() == 4) {
    return AdaptSegmenter(args[1], args[2], args[3], AdaptToPersonSegmenter);
  }
  if (command == "adapt-segmenter-mask" && args.size() == 4) {
    return AdaptSegmenter(args[1], args[2], args[3], AdaptToPersonMask);
  }
  if (command == "adapt-face-detector" && args.size() == 3) {
    return AdaptFaceDetector(args[1], args[2]);
  }
  if (command == "set-metadata" && args.size() >= 4) {
    return SetMetadata(args[1], args[2], args[3],
                       std::vector<std::string>(args.begin() + 4, args.end()));
  }
  if (command == "stand-in" && args.size() == 3) {
    return WriteStandIn(args[1], args[2]);
  }
  if (command == "stand-in-classifier" && args.size() == 3) {
    return WriteClassifierStandIn(args[1], args[2]);
  }
  return absl::InvalidArgumentError(
      "usage: model_tool summary IN | rename-tensor IN OUT OLD NEW | "
      "gather-output IN OUT INDICES_FILE NAME | "
      "adapt-segmenter IN OUT CLASS | adapt-segmenter-mask IN OUT CLASS | "
      "adapt-face-detector IN OUT | "
      "set-metadata IN OUT METADATA_JSON [FILE...] | stand-in ROLE OUT | "
      "stand-in-classifier IN OUT");
}

}  // namespace
}  // namespace orvanta::model_tools

int main(int argc, char** argv) {
  const absl::Status status = orvanta::model_tools::Run(
      std::vector<std::string>(argv + 1, argv + argc));
  if (!status.ok()) {
    std::cerr << status << "\n";
    return 1;
  }
  return 0;
}
