/*
 * Builds canned GPU operations for tests. GPUOperationFromNode looks up the node's operation type
 * in the kind table and fills a one-operation subgraph, sometimes adding tensors or a second
 * operation. GPUSubgraphFromGraph replaces a registered run of nodes with one copy kernel. Kernel
 * source is assembled as text from a shared head that finds the thread's position, checks it
 * against the destination and reads source 0, so each kernel only appends what it does with value.
 */
#include "sorvane/common/table_op_selector.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "sorvane/common/task/gpu_operation.h"
#include "sorvane/common/task/subgraph.h"
#include "sorvane/common/task/tensor_desc.h"
#include "sorvane/common/tensor.h"

namespace sorvane {
namespace testing {
namespace {

// Reads source 0 at the destination's position; batched tensors read the
// position's batch.
std::string KernelHead(const TensorDescriptor& src,
                       const TensorDescriptor& dst) {
  std::string c = "MAIN_FUNCTION($0) {\n";
  // Batch is folded into the X grid coordinate: with Batch() == 2, linear id 5 gives X = 2 and B =
  // 1. The source gets the batch reference only when it has a batch axis.
  if (dst.HasAxis(Axis::BATCH)) {
    c += "  int linear_id = ucl::GetGlobalId<0>();\n";
    c += "  int X = linear_id / args.dst_tensor.Batch();\n";
    c += "  int B = linear_id % args.dst_tensor.Batch();\n";
    c += "  args.dst_tensor.SetBatchRef(B);\n";
    if (src.HasAxis(Axis::BATCH)) c += "  args.src_tensor.SetBatchRef(B);\n";
  } else {
    c += "  int X = ucl::GetGlobalId<0>();\n";
  }
  c += "  int Y = ucl::GetGlobalId<1>();\n";
  c += "  int S = ucl::GetGlobalId<2>();\n";
  // Threads outside the destination return before any read or write.
  c += "  if (X >= args.dst_tensor.Width() || Y >= args.dst_tensor.Height() || "
       "S >= args.dst_tensor.Slices()) return;\n";
  c += "  args.src_tensor::type value = args.src_tensor.Read(X, Y, S);\n";
  return c;
}

std::unique_ptr<GPUOperation> CopyKernel(const TensorDescriptor& src,
                                         const TensorDescriptor& dst) {
  auto op = std::make_unique<GPUOperation>();
  op->AddSrcTensor("src_tensor", src);
  op->AddDstTensor("dst_tensor", dst);
  op->code_ = absl::StrCat(KernelHead(src, dst),
                           "  args.dst_tensor.Write(value, X, Y, S);\n}\n");
  // The mapping name puts width and batch together on X, which matches how KernelHead splits the
  // linear id.
  op->grid_mapping_ = GridMapping::kWidthBatchX_HeightDepthY_SlicesZ;
  return op;
}

std::unique_ptr<GPUOperation> BiasKernel(const TensorDescriptor& src,
                                         const TensorDescriptor& bias,
                                         const TensorDescriptor& dst) {
  // Starts from CopyKernel for its src/dst registrations, adds bias after src_tensor, then
  // replaces the code with code that adds bias.Read(S) per slice before writing.
  auto op = CopyKernel(src, dst);
  op->AddSrcTensor("bias", bias);
  op->code_ = absl::StrCat(KernelHead(src, dst),
                           "  value += args.bias.Read(S);\n"
                           "  args.dst_tensor.Write(value, X, Y, S);\n}\n");
  return op;
}

std::string Name(const Node& node) {
  return absl::StrCat(node.operation.type, " ", node.id);
}

}  // namespace

absl::StatusOr<GPUOperationsSubgraph> TableOpSelector::GPUOperationFromNode(
    const OperationDef& op_def, const std::vector<Value*>& inputs,
    const std::vector<Value*>& outputs, const Node& node) {
  // An unknown type fails before any subgraph is built.
  auto kind = kinds_.find(node.operation.type);
  if (kind == kinds_.end()) {
    return absl::UnimplementedError(
        absl::StrCat("No kernel for ", node.operation.type));
  }
  GPUOperationsSubgraph subgraph;
  std::unique_ptr<GPUOperation>* slot =
      InitSingleOpSubgraph(inputs, outputs, &subgraph);
  subgraph.operations[0].name = Name(node);
  // Every kind reads descriptor 0 of the sources and the destinations, so op_def must hold at
  // least one of each.
  const TensorDescriptor& src = op_def.src_tensors[0];
  const TensorDescriptor& dst = op_def.dst_tensors[0];
  switch (kind->second) {
    case Kind::kKernel:
      *slot = CopyKernel(src, dst);
      break;
    case Kind::kKernelWithBias: {
      // One bias value per output channel, 0.5 * i: three channels give {0, 0.5, 1.0}. The
      // constant tensor joins the subgraph and becomes the operation's extra input.
      const int channels = outputs[0]->tensor.shape.c;
      Tensor<Linear, DataType::FLOAT32> bias;
      bias.shape = Linear(channels);
      for (int i = 0; i < channels; ++i) bias.data.push_back(0.5f * i);
      const TensorDescriptor bias_desc = CreateConstantLinearTensorDescriptor(
          op_def.GetDataType(), TensorStorageType::BUFFER, bias);
      subgraph.operations[0].input_ids.push_back(
          subgraph.AddTensor(bias_desc));
      *slot = BiasKernel(src, bias_desc, dst);
      break;
    }
    case Kind::kTwoKernels: {
      // The first kernel writes a new intermediate with the output's shape. The second copies it
      // to the real output, and both use dst's descriptor.
      const int intermediate =
          subgraph.AddTensor(outputs[0]->tensor.shape, dst);
      *slot = CopyKernel(src, dst);
      subgraph.operations[0].output_ids = {intermediate};
      GPUOperationWithRefs second;
      second.operation = CopyKernel(dst, dst);
      second.input_ids = {intermediate};
      second.output_ids = {static_cast<int>(outputs[0]->id)};
      second.name = absl::StrCat(Name(node), " second");
      subgraph.operations.push_back(std::move(second));
      break;
    }
    case Kind::kElementwise:
    case Kind::kTwoInputElementwise: {
      ElementwiseDescriptor fragment;
      fragment.code = kind->second == Kind::kElementwise
                          ? "out_value = -in_value"
                          : "out_value = in_value + in2_value";
      // Each scalar is declared as 0 and added to the result. With two scalars the kElementwise
      // fragment becomes "out_value = -in_value + args.k0 + args.k1;".
      for (int i = 0; i < elementwise_scalars_; ++i) {
        const std::string name = absl::StrCat("k", i);
        fragment.args.AddFloat(name, 0.0f);
        absl::StrAppend(&fragment.code, " + args.", name);
      }
      fragment.code += ";";
      // The input count, not the kind, picks the overload: a second input passes its shape and the
      // output's, so the fragment can broadcast it.
      if (inputs.size() > 1) {
        *slot = std::make_unique<GPUOperation>(
            CreateGpuOperation(op_def, std::move(fragment),
                               inputs[1]->tensor.shape,
                               outputs[0]->tensor.shape));
      } else {
        *slot = std::make_unique<GPUOperation>(
            CreateGpuOperation(op_def, std::move(fragment)));
      }
      break;
    }
    // Each destination coordinate reads the same source coordinate.
    case Kind::kReorder:
      *slot = std::make_unique<GPUOperation>(CreateReorderGpuOperation(
          op_def, "  SRC_X = DST_X;\n  SRC_Y = DST_Y;\n  SRC_S = DST_S;\n"));
      break;
    case Kind::kUnknownNewTensor:
      *slot = CopyKernel(src, dst);
      // Per the kind's description, -1 names new tensor 0, and no AddTensor call here creates it.
      subgraph.operations[0].input_ids = {-1};
      break;
    // The slot stays empty, so the subgraph's one operation has no kernel.
    case Kind::kNoKernel:
      break;
  }
  return subgraph;
}

absl::StatusOr<GPUOperationsSubgraph> TableOpSelector::GPUSubgraphFromGraph(
    const GraphFloat32& graph, NodeId first_node_id,
    const std::map<ValueId, TensorDescriptor>& tensor_descriptors,
    std::set<NodeId>* consumed_nodes) {
  // Only a node registered as a pattern's first node matches; any other node gets NotFound.
  auto pattern = patterns_.find(first_node_id);
  if (pattern == patterns_.end()) {
    return absl::NotFoundError("No pattern starts here");
  }
  const std::vector<NodeId>& nodes = pattern->second;
  // Inputs come from the first node and outputs from the last, and only the first of each is used.
  const std::vector<Value*> inputs = graph.FindInputs(nodes.front());
  const std::vector<Value*> outputs = graph.FindOutputs(nodes.back());
  GPUOperationsSubgraph subgraph;
  // The one operation links input 0 to output 0. Its descriptors come from tensor_descriptors,
  // whose at() throws for an id it lacks.
  std::unique_ptr<GPUOperation>* slot =
      InitSingleOpSubgraph({inputs[0]}, {outputs[0]}, &subgraph);
  *slot = CopyKernel(tensor_descriptors.at(inputs[0]->id),
                     tensor_descriptors.at(outputs[0]->id));
  subgraph.operations[0].name = absl::StrCat("pattern ", first_node_id);
  // Every node of the pattern, the first one included, is reported as consumed.
  consumed_nodes->insert(nodes.begin(), nodes.end());
  return subgraph;
}

}  // namespace testing
}  // namespace sorvane
