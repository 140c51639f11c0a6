/*
 * Turns the single input stream into ImageFrames at the input's timestamp. ImageFrame packets are
 * forwarded unchanged; any other type is an error. A GpuBuffer is read back inside the GL context.
 * If a framebuffer over its texture is complete, glReadPixels fills a 4-byte-aligned frame;
 * otherwise the buffer's own ImageFrame conversion is copied into it.
 */
#include <memory>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "framework/calculator_base.h"
#include "framework/calculator_context.h"
#include "framework/formats/image_frame.h"
#include "gpu/gl_calculator_helper.h"
#include "gpu/gl_context.h"
#include "gpu/gl_pixel_transfer.h"
#include "gpu/gpu_buffer.h"
#include "gpu/gpu_buffer_format.h"
#include "gpu/gpu_buffer_storage_image_frame.h"
#include "gpu/shader_util.h"
#include "util/task/status_macros.h"

namespace kavemi {

using ::orvanta::CalculatorContext;
using ::orvanta::CalculatorContract;
using ::orvanta::GlCalculatorHelper;
using ::orvanta::GlTexture;
using ::orvanta::GpuBuffer;
using ::orvanta::ImageFrame;

// Reads GPU frames back into CPU frames; CPU frames pass through.
class GpuBufferToImageFrameCalculator : public orvanta::CalculatorBase {
 public:
  // The input accepts any type, and Process checks it. UpdateContract adds what the GL helper
  // needs.
  static absl::Status GetContract(CalculatorContract* cc) {
    cc->Inputs().Get("", 0).SetAny();
    cc->Outputs().Get("", 0).Set<ImageFrame>();
    return GlCalculatorHelper::UpdateContract(cc);
  }

  absl::Status Open(CalculatorContext* cc) override {
    // Offset 0 means each output carries its input's timestamp, so downstream nodes can advance
    // without waiting.
    cc->SetOffset(orvanta::TimestampDiff(0));
    return helper_.Open(cc);
  }

  absl::Status Process(CalculatorContext* cc) override {
    const orvanta::Packet& input = cc->Inputs().Get("", 0).Value();
    // The packet itself is forwarded: same object, no copy.
    if (input.ValidateAsType<ImageFrame>().ok()) {
      cc->Outputs().Get("", 0).AddPacket(input);
      return absl::OkStatus();
    }
    if (!input.ValidateAsType<GpuBuffer>().ok()) {
      return absl::InvalidArgumentError(
          "Input packets must be ImageFrame or GpuBuffer.");
    }
    const GpuBuffer& buffer = input.Get<GpuBuffer>();
    // A failed read-back is reported, not turned into a missing frame.
    return helper_.RunInGlContext([&]() -> absl::Status {
      // The texture's name is 0 when no source texture could be made. Process then returns OK
      // without adding an output for this timestamp.
      GlTexture src = helper_.CreateSourceTexture(buffer);
      if (src.name() == 0) return absl::OkStatus();  // the helper says why
      const ImageFormat::Format image_format =
          orvanta::ImageFormatForGpuBufferFormat(buffer.format());
      // kGrayHalf16, for example, maps to UNKNOWN. The error names the buffer instead of sending
      // an empty frame.
      if (!ImageFrame::IsValidFormat(image_format)) {
        return absl::InvalidArgumentError(
            absl::StrCat("GPU buffer format ", buffer.DebugString(),
                         " has no image frame format"));
      }
      auto frame = std::make_unique<ImageFrame>();
      // With 4-byte alignment, a GRAY8 row 3 wide gets a WidthStep of 4, the same layout
      // glReadPixels writes.
      RETURN_IF_ERROR(frame->Reset(image_format, src.width(), src.height(),
                                   ImageFrame::kGlDefaultAlignmentBoundary));
      helper_.BindFramebuffer(src);
      // Reading is only possible from a complete framebuffer; anything else takes the conversion
      // path.
      if (glCheckFramebufferStatus(GL_FRAMEBUFFER) ==
          GL_FRAMEBUFFER_COMPLETE) {
        // Plane 0 and the current context's GL version choose the read format and type. For
        // example, kGrayFloat32 on GLES3 is read as GL_RED with GL_FLOAT.
        const orvanta::GlTextureInfo& info =
            orvanta::GlTextureInfoForGpuBufferFormat(
                buffer.format(), 0,
                orvanta::GlContext::GetCurrent()->GetGlVersion());
        // Rows of the frame are padded to 4 bytes, as GL packs them.
        glPixelStorei(GL_PACK_ALIGNMENT,
                      ImageFrame::kGlDefaultAlignmentBoundary);
        // Declared with the same size, format, type and alignment as the read below.
        orvanta::DeclareGlReadBack(frame->MutablePixelData(), src.width(),
                                   src.height(), info.gl_format,
                                   info.gl_type,
                                   ImageFrame::kGlDefaultAlignmentBoundary);
        // The whole texture is read from its origin into the frame's own pixels.
        glReadPixels(0, 0, src.width(), src.height(), info.gl_format,
                     info.gl_type, frame->MutablePixelData());
      } else {
        // GL ES cannot render into (so not read from) one- and two-channel
        // textures: the buffer's own conversion reads them through RGBA.
        auto cpu = buffer.GetReadViewOrError<ImageFrame>();
        // A failed conversion fails Process with the conversion's status.
        if (!cpu.ok()) return cpu.status();
        // The copy re-lays the rows to 4-byte alignment whatever stride the converted frame has.
        RETURN_IF_ERROR(frame->CopyFrom(
            **cpu, ImageFrame::kGlDefaultAlignmentBoundary));
      }
      // Any GL error raised on either path fails Process, and the message names the buffer.
      RETURN_IF_ERROR(GlhErrorStatus(
          absl::StrCat("reading back ", buffer.DebugString())));
      // The packet takes ownership of the frame.
      cc->Outputs().Get("", 0).Add(frame.release(), cc->InputTimestamp());
      src.Release();
      return absl::OkStatus();
    });
  }

 private:
  // Opened in Open; Process runs its GL work through it.
  GlCalculatorHelper helper_;
};
// Graphs refer to the calculator by this class name.
REGISTER_CALCULATOR(GpuBufferToImageFrameCalculator);

}  // namespace kavemi
