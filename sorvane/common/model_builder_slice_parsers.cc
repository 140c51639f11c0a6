// Slicing, padding, permutation and selection parsers: TFLite's index
// tensors of rank-dependent length become fixed BHWC attributes, checked
// against the TFLite output's shape.

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "compat/tflite/builtin_op_data.h"
#include "compat/tflite/gpu_compatibility.h"
#include "sorvane/common/model_builder.h"
#include "sorvane/common/model_builder_helper.h"
#include "sorvane/common/model_builder_layout_parsers.h"
#include "sorvane/common/model_builder_parsers.h"
#include "sorvane/common/object_reader.h"
#include "util/task/status_macros.h"

namespace sorvane {
namespace {

using Int32s = Tensor<Linear, DataType::INT32>;

// Reads the rank of TFLite input 0 directly from its dims, because the BHWC shape used elsewhere
// no longer shows it. A missing tensor or dims array gives 0, and no caller in this file accepts 0
// as a rank.
int InputRank(const ObjectReader* reader) {
  const TfLiteTensor* t = reader->GetInputTensor(0);
  return t == nullptr || t->dims == nullptr ? 0 : t->dims->size;
}

// The slice's result extent per axis; strides are non-zero.
BHWC SliceExtents(const SliceAttributes& attr) {
  // Counts the indices start, start + stride, and so on that stay below end, rounding the quotient
  // up. For example, start 1, end 6 and stride 2 give q = 2 with remainder 1, so the result is 3
  // elements (1, 3, 5).
  auto extent = [](int start, int end, int stride) {
    const int q = (end - start) / stride;
    return (end - start) % stride != 0 ? q + 1 : q;
  };
  return BHWC(extent(attr.starts.b, attr.ends.b, attr.strides.b),
              extent(attr.starts.h, attr.ends.h, attr.strides.h),
              extent(attr.starts.w, attr.ends.w, attr.strides.w),
              extent(attr.starts.c, attr.ends.c, attr.strides.c));
}

// Every axis's slice [start, end) must lie inside the input and hold at
// least one element; the kernels read each coordinate they are given.
absl::Status CheckSliceInsideInput(const BHWC& in,
                                   const SliceAttributes& attr) {
  const char* names[] = {"batch", "height", "width", "channels"};
  const int extents[] = {in.b, in.h, in.w, in.c};
  const int starts[] = {attr.starts.b, attr.starts.h, attr.starts.w,
                        attr.starts.c};
  const int ends[] = {attr.ends.b, attr.ends.h, attr.ends.w, attr.ends.c};
  // Rejects a negative start, a range that is empty or reversed (start >= end), and an end past
  // the extent. On height 5, [2, 6) fails and [2, 5) passes. The message names the first failing
  // axis in b, h, w, c order.
  for (int axis = 0; axis < 4; ++axis) {
    if (starts[axis] < 0 || starts[axis] >= ends[axis] ||
        ends[axis] > extents[axis]) {
      return absl::InvalidArgumentError(absl::StrCat(
          "Slice of ", names[axis], " [", starts[axis], ", ", ends[axis],
          ") does not lie inside the input's 0 to ", extents[axis]));
    }
  }
  return absl::OkStatus();
}

class SliceOperationParser : public CheckedParser {
 public:
  SliceOperationParser() : CheckedParser(2) {}
  absl::Status Parse(const TfLiteNode*, const TfLiteRegistration*,
                     GraphFloat32* graph, ObjectReader* reader) final {
    // Outputs are added before any check so that the output shape can be read back from the graph
    // near the end of Parse.
    Node* node = graph->NewNode();
    node->operation.type = ToString(OperationType::SLICE);
    RETURN_IF_ERROR(reader->AddOutputs(node));
    Value* input;
    RETURN_IF_ERROR(reader->ReadValue(0, &input));
    RETURN_IF_ERROR(graph->AddConsumer(node->id, input->id));
    const BHWC in = input->tensor.shape;

    // Plain SLICE has no stride input, so every axis steps by 1.
    SliceAttributes attr;
    attr.strides = BHWC(1, 1, 1, 1);
    Int32s begins, sizes;
    RETURN_IF_ERROR(reader->ReadTensor(1, &begins));
    RETURN_IF_ERROR(reader->ReadTensor(2, &sizes));
    // Equal lengths let z be indexed at the same positions as s below.
    if (begins.data.size() != sizes.data.size()) {
      return absl::InvalidArgumentError("Starts amount != sizes amount.");
    }
    const int rank = InputRank(reader);
    const std::vector<int32_t>& s = begins.data;
    const std::vector<int32_t>& z = sizes.data;
    BHWC size;
    // Four values map one to one onto b, h, w, c.
    if (rank == 4 && s.size() == 4) {
      attr.starts = BHWC(s[0], s[1], s[2], s[3]);
      size = BHWC(z[0], z[1], z[2], z[3]);
    } else if (rank == 4 && s.size() == 3) {
      attr.starts = BHWC(0, s[0], s[1], s[2]);
      size = BHWC(in.b, z[0], z[1], z[2]);
    } else if (rank == 3 && s.size() == 3) {
      attr.starts = BHWC(s[0], 0, s[1], s[2]);
      size = BHWC(z[0], in.h, z[1], z[2]);
    } else {
      return absl::UnimplementedError(
          "Slicing is supported for 3 or 4 dimensional tensors only.");
    }
    // -1: up to the end.
    if (size.b == -1) size.b = in.b - attr.starts.b;
    // For example, height 5 with start 2 and size -1 gives size 3 and end 5.
    if (size.h == -1) size.h = in.h - attr.starts.h;
    if (size.w == -1) size.w = in.w - attr.starts.w;
    if (size.c == -1) size.c = in.c - attr.starts.c;
    // Ends are exclusive: each is start plus size.
    attr.ends = BHWC(attr.starts.b + size.b, attr.starts.h + size.h,
                     attr.starts.w + size.w, attr.starts.c + size.c);
    // An end that came out negative is counted back from the axis extent. On height 5, start 0
    // with size -2 gives end -2, which becomes 3.
    if (attr.ends.h < 0) attr.ends.h += in.h;
    if (attr.ends.w < 0) attr.ends.w += in.w;
    if (attr.ends.c < 0) attr.ends.c += in.c;
    if (attr.ends.b < 0) attr.ends.b += in.b;
    // After wrapping, every range must be non-empty and inside the input, or the parse stops
    // before the output is compared.
    RETURN_IF_ERROR(CheckSliceInsideInput(in, attr));
    // Index 0 exists because AddOutputs ran at the top of Parse. Each range must span exactly the
    // output's extent on that axis, or the slice is refused with the name of that axis.
    const BHWC out = graph->FindOutputs(node->id)[0]->tensor.shape;
    if (attr.ends.b - attr.starts.b != out.b) {
      return absl::UnimplementedError("Output batch don't match");
    }
    if (attr.ends.h - attr.starts.h != out.h) {
      return absl::UnimplementedError("Output height doesn't match");
    }
    if (attr.ends.w - attr.starts.w != out.w) {
      return absl::UnimplementedError("Output width doesn't match");
    }
    if (attr.ends.c - attr.starts.c != out.c) {
      return absl::UnimplementedError("Output channels don't match");
    }
    node->operation.attributes = attr;
    return absl::OkStatus();
  }
};

class StridedSliceOperationParser : public TFLiteOperationParser {
 public:
  // Screens the node before Parse runs. It checks the op version, refuses any set ellipsis,
  // new-axis or shrink-axis bit, and checks the form of the index inputs that Parse and
  // ReadAttribs depend on.
  absl::Status IsSupported(const TfLiteContext* context,
                           const TfLiteNode* tflite_node,
                           const TfLiteRegistration* registration) final {
    RETURN_IF_ERROR(CheckMaxSupportedOpVersion(registration, 2));
    const TfLiteStridedSliceParams* tf_options;
    RETURN_IF_ERROR(RetrieveBuiltinData(tflite_node, &tf_options));
    if (tf_options->ellipsis_mask) {
      return absl::UnimplementedError("Slice does not support ellipsis_mask.");
    }
    if (tf_options->new_axis_mask) {
      return absl::UnimplementedError("Slice does not support new_axis_mask.");
    }
    if (tf_options->shrink_axis_mask) {
      return absl::UnimplementedError(
          "Slice does not support shrink_axis_mask parameter. ");
    }
    const tflite::OpSignature op =
        tflite::GetOpSignature(context, tflite_node, registration);
    // Input 3 (strides) is looked at below, so a node with fewer inputs is refused first.
    if (op.inputs.size() < 4) {
      return absl::UnimplementedError("STRIDED_SLICE requires 4 inputs.");
    }
    // The rank is taken from the signature's dims of input 0, not from a BHWC shape.
    const int rank = static_cast<int>(op.inputs[0].dims.size());
    if (rank != 3 && rank != 4) {
      return absl::UnimplementedError(
          "STRIDED_SLICE supports for 3 or 4 dimensional tensors only.");
    }
    // The parse reads begins, ends and strides as constants of one length.
    size_t length = 0;
    for (int i = 1; i <= 3; ++i) {
      const tflite::OpSignatureTensorSpec& t = op.inputs[i];
      // A rank-0 constant counts as length 1; a vector's length is its only dimension.
      const size_t n = t.dims.empty() ? 1 : t.dims.back();
      // Each of begins, ends and strides must be present, constant, int32 and at most 1-D. From
      // the second one on, its length must equal the previous one, so lengths 4, 4, 3 fail on
      // strides.
      if (!t.present || !t.is_const || t.type != kTfLiteInt32 ||
          t.dims.size() > 1 || (i > 1 && n != length)) {
        return absl::InvalidArgumentError(
            "STRIDED_SLICE begins, ends and strides must be constant int32 "
            "vectors of one length.");
      }
      length = n;
    }
    return absl::OkStatus();
  }

  absl::Status Parse(const TfLiteNode* tflite_node, const TfLiteRegistration*,
                     GraphFloat32* graph, ObjectReader* reader) final {
    Node* node = graph->NewNode();
    node->operation.type = ToString(OperationType::SLICE);
    Value* input;
    RETURN_IF_ERROR(reader->ReadValue(0, &input));
    RETURN_IF_ERROR(graph->AddConsumer(node->id, input->id));
    Int32s begins;
    RETURN_IF_ERROR(reader->ReadTensor(1, &begins));
    // Checking this length here lets ReadAttribs index v[0] to v[2], or up to v[3], with no
    // further bounds checks.
    const size_t n = begins.data.size();
    if (n != 3 && n != 4) {
      return absl::UnimplementedError(
          "Slicing is supported for 3 or 4 dimensional tensors only.");
    }
    const TfLiteStridedSliceParams* tf_options;
    RETURN_IF_ERROR(RetrieveBuiltinData(tflite_node, &tf_options));
    SliceAttributes attr;
    attr.starts = attr.ends = attr.strides = BHWC(0, 0, 0, 0);
    RETURN_IF_ERROR(
        ReadAttribs(reader, *tf_options, input->tensor.shape, n == 4, &attr));
    // A zero stride is malformed input and returns InvalidArgument. A negative stride is a reverse
    // slice that is not implemented, so it is checked in a second pass with a different status
    // code.
    for (int s : attr.strides.Dims()) {
      if (s == 0) {
        return absl::InvalidArgumentError("stride values must be non-zero");
      }
    }
    for (int s : attr.strides.Dims()) {
      if (s < 0) {
        return absl::UnimplementedError("Reverse slices are not supported.");
      }
    }
    // The range check runs after ReadAttribs has resolved negative indices and masks.
    RETURN_IF_ERROR(CheckSliceInsideInput(input->tensor.shape, attr));
    // The output shape is taken from the TFLite tensor rather than the graph, because this parser
    // adds outputs only at the end, once every check has passed.
    const TfLiteTensor* output = reader->GetOutputTensor(0);
    if (output == nullptr) return absl::InvalidArgumentError("No output.");
    BHWC out;
    RETURN_IF_ERROR(ExtractTensorShape(*output, &out));
    // On each axis, the result of rounding (end - start) / stride up must equal the output. For
    // example, width 7 with [0, 7) and stride 3 needs output width 3.
    if (SliceExtents(attr) != out) {
      return absl::UnimplementedError("Output shape mismatch");
    }
    node->operation.attributes = attr;
    return reader->AddOutputs(node);
  }

 private:
  // Three values address (h, w, c) whatever the input's rank; four
  // (b, h, w, c).
  static absl::Status ReadAttribs(const ObjectReader* reader,
                                  const TfLiteStridedSliceParams& options,
                                  const BHWC& in, bool with_batch,
                                  SliceAttributes* attr) {
    // Inputs 1, 2 and 3 are begins, ends and strides. Each must hold as many values as begins;
    // t[0] is compared with itself on the first pass.
    Int32s t[3];
    for (int i = 0; i < 3; ++i) {
      RETURN_IF_ERROR(reader->ReadTensor(i + 1, &t[i]));
      if (t[i].data.size() != t[0].data.size()) {
        return absl::InvalidArgumentError(
            "STRIDED_SLICE ends and strides must have as many values as the "
            "begins.");
      }
    }
    // The same layout, with or without batch, is applied to all three tensors through this table
    // of targets.
    BHWC* fields[3] = {&attr->starts, &attr->ends, &attr->strides};
    for (int i = 0; i < 3; ++i) {
      const std::vector<int32_t>& v = t[i].data;
      *fields[i] =
          with_batch ? BHWC(v[0], v[1], v[2], v[3]) : BHWC(0, v[0], v[1], v[2]);
    }
    // Negative indices are wrapped before the masks are applied, so a masked axis ends at 0 or at
    // its full extent whatever value it held.
    UpdateIfNegative(in, attr);
    // Mask bits follow each value's position in the TFLite vector. With batch, bits 1, 2, 4 and 8
    // stand for b, h, w and c. Without batch, bits 1, 2 and 4 stand for h, w and c, and bit_b is
    // 0, so no mask touches b.
    const int shift = with_batch ? 1 : 0;
    UpdateWithMask(options, in, /*bit_b=*/shift, 1 << shift, 2 << shift,
                   4 << shift, attr);
    // With three values, the batch is forced to its full range with step 1, whatever wrapping did
    // to it.
    if (!with_batch) {
      attr->starts.b = 0;
      attr->ends.b = in.b;
      attr->strides.b = 1;
    }
    return absl::OkStatus();
  }

  // Adds the axis extent to each negative start or end, so end -1 on width 5 becomes 4. A value
  // below minus the extent stays negative and then fails CheckSliceInsideInput.
  static void UpdateIfNegative(const BHWC& in, SliceAttributes* attr) {
    for (BHWC* s : {&attr->ends, &attr->starts}) {
      if (s->h < 0) s->h += in.h;
      if (s->w < 0) s->w += in.w;
      if (s->c < 0) s->c += in.c;
      if (s->b < 0) s->b += in.b;
    }
  }

  // A set begin bit resets that axis's start to 0, and a set end bit moves its end to the full
  // extent. With batch, begin_mask 2 clears starts.h.
  static void UpdateWithMask(const TfLiteStridedSliceParams& options,
                             const BHWC& in, int bit_b, int bit_h, int bit_w,
                             int bit_c, SliceAttributes* attr) {
    if (options.begin_mask & bit_b) attr->starts.b = 0;
    if (options.begin_mask & bit_h) attr->starts.h = 0;
    if (options.begin_mask & bit_w) attr->starts.w = 0;
    if (options.begin_mask & bit_c) attr->starts.c = 0;
    if (options.end_mask & bit_b) attr->ends.b = in.b;
    if (options.end_mask & bit_h) attr->ends.h = in.h;
    if (options.end_mask & bit_w) attr->ends.w = in.w;
    if (options.end_mask & bit_c) attr->ends.c = in.c;
  }
};

class PadOperationParser : public CheckedParser {
 public:
  // mirror selects reflected content in the padded area instead of zeros.
  explicit PadOperationParser(bool mirror)
      : CheckedParser(2), mirror_(mirror) {}
  absl::Status Parse(const TfLiteNode*, const TfLiteRegistration*,
                     GraphFloat32* graph, ObjectReader* reader) final {
    Node* node;
    RETURN_IF_ERROR(AddUnaryNode(OperationType::PAD, graph, reader, &node));
    PadAttributes attr;
    attr.type =
        mirror_ ? PaddingContentType::REFLECT : PaddingContentType::ZEROS;
    // Paddings has one row per axis holding (before, after). In row-major data, p[2k] is prepended
    // and p[2k + 1] is appended for axis k.
    Tensor<HW, DataType::INT32> paddings;
    RETURN_IF_ERROR(reader->ReadTensor(1, &paddings));
    const std::vector<int32_t>& p = paddings.data;
    // Four rows stand for axes b, h, w and c.
    if (paddings.shape == HW(4, 2)) {
      attr.prepended = BHWC(p[0], p[2], p[4], p[6]);
      attr.appended = BHWC(p[1], p[3], p[5], p[7]);
    } else if (paddings.shape == HW(3, 2)) {
      // Rank 3 is (batch, width, channels).
      attr.prepended = BHWC(p[0], 0, p[2], p[4]);
      attr.appended = BHWC(p[1], 0, p[3], p[5]);
    } else {
      // Any other row count, or a second dimension other than 2, is refused.
      return absl::InvalidArgumentError(
          "Paddings tensor has unexpected shape.");
    }
    node->operation.attributes = attr;
    return absl::OkStatus();
  }

 private:
  bool mirror_;
};

class TransposeOperationParser : public CheckedParser {
 public:
  TransposeOperationParser() : CheckedParser(2) {}
  absl::Status Parse(const TfLiteNode*, const TfLiteRegistration*,
                     GraphFloat32* graph, ObjectReader* reader) final {
    Node* node;
    RETURN_IF_ERROR(
        AddUnaryNode(OperationType::TRANSPOSE, graph, reader, &node));
    Int32s perm;
    RETURN_IF_ERROR(reader->ReadTensor(1, &perm));
    const std::vector<int32_t>& p = perm.data;
    // A permutation of 0 .. rank - 1, nothing else, is looked up below.
    std::vector<int32_t> sorted = p;
    // Sorting turns a valid permutation of n axes into 0, 1, ..., n - 1. A repeated or
    // out-of-range value breaks that pattern and empties the copy, which also ends the loop. For
    // example, (0, 2, 2) fails at index 1.
    std::sort(sorted.begin(), sorted.end());
    for (size_t i = 0; i < sorted.size(); ++i) {
      if (sorted[i] != static_cast<int32_t>(i)) sorted.clear();
    }
    // The length must also equal the input's TFLite rank, so an empty permutation, or one meant
    // for another rank, is refused.
    if (sorted.empty() || static_cast<int>(p.size()) != InputRank(reader)) {
      return absl::InvalidArgumentError(
          "Permutation for transpose is invalid.");
    }
    TransposeAttributes attr;
    if (p.size() == 4) {
      attr.perm = BHWC(p[0], p[1], p[2], p[3]);
    } else if (p.size() == 3) {
      // (batch, width, channels) at BHWC positions 0, 2, 3.
      static constexpr int kPos[] = {0, 2, 3};
      // Each source axis is mapped to its BHWC slot while height stays in place. For example, perm
      // (0, 2, 1) gives BHWC(0, 1, 3, 2), which swaps width and channels.
      attr.perm = BHWC(kPos[p[0]], 1, kPos[p[1]], kPos[p[2]]);
    } else if (p.size() == 2) {
      // (batch, channels) at BHWC positions 0, 3.
      static constexpr int kPos[] = {0, 3};
      // For example, perm (1, 0) gives BHWC(3, 1, 2, 0): batch and channels trade places while
      // height and width stay.
      attr.perm = BHWC(kPos[p[0]], 1, 2, kPos[p[1]]);
    } else {
      // Reached by a valid permutation of rank 1 or of rank 5 or more.
      return absl::InvalidArgumentError(
          "Permutation for transpose is invalid.");
    }
    node->operation.attributes = attr;
    return absl::OkStatus();
  }
};

class OneHotOperationParser : public CheckedParser {
 public:
  OneHotOperationParser() : CheckedParser(1) {}
  absl::Status Parse(const TfLiteNode*, const TfLiteRegistration*,
                     GraphFloat32* graph, ObjectReader* reader) final {
    Node* node = graph->NewNode();
    OneHotAttributes attr;
    // Inputs 2 and 3 hold the on and off values. Only the first sizeof(float) bytes of each are
    // copied, and memcpy is used so the raw buffer needs no float alignment.
    for (int i : {2, 3}) {
      const TfLiteTensor* t = reader->GetInputTensor(i);
      if (t == nullptr || t->data.raw == nullptr || t->bytes < sizeof(float)) {
        return absl::InvalidArgumentError("No on or off value.");
      }
      std::memcpy(i == 2 ? &attr.on_value : &attr.off_value, t->data.raw,
                  sizeof(float));
    }
    node->operation.type = ToString(OperationType::ONE_HOT);
    node->operation.attributes = attr;
    // Only input 0 becomes a graph input; the on and off values travel in the attributes.
    RETURN_IF_ERROR(reader->AddInput(node, 0));
    return reader->AddOutputs(node);
  }
};

class SelectV2OperationParser : public TFLiteOperationParser {
 public:
  absl::Status IsSupported(const TfLiteContext* context,
                           const TfLiteNode* tflite_node,
                           const TfLiteRegistration* registration) final {
    RETURN_IF_ERROR(CheckMaxSupportedOpVersion(registration, 1));
    const tflite::OpSignature op =
        tflite::GetOpSignature(context, tflite_node, registration);
    // The op needs exactly three inputs (condition, value if true, value if false) and one output.
    if (op.inputs.size() != 3 || op.outputs.size() != 1) {
      return absl::InvalidArgumentError("Expected 3 inputs and 1 output");
    }
    auto is_float = [](TfLiteType t) {
      return t == kTfLiteFloat32 || t == kTfLiteFloat16;
    };
    // An operand passes if it has no dims, has exactly the output's dims, or is 1-D with at most
    // one element, such as dims {1}.
    auto broadcastable = [&](const tflite::OpSignatureTensorSpec& t) {
      return t.dims.empty() || t.dims == op.outputs[0].dims ||
             (t.dims.size() == 1 && t.dims[0] <= 1);
    };
    const TfLiteType cond = op.inputs[0].type;
    if (!(is_float(cond) || cond == kTfLiteBool) ||
        !is_float(op.inputs[1].type) || !is_float(op.inputs[2].type) ||
        !broadcastable(op.inputs[1]) || !broadcastable(op.inputs[2])) {
      return absl::InvalidArgumentError(
          "Cond must be float or bool type, if, else tensors must be float "
          "and either be same the shape as output or constant, scalar.");
    }
    return absl::OkStatus();
  }

  absl::Status Parse(const TfLiteNode*, const TfLiteRegistration*,
                     GraphFloat32* graph, ObjectReader* reader) final {
    Node* node = graph->NewNode();
    const TfLiteTensor* cond = reader->GetInputTensor(0);
    if (cond == nullptr) return absl::InvalidArgumentError("No condition.");
    BHWC cond_shape;
    RETURN_IF_ERROR(ExtractTensorShape(*cond, &cond_shape));
    SelectV2Attributes attr;
    Tensor<BHWC, DataType::FLOAT32> constants[2];
    bool constant[2];
    for (int i = 0; i < 2; ++i) {
      const TfLiteTensor* t = reader->GetInputTensor(i + 1);
      if (t == nullptr) return absl::InvalidArgumentError("No operand.");
      // A read-only memory-mapped allocation marks a constant operand, which becomes its own
      // constant node instead of a runtime input.
      constant[i] = t->allocation_type == kTfLiteMmapRo;
      // An operand broadcasts when it has no dims, has rank 0, or has a BHWC shape with one
      // element, such as (1, 1, 1, 1).
      bool broadcast = t->dims == nullptr || t->dims->size == 0;
      if (!broadcast) {
        BHWC shape;
        RETURN_IF_ERROR(ExtractTensorShape(*t, &shape));
        broadcast = shape.DimensionsProduct() == 1;
      }
      (i == 0 ? attr.broadcast_true : attr.broadcast_false) = broadcast;
      // A runtime operand's data is never read: it has none yet.
      if (!constant[i]) continue;
      if (broadcast) {
        // A broadcast constant is read as a scalar and rewrapped as a 1x1x1x1 tensor holding only
        // its first value.
        Tensor<Scalar, DataType::FLOAT32> scalar;
        RETURN_IF_ERROR(reader->ReadTensor(i + 1, &scalar));
        if (scalar.data.empty()) {
          return absl::InvalidArgumentError("Empty scalar operand.");
        }
        constants[i].shape = BHWC(1, 1, 1, 1);
        constants[i].data = {scalar.data[0]};
      } else {
        // A constant that is not broadcast is read with its full BHWC shape.
        RETURN_IF_ERROR(reader->ReadTensor(i + 1, &constants[i]));
      }
    }
    node->operation.type = ToString(OperationType::SELECT_V2);
    node->operation.attributes = attr;
    // Inputs are attached in the order condition, true operand, false operand. Each operand is
    // either its runtime value or the value of a new constant node.
    RETURN_IF_ERROR(reader->AddInput(node, 0));
    for (int i = 0; i < 2; ++i) {
      if (!constant[i]) {
        RETURN_IF_ERROR(reader->AddInput(node, i + 1));
        continue;
      }
      Value* value;
      // The constant tensor is moved into a node of its own, and that node's value feeds this one.
      RETURN_IF_ERROR(NewConstNode(std::move(constants[i]), graph, &value));
      RETURN_IF_ERROR(graph->AddConsumer(node->id, value->id));
    }
    return reader->AddOutputs(node);
  }
};

}  // namespace

// The parser classes sit in an anonymous namespace, so these factories are how other files obtain
// them; each call returns a new parser.
std::unique_ptr<TFLiteOperationParser> NewSliceParser() {
  return std::make_unique<SliceOperationParser>();
}
std::unique_ptr<TFLiteOperationParser> NewStridedSliceParser() {
  return std::make_unique<StridedSliceOperationParser>();
}
// mirror set to true gives REFLECT padding, and false gives zeros.
std::unique_ptr<TFLiteOperationParser> NewPadParser(bool mirror) {
  return std::make_unique<PadOperationParser>(mirror);
}
std::unique_ptr<TFLiteOperationParser> NewTransposeParser() {
  return std::make_unique<TransposeOperationParser>();
}
std::unique_ptr<TFLiteOperationParser> NewOneHotParser() {
  return std::make_unique<OneHotOperationParser>();
}
std::unique_ptr<TFLiteOperationParser> NewSelectV2Parser() {
  return std::make_unique<SelectV2OperationParser>();
}

}  // namespace sorvane
