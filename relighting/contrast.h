#ifndef RELIGHTING_CONTRAST_H_
#define RELIGHTING_CONTRAST_H_

// The exposure arithmetic of the contrast blend. Brightness values are in
// [0, 1]. Pure functions, callable from any thread.

namespace kavemi::contrast {

// The S-curve ("punch") of strength `strength` at x:
// strength·x²·(3 − 2x) + (1 − strength)·x.
float Punch(float x, float strength);

// x in [0, 1] with Punch(x, strength) ≈ y, found by 20 bisection steps
// (within 2^-20 where Punch rises over [0, 1]); y itself when strength is
// within 1e-7 of 0.
float DePunch(float y, float strength);

// The multiplier that scales the high percentile `high` (after the black
// level offset `add`) to `upper_target`, capped at `max_gain`; 1 where that
// would darken. With a positive `lower_percentile_weight` dark scenes (small
// `low`) get at least a boost that fades as `high` nears 1. `lower_target`
// is not used.
float ComputeExposureMultiplier(float add, float low, float high,
                                float lower_target, float upper_target,
                                float max_gain, float lower_percentile_weight);

// The background's share of the correction for a user gain: the further the
// gain is from 1 in either direction, the more of it the background gets.
// In [0, 1].
float AdjustBlendStrength(float blend, float gain);

}  // namespace kavemi::contrast

#endif  // RELIGHTING_CONTRAST_H_
