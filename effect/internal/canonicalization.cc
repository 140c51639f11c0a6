/*
 * Produces the standard form of an effect description by working on a copy.
 * CanonicalizeEffectProto first moves the deprecated audio output name into output_audio_config.
 * It then gives each absent frame or audio stream name a pass-through name and, for an absent
 * output, appends a PassThroughCalculator node fed from the matching input. Only after that do the
 * two Standardize helpers replace the graph's input stream, input side packet and output stream
 * declarations with ones rebuilt from the description's fields, so they see the defaulted names.
 * Declarations are gathered in std::set, which makes them sorted and free of repeats.
 */
#include "effect/internal/canonicalization.h"

#include <set>
#include <string>

#include "absl/status/status.h"
#include "compat/log/log.h"
#include "framework/tool/validate_name.h"
#include "util/task/status.h"

// Packet generators and the single output audio stream are deprecated but
// still read: canonicalisation must see what older descriptions declare.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace ombrix::effect::internal {
namespace {

// Appends the node after any existing ones without checking for a match. A second canonicalisation
// adds no second node only because the name it filled is then set.
void AddPassthroughCalculatorToGraphConfig(
    kavemi::CalculatorGraphConfig* graph_config,
    absl::string_view input_stream_name,
    absl::string_view output_stream_name) {
  kavemi::CalculatorGraphConfig::Node* node = graph_config->add_node();
  node->set_calculator("PassThroughCalculator");
  node->add_input_stream(std::string(input_stream_name));
  node->add_output_stream(std::string(output_stream_name));
}

// Moves declared inputs that some node or generator takes as a side packet
// from `candidates` to `side_packets`.
void CollectSidePackets(
    const google::protobuf::RepeatedPtrField<std::string>& side_packet_refs,
    std::set<std::string>* candidates, std::set<std::string>* side_packets) {
  for (const std::string& reference : side_packet_refs) {
    std::string tag;
    int index;
    std::string name;
    // A reference such as "MODEL:x" or "TAG:1:w" yields the bare name x or w. A string that does
    // not parse, such as "not a reference!", is logged and skipped.
    absl::Status status =
        orvanta::tool::ParseTagIndexName(reference, &tag, &index, &name);
    if (!status.ok()) {
      LOG(ERROR) << "Error parsing stream name: "
                 << util::StatusToString(status);
      continue;
    }
    // Only names still in candidates move, so a side packet the graph makes itself is never
    // declared, and a name used by several nodes moves only once.
    if (candidates->erase(name) > 0) side_packets->insert(name);
  }
}

void StandardizeGraphInputDeclarations(EffectProto* effect_proto) {
  kavemi::CalculatorGraphConfig* graph = effect_proto->mutable_graph();
  // Old declarations are dropped first, so stale entries vanish and the result does not depend on
  // what the input declared.
  graph->clear_input_stream();
  graph->clear_input_side_packet();

  // Both names are always set by the time this runs, possibly to pass-through names; the timestamp
  // streams are added only when present.
  std::set<std::string> streams = {effect_proto->input_frame_stream_name(),
                                   effect_proto->input_audio_stream_name()};
  if (effect_proto->has_input_frame_presentation_timestamp_stream_name()) {
    streams.insert(
        effect_proto->input_frame_presentation_timestamp_stream_name());
  }
  if (effect_proto->has_input_audio_presentation_timestamp_stream_name()) {
    streams.insert(
        effect_proto->input_audio_presentation_timestamp_stream_name());
  }

  std::set<std::string> candidates;
  for (const GraphInputConfigProto::Input& input :
       effect_proto->inputs().input()) {
    candidates.insert(input.name());
  }
  std::set<std::string> side_packets;
  for (const kavemi::CalculatorGraphConfig::Node& node : graph->node()) {
    CollectSidePackets(node.input_side_packet(), &candidates, &side_packets);
  }
  for (const kavemi::PacketGeneratorConfig& generator :
       graph->packet_generator()) {
    CollectSidePackets(generator.input_side_packet(), &candidates,
                       &side_packets);
  }
  // Declared inputs that no node or generator takes as a side packet stay graph input streams; for
  // example, an int input y used nowhere becomes stream y.
  streams.insert(candidates.begin(), candidates.end());

  for (const GraphInputConfigProto::ControlInput& control :
       effect_proto->inputs().control_input()) {
    if (control.has_mode_setting()) {
      // A mode control with no modes adds nothing. Otherwise only the first mode's stream names
      // are declared, not the control's own name.
      if (control.mode_setting().mode_size() == 0) continue;
      for (const auto& entry :
           control.mode_setting().mode(0).stream_name_to_value_map()) {
        streams.insert(entry.stream_name());
      }
    } else {
      streams.insert(control.name());
    }
  }

  // Set iteration gives lexicographic order, so the declarations come out sorted whatever order
  // the fields were in.
  for (const std::string& stream : streams) graph->add_input_stream(stream);
  for (const std::string& side_packet : side_packets) {
    graph->add_input_side_packet(side_packet);
  }
}

void StandardizeGraphOutputDeclarations(EffectProto* effect_proto) {
  std::set<std::string> streams = {effect_proto->output_frame_stream_name()};
  const OutputAudioConfigProto& audio = effect_proto->output_audio_config();
  // A description with only auxiliary tracks declares no canonical output stream.
  if (audio.has_canonical_output_track()) {
    streams.insert(audio.canonical_output_track().audio_output_stream_name());
  }
  for (const OutputAudioConfigProto::Track& track :
       audio.auxiliary_output_track()) {
    streams.insert(track.audio_output_stream_name());
  }
  for (const std::string& name : effect_proto->auxiliary_output_stream_name()) {
    streams.insert(name);
  }
  kavemi::CalculatorGraphConfig* graph = effect_proto->mutable_graph();
  graph->clear_output_stream();
  for (const std::string& stream : streams) graph->add_output_stream(stream);
}

}  // namespace

std::unique_ptr<EffectProto> CanonicalizeEffectProto(
    const EffectProto& effect_proto) {
  // All changes go to this copy; the argument stays as it was.
  auto canonical = std::make_unique<EffectProto>(effect_proto);

  // This runs before the output_audio_config check below, so a description that uses the
  // deprecated field gets no audio pass-through.
  if (canonical->has_output_audio_stream_name()) {
    canonical->mutable_output_audio_config()
        ->mutable_canonical_output_track()
        ->set_audio_output_stream_name(canonical->output_audio_stream_name());
    canonical->clear_output_audio_stream_name();
  }

  if (!canonical->has_input_audio_stream_name()) {
    canonical->set_input_audio_stream_name(
        std::string(kPassThroughAudioInputStreamName));
  }
  // The pass-through reads input_audio_stream_name. That is the effect's own name when one was
  // given, otherwise the pass-through input name set just above.
  if (!canonical->has_output_audio_config()) {
    canonical->mutable_output_audio_config()
        ->mutable_canonical_output_track()
        ->set_audio_output_stream_name(
            std::string(kPassThroughAudioOutputStreamName));
    AddPassthroughCalculatorToGraphConfig(canonical->mutable_graph(),
                                          canonical->input_audio_stream_name(),
                                          kPassThroughAudioOutputStreamName);
  }
  // Frame input is defaulted before the output check. So a description with input "in" but no
  // output gets a node from "in" to the pass-through output.
  if (!canonical->has_input_frame_stream_name()) {
    canonical->set_input_frame_stream_name(
        std::string(kPassThroughFrameInputStreamName));
  }
  if (!canonical->has_output_frame_stream_name()) {
    canonical->set_output_frame_stream_name(
        std::string(kPassThroughFrameOutputStreamName));
    AddPassthroughCalculatorToGraphConfig(
        canonical->mutable_graph(), canonical->input_frame_stream_name(),
        canonical->output_frame_stream_name());
  }

  // Makes the graph field present even when the description had none.
  canonical->mutable_graph();
  StandardizeGraphInputDeclarations(canonical.get());
  StandardizeGraphOutputDeclarations(canonical.get());
  return canonical;
}

}  // namespace ombrix::effect::internal
