/*
 * Generates kernel source text shared by the custom operations: a check of the source and
 * destination counts, the two ends of a kernel that writes one 4x4 matrix per batch element, the
 * head of a per-element kernel that reads rows 0 and 1 of such a matrix, a read by flat element
 * index, and a 3x3 multiply macro. A writer is assembled as MatrixWriterHead, then the operation's
 * own lines declaring r0 to r3, then FinishMatrixWriter. The heads index dst_tensors[0],
 * src_tensors[0] and, in the reader, src_tensors[1], so those tensors must exist.
 */
#include "sorvane/common/tasks/tavoro/custom/custom_kernel_util.h"

#include <string>
#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_replace.h"
#include "sorvane/common/data_type.h"

namespace sorvane {

absl::Status CheckCustomDefinition(const OperationDef& definition, int sources,
                                   const std::string& operation) {
  // The source count must match exactly, while any number of destinations from one upward passes.
  if (static_cast<int>(definition.src_tensors.size()) != sources ||
      definition.dst_tensors.empty()) {
    return absl::InvalidArgumentError(absl::StrCat(
        operation, " needs ", sources, " source(s) and a destination"));
  }
  return absl::OkStatus();
}

std::string MatrixWriterHead(const OperationDef& definition) {
  std::string c = "MAIN_FUNCTION($0) {\n";
  c += "  int dummy_var = ucl::GetGlobalId<0>();\n";
  const bool dst_batch = definition.dst_tensors[0].HasAxis(Axis::BATCH);
  const bool src_batch = definition.src_tensors[0].HasAxis(Axis::BATCH);
  // With neither tensor batched, B is never declared, so the operation's own code must not refer
  // to it.
  if (dst_batch || src_batch) {
    c += "  int B = ucl::GetGlobalId<0>();\n";
    if (dst_batch) {
      c += "  if (B >= args.dst_tensor.Batch()) return;\n";
      c += "  args.dst_tensor.SetBatchRef(B);\n";
    }
    // A source without the axis is one element for every batch.
    if (src_batch) {
      // Clamping lets a source of batch 1 serve every destination batch: with B = 1 and a source
      // batch of 1, src_b = min(1, 0) = 0.
      c += "  int src_b = min(B, args.src_tensor.Batch() - 1);\n";
      c += "  args.src_tensor.SetBatchRef(src_b);\n";
    }
  }
  return c;
}

void FinishMatrixWriter(const OperationDef& definition, std::string code,
                        GPUOperation* op) {
  // Row r goes to x = r of the destination, so the matrix fills a destination four wide, one
  // 4-vector per row.
  for (int r = 0; r < 4; ++r) {
    absl::StrAppend(&code, "  args.dst_tensor.Write(r", r, ", ", r,
                    ", 0, 0);\n");
  }
  code += "}\n";
  // Every occurrence of the substring Type in the whole kernel, including the operation's own
  // lines, becomes the 4-vector type, so no other identifier in the code may contain it.
  op->code_ = absl::StrReplaceAll(
      code, {{"Type", ToUclDataType(definition.GetDataType(), 4)}});
  // One work item per batch element along X, in 1x1x1 work groups.
  op->grid_mapping_ = GridMapping::kBatchX_OneY_OneZ;
  op->work_group_size_ = Vec3<int>(1, 1, 1);
}

std::string MatrixReaderHead(const OperationDef& definition) {
  std::string c = "MAIN_FUNCTION($0) {\n";
  // With a batch axis, X and B share global id 0 as X * Batch + B: id 7 over a batch of 2 gives X
  // = 3 and B = 1.
  if (definition.dst_tensors[0].HasAxis(Axis::BATCH)) {
    c += "  int linear_id = ucl::GetGlobalId<0>();\n";
    c += "  int X = linear_id / args.dst_tensor.Batch();\n";
    c += "  int B = linear_id % args.dst_tensor.Batch();\n";
    c += "  args.dst_tensor.SetBatchRef(B);\n";
    // A source without the axis (or of batch 1) serves every batch.
    for (int i = 1; i >= 0; --i) {
      // Index 1 is named matrix_transform and index 0 src_tensor, and each is clamped like the
      // writer's source, so a matrix of batch 1 serves every batch.
      const std::string name = i == 0 ? "src_tensor" : "matrix_transform";
      if (definition.src_tensors[i].HasAxis(Axis::BATCH)) {
        absl::StrAppend(&c, "  int ", name, "_b = min(B, args.", name,
                        ".Batch() - 1);\n");
        absl::StrAppend(&c, "  args.", name, ".SetBatchRef(", name, "_b);\n");
      }
    }
  } else {
    c += "  int X = ucl::GetGlobalId<0>();\n";
  }
  c += "  int Y = ucl::GetGlobalId<1>();\n";
  c += "  int Z = ucl::GetGlobalId<2>();\n";
  // Out-of-range items leave before the matrix reads below.
  c += "  if (X >= args.dst_tensor.Width() || Y >= args.dst_tensor.Height() || "
       "Z >= args.dst_tensor.Slices()) return;\n";
  c += "  float4 first_line = args.matrix_transform.Read<float>(0, 0, 0);\n";
  c += "  float4 second_line = args.matrix_transform.Read<float>(1, 0, 0);\n";
  return c;
}

std::string ReadFlatElementCode(const std::string& name,
                                const std::string& index) {
  std::string c;
  absl::StrAppend(&c, "  float ", name, ";\n");
  c += "  {\n";
  c += "    int channels = args.src_tensor.Channels();\n";
  c += "    int width = args.src_tensor.Width();\n";
  // last is the final flat index within one batch element.
  c += "    int last = args.src_tensor.Height() * width * channels - 1;\n";
  // With [1, 1, 6, 3], index 7 gives ch 1 and px 2, so x 2, y 0, slice 0 and lane 1 (t.y). With
  // [1, 1, 1, 18], it gives ch 7 and px 0, so slice 1 and lane 3 (t.w). Index -1 reads element 0.
  absl::StrAppend(&c, "    int e = clamp(", index, ", 0, last);\n");
  c += "    int ch = e % channels;\n";
  c += "    int px = e / channels;\n";
  c += "    float4 t = args.src_tensor.Read<float>(px % width, px / width, "
       "ch / 4);\n";
  c += "    int lane = ch % 4;\n";
  absl::StrAppend(&c, "    ", name,
                  " = lane == 0 ? t.x : (lane == 1 ? t.y : (lane == 2 ? t.z : "
                  "t.w));\n");
  c += "  }\n";
  return c;
}

std::string ReadLandmarkCode(const std::string& name, const std::string& index,
                             int dimensions) {
  // The parentheses keep an index expression whole: i + 1 with 3 dimensions becomes (i + 1) * 3,
  // not i + 1 * 3.
  const std::string start = absl::StrCat("(", index, ") * ", dimensions);
  std::string c = ReadFlatElementCode(name + "_x", start);
  // Only the first two coordinates are read; with 3 dimensions the element at start + 2 is
  // skipped.
  c += ReadFlatElementCode(name + "_y", start + " + 1");
  absl::StrAppend(&c, "  float2 ", name, " = ucl::Init<float2>(", name, "_x, ",
                  name, "_y);\n");
  return c;
}

std::string MatMul3x3Macro() {
  std::string c =
      "#define MAT_MUL_3x3(R0, R1, R2, A0, A1, A2, B0, B1, B2) \\\n";
  // Column j of R is A times column j of B: each lane sums A0.lane * Bj.x, A1.lane * Bj.y and
  // A2.lane * Bj.z. Every line but the ninth ends in a backslash, which keeps all nine assignments
  // inside the macro.
  for (int j = 0; j < 3; ++j) {
    for (const char* lane : {"x", "y", "z"}) {
      absl::StrAppend(&c, "  R", j, ".", lane, " = A0.", lane, " * B", j,
                      ".x + A1.", lane, " * B", j, ".y + A2.", lane, " * B", j,
                      ".z;", (j == 2 && std::string(lane) == "z") ? "" : " \\",
                      "\n");
    }
  }
  return c;
}

}  // namespace sorvane
