// A stable delegate for tests: it takes over every ADD node whose inputs and
// output are float tensors of one size (the test models fuse no activation
// into ADD) and computes it. Exported counters show that it ran.
//
// Built three ways: as it is, with ADD_DELEGATE_ABI_VERSION set to another
// version, and with ADD_DELEGATE_NO_DESCRIPTOR (no descriptor at all).

#include <array>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "compat/tflite/delegates/stable_delegate.h"
#include "compat/tflite/schema/configuration_generated.h"
#include "compat/tflite/schema/schema_generated.h"

#ifndef ADD_DELEGATE_ABI_VERSION
#define ADD_DELEGATE_ABI_VERSION ORV_STABLE_DELEGATE_ABI_VERSION
#endif

namespace {

std::atomic<int> g_invocations{0};
std::atomic<int> g_live_delegates{0};
std::atomic<int> g_creates{0};
std::mutex g_mu;
std::string g_delegate_name;  // from the settings of the last create

// Tensor indices of one ADD: a, b, out.
using AddOp = std::array<int, 3>;

// Float inputs and output of one size: no broadcasting.
bool IsElementwiseFloat(const TfLiteContext* context, const TfLiteNode& node) {
  if (node.inputs->size != 2 || node.outputs->size != 1) return false;
  const TfLiteTensor& out = context->tensors[node.outputs->data[0]];
  for (int input : {node.inputs->data[0], node.inputs->data[1]}) {
    const TfLiteTensor& in = context->tensors[input];
    if (in.type != kTfLiteFloat32 || in.bytes != out.bytes) return false;
  }
  return out.type == kTfLiteFloat32;
}

void* Init(TfLiteContext* context, const char* buffer, size_t /*length*/) {
  const auto* params = reinterpret_cast<const TfLiteDelegateParams*>(buffer);
  auto* ops = new std::vector<AddOp>;
  for (int i = 0; i < params->nodes_to_replace->size; ++i) {
    TfLiteNode* node = nullptr;
    TfLiteRegistration* registration = nullptr;
    if (context->GetNodeAndRegistration(context,
                                        params->nodes_to_replace->data[i],
                                        &node, &registration) != kTfLiteOk) {
      delete ops;
      return nullptr;
    }
    ops->push_back(
        {node->inputs->data[0], node->inputs->data[1], node->outputs->data[0]});
  }
  return ops;
}

void Free(TfLiteContext* /*context*/, void* buffer) {
  delete static_cast<std::vector<AddOp>*>(buffer);
}

TfLiteStatus Invoke(TfLiteContext* context, TfLiteNode* node) {
  const auto* ops = static_cast<const std::vector<AddOp>*>(node->user_data);
  if (ops == nullptr) return kTfLiteError;
  for (const AddOp& op : *ops) {
    const TfLiteTensor& a = context->tensors[op[0]];
    const TfLiteTensor& b = context->tensors[op[1]];
    TfLiteTensor& out = context->tensors[op[2]];
    if (a.bytes != out.bytes || b.bytes != out.bytes) return kTfLiteError;
    const size_t n = out.bytes / sizeof(float);
    for (size_t i = 0; i < n; ++i) {
      out.data.f[i] = a.data.f[i] + b.data.f[i];
    }
  }
  ++g_invocations;
  return kTfLiteOk;
}

TfLiteStatus Prepare(TfLiteContext* context, TfLiteDelegate* delegate) {
  TfLiteIntArray* plan = nullptr;
  if (context->GetExecutionPlan(context, &plan) != kTfLiteOk) {
    return kTfLiteError;
  }
  std::vector<int> adds;
  for (int i = 0; i < plan->size; ++i) {
    TfLiteNode* node = nullptr;
    TfLiteRegistration* registration = nullptr;
    if (context->GetNodeAndRegistration(context, plan->data[i], &node,
                                        &registration) != kTfLiteOk) {
      return kTfLiteError;
    }
    if (registration->builtin_code == tflite::BuiltinOperator_ADD &&
        IsElementwiseFloat(context, *node)) {
      adds.push_back(plan->data[i]);
    }
  }
  if (adds.empty()) return kTfLiteOk;
  // TfLiteIntArray: a size followed by the values.
  std::vector<int> nodes(adds.size() + 1);
  nodes[0] = static_cast<int>(adds.size());
  for (size_t i = 0; i < adds.size(); ++i) nodes[i + 1] = adds[i];
  TfLiteRegistration kernel{};
  kernel.init = Init;
  kernel.free = Free;
  kernel.invoke = Invoke;
  kernel.custom_name = "TestAddDelegate";
  kernel.builtin_code = tflite::BuiltinOperator_CUSTOM;
  return context->ReplaceNodeSubsetsWithDelegateKernels(
      context, kernel, reinterpret_cast<const TfLiteIntArray*>(nodes.data()),
      delegate);
}

TfLiteDelegate* Create(const tflite::TFLiteSettings* settings) {
  const auto* loader = settings->stable_delegate_loader_settings();
  {
    std::lock_guard<std::mutex> lock(g_mu);
    g_delegate_name = loader != nullptr && loader->delegate_name() != nullptr
                          ? loader->delegate_name()->str()
                          : "";
  }
  auto* delegate = new TfLiteDelegate{};
  delegate->Prepare = Prepare;
  delegate->flags = kTfLiteDelegateFlagsNone;
  ++g_live_delegates;
  ++g_creates;
  return delegate;
}

void Destroy(TfLiteDelegate* delegate) {
  delete delegate;
  --g_live_delegates;
}

int Errno(TfLiteDelegate* /*delegate*/) { return 0; }

}  // namespace

extern "C" {

#ifndef ADD_DELEGATE_NO_DESCRIPTOR
__attribute__((visibility(
    "default"))) extern const OrvStableDelegateDescriptor orv_stable_delegate;
const OrvStableDelegateDescriptor orv_stable_delegate = {
    ADD_DELEGATE_ABI_VERSION,
    "test_add_delegate",
    "1.0",
    Create,
    Destroy,
    Errno};
#else
// The right descriptor under a name the loader does not look for.
__attribute__((visibility("default"))) extern const OrvStableDelegateDescriptor
    misnamed_stable_delegate;
const OrvStableDelegateDescriptor misnamed_stable_delegate = {
    ORV_STABLE_DELEGATE_ABI_VERSION,
    "test_add_delegate",
    "1.0",
    Create,
    Destroy,
    Errno};
#endif

__attribute__((visibility("default"))) int add_delegate_invocations() {
  return g_invocations;
}

__attribute__((visibility("default"))) int add_delegate_creates() {
  return g_creates;
}

__attribute__((visibility("default"))) int add_delegate_live_delegates() {
  return g_live_delegates;
}

// The settings' delegate_name seen by the last create.
__attribute__((visibility("default"))) const char*
add_delegate_settings_name() {
  std::lock_guard<std::mutex> lock(g_mu);
  static std::string copy;
  copy = g_delegate_name;
  return copy.c_str();
}

}  // extern "C"
