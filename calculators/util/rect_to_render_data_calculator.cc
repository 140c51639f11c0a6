/*
 * Turns one normalized or pixel rect, or a list of either, into a RenderData packet holding one
 * annotation per drawn rect. The rect or list arrives on exactly one of four tagged inputs, and
 * the packet is stamped with the input's timestamp. Process passes each rect to AddRect, which
 * computes its edges and skips upright rects that lie wholly off the image. NewRectangle then
 * creates an annotation whose colour, thickness and shape come from the options read in Open. Open
 * rejects top_left_thickness combined with filled or oval, because only the plain rectangle
 * carries it.
 */
#include <memory>
#include <vector>

#include "absl/status/status.h"
#include "calculators/util/rect_to_render_data_calculator.pb.h"
#include "framework/calculator_base.h"
#include "framework/calculator_context.h"
#include "framework/calculator_contract.h"
#include "framework/formats/rect.pb.h"
#include "util/render_data.pb.h"
#include "util/task/status_macros.h"

namespace orvanta {
namespace {

using kavemi::RectToRenderDataCalculatorOptions;
using kavemi::RenderAnnotation;
using kavemi::RenderData;

// Exactly one of the four rect tags must be wired, and RENDER_DATA is required as the output.
constexpr char kNormRectTag[] = "NORM_RECT";
constexpr char kRectTag[] = "RECT";
constexpr char kNormRectsTag[] = "NORM_RECTS";
constexpr char kRectsTag[] = "RECTS";
constexpr char kRenderDataTag[] = "RENDER_DATA";

// The shape's rectangle inside a new annotation of the options' kind.
RenderAnnotation::Rectangle* NewRectangle(
    const RectToRenderDataCalculatorOptions& options, RenderData* render_data) {
  // The annotation is owned by render_data, and the returned pointer lets the caller fill in the
  // edges. Only r, g and b of the colour are copied.
  RenderAnnotation* annotation = render_data->add_render_annotations();
  annotation->mutable_color()->set_r(options.color().r());
  annotation->mutable_color()->set_g(options.color().g());
  annotation->mutable_color()->set_b(options.color().b());
  annotation->set_thickness(options.thickness());
  // For every shape the nested rectangle is returned, so AddRect fills in the edges the same way
  // for plain, filled, oval and filled-oval annotations.
  if (options.oval()) {
    return options.filled()
               ? annotation->mutable_filled_oval()->mutable_oval()->mutable_rectangle()
               : annotation->mutable_oval()->mutable_rectangle();
  }
  if (options.filled()) {
    return annotation->mutable_filled_rectangle()->mutable_rectangle();
  }
  RenderAnnotation::Rectangle* rectangle = annotation->mutable_rectangle();
  // Set only on the plain-rectangle path. Open refuses the filled and oval combinations, so this
  // option is never silently dropped.
  if (options.has_top_left_thickness()) {
    rectangle->set_top_left_thickness(options.top_left_thickness());
  }
  return rectangle;
}

// Adds one annotation unless the upright rectangle lies wholly off the
// image: left/top in single precision, right/bottom in double.
void AddRect(const RectToRenderDataCalculatorOptions& options, float x_center,
             float y_center, float width, float height, float rotation,
             bool normalized, RenderData* render_data) {
  // Left and top are computed in float and then widened. For a centre of 0.5 and width 0.2, left
  // is 0.4f, or 0.4000000059604645, and right is double(left) + 0.2f = 0.6000000089406967, not the
  // float 0.6.
  const float left = x_center - width * 0.5f;
  const float top = y_center - height * 0.5f;
  const double right = static_cast<double>(left) + width;
  const double bottom = static_cast<double>(top) + height;
  // Only unrotated rects are culled, since a rotated one may reach the image once turned. Edges
  // exactly at 0 or 1 are kept. The left > 1 and top > 1 tests apply to normalized rects only,
  // because no pixel image size is known here.
  if (rotation == 0.0f &&
      (right < 0.0 || bottom < 0.0 ||
       (normalized && (left > 1.0f || top > 1.0f)))) {
    return;
  }
  RenderAnnotation::Rectangle* rectangle = NewRectangle(options, render_data);
  rectangle->set_normalized(normalized);
  rectangle->set_left(left);
  rectangle->set_top(top);
  rectangle->set_right(right);
  rectangle->set_bottom(bottom);
  rectangle->set_rotation(rotation);
}

void AddRect(const RectToRenderDataCalculatorOptions& options,
             const NormalizedRect& rect, RenderData* render_data) {
  AddRect(options, rect.x_center(), rect.y_center(), rect.width(),
          rect.height(), rect.rotation(), /*normalized=*/true, render_data);
}

void AddRect(const RectToRenderDataCalculatorOptions& options,
             const Rect& rect, RenderData* render_data) {
  // Pixel fields are converted to float first, so their edges go through the same
  // single-then-double precision path.
  AddRect(options, static_cast<float>(rect.x_center()),
          static_cast<float>(rect.y_center()), static_cast<float>(rect.width()),
          static_cast<float>(rect.height()), rect.rotation(),
          /*normalized=*/false, render_data);
}

}  // namespace

// Turns rectangles into rectangle or oval annotations for an overlay.
class RectToRenderDataCalculator : public CalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* cc);
  absl::Status Open(CalculatorContext* cc) override;
  absl::Status Process(CalculatorContext* cc) override;

 private:
  // Copied once in Open and read by every Process call.
  RectToRenderDataCalculatorOptions options_;
};
REGISTER_CALCULATOR(RectToRenderDataCalculator);

absl::Status RectToRenderDataCalculator::GetContract(CalculatorContract* cc) {
  // Counts the present tags; zero or several fail with the message below.
  RET_CHECK((cc->Inputs().HasTag(kNormRectTag) ? 1 : 0) +
                (cc->Inputs().HasTag(kRectTag) ? 1 : 0) +
                (cc->Inputs().HasTag(kNormRectsTag) ? 1 : 0) +
                (cc->Inputs().HasTag(kRectsTag) ? 1 : 0) ==
            1)
      << "Exactly one of NORM_RECT, RECT, NORM_RECTS or RECTS input stream "
         "should be provided.";
  RET_CHECK(cc->Outputs().HasTag(kRenderDataTag));
  if (cc->Inputs().HasTag(kNormRectTag)) {
    cc->Inputs().Get(kNormRectTag, 0).Set<NormalizedRect>();
  }
  if (cc->Inputs().HasTag(kRectTag)) {
    cc->Inputs().Get(kRectTag, 0).Set<Rect>();
  }
  if (cc->Inputs().HasTag(kNormRectsTag)) {
    cc->Inputs().Get(kNormRectsTag, 0).Set<std::vector<NormalizedRect>>();
  }
  if (cc->Inputs().HasTag(kRectsTag)) {
    cc->Inputs().Get(kRectsTag, 0).Set<std::vector<Rect>>();
  }
  cc->Outputs().Get(kRenderDataTag, 0).Set<RenderData>();
  return absl::OkStatus();
}

absl::Status RectToRenderDataCalculator::Open(CalculatorContext* cc) {
  // Declares that each output shares its input's timestamp, which matches the Add in Process.
  cc->SetOffset(TimestampDiff(0));
  options_ = cc->Options<RectToRenderDataCalculatorOptions>();
  if (options_.has_top_left_thickness()) {
    RET_CHECK(!options_.filled());
    RET_CHECK(!options_.oval());
  }
  return absl::OkStatus();
}

absl::Status RectToRenderDataCalculator::Process(CalculatorContext* cc) {
  // A RenderData is added on every Process call. It is empty when the input packet is missing,
  // when the list is empty, or when every rect is culled.
  auto render_data = std::make_unique<RenderData>();
  if (cc->Inputs().HasTag(kNormRectTag) &&
      !cc->Inputs().Get(kNormRectTag, 0).IsEmpty()) {
    AddRect(options_, cc->Inputs().Get(kNormRectTag, 0).Get<NormalizedRect>(),
            render_data.get());
  }
  if (cc->Inputs().HasTag(kRectTag) &&
      !cc->Inputs().Get(kRectTag, 0).IsEmpty()) {
    AddRect(options_, cc->Inputs().Get(kRectTag, 0).Get<Rect>(),
            render_data.get());
  }
  if (cc->Inputs().HasTag(kNormRectsTag) &&
      !cc->Inputs().Get(kNormRectsTag, 0).IsEmpty()) {
    for (const NormalizedRect& rect :
         cc->Inputs().Get(kNormRectsTag, 0).Get<std::vector<NormalizedRect>>()) {
      AddRect(options_, rect, render_data.get());
    }
  }
  if (cc->Inputs().HasTag(kRectsTag) &&
      !cc->Inputs().Get(kRectsTag, 0).IsEmpty()) {
    for (const Rect& rect :
         cc->Inputs().Get(kRectsTag, 0).Get<std::vector<Rect>>()) {
      AddRect(options_, rect, render_data.get());
    }
  }
  // release() hands ownership of the message to the output packet.
  cc->Outputs()
      .Get(kRenderDataTag, 0)
      .Add(render_data.release(), cc->InputTimestamp());
  return absl::OkStatus();
}

}  // namespace orvanta
