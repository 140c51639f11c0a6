// Kernel assembly, elementwise linking and fusion, and reorder chains, shown
// on small fragments.

#include <string>
#include <utility>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "sorvane/common/task/gpu_operation.h"

namespace sorvane {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using S = TensorStorageType;

// Only the API is set on this GpuInfo. Each assembly in these tests targets Vulkan, so the
// expected kernels use GLSL forms such as gl_GlobalInvocationID, vec4 and float(...) constructors.
GpuInfo Vulkan() {
  GpuInfo info;
  info.gpu_api = GpuApi::kVulkan;
  return info;
}

// The defaults give a FLOAT32 buffer tensor. TensorDescriptor takes type, storage and layout in
// that order, which differs from the order of this helper's parameters.
TensorDescriptor Tensor(Layout layout, DataType type = DataType::FLOAT32,
                        S storage = S::BUFFER) {
  return TensorDescriptor(type, storage, layout);
}

// Gives `sources` identical source tensors and one destination, all in the same layout. With
// sources set to 2, the second source is the one later tests see registered as src_tensor_1.
OperationDef Def(Layout layout, int sources = 1) {
  OperationDef def;
  for (int i = 0; i < sources; ++i) def.src_tensors.push_back(Tensor(layout));
  def.dst_tensors.push_back(Tensor(layout));
  return def;
}

// Wraps one fragment into an operation over Def(layout, sources). The fragment reads in_value and
// assigns out_value, and with two sources it may also read in2_value.
GPUOperation Elementwise(const std::string& code, Layout layout = Layout::HWC,
                         int sources = 1) {
  ElementwiseDescriptor desc;
  desc.code = code;
  return CreateGpuOperation(Def(layout, sources), std::move(desc));
}

// Counts overlapping occurrences, because each search restarts one past the previous hit: "aaa"
// holds "aa" twice.
size_t Count(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t p = text.find(part); p != std::string::npos;
       p = text.find(part, p + 1)) {
    ++count;
  }
  return count;
}

// The comparison fragment is linked with a negation before assembly. The expected text starts at
// "=", so it matches whatever name the linked assignment gets. The Not matcher then shows that no
// "scalar_type" survives assembly on Vulkan, where it becomes float.
TEST(AssemblyTest, FragmentsNameTheScalarTypeOfTheirResult) {
  // A comparison makes its result explicitly: "out_value::scalar_type" is
  // the type of the value the fragment assigns, wherever it lands.
  GPUOperation op = Elementwise(
      "out_value.x = in_value.x > in_value.y ? "
      "ucl::Init<out_value::scalar_type>(1) : "
      "ucl::Init<out_value::scalar_type>(0);");
  GPUOperation negate = Elementwise("out_value = -in_value;");
  ASSERT_TRUE(op.AddOperation(Vulkan(), &negate).ok());
  const absl::Status assembled = op.AssembleCode(Vulkan());
  ASSERT_TRUE(assembled.ok()) << assembled;
  EXPECT_THAT(op.code_, HasSubstr("= src.x > src.y ? float(1) : float(0);"))
      << op.code_;
  EXPECT_THAT(op.code_, Not(HasSubstr("scalar_type")));
}

// A lone elementwise operation with no kernel code assembles into a complete copy kernel. After
// assembly it is no longer elementwise-only, and its constant expressions are marked resolved.
TEST(AssemblyTest, CopyKernelLinksTheFragmentBeforeTheWrite) {
  GPUOperation op = Elementwise("out_value = -in_value;");
  ASSERT_TRUE(op.AssembleCode(Vulkan()).ok());
  EXPECT_FALSE(op.elementwise_only_);
  EXPECT_TRUE(op.const_expr_resolved_);
  EXPECT_THAT(op.code_, HasSubstr("  int X = int(gl_GlobalInvocationID.x);"));
  // The block's comment is gone with the other comments; the lanes past
  // the destination's channels are written as zero.
  EXPECT_THAT(op.code_,
              HasSubstr("  {\n\n   float4 src_final;\n  {  \n"
                        "  {src_final = -src;}\n  }\n"
                        "  {\n"
                        "    int lanes_left = args.dst_tensor_channels - (Z) * "
                        "4;\n"
                        "    if (lanes_left < 2) src_final.y = float(0);\n"
                        "    if (lanes_left < 3) src_final.z = float(0);\n"
                        "    if (lanes_left < 4) src_final.w = float(0);\n"
                        "  }\n"
                        "  args.dst_tensor_buffer[(((Z) * "
                        "args.dst_tensor_height + (Y)) * "
                        "args.dst_tensor_width + (X))] = src_final;\n};\n"));
  // The fragment itself is kept for a later reader.
  EXPECT_EQ(op.elementwise_code_, "$0{out_value = -in_value;}");
}

// In a BHWC copy, B is derived from linear_id modulo the destination batch. B_COORD inside the
// fragment becomes the parenthesised (B). The source read also indexes with (B) against the source
// batch, so both tensors use the same batch coordinate.
TEST(AssemblyTest, BatchedCopyKernelSetsBothBatchReferences) {
  GPUOperation op =
      Elementwise("out_value = in_value * float(B_COORD);", Layout::BHWC);
  ASSERT_TRUE(op.AssembleCode(Vulkan()).ok());
  EXPECT_THAT(op.code_,
              HasSubstr("int B = linear_id % args.dst_tensor_batch;"));
  EXPECT_THAT(op.code_, HasSubstr("src_final = src * float((B));"));
  EXPECT_THAT(op.code_, HasSubstr("* args.src_tensor_batch + (B))]"));
}

// Builds a bare operation with HWC tensors registered as src_tensor and dst_tensor and raw kernel
// text. No fragment is attached until AddOperation is called.
GPUOperation Kernel(const std::string& code) {
  GPUOperation op;
  op.AddSrcTensor("src_tensor", Tensor(Layout::HWC));
  op.AddDstTensor("dst_tensor", Tensor(Layout::HWC));
  op.code_ = code;
  return op;
}

// Each Write of the destination receives its own copy of the linked fragment, with its own
// a_final, so the count is 2. X_COORD takes that write's x argument in parentheses, giving (gx +
// 1) in one copy and (7) in the other.
TEST(AssemblyTest, EveryWriteOfTheDestinationGetsItsOwnLink) {
  GPUOperation op = Kernel(
      "MAIN_FUNCTION($0) {\n"
      "  float4 a = args.src_tensor.Read(0, 0, 0);\n"
      "  args.dst_tensor.Write(a, gx + 1, 0, 0);\n"
      "  args.dst_tensor.Write(a, 7, 0, 0);\n"
      "}\n");
  GPUOperation negate = Elementwise("out_value = -in_value * X_COORD;");
  ASSERT_TRUE(op.AddOperation(Vulkan(), &negate).ok());
  ASSERT_TRUE(op.AssembleCode(Vulkan()).ok());
  EXPECT_EQ(Count(op.code_, "float4 a_final;"), 2u);
  EXPECT_THAT(op.code_, HasSubstr("{a_final = -a * (gx + 1);}"));
  EXPECT_THAT(op.code_, HasSubstr("{a_final = -a * (7);}"));
}

// The same WriteLinear kernel assembles while nothing is linked. It fails with kInternal only once
// a fragment has been added.
TEST(AssemblyTest, WriteLinearCannotTakeAFragment) {
  const std::string code =
      "MAIN_FUNCTION($0) {\n"
      "  args.dst_tensor.WriteLinear(args.src_tensor.Read(0), 0);\n"
      "}\n";
  GPUOperation plain = Kernel(code);
  EXPECT_TRUE(plain.AssembleCode(Vulkan()).ok());
  GPUOperation linked = Kernel(code);
  GPUOperation negate = Elementwise("out_value = -in_value;");
  ASSERT_TRUE(linked.AddOperation(Vulkan(), &negate).ok());
  const absl::Status status = linked.AssembleCode(Vulkan());
  EXPECT_EQ(status.code(), absl::StatusCode::kInternal);
  EXPECT_EQ(status.message(), "Can not link with WriteLinear.");
}

// The SRC_ and DST_ placeholders of the reorder body become the locals src_x, src_y, src_s and the
// kernel's X, Y, S. The source read then uses the computed locals. has_reorder_ is false once
// assembly is done.
TEST(AssemblyTest, ReorderFrameReadsTheComputedCoordinates) {
  OperationDef def = Def(Layout::HWC);
  GPUOperation op = CreateReorderGpuOperation(
      def, "  SRC_X = DST_Y;\n  SRC_Y = DST_X;\n  SRC_S = DST_S;\n");
  ASSERT_TRUE(op.AssembleCode(Vulkan()).ok());
  EXPECT_FALSE(op.has_reorder_);
  EXPECT_THAT(op.code_,
              HasSubstr("  src_x = Y;\n  src_y = X;\n  src_s = S;\n  value = "
                        "vec4(args.src_tensor_buffer[(((src_s) * "
                        "args.src_tensor_height + (src_y)) * "
                        "args.src_tensor_width + (src_x))]);"));
}

// The three kernel texts cover a built-in called without "(", a tensor method named without "(",
// and an object name that was never registered. Each has its own status code and exact message.
TEST(AssemblyTest, PassErrorsCarryTheirTexts) {
  struct Case {
    std::string code;
    absl::StatusCode status;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {"  int x = ucl::GetGlobalId;", absl::StatusCode::kNotFound,
            "Expected '(' after ucl::GetGlobalId call."},
           {"  int w = args.src_tensor.Width;", absl::StatusCode::kNotFound,
            "Expected ( after src_tensor.Width call"},
           {"  int w = args.weights.Width();", absl::StatusCode::kNotFound,
            "No GPU object with name - weights"},
       }) {
    SCOPED_TRACE(c.code);
    GPUOperation op = Kernel(c.code);
    const absl::Status status = op.AssembleCode(Vulkan());
    EXPECT_EQ(status.code(), c.status);
    EXPECT_EQ(status.message(), c.message);
  }
  GPUOperation empty = Elementwise("out_value = in_value;");
  // Emptying the name list after construction is enough to reach the check. Elementwise and
  // reorder operations report it with different messages.
  empty.dst_objects_names_.clear();
  EXPECT_EQ(empty.AssembleCode(Vulkan()).message(),
            "Invalid operation, dst_objects_names_ empty.");
  GPUOperation reorder =
      CreateReorderGpuOperation(Def(Layout::HWC), "SRC_X = DST_X;");
  reorder.src_objects_names_.clear();
  EXPECT_EQ(reorder.AssembleCode(Vulkan()).message(),
            "Invalid operation, src_objects_names_ or dst_objects_names_ "
            "empty.");
}

TEST(AssemblyTest, CommentsAreRemoved) {
  struct Case {
    std::string code;
    std::string expected;
  };
  for (const Case& c : std::vector<Case>{
           {"a // note\nb", "a \nb"},
           {"a /* x * y / z */b", "a b"},
           {"a /*/ still comment */b", "a b"},
           {"a /* open", "a "},
           {"a // end", "a "},
           {"abcd", "abcd"},
       }) {
    SCOPED_TRACE(c.code);
    GPUOperation op;
    op.code_ = c.code;
    ASSERT_TRUE(op.AssembleCode(Vulkan()).ok());
    EXPECT_EQ(op.code_, c.expected);
  }
}

// On a one-input operation the call fails with kFailedPrecondition and leaves the fragment as it
// was. On a two-input BHWC operation, in2_value is replaced by second_value, read from
// src_tensor_1 at all four coordinates including B_COORD. The input count then drops to 1.
TEST(AssemblyTest, SecondInputIsReadOnlyWhenPending) {
  GPUOperation single = Elementwise("out_value = in_value;");
  const std::string before = single.elementwise_code_;
  const absl::Status status = single.ResolveSecondElementwiseInput();
  EXPECT_EQ(status.code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_EQ(status.message(),
            "Can not apply ResolveSecondElementwiseInput for non 2 input "
            "elementwise");
  EXPECT_EQ(single.elementwise_code_, before);

  GPUOperation add =
      Elementwise("out_value = in_value + in2_value;", Layout::BHWC, 2);
  ASSERT_TRUE(add.ResolveSecondElementwiseInput().ok());
  EXPECT_EQ(add.elementwise_inputs_, 1);
  EXPECT_EQ(add.elementwise_code_,
            "$0{args.src_tensor_1::type second_value = "
            "args.src_tensor_1.Read(X_COORD, Y_COORD, S_COORD, B_COORD);\n"
            "out_value = in_value + second_value;}");
}

TEST(ElementwiseTest, SecondInputFormsAndBroadcast) {
  // With only one source, in2_value is left as it is and the operation still counts one input.
  GPUOperation one_source = Elementwise("out_value = in2_value;");
  EXPECT_EQ(one_source.elementwise_inputs_, 1);
  EXPECT_EQ(one_source.elementwise_code_, "$0{out_value = in2_value;}");

  struct Case {
    BHWC second;
    std::string read;
  };
  // Broadcast cases against a 16x16x8 destination. A 1x1 second input reads at (0, 0). A
  // one-channel input copies x into y, z and w. A height of 4 reads row Y_COORD % 4. These HWC
  // reads take no B_COORD.
  const BHWC dst(1, 16, 16, 8);
  for (const Case& c : std::vector<Case>{
           {BHWC(1, 1, 1, 8), "Read(0, 0, S_COORD);\n"},
           {BHWC(1, 16, 16, 1),
            "Read(X_COORD, Y_COORD, 0);\n  second_value.y = second_value.x;\n"
            "  second_value.z = second_value.x;\n"
            "  second_value.w = second_value.x;\n"},
           {BHWC(1, 4, 16, 8), "Read(X_COORD, (Y_COORD % 4), S_COORD);\n"},
       }) {
    SCOPED_TRACE(c.read);
    ElementwiseDescriptor desc;
    desc.code = "out_value = in_value * in2_value;";
    GPUOperation op =
        CreateGpuOperation(Def(Layout::HWC, 2), std::move(desc), c.second, dst);
    EXPECT_EQ(op.elementwise_inputs_, 1);
    EXPECT_EQ(op.elementwise_code_,
              "$0{args.src_tensor_1::type second_value = args.src_tensor_1." +
                  c.read + "out_value = in_value * second_value;}");
  }
  ElementwiseDescriptor desc;
  desc.code = "out_value = in_value * in2_value;";
  // When the second shape equals the destination's, the read stays pending. READ_SECOND_VALUE
  // marks its place, two inputs are counted, src_tensor_1 is registered, and the grid mapping is
  // derived from the tensors rather than left explicit.
  GPUOperation pending =
      CreateGpuOperation(Def(Layout::HWC, 2), std::move(desc), dst, dst);
  EXPECT_EQ(pending.elementwise_inputs_, 2);
  EXPECT_EQ(pending.second_input_name_, "src_tensor_1");
  EXPECT_EQ(pending.elementwise_code_,
            "$0{READ_SECOND_VALUE"
            "out_value = in_value * in2_value;}");
  EXPECT_THAT(pending.src_objects_names_,
              ElementsAre("src_tensor", "src_tensor_1"));
  EXPECT_EQ(pending.grid_mapping_,
            GridMapping::kWidthBatchX_HeightDepthY_SlicesZ);
}

// An operation that multiplies by a float argument named `name` (value 2.0). It shows how linking
// renames arguments.
GPUOperation Scaled(const std::string& name) {
  ElementwiseDescriptor desc;
  desc.args.AddFloat(name, 2.0f);
  desc.code = "out_value = in_value * args." + name + ";";
  return CreateGpuOperation(Def(Layout::HWC), std::move(desc));
}

// The first link appends _link1 to the argument, both in the fragment and in args_. The second
// link turns the earlier out_value into a declared float4 interm_value_link2, which the new
// fragment reads in place of in_value.
TEST(ElementwiseTest, LinkingChainsFragmentsWithSuffixes) {
  OperationDef def = Def(Layout::HWC);
  def.dst_tensors[0] = Tensor(Layout::HWC, DataType::FLOAT16);
  GPUOperation conv;
  conv.AddSrcTensor("src_tensor", def.src_tensors[0]);
  conv.AddDstTensor("dst_tensor", def.dst_tensors[0]);
  GPUOperation first = Scaled("scale");
  ASSERT_TRUE(conv.AddOperation(Vulkan(), &first).ok());
  EXPECT_EQ(conv.link_count_, 1);
  EXPECT_EQ(conv.elementwise_code_,
            "$0{out_value = in_value * args.scale_link1;}");
  EXPECT_EQ(conv.args_.float_values().count("scale_link1"), 1u);
  // The destination now has the linked operation's format.
  TensorDescriptor* dst = nullptr;
  ASSERT_TRUE(conv.GetTensorDescriptor("dst_tensor", &dst).ok());
  EXPECT_EQ(dst->GetDataType(), DataType::FLOAT32);

  GPUOperation second = Scaled("scale");
  ASSERT_TRUE(conv.AddOperation(Vulkan(), &second).ok());
  EXPECT_EQ(conv.link_count_, 2);
  EXPECT_EQ(conv.elementwise_code_,
            "\n float4 interm_value_link2;\n"
            "{interm_value_link2 = in_value * args.scale_link1;}\n"
            "$0{out_value = interm_value_link2 * args.scale_link2;}");
}

// The receiving operation's own second input is resolved into an HWC read of src_tensor_1. The
// linked operation's second input is renamed src_tensor_1_link1 and stays pending as the new
// second_input_name_. Assembly then turns that pending read into a buffer access on the renamed
// tensor.
TEST(ElementwiseTest, LinkingAPendingInputIntoAPendingInput) {
  GPUOperation p =
      Elementwise("out_value = in_value + in2_value;", Layout::HWC, 2);
  GPUOperation q =
      Elementwise("out_value = in_value * in2_value;", Layout::HWC, 2);
  ASSERT_TRUE(p.AddOperation(Vulkan(), &q).ok());
  EXPECT_EQ(p.elementwise_inputs_, 2);
  EXPECT_EQ(p.second_input_name_, "src_tensor_1_link1");
  EXPECT_THAT(p.elementwise_code_,
              HasSubstr("args.src_tensor_1.Read(X_COORD, Y_COORD, S_COORD)"));
  EXPECT_THAT(p.elementwise_code_, HasSubstr("READ_SECOND_VALUE"));
  EXPECT_THAT(p.src_objects_names_,
              ElementsAre("src_tensor", "src_tensor_1", "src_tensor_1_link1"));
  ASSERT_TRUE(p.AssembleCode(Vulkan()).ok());
  EXPECT_THAT(p.code_, HasSubstr("args.src_tensor_1_link1_buffer["));
}

// The fused link count is max(3, 1) + 1 = 4. The suffix _link4 goes only to the second operation's
// argument and to the intermediate; the first keeps "a". The result keeps a single source and
// destination.
TEST(ElementwiseTest, FusionTakesTheLargerLinkCount) {
  GPUOperation first = Scaled("a");
  first.link_count_ = 3;
  GPUOperation second = Scaled("b");
  second.link_count_ = 1;
  GPUOperation result;
  ASSERT_TRUE(FuseSimpleElemWithSimpleElem(Vulkan(), std::move(first),
                                           std::move(second), &result)
                  .ok());
  EXPECT_EQ(result.link_count_, 4);
  EXPECT_TRUE(result.elementwise_only_);
  EXPECT_THAT(result.src_objects_names_, ElementsAre("src_tensor"));
  EXPECT_THAT(result.dst_objects_names_, ElementsAre("dst_tensor"));
  EXPECT_EQ(result.elementwise_code_,
            "\n float4 interm_value_link4;\n"
            "{interm_value_link4 = in_value * args.a;}\n"
            "$0{out_value = interm_value_link4 * args.b_link4;}");
  EXPECT_EQ(result.args_.float_values().count("b_link4"), 1u);
}

// When the simple operation feeds the first input, its result interm_value_link1 takes the place
// of in_value, and the former in2_value becomes in_value. Feeding the second input swaps the two
// sides.
TEST(ElementwiseTest, TwoInputFusions) {
  GPUOperation as_first;
  ASSERT_TRUE(
      Fuse2InputElemWithSimpleElemAsFirstInput(
          Vulkan(), Scaled("a"),
          Elementwise("out_value = in_value - in2_value;", Layout::HWC, 2),
          &as_first)
          .ok());
  EXPECT_THAT(as_first.elementwise_code_,
              HasSubstr("{out_value = interm_value_link1 - in_value;}"));
  GPUOperation as_second;
  ASSERT_TRUE(
      Fuse2InputElemWithSimpleElemAsSecondInput(
          Vulkan(), Scaled("a"),
          Elementwise("out_value = in_value - in2_value;", Layout::HWC, 2),
          &as_second)
          .ok());
  EXPECT_THAT(as_second.elementwise_code_,
              HasSubstr("{out_value = in_value - interm_value_link1;}"));
  GPUOperation both;
  ASSERT_TRUE(
      Fuse2InputElemWith2SimpleElem(
          Vulkan(), Scaled("a"), Scaled("b"),
          Elementwise("out_value = in_value - in2_value;", Layout::HWC, 2),
          &both)
          .ok());
  // The second fusion renames the first one's intermediate value too.
  EXPECT_EQ(both.elementwise_code_,
            "\n float4 interm_value_link2;\n"
            "{interm_value_link2 = in_value * args.b;}\n"
            "\n float4 interm_value_link2_link1;\n"
            "{interm_value_link2_link1 = in_value * args.a_link2;}\n"
            "$0{out_value = interm_value_link2_link1 - interm_value_link2;}");
  // With both inputs fused, the assembled kernel no longer refers to a second source tensor.
  ASSERT_TRUE(both.AssembleCode(Vulkan()).ok());
  EXPECT_THAT(both.code_, Not(HasSubstr("src_tensor_1")));
}

// For each layout, the reorder called on gets the argument's reorder appended. Its SRC_ results
// become the link locals inside a block, and SRC_WIDTH becomes 5, the width of BHWC(2, 3, 5, 7).
// The argument's DST_ references are replaced by those locals. The batch local is declared only
// for BHWC.
TEST(ElementwiseTest, ReorderChainsDeclareTheirCoordinates) {
  for (Layout layout : {Layout::HWC, Layout::BHWC}) {
    SCOPED_TRACE(ToString(layout));
    GPUOperation earlier = CreateReorderGpuOperation(
        Def(layout), "  SRC_X = DST_Y;\n  SRC_Y = DST_X;\n  SRC_S = DST_S;\n");
    GPUOperation later = CreateReorderGpuOperation(
        Def(layout),
        "  SRC_X = SRC_WIDTH - 1 - DST_X;\n  SRC_Y = DST_Y;\n  SRC_S = "
        "DST_S;\n");
    ASSERT_TRUE(later.AddReorderOperation(BHWC(2, 3, 5, 7), &earlier).ok());
    EXPECT_EQ(later.reorder_link_count_, 1);
    const std::string declaration =
        layout == Layout::BHWC
            ? "  int xc_link1, yc_link1, sc_link1, bc_link1;\n"
            : "  int xc_link1, yc_link1, sc_link1;\n";
    EXPECT_EQ(later.reorder_code_,
              declaration +
                  "  {\n  xc_link1 = 5 - 1 - DST_X;\n  yc_link1 = DST_Y;\n  "
                  "sc_link1 = DST_S;\n  }\n"
                  "  SRC_X = yc_link1;\n  SRC_Y = xc_link1;\n  SRC_S = "
                  "sc_link1;\n");
  }
}

}  // namespace
}  // namespace sorvane
