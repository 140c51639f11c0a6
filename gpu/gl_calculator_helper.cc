/*
 * Ties a calculator to the graph's GPU service. At contract time it requests the service, at open
 * it takes the GL context and GPU resources, and afterwards it runs functions on that context and
 * makes textures. Texture calls return an empty GlTexture on failure and keep the first error in
 * texture_error_. RunInGlContext clears that error before the call and returns it when the
 * function itself succeeds, so texture failures inside a GL function surface as its status. The
 * legacy entry points find the current contract or context through LegacyCalculatorSupport and
 * fall back to the shared-data side packet.
 */
#include "gpu/gl_calculator_helper.h"

#include <utility>

#include "absl/strings/str_cat.h"
#include "compat/log/check.h"
#include "compat/log/log.h"
#include "framework/legacy_calculator_support.h"
#include "gpu/gl_texture_buffer.h"
#include "gpu/gpu_resources.h"
#include "gpu/gpu_service.h"
#include "gpu/gpu_shared_data.h"
#include "util/task/status_macros.h"

namespace orvanta {

absl::Status GlCalculatorHelper::UpdateContract(CalculatorContract* cc,
                                                bool request_gpu_as_optional) {
  auto& request = cc->UseService(kGpuService);
  // When the service is optional, the graph still runs without it, and Open later fails its
  // availability check.
  if (request_gpu_as_optional) request.Optional();
  // Graphs may still pass the resources the old way; nothing reads them.
  auto& side_packets = cc->InputSidePackets();
  const CollectionItemId id = side_packets.GetId(kGpuSharedTagName, 0);
  // Only gives the side packet a type if the graph names one; a graph without it is accepted as
  // well.
  if (id.IsValid()) side_packets.Get(id).Set<GpuSharedData*>();
  return absl::OkStatus();
}

absl::Status GlCalculatorHelper::SetupInputSidePackets(
    PacketTypeSet* input_side_packets) {
  CalculatorContract* cc =
      LegacyCalculatorSupport::Scoped<CalculatorContract>::current();
  if (cc != nullptr) {
    // A contract that is in scope must own the set passed here, otherwise the types would be
    // recorded on the wrong collection.
    CHECK(input_side_packets == &cc->InputSidePackets())
        << "input_side_packets == &cc->InputSidePackets()";
    return UpdateContract(cc, false);
  }
  LOG(WARNING) << "CalculatorContract not available. If you're calling this "
                  "from a GetContract method, call "
                  "GlCalculatorHelper::UpdateContract instead.";
  // Without a contract the service cannot be requested, so the shared-data side packet becomes
  // mandatory.
  const CollectionItemId id = input_side_packets->GetId(kGpuSharedTagName, 0);
  RET_CHECK(id.IsValid()) << "A " << kGpuSharedTagName
                          << " input side packet is required here.";
  input_side_packets->Get(id).Set<GpuSharedData*>();
  return absl::OkStatus();
}

absl::Status GlCalculatorHelper::Open(CalculatorContext* cc) {
  CHECK(cc) << "cc";
  auto gpu_service = cc->Service(kGpuService);
  RET_CHECK(gpu_service.IsAvailable())
      << "GPU service not available. Did you forget to call "
         "GlCalculatorHelper::UpdateContract?";
  GpuResources& gpu_resources = gpu_service.GetObject();
  // The context is chosen per calculator context; both members must be set before RunInGlContext
  // will run anything.
  gl_context_ = gpu_resources.gl_context(cc);
  gpu_resources_ = &gpu_resources;
  return absl::OkStatus();
}

absl::Status GlCalculatorHelper::Open(const PacketSet& input_side_packets) {
  CalculatorContext* cc =
      LegacyCalculatorSupport::Scoped<CalculatorContext>::current();
  if (cc != nullptr) {
    CHECK(&input_side_packets == &cc->InputSidePackets())
        << "&input_side_packets == &cc->InputSidePackets()";
    return Open(cc);
  }
  LOG(WARNING) << "CalculatorContext not available. If this calculator uses "
                  "CalculatorBase, call GlCalculatorHelper::Open("
                  "CalculatorContext*).";
  // Outside the framework nothing has checked the side packet: a missing or
  // mistyped one is the caller's input, not a broken invariant.
  const CollectionItemId id = input_side_packets.GetId(kGpuSharedTagName, 0);
  RET_CHECK(id.IsValid()) << "A " << kGpuSharedTagName
                          << " input side packet is required here.";
  const Packet& packet = input_side_packets.Get(id);
  RETURN_IF_ERROR(packet.ValidateAsType<GpuSharedData*>());
  GpuSharedData* gpu_shared = packet.Get<GpuSharedData*>();
  RET_CHECK(gpu_shared != nullptr && gpu_shared->gpu_resources != nullptr)
      << "the " << kGpuSharedTagName << " side packet holds no GPU resources";
  // No calculator context exists on this path, so the resources are asked for a context with
  // nullptr.
  gl_context_ = gpu_shared->gpu_resources->gl_context(nullptr);
  gpu_resources_ = gpu_shared->gpu_resources.get();
  return absl::OkStatus();
}

absl::Status GlCalculatorHelper::RunInGlContext(
    absl::AnyInvocable<absl::Status()> gl_func) {
  if (gpu_resources_ == nullptr) {
    return absl::InternalError("helper not initialized");
  }
  // Outside a calculator context the run is tagged with node -1 and an unset timestamp.
  int node_id = -1;
  Timestamp input_timestamp = Timestamp::Unset();
  if (CalculatorContext* cc =
          LegacyCalculatorSupport::Scoped<CalculatorContext>::current()) {
    node_id = cc->NodeId();
    input_timestamp = cc->InputTimestamp();
  }
  // Clears any error left from earlier texture calls made outside a run, so only errors from this
  // run count.
  texture_error_ = absl::OkStatus();
  absl::Status status =
      gl_context_->Run(std::move(gl_func), node_id, input_timestamp);
  // A failure of the run itself takes priority; otherwise the first recorded texture error becomes
  // the result and is cleared at the same time.
  if (status.ok()) status = std::exchange(texture_error_, absl::OkStatus());
  // Reset again on the failure path, so an unreported texture error does not carry into the next
  // run.
  texture_error_ = absl::OkStatus();
  return status;
}

GlTexture GlCalculatorHelper::TextureError(absl::Status status) {
  LOG(ERROR) << status;
  // Every error is logged, but only the first one in a run is kept and returned.
  if (texture_error_.ok()) texture_error_ = std::move(status);
  return GlTexture();
}

void GlCalculatorHelper::InitializeFramebuffer() {
  // A zero framebuffer_ means the lookup has not been done or found nothing, so the lookup is
  // tried again on the next call.
  if (framebuffer_ != 0) return;
  glDisable(GL_DEPTH_TEST);
  // Shared by every helper on this context; the context deletes it.
  GLuint* framebuffer = gl_context_->GetCachedAttachment(kUtilityFramebuffer);
  if (framebuffer != nullptr) framebuffer_ = *framebuffer;
}

GlTexture GlCalculatorHelper::MapGpuBuffer(const GpuBuffer& gpu_buffer,
                                           GlTextureView view) {
  // Texture parameters are set only for formats with GL texture info; the texture is bound just
  // long enough for that and then unbound.
  if (gpu_buffer.format() != GpuBufferFormat::kUnknown &&
      HasGlTextureInfo(gpu_buffer.format())) {
    glBindTexture(view.target(), view.name());
    const GlTextureInfo& info = GlTextureInfoForGpuBufferFormat(
        gpu_buffer.format(), view.plane(), gl_context_->GetGlVersion());
    gl_context_->SetStandardTextureParams(view.target(),
                                          info.gl_internal_format);
    glBindTexture(view.target(), 0);
  }
  return GlTexture(gpu_buffer, std::make_shared<GlTextureView>(std::move(view)));
}

GlTexture GlCalculatorHelper::CreateSourceTexture(const GpuBuffer& gpu_buffer) {
  return CreateSourceTexture(gpu_buffer, 0);
}

GlTexture GlCalculatorHelper::CreateSourceTexture(const GpuBuffer& gpu_buffer,
                                                  int plane) {
  auto view = gpu_buffer.GetReadViewOrError<GlTextureView>(plane);
  if (!view.ok()) {
    return TextureError(util::StatusBuilder(view.status(), ABSL_LOC)
                        << "while making a source texture of "
                        << gpu_buffer.DebugString());
  }
  return MapGpuBuffer(gpu_buffer, *std::move(view));
}

GlTexture GlCalculatorHelper::CreateSourceTexture(
    const ImageFrame& image_frame) {
  GpuBuffer gpu_buffer = GpuBufferCopyingImageFrame(image_frame);
  // A failed upload has already been recorded by GpuBufferCopyingImageFrame, so only the empty
  // texture is returned here.
  if (!gpu_buffer) return GlTexture();
  return MapGpuBuffer(gpu_buffer,
                      gpu_buffer.GetReadView<GlTextureView>(0));
}

GlTexture GlCalculatorHelper::CreateSourceTexture(const Image& image) {
  // A CPU-only image is converted in place first; if that fails, the error is recorded and no
  // texture is made.
  if (!image.UsesGpu() && !image.ConvertToGpu()) {
    return TextureError(absl::InternalError(absl::StrCat(
        "could not move a ", image.width(), "x", image.height(),
        " image to the GPU")));
  }
  return CreateSourceTexture(image.GetGpuBuffer(), 0);
}

GlTexture GlCalculatorHelper::CreateDestinationTexture(
    int width, int height, GpuBufferFormat format) {
  // Looks up the framebuffer before the first draw so that BindFramebuffer can find it.
  InitializeFramebuffer();
  auto gpu_buffer =
      gpu_resources_->gpu_buffer_pool().Get({width, height, format});
  if (!gpu_buffer.ok()) {
    return TextureError(util::StatusBuilder(gpu_buffer.status(), ABSL_LOC)
                        << "while making a " << width << "x" << height
                        << " destination texture");
  }
  auto view = gpu_buffer->GetWriteViewOrError<GlTextureView>(0);
  if (!view.ok()) return TextureError(view.status());
  return MapGpuBuffer(*gpu_buffer, *std::move(view));
}

GlTexture GlCalculatorHelper::CreateDestinationTexture(
    const ImageFrame& image_frame) {
  GpuBuffer gpu_buffer = GpuBufferCopyingImageFrame(image_frame);
  if (!gpu_buffer) return GlTexture();
  return MapGpuBuffer(gpu_buffer,
                      gpu_buffer.GetWriteView<GlTextureView>(0));
}

GpuBuffer GlCalculatorHelper::GpuBufferCopyingImageFrame(
    const ImageFrame& image_frame) {
  std::unique_ptr<GlTextureBuffer> texture =
      GlTextureBuffer::Create(image_frame);
  if (texture == nullptr) {
    TextureError(absl::InternalError(absl::StrCat(
        "could not upload a ", image_frame.Width(), "x", image_frame.Height(),
        " image frame of format ",
        kavemi::ImageFormat::Format_Name(image_frame.Format()))));
    return GpuBuffer();
  }
  return GpuBuffer(std::move(texture));
}

void GlCalculatorHelper::BindFramebuffer(const GlTexture& dst) {
  InitializeFramebuffer();
  if (framebuffer_ == 0) {
    // Binding 0 would draw into whatever the context's default target is.
    TextureError(absl::InternalError("could not create a framebuffer"));
    return;
  }
  glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
  // The viewport is set to the destination's size, so a draw that covers the full target fills
  // exactly that texture.
  glViewport(0, 0, dst.width(), dst.height());
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, dst.target(),
                         dst.name(), 0);
}

}  // namespace orvanta
