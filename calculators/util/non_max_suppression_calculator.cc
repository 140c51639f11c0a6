/*
 * Merges the detection lists arriving on the untagged inputs at one timestamp, cuts each detection
 * down to its best-scoring label, and emits the non-overlapping subset on one output at the input
 * timestamp. Detections without any label are dropped first. The rest are ranked with a stable
 * sort, so equal scores keep arrival order. The greedy path keeps a detection unless it overlaps a
 * kept one too much, stops at max_num_detections, and may size boxes by an optional IMAGE frame.
 * The weighted path ignores both the limit and the image and turns each cluster into one averaged
 * detection.
 */
#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/str_cat.h"
#include "calculators/util/non_max_suppression_calculator.pb.h"
#include "framework/calculator_base.h"
#include "framework/calculator_context.h"
#include "framework/calculator_contract.h"
#include "framework/formats/detection.pb.h"
#include "framework/formats/image_frame.h"
#include "framework/formats/location.h"
#include "framework/formats/rectangle.h"
#include "util/task/status_macros.h"

namespace orvanta {
namespace {

using ::geometry3d::Rectangle;
using ::kavemi::Detection;
using ::kavemi::NonMaxSuppressionCalculatorOptions;

// Names the optional input whose frame size converts locations to relative boxes for the greedy
// overlap tests.
constexpr char kNmsImageTag[] = "IMAGE";

// (position in the pruned list, first score), best first.
using IndexedScores = std::vector<std::pair<int, float>>;

// Keeps only the best-scoring label of a labelled detection.
absl::Status KeepBestLabel(Detection& detection) {
  // Scores must pair one-to-one with either the label ids or the labels. A detection that has
  // labels but no score fails the whole Process call.
  RET_CHECK(detection.score_size() > 0 &&
            (detection.label_id_size() == detection.score_size() ||
             detection.label_size() == detection.score_size()))
      << "Number of scores must be equal to number of detections.";
  std::vector<std::pair<int, float>> scores;
  scores.reserve(detection.score_size());
  for (int k = 0; k < detection.score_size(); ++k) {
    scores.emplace_back(k, detection.score(k));
  }
  // The stable sort picks the first of equal best scores. For example, scores {0.2, 0.9, 0.9} keep
  // index 1, its score and its label.
  std::stable_sort(
      scores.begin(), scores.end(),
      [](const auto& a, const auto& b) { return a.second > b.second; });
  const int t = scores[0].first;
  detection.clear_score();
  detection.add_score(scores[0].second);
  // Label ids take precedence when there are enough of them to cover index t; otherwise the string
  // label at t is kept. Whichever repeated field is not chosen is left as it was.
  if (detection.label_id_size() > t) {
    const int label_id = detection.label_id(t);
    detection.clear_label_id();
    detection.add_label_id(label_id);
  } else {
    // The label is copied before clear_label so the string survives the clearing.
    std::string label = detection.label(t);
    detection.clear_label();
    detection.add_label(std::move(label));
  }
  return absl::OkStatus();
}

absl::StatusOr<float> OverlapSimilarity(
    NonMaxSuppressionCalculatorOptions::OverlapType overlap_type,
    const Rectangle<float>& a, const Rectangle<float>& b) {
  // Disjoint boxes score 0 without computing an intersection.
  if (!a.Intersects(b)) return 0.0f;
  const float intersection = a.Intersect(b).Area();
  float normalization;
  switch (overlap_type) {
    case NonMaxSuppressionCalculatorOptions::JACCARD:
      normalization = a.Union(b).Area();
      break;
    // Divides by the area of `b` only, so the result depends on argument order. The greedy path
    // passes the candidate as `b`, and the weighted path passes the top box.
    case NonMaxSuppressionCalculatorOptions::MODIFIED_JACCARD:
      normalization = b.Area();
      break;
    // Take two 0.2 by 0.2 boxes sharing a 0.1 by 0.2 strip, so the intersection is 0.02. This
    // gives 0.02 / (0.04 + 0.04 - 0.02) = 0.33, while MODIFIED_JACCARD gives 0.02 / 0.04 = 0.5.
    case NonMaxSuppressionCalculatorOptions::INTERSECTION_OVER_UNION:
      normalization = a.Area() + b.Area() - intersection;
      break;
    default:
      return absl::InvalidArgumentError(
          absl::StrCat("Unrecognized overlap type: ", overlap_type));
  }
  // A zero or negative denominator, as with degenerate boxes, yields 0 instead of a division by
  // zero.
  return normalization > 0.0f ? intersection / normalization : 0.0f;
}

// Only the weighted path uses this, so the IMAGE input plays no part in weighted overlaps.
absl::StatusOr<Rectangle<float>> RelativeBox(const Detection& detection) {
  ASSIGN_OR_RETURN(const Location location,
                   Location::Create(detection.location_data()));
  return location.GetRelativeBBox();
}

}  // namespace

// Keeps each detection's best label and removes detections that overlap a
// better one, by dropping them (greedy) or by merging every cluster into its
// score-weighted average (weighted).
class NonMaxSuppressionCalculator : public CalculatorBase {
 public:
  ~NonMaxSuppressionCalculator() override = default;
  static absl::Status GetContract(CalculatorContract* cc);
  absl::Status Open(CalculatorContext* cc) override;
  absl::Status Process(CalculatorContext* cc) override;

 private:
  // The boxes overlaps are measured on: relative to the image frame when
  // one is connected, else the detections' own relative boxes.
  absl::StatusOr<Rectangle<float>> OverlapBox(CalculatorContext* cc,
                                              const Location& location) const;

  absl::Status NonMaxSuppression(CalculatorContext* cc,
                                 const IndexedScores& indexed_scores,
                                 const std::vector<Detection>& detections,
                                 int limit,
                                 std::vector<Detection>& output) const;
  absl::Status WeightedNonMaxSuppression(
      const IndexedScores& indexed_scores,
      const std::vector<Detection>& detections,
      std::vector<Detection>& output) const;

  NonMaxSuppressionCalculatorOptions options_;
};
REGISTER_CALCULATOR(NonMaxSuppressionCalculator);

absl::Status NonMaxSuppressionCalculator::GetContract(CalculatorContract* cc) {
  const auto& options = cc->Options<NonMaxSuppressionCalculatorOptions>();
  // Checked here too: without streams the graph's inputs fail to match.
  RET_CHECK(options.num_detection_streams() > 0)
      << "At least one detection stream need to be specified.";
  for (int i = 0; i < options.num_detection_streams(); ++i) {
    // Declares one untagged input per configured stream, addressed by index with an empty tag,
    // each carrying a vector of detections.
    cc->Inputs().Get("", i).Set<std::vector<Detection>>();
  }
  if (cc->Inputs().HasTag(kNmsImageTag)) {
    cc->Inputs().Get(kNmsImageTag, 0).Set<ImageFrame>();
  }
  cc->Outputs().Get("", 0).Set<std::vector<Detection>>();
  return absl::OkStatus();
}

absl::Status NonMaxSuppressionCalculator::Open(CalculatorContext* cc) {
  // A zero offset declares that each output carries its input's timestamp.
  cc->SetOffset(TimestampDiff(0));
  options_ = cc->Options<NonMaxSuppressionCalculatorOptions>();
  RET_CHECK(options_.num_detection_streams() > 0)
      << "At least one detection stream need to be specified.";
  // Zero is rejected outright, while any negative value, not only -1, means no limit in Process.
  RET_CHECK(options_.max_num_detections() != 0)
      << "max_num_detections=0 is not a valid value. Please choose a "
      << "positive number of you want to limit the number of output "
      << "detections, or set -1 if you do not want any limit.";
  return absl::OkStatus();
}

absl::Status NonMaxSuppressionCalculator::Process(CalculatorContext* cc) {
  std::vector<Detection> input;
  for (int i = 0; i < options_.num_detection_streams(); ++i) {
    // A stream with no packet at this timestamp contributes nothing. The lists are concatenated in
    // stream order, and that order breaks ties in the stable sorts.
    if (cc->Inputs().Get("", i).IsEmpty()) continue;
    const auto& detections =
        cc->Inputs().Get("", i).Get<std::vector<Detection>>();
    input.insert(input.end(), detections.begin(), detections.end());
  }
  // This branch is reached when every stream is empty or carries only empty lists; without
  // return_empty_detections nothing is sent. A non-empty input whose detections are all unlabelled
  // still sends an empty list further down.
  if (input.empty()) {
    if (options_.return_empty_detections()) {
      cc->Outputs().Get("", 0).Add(new std::vector<Detection>(),
                                   cc->InputTimestamp());
    }
    return absl::OkStatus();
  }

  std::vector<Detection> pruned;
  pruned.reserve(input.size());
  // `input` is a local copy, so detections can be edited in place and moved out of it.
  for (Detection& detection : input) {
    if (detection.label_size() == 0 && detection.label_id_size() == 0) {
      continue;
    }
    RETURN_IF_ERROR(KeepBestLabel(detection));
    pruned.push_back(std::move(detection));
  }

  IndexedScores indexed_scores;
  indexed_scores.reserve(pruned.size());
  for (int i = 0; i < static_cast<int>(pruned.size()); ++i) {
    // After KeepBestLabel each detection holds exactly one score, and that score is its rank key.
    indexed_scores.emplace_back(i, pruned[i].score(0));
  }
  std::stable_sort(
      indexed_scores.begin(), indexed_scores.end(),
      [](const auto& a, const auto& b) { return a.second > b.second; });

  // A negative max_num_detections becomes the number of detections, which the greedy loop can
  // never exceed.
  const int limit = options_.max_num_detections() >= 0
                        ? options_.max_num_detections()
                        : static_cast<int>(indexed_scores.size());
  auto output = std::make_unique<std::vector<Detection>>();
  // Only the greedy path receives the context and the limit, so only it can use the IMAGE frame or
  // stop early at max_num_detections.
  if (options_.algorithm() == NonMaxSuppressionCalculatorOptions::WEIGHTED) {
    RETURN_IF_ERROR(WeightedNonMaxSuppression(indexed_scores, pruned, *output));
  } else {
    RETURN_IF_ERROR(
        NonMaxSuppression(cc, indexed_scores, pruned, limit, *output));
  }
  cc->Outputs().Get("", 0).Add(output.release(), cc->InputTimestamp());
  return absl::OkStatus();
}

absl::StatusOr<Rectangle<float>> NonMaxSuppressionCalculator::OverlapBox(
    CalculatorContext* cc, const Location& location) const {
  if (!cc->Inputs().HasTag(kNmsImageTag)) return location.GetRelativeBBox();
  const auto& image = cc->Inputs().Get(kNmsImageTag, 0);
  // Once IMAGE is wired, a missing frame fails the call instead of falling back to the detections'
  // own boxes.
  if (image.IsEmpty()) {
    return absl::InvalidArgumentError(
        "No image frame at this timestamp to size the detections by.");
  }
  const ImageFrame& frame = image.Get<ImageFrame>();
  return location.ConvertToRelativeBBox(frame.Width(), frame.Height());
}

absl::Status NonMaxSuppressionCalculator::NonMaxSuppression(
    CalculatorContext* cc, const IndexedScores& indexed_scores,
    const std::vector<Detection>& detections, int limit,
    std::vector<Detection>& output) const {
  // The limit comes from the graph's options and may be far larger than
  // the detections at hand.
  const size_t bound =
      std::min(static_cast<size_t>(limit), indexed_scores.size());
  std::vector<Location> retained;
  retained.reserve(bound);
  output.reserve(bound);
  for (const auto& [index, score] : indexed_scores) {
    const Detection& detection = detections[index];
    if (options_.min_score_threshold() > 0 &&
        detection.score(0) < options_.min_score_threshold()) {
      // Scores are in descending order, so the first one under the threshold ends the loop for all
      // that follow. A threshold of 0 or less disables the check.
      break;
    }
    ASSIGN_OR_RETURN(Location candidate,
                     Location::Create(detection.location_data()));
    bool suppressed = false;
    // The first candidate is always kept, so its box is never needed for a comparison.
    if (!retained.empty()) {
      ASSIGN_OR_RETURN(const Rectangle<float> candidate_box,
                       OverlapBox(cc, candidate));
      for (const Location& kept : retained) {
        // Each kept box is recomputed for every candidate rather than stored.
        ASSIGN_OR_RETURN(const Rectangle<float> kept_box, OverlapBox(cc, kept));
        ASSIGN_OR_RETURN(const float overlap,
                         OverlapSimilarity(options_.overlap_type(), kept_box,
                                           candidate_box));
        // The test is strictly greater, so an overlap exactly equal to the threshold keeps the
        // candidate.
        if (overlap > options_.min_suppression_threshold()) {
          suppressed = true;
          break;
        }
      }
    }
    if (!suppressed) {
      output.push_back(detection);
      retained.push_back(std::move(candidate));
    }
    // For example, limit 2 with scores 0.9, 0.8 and 0.7, where only 0.8 overlaps 0.9, returns 0.9
    // and 0.7 and stops without looking further.
    if (static_cast<int>(output.size()) >= limit) break;
  }
  return absl::OkStatus();
}

absl::Status NonMaxSuppressionCalculator::WeightedNonMaxSuppression(
    const IndexedScores& indexed_scores,
    const std::vector<Detection>& detections,
    std::vector<Detection>& output) const {
  // Works on a copy so the sorted list stays intact. Each pass removes the top and its cluster, so
  // there is at most one pass per detection.
  IndexedScores remaining = indexed_scores;
  IndexedScores candidates;
  IndexedScores rest;
  while (!remaining.empty()) {
    const Detection& top = detections[remaining[0].first];
    // This is the same early stop as the greedy path, valid because `remaining` stays in score
    // order.
    if (options_.min_score_threshold() > 0 &&
        top.score(0) < options_.min_score_threshold()) {
      break;
    }
    ASSIGN_OR_RETURN(const Rectangle<float> top_box, RelativeBox(top));
    // The top detection is always consumed, even when it does not overlap
    // itself (zero area, or a threshold of 1 or more): nothing is lost.
    candidates.assign(1, remaining[0]);
    rest.clear();
    for (size_t i = 1; i < remaining.size(); ++i) {
      ASSIGN_OR_RETURN(const Rectangle<float> box,
                       RelativeBox(detections[remaining[i].first]));
      ASSIGN_OR_RETURN(
          const float overlap,
          OverlapSimilarity(options_.overlap_type(), box, top_box));
      (overlap > options_.min_suppression_threshold() ? candidates : rest)
          .push_back(remaining[i]);
    }

    // The result keeps the top detection's label, score and other fields; only its box and key
    // points are averaged below.
    Detection weighted = top;
    if (candidates.size() > 1) {
      // The top detection fixes the number of key points, and extra key points on other candidates
      // are ignored.
      const int num_keypoints = top.location_data().relative_keypoints_size();
      std::vector<float> keypoint_x(num_keypoints, 0.0f);
      std::vector<float> keypoint_y(num_keypoints, 0.0f);
      std::vector<float> keypoint_weight(num_keypoints, 0.0f);
      float w_xmin = 0.0f, w_ymin = 0.0f, w_xmax = 0.0f, w_ymax = 0.0f;
      float total_score = 0.0f;
      for (const auto& [index, score] : candidates) {
        const auto& location = detections[index].location_data();
        const auto& box = location.relative_bounding_box();
        total_score += score;
        // Corners are averaged, not centre and size. For example, scores 0.9 and 0.1 with xmin 0.1
        // and 0.2 give 0.09 + 0.02 = 0.11 over a total of 1.0, so xmin is 0.11. The width is then
        // the averaged right edge minus this xmin.
        w_xmin += score * box.xmin();
        w_ymin += score * box.ymin();
        w_xmax += score * (box.xmin() + box.width());
        w_ymax += score * (box.ymin() + box.height());
        // A candidate adds to the key points it has.
        const int n =
            std::min(num_keypoints, location.relative_keypoints_size());
        for (int k = 0; k < n; ++k) {
          keypoint_x[k] += score * location.relative_keypoints(k).x();
          keypoint_y[k] += score * location.relative_keypoints(k).y();
          keypoint_weight[k] += score;
        }
      }
      auto* box =
          weighted.mutable_location_data()->mutable_relative_bounding_box();
      box->set_xmin(w_xmin / total_score);
      box->set_ymin(w_ymin / total_score);
      box->set_width(w_xmax / total_score - box->xmin());
      box->set_height(w_ymax / total_score - box->ymin());
      for (int k = 0; k < num_keypoints; ++k) {
        auto* keypoint =
            weighted.mutable_location_data()->mutable_relative_keypoints(k);
        // Each key point is divided by its own weight, which always includes the top's score
        // because the top covers all of its own key points.
        keypoint->set_x(keypoint_x[k] / keypoint_weight[k]);
        keypoint->set_y(keypoint_y[k] / keypoint_weight[k]);
      }
    }
    output.push_back(std::move(weighted));
    // `rest` keeps the score order of `remaining`, so after the swap the next pass starts at the
    // best unclustered detection. The old list lands in `rest` and is cleared on the next pass.
    remaining.swap(rest);
  }
  return absl::OkStatus();
}

}  // namespace orvanta
