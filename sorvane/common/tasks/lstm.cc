/*
 * Generates one LSTM cell step as a GPU kernel. Each thread takes one batch entry and one slice of
 * four channels, reads the previous state and the four gate pre-activations for those channels,
 * and writes the new cell state and the activation. GateReads emits the gate reads, choosing a
 * slice-aligned or per-channel layout from the channel count. CreateLSTM checks that the four
 * tensor shapes agree, assembles the code, and then replaces the Type and SType placeholders with
 * the definition's 4-lane and 1-lane types.
 */
#include "sorvane/common/tasks/lstm.h"

#include <string>
#include <utility>

#include "absl/strings/str_cat.h"
#include "sorvane/common/task/util.h"

namespace sorvane {
namespace {

// Writes only b, h, w and c, for the error message below; depth is left out.
std::string ShapeText(const BHWDC& s) {
  return absl::StrCat(s.b, "x", s.h, "x", s.w, "x", s.c);
}

// r0 to r3: the four gates of the slice's lanes. With C a multiple of 4
// the blocks start on slices; otherwise each lane reads its channel.
std::string GateReads(int channels) {
  // Gate g starts at slice g * Slices(), so one vector read per gate fills the whole slice. For
  // example, C = 8 gives 2 slices, and gate 2 of slice Z is read at slice Z + 4.
  if (channels % 4 == 0) {
    return "  int state_stride = args.activation.Slices();\n"
           "  Type r0 = args.intermediate.Read(0, 0, Z, B);\n"
           "  Type r1 = args.intermediate.Read(0, 0, Z + state_stride, B);\n"
           "  Type r2 = args.intermediate.Read(0, 0, Z + state_stride * 2, "
           "B);\n"
           "  Type r3 = args.intermediate.Read(0, 0, Z + state_stride * 3, "
           "B);\n";
  }
  // Gate blocks here straddle slices, so each lane does its own read and lane pick, unrolled at
  // creation because C is fixed. For example, with C = 6, gate 1 of channel 5 (Z = 1, lane y) is
  // channel 11: slice 2, lane 3.
  std::string c = "  Type r0, r1, r2, r3;\n";
  const char* lanes[] = {"x", "y", "z", "w"};
  for (int l = 0; l < 4; ++l) {
    absl::StrAppend(&c, "  if (Z * 4 + ", l, " < ", channels, ") {\n");
    for (int g = 0; g < 4; ++g) {
      absl::StrAppend(&c, "    {\n      int channel = ", g * channels,
                      " + Z * 4 + ", l, ";\n",
                      "      Type v = args.intermediate.Read(0, 0, channel / "
                      "4, B);\n",
                      "      int lane = channel % 4;\n", "      r", g, ".",
                      lanes[l],
                      " = lane == 0 ? v.x : lane == 1 ? v.y : lane == 2 ? "
                      "v.z : v.w;\n    }\n");
    }
    // A lane whose channel is C or more gets zero in all four gates and reads nothing. Channel g *
    // C + c would otherwise lie past 4 * C for g = 3.
    absl::StrAppend(&c, "  } else {\n");
    for (int g = 0; g < 4; ++g) {
      absl::StrAppend(&c, "    r", g, ".", lanes[l],
                      " = ucl::Init<SType>(0.0f);\n");
    }
    c += "  }\n";
  }
  return c;
}

}  // namespace

absl::StatusOr<GPUOperation> CreateLSTM(const OperationDef& definition,
                                        const GpuInfo& gpu_info) {
  if (definition.src_tensors.size() != 2 ||
      definition.dst_tensors.size() != 2) {
    return absl::InvalidArgumentError(
        "lstm: two sources and two destinations are needed");
  }
  const BHWDC& intermediate = definition.src_tensors[0].GetBHWDCShape();
  const BHWDC& prev_state = definition.src_tensors[1].GetBHWDCShape();
  const BHWDC& new_state = definition.dst_tensors[0].GetBHWDCShape();
  const BHWDC& activation = definition.dst_tensors[1].GetBHWDCShape();
  const int channels = activation.c;
  // The gates need exactly 4 * C channels and both states need the activation's full shape. The
  // batch counts must match because the kernel reads every tensor at batch B. C below 1 is refused
  // before any code is built.
  if (channels < 1 || intermediate.c != 4 * channels ||
      prev_state != activation || new_state != activation ||
      intermediate.b != activation.b) {
    return absl::InvalidArgumentError(absl::StrCat(
        "lstm: gates ", ShapeText(intermediate), ", previous state ",
        ShapeText(prev_state), ", new state ", ShapeText(new_state),
        " and activation ", ShapeText(activation),
        " do not fit: the gates need 4 x the activation's channels and the "
        "states its shape"));
  }
  GPUOperation op;
  op.AddSrcTensor("intermediate", definition.src_tensors[0]);
  op.AddSrcTensor("prev_state", definition.src_tensors[1]);
  op.AddDstTensor("new_state", definition.dst_tensors[0]);
  op.AddDstTensor("activation", definition.dst_tensors[1]);
  std::string c = "MAIN_FUNCTION(\n$0) {\n";
  c += "  int B = ucl::GetGlobalId<0>();\n";
  c += "  int Z = ucl::GetGlobalId<2>();\n";
  // Threads outside the activation's slices or batch return before any read or write.
  c += "  if (Z >= args.activation.Slices() || B >= args.activation.Batch()) "
       "return;\n";
  c += "  Type prev_st = args.prev_state.Read(0, 0, Z, B);\n";
  c += GateReads(channels);
  // Only OpenCL on Adreno at a precision other than F32 takes this per-lane path, using half
  // literals with native_exp and native_recip. new_input uses tanh(r) = 1 - 2 / (1 + e^(2r)).
  // Every other case uses the exp and tanh expressions in the else branch.
  if (gpu_info.IsApiOpenCl() &&
      definition.precision != CalculationsPrecision::F32 &&
      gpu_info.IsAdreno()) {
    c += "  Type input_gate;\n  Type new_input;\n  Type forget_gate;\n"
         "  Type output_gate;\n";
    for (const char* l : {"x", "y", "z", "w"}) {
      absl::StrAppend(&c, "  input_gate.", l,
                      " = native_recip(1.0h + native_exp(-r0.", l, "));\n");
    }
    for (const char* l : {"x", "y", "z", "w"}) {
      absl::StrAppend(&c, "  new_input.", l,
                      " = 1.0h - 2.0h * native_recip(1.0h + native_exp(2.0h * "
                      "r1.",
                      l, "));\n");
    }
    for (const char* l : {"x", "y", "z", "w"}) {
      absl::StrAppend(&c, "  forget_gate.", l,
                      " = native_recip(1.0h + native_exp(-r2.", l, "));\n");
    }
    for (const char* l : {"x", "y", "z", "w"}) {
      absl::StrAppend(&c, "  output_gate.", l,
                      " = native_recip(1.0h + native_exp(-r3.", l, "));\n");
    }
  } else {
    c += "  Type input_gate  = ucl::Init<Type>(1.0f) / (ucl::Init<Type>(1.0f) "
         "+ exp(ucl::Init<Type>(-1.0f) * r0));\n";
    c += "  Type new_input   = tanh(r1);\n";
    c += "  Type forget_gate = ucl::Init<Type>(1.0f) / (ucl::Init<Type>(1.0f) "
         "+ exp(ucl::Init<Type>(-1.0f) * r2));\n";
    c += "  Type output_gate = ucl::Init<Type>(1.0f) / (ucl::Init<Type>(1.0f) "
         "+ exp(ucl::Init<Type>(-1.0f) * r3));\n";
  }
  // r0 is the input gate applied to the cell input r1; r2 is the forget gate applied to the
  // previous state; r3 is the output gate.
  c += "  Type new_st = input_gate * new_input + forget_gate * prev_st;\n";
  c += "  Type act_value = output_gate * tanh(new_st);\n";
  // Padding lanes exist only when C % 4 != 0. The helper gets slice Z and the literal name SType,
  // which becomes the scalar type in the replacement below.
  if (channels % 4 != 0) {
    c += ZeroPaddingLanesCode("new_state", "new_st", "Z", "SType");
    c += ZeroPaddingLanesCode("activation", "act_value", "Z", "SType");
  }
  c += "  args.activation.Write(act_value, 0, 0, Z, B);\n";
  c += "  args.new_state.Write(new_st, 0, 0, Z, B);\n";
  c += "}\n";
  const DataType type = definition.GetDataType();
  // SType contains Type as a substring; both placeholders go to a single call, with widths 1 and
  // 4.
  op.code_ = ReplaceAllInOnePass(c, {{"SType", ToUclDataType(type, 1)},
                                     {"Type", ToUclDataType(type, 4)}});
  op.grid_mapping_ = GridMapping::kWidthBatchX_HeightDepthY_SlicesZ;
  return op;
}

}  // namespace sorvane
