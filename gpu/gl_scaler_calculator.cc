/*
 * A graph calculator that draws each GPU frame, arriving as an Image or a GpuBuffer, into a new
 * texture through QuadRenderer, with a size, rotation, flips and scale mode, and sends it at the
 * input's timestamp. Open fixes the ports and merges node options, an options side packet and size
 * and rotation side packets. Process applies size updates from a stream and runs GlProcess in the
 * helper's GL context. GlProcess applies rotation updates, works out the output size, sends fit
 * padding and draws. A repeated source payload with unchanged size and rotation gets its last
 * output re-stamped instead of redrawn.
 */
#include <array>
#include <limits>
#include <memory>
#include <set>
#include <string>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "framework/calculator_base.h"
#include "framework/calculator_context.h"
#include "framework/calculator_options.pb.h"
#include "framework/formats/image.h"
#include "framework/packet.h"
#include "gpu/gl_calculator_helper.h"
#include "gpu/gl_quad_renderer.h"
#include "gpu/gl_scaler_calculator.pb.h"
#include "gpu/gpu_buffer.h"
#include "gpu/shader_util.h"
#include "util/task/status_macros.h"

namespace kavemi {
namespace {

using ::orvanta::CalculatorContext;
using ::orvanta::CalculatorContract;
using ::orvanta::CollectionItemId;
using ::orvanta::GlCalculatorHelper;
using ::orvanta::GlTexture;
using ::orvanta::GpuBuffer;
using ::orvanta::GpuBufferFormat;
using ::orvanta::Image;
using ::orvanta::Packet;

constexpr char kImageTag[] = "IMAGE";
constexpr char kScalerVideoTag[] = "VIDEO";
constexpr char kRotationTag[] = "ROTATION";
constexpr char kOutputDimensionsTag[] = "OUTPUT_DIMENSIONS";
constexpr char kOptionsTag[] = "OPTIONS";
constexpr char kTopBottomPaddingTag[] = "TOP_BOTTOM_PADDING";
constexpr char kLeftRightPaddingTag[] = "LEFT_RIGHT_PADDING";

using Dimensions = std::array<int, 2>;  // width, height

// Ports without tags (or only the empty tag) are taken by index, others by
// tag.
template <class Set>
CollectionItemId TagOrIndex(const Set& set, const char* tag, int index) {
  // In an untagged or empty-tagged set the tag is ignored and the plain index is used, so
  // TagOrIndex(inputs, "VIDEO", 0) takes the first port. In a tagged set only the given tag is
  // looked up, at index 0.
  const std::set<std::string> tags = set.GetTags();
  if (tags.empty() || (tags.size() == 1 && tags.count("") == 1)) {
    return set.GetId("", index);
  }
  return set.GetId(tag, 0);
}

bool ScalerIsQuarterTurn(FrameRotation rotation) {
  return rotation == FrameRotation::k90 || rotation == FrameRotation::k270;
}

// `scale` times `size`, truncated, then rounded to the nearest multiple of 4
// (halves up).
absl::StatusOr<int> ScaledSize(float scale, int size) {
  const double scaled = static_cast<double>(scale) * size;
  if (!(scaled < std::numeric_limits<int>::max() - 2)) {
    return absl::InvalidArgumentError(
        absl::StrCat("output_scale ", scale, " makes a size of ", size,
                     " too large"));
  }
  return (static_cast<int>(scaled) + 2) / 4 * 4;
}

}  // namespace

// Resizes, rotates by multiples of 90 degrees and mirrors a GPU image in one
// textured-quad draw, optionally fitting it into the output (with
// transparent bars, reported as padding fractions) or filling it.
class GlScalerCalculator : public orvanta::CalculatorBase {
 public:
  ~GlScalerCalculator() override;

  static absl::Status GetContract(CalculatorContract* cc);
  absl::Status Open(CalculatorContext* cc) override;
  absl::Status Process(CalculatorContext* cc) override;

 private:
  absl::Status GlProcess(CalculatorContext* cc);
  // A source texture of the input's image or buffer; its name is 0 when the
  // helper could not make one (it says why).
  GlTexture SourceTexture(const Packet& input);

  GlCalculatorHelper helper_;
  // The image ports, found once: "IMAGE", else "VIDEO" by tag or index.
  bool image_input_ = false;
  bool image_output_ = false;
  CollectionItemId input_id_;
  CollectionItemId output_id_;
  // These are fixed output sizes; a value under 1 in either one means the size comes from the
  // source instead.
  int dst_width_ = 0;
  int dst_height_ = 0;
  // This is used only when positive, which needs output_scale to be set.
  float dst_scale_ = -1.0f;
  FrameRotation rotation_ = FrameRotation::kNone;
  bool flip_vertical_ = false;
  bool flip_horizontal_ = false;
  FrameScaleMode scale_mode_ = FrameScaleMode::kStretch;
  bool use_nearest_neighbor_interpolation_ = false;
  bool use_input_format_for_output_ = false;
  std::unique_ptr<QuadRenderer> renderer_;
  // A source sent again unchanged (a background image re-stamped for every
  // frame) at the same size and rotation gives the same pixels, so the last
  // drawing is sent again instead of drawn again. The source is only
  // watched: holding it would keep a host's frame past its own.
  struct Drawing {
    // A weak_ptr keeps its control block allocated, so a later payload can never share this owner
    // and be taken for the same source.
    std::weak_ptr<orvanta::packet_internal::HolderBase> source;
    int src_width = 0;
    int src_height = 0;
    int dst_width = 0;
    int dst_height = 0;
    FrameRotation rotation = FrameRotation::kNone;
    Packet output;
  };
  Drawing last_;
};
REGISTER_CALCULATOR(GlScalerCalculator);

// IMAGE wins over VIDEO on each side, and the input and output choose independently, so an Image
// can come in while a GpuBuffer goes out.
absl::Status GlScalerCalculator::GetContract(CalculatorContract* cc) {
  if (cc->Inputs().HasTag(kImageTag)) {
    cc->Inputs().Get(kImageTag, 0).Set<Image>();
  } else {
    const CollectionItemId id = TagOrIndex(cc->Inputs(), kScalerVideoTag, 0);
    RET_CHECK(id.IsValid()) << "GlScalerCalculator needs an \"" << kImageTag
                            << "\" or \"" << kScalerVideoTag << "\" input";
    cc->Inputs().Get(id).Set<GpuBuffer>();
  }
  if (cc->Outputs().HasTag(kImageTag)) {
    cc->Outputs().Get(kImageTag, 0).Set<Image>();
  } else {
    const CollectionItemId id = TagOrIndex(cc->Outputs(), kScalerVideoTag, 0);
    RET_CHECK(id.IsValid()) << "GlScalerCalculator needs an \"" << kImageTag
                            << "\" or \"" << kScalerVideoTag << "\" output";
    cc->Outputs().Get(id).Set<GpuBuffer>();
  }
  if (cc->Inputs().HasTag(kRotationTag)) {
    cc->Inputs().Get(kRotationTag, 0).Set<int>();
  }
  if (cc->Inputs().HasTag(kOutputDimensionsTag)) {
    cc->Inputs().Get(kOutputDimensionsTag, 0).Set<Dimensions>();
  }
  RETURN_IF_ERROR(GlCalculatorHelper::UpdateContract(cc));

  auto& side_packets = cc->InputSidePackets();
  if (side_packets.HasTag(kOptionsTag)) {
    // The options side packet may hold the calculator's own options, or a CalculatorOptions that
    // carries them as an extension; Open tells the two apart.
    side_packets.Get(kOptionsTag, 0)
        .SetOneOf<GlScalerCalculatorOptions, CalculatorOptions>();
  }
  // An untagged side-packet set takes the output dimensions at index 1.
  const CollectionItemId dimensions_id =
      TagOrIndex(side_packets, kOutputDimensionsTag, 1);
  if (dimensions_id.IsValid()) side_packets.Get(dimensions_id).Set<Dimensions>();
  if (side_packets.HasTag(kRotationTag)) {
    side_packets.Get(kRotationTag, 0).Set<int>();
  }
  // The padding outputs are declared only as a pair, and GlProcess sends them only when both
  // exist.
  if (cc->Outputs().HasTag(kTopBottomPaddingTag) &&
      cc->Outputs().HasTag(kLeftRightPaddingTag)) {
    cc->Outputs().Get(kTopBottomPaddingTag, 0).Set<float>();
    cc->Outputs().Get(kLeftRightPaddingTag, 0).Set<float>();
  }
  return absl::OkStatus();
}

absl::Status GlScalerCalculator::Open(CalculatorContext* cc) {
  // Each output carries its input's timestamp, so the offset is zero.
  cc->SetOffset(orvanta::TimestampDiff(0));
  RETURN_IF_ERROR(helper_.Open(cc));
  image_input_ = cc->Inputs().HasTag(kImageTag);
  input_id_ = image_input_ ? cc->Inputs().GetId(kImageTag, 0)
                           : TagOrIndex(cc->Inputs(), kScalerVideoTag, 0);
  image_output_ = cc->Outputs().HasTag(kImageTag);
  output_id_ = image_output_ ? cc->Outputs().GetId(kImageTag, 0)
                             : TagOrIndex(cc->Outputs(), kScalerVideoTag, 0);

  // Node options come first, and MergeFrom lets fields set in the side packet override them. Sizes
  // and scale are copied only when set, so unset ones keep the member defaults.
  GlScalerCalculatorOptions options =
      cc->Options<GlScalerCalculatorOptions>();
  const auto& side_packets = cc->InputSidePackets();
  if (side_packets.HasTag(kOptionsTag)) {
    const Packet& packet = side_packets.Get(kOptionsTag, 0);
    if (packet.ValidateAsType<GlScalerCalculatorOptions>().ok()) {
      options.MergeFrom(packet.Get<GlScalerCalculatorOptions>());
    } else {
      options.MergeFrom(packet.Get<CalculatorOptions>().GetExtension(
          GlScalerCalculatorOptions::ext));
    }
  }
  if (options.has_output_width()) dst_width_ = options.output_width();
  if (options.has_output_height()) dst_height_ = options.output_height();
  if (options.has_output_scale()) dst_scale_ = options.output_scale();
  int rotation_ccw = options.rotation();
  flip_vertical_ = options.flip_vertical();
  flip_horizontal_ = options.flip_horizontal();
  scale_mode_ =
      FrameScaleModeFromProto(options.scale_mode(), FrameScaleMode::kStretch);
  use_nearest_neighbor_interpolation_ =
      options.use_nearest_neighbor_interpolation();
  use_input_format_for_output_ = options.use_input_format_for_output();

  // Side packets are read last, so dimensions and a rotation given there win over the options.
  const CollectionItemId dimensions_id =
      TagOrIndex(side_packets, kOutputDimensionsTag, 1);
  if (dimensions_id.IsValid()) {
    const auto& dimensions = side_packets.Get(dimensions_id).Get<Dimensions>();
    dst_width_ = dimensions[0];
    dst_height_ = dimensions[1];
  }
  if (side_packets.HasTag(kRotationTag)) {
    rotation_ccw = side_packets.Get(kRotationTag, 0).Get<int>();
  }
  // A rotation that is not a multiple of 90 fails Open.
  return FrameRotationFromInt(&rotation_, rotation_ccw);
}

absl::Status GlScalerCalculator::Process(CalculatorContext* cc) {
  // If the dimensions stream has no packet at this timestamp, the whole set is skipped and nothing
  // is sent. A packet that is present sets the size for this frame and every later one.
  if (cc->Inputs().HasTag(kOutputDimensionsTag)) {
    const Packet& packet = cc->Inputs().Get(kOutputDimensionsTag, 0).Value();
    if (packet.IsEmpty()) return absl::OkStatus();
    const auto& dimensions = packet.Get<Dimensions>();
    dst_width_ = dimensions[0];
    dst_height_ = dimensions[1];
  }
  return helper_.RunInGlContext(
      [this, cc]() -> absl::Status { return GlProcess(cc); });
}

absl::Status GlScalerCalculator::GlProcess(CalculatorContext* cc) {
  // A set without an image (only a rotation or size) renders nothing.
  const Packet& input = cc->Inputs().Get(input_id_).Value();
  if (input.IsEmpty()) return absl::OkStatus();
  const std::shared_ptr<orvanta::packet_internal::HolderBase>& source =
      orvanta::packet_internal::GetHolderShared(input);
  // The same holder is the same payload, which never changes.
  const bool same_source = !last_.output.IsEmpty() &&
                           !source.owner_before(last_.source) &&
                           !last_.source.owner_before(source);
  const GpuBufferFormat src_format = image_input_
                                         ? input.Get<Image>().format()
                                         : input.Get<GpuBuffer>().format();
  GlTexture src;
  int src_width = last_.src_width;
  int src_height = last_.src_height;
  // A repeated source skips making a texture for now and reuses the sizes recorded with it. A
  // texture is made further down only if the drawing cannot be reused.
  if (!same_source) {
    src = SourceTexture(input);
    if (src.name() == 0) return absl::OkStatus();
    src_width = src.width();
    src_height = src.height();
  }

  if (renderer_ == nullptr) {
    // Set up once: a renderer whose set-up failed fails every frame.
    renderer_ = std::make_unique<QuadRenderer>();
    RETURN_IF_ERROR(renderer_->GlSetup());
  }
  if (cc->Inputs().HasTag(kRotationTag)) {
    // A set without a rotation keeps the last one.
    const Packet& packet = cc->Inputs().Get(kRotationTag, 0).Value();
    if (!packet.IsEmpty()) {
      RETURN_IF_ERROR(FrameRotationFromInt(&rotation_, packet.Get<int>()));
    }
  }

  // Fixed dimensions are used exactly as given. Otherwise the source size, scaled when
  // output_scale is set, is swapped on a quarter turn: 640x480 at scale 0.5 and 90 degrees becomes
  // 320x240, then 240x320.
  int dst_width = src_width;
  int dst_height = src_height;
  if (dst_width_ >= 1 && dst_height_ >= 1) {
    dst_width = dst_width_;
    dst_height = dst_height_;
  } else {
    if (dst_scale_ > 0) {
      ASSIGN_OR_RETURN(dst_width, ScaledSize(dst_scale_, src_width));
      ASSIGN_OR_RETURN(dst_height, ScaledSize(dst_scale_, src_height));
    }
    if (ScalerIsQuarterTurn(rotation_)) std::swap(dst_width, dst_height);
  }
  // For example, output_scale 0.001 on a width of 640 gives 0.64, which truncates to 0, and (0 +
  // 2) / 4 * 4 = 0.
  if (dst_width < 1 || dst_height < 1) {
    return absl::InvalidArgumentError(
        absl::StrCat("GlScalerCalculator: the output of a ", src_width, "x",
                     src_height, " frame would be ", dst_width, "x",
                     dst_height));
  }

  // These are the fractions of the output, per side, that the bars take. A 640x480 frame fit into
  // 480x480 has aspects 1.333 and 1, so top_bottom is (1 - 0.75) / 2 = 0.125. Other modes, and
  // aspects within 1e-5 of each other, send 0.
  if (cc->Outputs().HasTag(kTopBottomPaddingTag) &&
      cc->Outputs().HasTag(kLeftRightPaddingTag)) {
    float top_bottom_padding = 0;
    float left_right_padding = 0;
    if (scale_mode_ == FrameScaleMode::kFit) {
      const bool swap = ScalerIsQuarterTurn(rotation_);
      const float src_aspect =
          static_cast<float>(swap ? src_height : src_width) /
          (swap ? src_width : src_height);
      const float dst_aspect = static_cast<float>(dst_width) / dst_height;
      if (src_aspect - dst_aspect > 1e-5) {
        top_bottom_padding = (1.0f - dst_aspect / src_aspect) / 2.0f;
      } else if (dst_aspect - src_aspect > 1e-5) {
        left_right_padding = (1.0f - src_aspect / dst_aspect) / 2.0f;
      }
    }
    cc->Outputs()
        .Get(kTopBottomPaddingTag, 0)
        .Add(new float(top_bottom_padding), cc->InputTimestamp());
    cc->Outputs()
        .Get(kLeftRightPaddingTag, 0)
        .Add(new float(left_right_padding), cc->InputTimestamp());
  }

  // Reuse needs the same payload, output size and rotation; the earlier packet is then sent again
  // at this timestamp.
  if (same_source && dst_width == last_.dst_width &&
      dst_height == last_.dst_height && rotation_ == last_.rotation) {
    cc->Outputs().Get(output_id_).AddPacket(
        last_.output.At(cc->InputTimestamp()));
    return absl::OkStatus();
  }
  // last_ is cleared before drawing, so if any step below returns early the next frame finds no
  // drawing to reuse.
  last_ = Drawing();
  // The reused-source path skipped making a texture above, but the size or rotation has changed,
  // so one is needed now.
  if (same_source) {
    src = SourceTexture(input);
    if (src.name() == 0) return absl::OkStatus();
  }
  GlTexture dst = helper_.CreateDestinationTexture(
      dst_width, dst_height,
      use_input_format_for_output_ ? src_format : GpuBufferFormat::kBGRA32);
  if (dst.name() == 0) return absl::OkStatus();  // the helper says why
  helper_.BindFramebuffer(dst);
  // Stretch has a scale of (1, 1) and fill is at least 1 on both axes. Only fit can go below 1 and
  // leave bars, so only fit needs the clear.
  if (scale_mode_ == FrameScaleMode::kFit) {
    // The bars are transparent.
    glClearColor(0.0f, 0.0f, 0.0f, 0.0f);
    glClear(GL_COLOR_BUFFER_BIT);
  }
  // Unit 1 is where QuadRenderer's "video_frame" uniform samples, since uniform 0 is pointed at
  // unit 0 + 1.
  glActiveTexture(GL_TEXTURE1);
  glBindTexture(src.target(), src.name());
  // Nearest filtering makes each output pixel copy one source texel instead of a blend.
  if (use_nearest_neighbor_interpolation_) {
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  }
  const absl::Status render_status = renderer_->GlRender(
      src_width, src_height, dst_width, dst_height, scale_mode_, rotation_,
      flip_horizontal_, flip_vertical_, /*flip_texture=*/false);
  // The source is unbound and the work flushed before the render status is checked, so a failed
  // draw does not leave the source bound on unit 1.
  glActiveTexture(GL_TEXTURE1);
  glBindTexture(src.target(), 0);
  glFlush();
  RETURN_IF_ERROR(render_status);
  RETURN_IF_ERROR(GlhErrorStatus("scaling a frame"));

  // The packet takes over the frame released from the destination texture.
  Packet output =
      image_output_ ? orvanta::Adopt(dst.GetFrame<Image>().release())
                    : orvanta::Adopt(dst.GetFrame<GpuBuffer>().release());
  output = std::move(output).At(cc->InputTimestamp());
  // The Drawing keeps only a weak reference to the source, alongside the output packet, which it
  // does hold.
  last_ = Drawing{source,     src_width, src_height, dst_width,
                  dst_height, rotation_, output};
  cc->Outputs().Get(output_id_).AddPacket(std::move(output));
  return absl::OkStatus();
}

GlTexture GlScalerCalculator::SourceTexture(const Packet& input) {
  if (image_input_) return helper_.CreateSourceTexture(input.Get<Image>());
  return helper_.CreateSourceTexture(input.Get<GpuBuffer>());
}

// QuadRenderer's destructor makes no GL call, so its teardown has to run here, inside the helper's
// context.
GlScalerCalculator::~GlScalerCalculator() {
  helper_.RunInGlContext([this] {
    if (renderer_ != nullptr) {
      renderer_->GlTeardown();
      renderer_.reset();
    }
  });
}

}  // namespace kavemi
