#ifndef EFFECT_PROCESSING_TEST_UTIL_H_
#define EFFECT_PROCESSING_TEST_UTIL_H_

// Effects and a controllable calculator for tests of sessions and the
// processor.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "effect/effect.h"

namespace ombrix::effect::testing {

// Frames go through the gate with two int controls, "b_control" (default 2)
// declared before "a_control" (default 1); at most 2 frames in flight.
inline constexpr char kGateEffect[] = R"pb(
  graph {
    node {
      calculator: "GateCalculator"
      input_stream: "input_image"
      input_stream: "a_control"
      input_stream: "b_control"
      output_stream: "output_image"
    }
  }
  input_frame_stream_name: "input_image"
  output_frame_stream_name: "output_image"
  max_frames_in_flight: 2
  inputs {
    control_input {
      name: "b_control"
      int_setting { default_value: 2 }
    }
    control_input {
      name: "a_control"
      int_setting { default_value: 1 }
    }
  }
)pb";

// Loads a description in text form; fails the test on error.
std::shared_ptr<Effect> LoadEffectForTest(const std::string& text);

// "GateCalculator" passes its first input to its output, holding each
// invocation while the gate is closed and swallowing the frames listed by
// SwallowFrameAt, and failing the run at those listed by FailFrameAt. For every
// invocation it records the timestamp and the int values of its other inputs:
// "<ts>:<v1>,<v2>,...".
void CloseGate();
void OpenGate();
void SwallowFrameAt(int64_t timestamp);
void FailFrameAt(int64_t timestamp);
// Clears the record and the swallowed frames, opens the gate.
void ResetGate();
std::vector<std::string> GateRecord();

}  // namespace ombrix::effect::testing

#endif  // EFFECT_PROCESSING_TEST_UTIL_H_
