#ifndef EFFECT_INTERNAL_CANONICALIZATION_H_
#define EFFECT_INTERNAL_CANONICALIZATION_H_

#include <memory>

#include "absl/strings/string_view.h"
#include "effect/effect.pb.h"

namespace ombrix::effect::internal {

// Stream names given to a medium the effect does not process; a
// pass-through node routes it around the effect's graph.
inline constexpr absl::string_view kPassThroughFrameInputStreamName =
    "com_tavoro_research_ombrix_effect_kpassthroughframeinputstreamname";
inline constexpr absl::string_view kPassThroughFrameOutputStreamName =
    "com_tavoro_research_ombrix_effect_kpassthroughframeoutputstreamname";
inline constexpr absl::string_view kPassThroughAudioInputStreamName =
    "com_tavoro_research_ombrix_effect_kpassthroughaudioinputstreamname";
inline constexpr absl::string_view kPassThroughAudioOutputStreamName =
    "com_tavoro_research_ombrix_effect_kpassthroughaudiooutputstreamname";

// A copy of a validated description in standard shape: frame and audio
// streams in and out always named, audio output always in
// output_audio_config, and the graph declaring exactly the input streams,
// input side packets and output streams the description implies. Extensions
// and unknown fields are kept.
std::unique_ptr<EffectProto> CanonicalizeEffectProto(
    const EffectProto& effect_proto);

}  // namespace ombrix::effect::internal

#endif  // EFFECT_INTERNAL_CANONICALIZATION_H_
