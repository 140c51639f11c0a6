#include "gpu/gpu_resources.h"

#include <utility>

#include "compat/log/check.h"
#include "compat/log/log.h"
#include "framework/legacy_calculator_support.h"
#include "gpu/gl_context_options.pb.h"
#include "gpu/gpu_buffer_storage.h"
#include "util/task/status_macros.h"

namespace orvanta {
namespace {

// Calculators that get a context of their own unless their options name one.
bool HasOwnContext(const std::string& calculator_type) {
  return calculator_type == "GlSurfaceSinkCalculator" ||
         calculator_type == "ImageFrameToGpuBufferCalculator" ||
         calculator_type == "GpuBufferToImageFrameCalculator";
}

// Runs an empty job on the context, so that what is queued has run.
void Flush(GlContext& context) {
  absl::Status status = context.Run([] { return absl::OkStatus(); });
  if (!status.ok()) {
    LOG(ERROR) << "Failed to flush GlContext jobs: " << status;
  }
}

void FlushContexts(
    const std::map<std::string, std::shared_ptr<GlContext>>& contexts) {
  for (const auto& [key, context] : contexts) Flush(*context);
}

}  // namespace

const std::string& SharedContextKey() {
  static const std::string* const key = new std::string();
  return *key;
}

GlContextExecutor::~GlContextExecutor() { Flush(*gl_context_); }

void GlContextExecutor::Schedule(std::function<void()> task) {
  gl_context_->RunWithoutWaiting(std::move(task));
}

void GpuResources::ContextMapDeleter::operator()(ContextMap* contexts) const {
  FlushContexts(*contexts);
  delete contexts;
}

GpuResources::StatusOrGpuResources GpuResources::Create() {
  return Create(nullptr);
}

GpuResources::StatusOrGpuResources GpuResources::Create(
    void* external_context) {
  ASSIGN_OR_RETURN(std::shared_ptr<GlContext> context,
                   GlContext::Create(static_cast<EGLContext>(external_context),
                                     /*create_thread=*/true));
  return std::shared_ptr<GpuResources>(new GpuResources(std::move(context)));
}

GpuResources::GpuResources(std::shared_ptr<GlContext> gl_context)
    : contexts_(new ContextMap()) {
  GlContext* raw_context = gl_context.get();
  contexts_->emplace(SharedContextKey(), std::move(gl_context));
  executors_.emplace(kGpuExecutorName,
                     std::make_shared<GlContextExecutor>(raw_context));
}

GpuResources::~GpuResources() {
  // Nobody else holds the resources now: no lock is needed, and queued jobs
  // may still use the pool or the contexts.
  FlushContexts(*contexts_);
}

absl::Status GpuResources::PrepareGpuNode(CalculatorNode* node) {
  CHECK(node->Contract().ServiceRequests().contains(kGpuService.key));
  const CalculatorState& state = node->GetCalculatorState();
  const std::string& node_name = state.NodeName();
  const std::string& node_type = state.CalculatorType();

  std::string context_key;
  const auto& options = state.Options<kavemi::GlContextOptions>();
  if (!options.gl_context_name().empty()) {
    context_key = "user:" + options.gl_context_name();
  } else if (HasOwnContext(node_type)) {
    context_key = "auto:" + node_type;
  } else {
    context_key = SharedContextKey();
  }

  std::shared_ptr<GlContext> context;
  const std::string executor_name =
      std::string(kGpuExecutorName) + "_" + context_key;
  {
    absl::MutexLock lock(&mutex_);
    node_context_keys_[node_name] = context_key;
    ASSIGN_OR_RETURN(context, GetOrCreateGlContext(context_key));
    if (!executors_.contains(executor_name)) {
      executors_.emplace(executor_name,
                         std::make_shared<GlContextExecutor>(context.get()));
    }
  }
  node->SetExecutor(executor_name);
  // The first node of a context decides whether its GL work is timed.
  context->SetProfilingContext(
      node->GetCalculatorState().GetSharedProfilingContext());
  return absl::OkStatus();
}

absl::StatusOr<std::shared_ptr<GlContext>> GpuResources::GetOrCreateGlContext(
    const std::string& key) {
  auto it = contexts_->find(key);
  if (it != contexts_->end()) return it->second;
  ASSIGN_OR_RETURN(std::shared_ptr<GlContext> context,
                   GlContext::Create(*contexts_->at(SharedContextKey()),
                                     /*create_thread=*/true));
  contexts_->emplace(key, context);
  return context;
}

const std::shared_ptr<GlContext>& GpuResources::gl_context(
    CalculatorContext* cc) {
  absl::MutexLock lock(&mutex_);
  if (cc != nullptr) {
    // A node that was never prepared is recorded under the shared key.
    const std::string& key = node_context_keys_[cc->NodeName()];
    auto it = contexts_->find(key);
    if (it != contexts_->end()) return it->second;
  }
  // Entries are never removed, so the reference stays valid.
  return contexts_->at(SharedContextKey());
}

GpuResources::ExecutorMap GpuResources::GetExecutors() const {
  absl::MutexLock lock(&mutex_);
  return executors_;
}

std::shared_ptr<GlTextureBuffer> GetGlTextureBufferFromPool(
    int width, int height, GpuBufferFormat format) {
  CalculatorContext* cc =
      LegacyCalculatorSupport::Scoped<CalculatorContext>::current();
  if (cc != nullptr) {
    ServiceBinding<GpuResources> gpu = cc->Service(kGpuService);
    if (gpu.IsAvailable()) {
      absl::StatusOr<GpuBuffer> buffer = gpu.GetObject().gpu_buffer_pool().Get(
          internal::GpuBufferSpec{width, height, format});
      // Sizes and formats come from frames: a texture GL refuses is the
      // caller's failure to get a storage, not the end of the process.
      if (!buffer.ok()) {
        LOG(ERROR) << "No texture of " << width << "x" << height
                   << " from the GPU buffer pool: " << buffer.status();
        return nullptr;
      }
      return buffer->internal_storage<GlTextureBuffer>();
    }
  }
  return GlTextureBuffer::Create(width, height, format);
}

namespace {

// The texture storage's own factory goes first, so that the pool's replaces
// it whichever of the two files loads first.
const auto kTextureStorage = GlTextureBuffer::RegisterOnce();
const auto kPooledTextures =
    internal::GpuBufferStorageRegistry::Get().RegisterFactory<GlTextureBuffer>(
        GetGlTextureBufferFromPool);

}  // namespace
}  // namespace orvanta
