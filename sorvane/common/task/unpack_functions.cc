/*
 * Builds shader source text for functions that unpack small unsigned fields (8, 4 or 2 bits wide)
 * from packed words into four 4-component destination vectors of a given type. Each Perform
 * function first checks for one template argument and five arguments. It then writes a template
 * text where $0 is the type, "$04" is that type followed by 4, $1 is the packed source and $2 to
 * $5 are the destinations, and Finish substitutes all of them in one pass. Most paths emit
 * shift-and-mask statements. Apple float16 paths instead use scaling, floor and subtraction, and
 * Intel shifts whole ushort4 vectors for the 16-bit case.
 */
#include "sorvane/common/task/unpack_functions.h"

#include <string>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"

namespace sorvane {
namespace {

// Lane names indexed 0 to 3. The trailing NUL is never read.
constexpr char kComponents[] = "xyzw";

// Replaces "$0" by `values[0]` and so on in one pass, so that inserted texts
// are never scanned again; "$04" is value 0 followed by "4".
std::string FillTemplate(const std::string& text,
                         const std::vector<std::string>& values) {
  // Only one digit follows "$", so at most ten values can be named. With values {"half", "s"},
  // "$04 x = $1" becomes "half4 x = s".
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '$' && i + 1 < text.size() &&
        absl::ascii_isdigit(static_cast<unsigned char>(text[i + 1]))) {
      const size_t index = text[i + 1] - '0';
      // An index past the end of values is not substituted: the "$" is copied as text, and the
      // digit is copied on the next pass of the loop.
      if (index < values.size()) {
        out += values[index];
        ++i;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// " >>  8u": shifts are unsigned literals, aligned to two digits.
std::string Shift(int shift) {
  // Shift(4) gives " >>  4u" and Shift(16) gives " >> 16u". Zero gives no shift, so Field("$1.x",
  // 0, 255) is "($1.x) & 255u".
  if (shift == 0) return "";
  return absl::StrCat(" >> ", shift < 10 ? " " : "", shift, "u");
}

// The field of `source` at bit `shift`, masked: "($1.x >>  8u) & 255u".
std::string Field(const std::string& source, int shift, int mask) {
  return absl::StrCat("(", source, Shift(shift), ") & ", mask, "u");
}

// Describes where each destination's fields lie in the packed source. Captureless lambdas are
// passed where function pointers are expected.
struct Layout {
  // The packed component destination d (0 to 3) reads, and the bit of its
  // first field.
  std::string (*source)(int d);
  int (*first_bit)(int d);
  // Distance in bits between successive fields of one destination, so lane k starts at
  // first_bit(d) + k*field_bits.
  int field_bits;
  int mask;
};

// Sixteen statements, one per destination component.
std::string ComponentForm(const Layout& layout) {
  // Example for 8-bit fields with d=1, k=2: "$3.z = ucl::Convert<$0>(($1.y >> 16u) & 255u);".
  std::string text;
  for (int d = 0; d < 4; ++d) {
    for (int k = 0; k < 4; ++k) {
      absl::StrAppend(&text, "  $", d + 2, ".", std::string(1, kComponents[k]),
                      " = ucl::Convert<$0>(",
                      Field(layout.source(d),
                            layout.first_bit(d) + k * layout.field_bits,
                            layout.mask),
                      ");\n");
    }
  }
  return text;
}

// Four statements that shift one source component into the four lanes of
// `vector_type` and mask them at once.
std::string VectorForm(const std::string& vector_type, int field_bits,
                       int mask) {
  // Destination d takes its four lanes from source component d shifted by 0, f, 2f and 3f bits,
  // then converts to "$04". With uchar4, 2 and 3, $2 gets bits 0, 2, 4 and 6 of $1.x, each masked
  // to 2 bits.
  std::string text;
  for (int d = 0; d < 4; ++d) {
    const std::string s = absl::StrCat("$1.", std::string(1, kComponents[d]));
    absl::StrAppend(&text, "  $", d + 2, " = ucl::Convert<$04>(ucl::Init<",
                    vector_type, ">(", s, ", ", s, " >> ", field_bits, "u, ",
                    s, " >> ", 2 * field_bits, "u, ", s, " >> ",
                    3 * field_bits, "u) & ucl::Init<", vector_type, ">(",
                    mask, "u));\n");
  }
  return text;
}

// `variable` = the four bytes of `source` as a 4-vector of T times `scale`.
std::string ScaledBytes(const GpuInfo& gpu_info, const std::string& variable,
                        const std::string& source, const std::string& scale) {
  // OpenCL and Metal declare the variable and reinterpret the uint as uchar4 in one statement. The
  // other branch only assigns to components, so its callers must declare the variable first.
  if (gpu_info.IsApiOpenCl() || gpu_info.IsApiMetal()) {
    return absl::StrCat("  $04 ", variable,
                        " = ucl::Convert<$04>(ucl::Reinterpret<uint, uchar4>(",
                        source, ")) * ucl::Init<$0>(", scale, ");\n");
  }
  // Byte k of the source goes to lane k, read at bit 8*k and masked with 255.
  std::string text;
  for (int k = 0; k < 4; ++k) {
    absl::StrAppend(&text, "  ", variable, ".", std::string(1, kComponents[k]),
                    " = ucl::Convert<$0>(", Field(source, 8 * k, 255),
                    ") * ucl::Init<$0>(", scale, ");\n");
  }
  return text;
}

// From wt0 holding four bytes scaled by 1/4, the three low 2-bit fields of
// byte k go to components x, y, z of destination k and the top field to w.
std::string TwoBitSteps() {
  // Worked example: byte 228 scaled by 1/4 gives wt0 = 57.0 and wt1 = 57, so x = 0. Then 14.25 and
  // 14 give y = 1, 3.5 and 3 give z = 2, and w = 3, matching 228 = 3*64 + 2*16 + 1*4 + 0.
  std::string text = "  $04 wt1 = floor(wt0);\n";
  for (int step = 0; step < 3; ++step) {
    if (step > 0) {
      absl::StrAppend(&text, "  wt0 = wt1 * ucl::Init<$0>(0.25f);\n",
                      "  wt1 = floor(wt0);\n");
    }
    for (int d = 0; d < 4; ++d) {
      const std::string c(1, kComponents[d]);
      absl::StrAppend(&text, "  $", d + 2, ".",
                      std::string(1, kComponents[step]), " = (wt0.", c,
                      " - wt1.", c, ") * ucl::Init<$0>(4.0f);\n");
    }
  }
  for (int d = 0; d < 4; ++d) {
    absl::StrAppend(&text, "  $", d + 2, ".w = wt1.",
                    std::string(1, kComponents[d]), ";\n");
  }
  return text;
}

// A wrong count returns NotFoundError naming the function.
absl::Status CheckCounts(const char* name,
                         const std::vector<std::string>& template_args,
                         const std::vector<std::string>& args) {
  if (template_args.size() != 1 || args.size() != 5) {
    return absl::NotFoundError(
        absl::StrCat(name, " must have 1 template argument and 5 arguments"));
  }
  return absl::OkStatus();
}

// Counts checked, then T parsed when `parse_type`; `*is_half` tells whether T
// is float16.
absl::Status Prepare(const char* name,
                     const std::vector<std::string>& template_args,
                     const std::vector<std::string>& args, bool parse_type,
                     bool* is_half) {
  absl::Status status = CheckCounts(name, template_args, args);
  // When parse_type is false, *is_half is left unchanged, so callers start it at false.
  if (!status.ok() || !parse_type) return status;
  DataType type;
  int width;
  // Only the parsed type is used. The width output is ignored.
  status = DataTypeFromTemplateArg(template_args[0], &type, &width);
  if (!status.ok()) return status;
  *is_half = type == DataType::FLOAT16;
  return absl::OkStatus();
}

std::string Finish(const std::string& text,
                   const std::vector<std::string>& template_args,
                   const std::vector<std::string>& args) {
  // values[0] is the type and args follow it, so $1 is args[0] and $2 to $5 are args[1] to
  // args[4].
  std::vector<std::string> values = {template_args[0]};
  values.insert(values.end(), args.begin(), args.end());
  return FillTemplate(text, values);
}

std::string PerComponent(int d) {
  return absl::StrCat("$1.", std::string(1, kComponents[d]));
}
// Every destination starts its fields at bit 0 of its own source component.
int FromBitZero(int) { return 0; }

}  // namespace

// Byte k of source component d becomes lane k of destination d. The type is not parsed, so any
// template argument passes.
absl::Status PerformU32x4ToU8x16AsVec4x4(
    const GpuInfo& /*gpu_info*/, const std::vector<std::string>& template_args,
    const std::vector<std::string>& args, std::string* result) {
  bool is_half = false;
  absl::Status status = Prepare("U32x4ToU8x16AsVec4x4", template_args, args,
                                /*parse_type=*/false, &is_half);
  if (!status.ok()) return status;
  *result = Finish(ComponentForm({&PerComponent, &FromBitZero, 8, 255}),
                   template_args, args);
  return absl::OkStatus();
}

absl::Status PerformU32x2ToU4x16AsVec4x4(
    const GpuInfo& gpu_info, const std::vector<std::string>& template_args,
    const std::vector<std::string>& args, std::string* result) {
  bool is_half = false;
  absl::Status status = Prepare("U32x2ToU4x16AsVec4x4", template_args, args,
                                /*parse_type=*/true, &is_half);
  if (!status.ok()) return status;
  std::string text;
  // The Apple float16 path is wrapped in braces so that wt0 and wt1 stay local to the emitted
  // block.
  if (is_half && gpu_info.IsApple()) {
    // Each byte scaled by 1/16: the integer part is the high nibble, the
    // fraction times 16 the low one.
    text = "  {\n";
    // Only the component-wise branch of ScaledBytes needs these declarations.
    if (!gpu_info.IsApiOpenCl() && !gpu_info.IsApiMetal()) {
      text += "  $04 wt0;\n  $04 wt1;\n";
    }
    text += ScaledBytes(gpu_info, "wt0", "$1.x", "0.0625f");
    text += ScaledBytes(gpu_info, "wt1", "$1.y", "0.0625f");
    // Destinations 0 and 1 read wt0 ($1.x), and 2 and 3 read wt1 ($1.y). Destination d uses bytes
    // 2*(d%2) and 2*(d%2)+1: y and w take the high nibbles, x and z the low ones. This is the same
    // field order as the integer branch.
    for (int d = 0; d < 4; ++d) {
      const std::string var = d < 2 ? "wt0" : "wt1";
      const std::string lo(1, kComponents[(d % 2) * 2]);
      const std::string hi(1, kComponents[(d % 2) * 2 + 1]);
      const std::string dst = absl::StrCat("$", d + 2);
      absl::StrAppend(&text, "  ", dst, ".y = floor(", var, ".", lo, ");\n",
                      "  ", dst, ".w = floor(", var, ".", hi, ");\n", "  ",
                      dst, ".x = (", var, ".", lo, " - ", dst,
                      ".y) * ucl::Init<$0>(16.0f);\n", "  ", dst, ".z = (",
                      var, ".", hi, " - ", dst,
                      ".w) * ucl::Init<$0>(16.0f);\n");
    }
    text += "  }";
  } else {
    // Destinations 0 and 1 read $1.x, and 2 and 3 read $1.y. Odd destinations start at bit 16, so
    // each destination takes four nibbles from 16 bits.
    text = ComponentForm({[](int d) -> std::string { return d < 2 ? "$1.x" : "$1.y"; },
                          [](int d) { return (d % 2) * 16; }, 4, 15});
  }
  *result = Finish(text, template_args, args);
  return absl::OkStatus();
}

absl::Status PerformU32x1ToU2x16AsVec4x4(
    const GpuInfo& gpu_info, const std::vector<std::string>& template_args,
    const std::vector<std::string>& args, std::string* result) {
  bool is_half = false;
  absl::Status status = Prepare("U32x1ToU2x16AsVec4x4", template_args, args,
                                /*parse_type=*/true, &is_half);
  if (!status.ok()) return status;
  std::string text;
  // Byte d of $1 becomes destination d in both branches: TwoBitSteps splits byte d of wt0, and the
  // integer branch starts destination d at bit 8*d.
  if (is_half && gpu_info.IsApple()) {
    text = "  {\n";
    if (!gpu_info.IsApiOpenCl() && !gpu_info.IsApiMetal()) {
      text += "  $04 wt0;\n";
    }
    text += ScaledBytes(gpu_info, "wt0", "$1", "0.25f");
    text += TwoBitSteps();
    text += "  }";
  } else {
    text = ComponentForm({[](int) -> std::string { return "$1"; },
                          [](int d) { return d * 8; }, 2, 3});
  }
  *result = Finish(text, template_args, args);
  return absl::OkStatus();
}

// The choice depends only on the vendor. Intel gets the vector form, and other GPUs get one masked
// statement per lane, each reading bits from bit 0 of component d.
absl::Status PerformU16x4ToU4x16AsVec4x4(
    const GpuInfo& gpu_info, const std::vector<std::string>& template_args,
    const std::vector<std::string>& args, std::string* result) {
  bool is_half = false;
  absl::Status status = Prepare("U16x4ToU4x16AsVec4x4", template_args, args,
                                /*parse_type=*/false, &is_half);
  if (!status.ok()) return status;
  const std::string text =
      gpu_info.IsIntel() ? VectorForm("ushort4", 4, 15)
                         : ComponentForm({&PerComponent, &FromBitZero, 4, 15});
  *result = Finish(text, template_args, args);
  return absl::OkStatus();
}

absl::Status PerformU8x4ToU2x16AsVec4x4(
    const GpuInfo& gpu_info, const std::vector<std::string>& template_args,
    const std::vector<std::string>& args, std::string* result) {
  bool is_half = false;
  absl::Status status = Prepare("U8x4ToU2x16AsVec4x4", template_args, args,
                                /*parse_type=*/true, &is_half);
  if (!status.ok()) return status;
  std::string text;
  // $1 is already a 4-byte vector here, so it is converted to "$04" directly, with no uint
  // reinterpretation.
  if (is_half && gpu_info.IsApple()) {
    text = absl::StrCat(
        "  {\n  $04 wt0 = ucl::Convert<$04>($1) * ucl::Init<$0>(0.25f);\n",
        TwoBitSteps(), "  }");
  } else {
    // Source byte d gives destination d its four 2-bit fields at shifts 0, 2, 4 and 6.
    text = VectorForm("uchar4", 2, 3);
  }
  *result = Finish(text, template_args, args);
  return absl::OkStatus();
}

}  // namespace sorvane
