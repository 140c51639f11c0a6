/*
 * Brackets a calculator call with a Perfetto slice named "<event>::<node>" and annotated with the
 * input timestamp. For OPEN, PROCESS and CLOSE, Begin ends one flow per input packet and End
 * starts one flow per queued output packet. Flow ids are hashed from the profiling context's
 * address, the stream name and the timestamp. An id started at End therefore matches the one ended
 * at a Begin that sees the same name and timestamp under the same profiling context.
 */
#include "framework/profiler/perfetto_trace_scope.h"

#include <cstdint>
#include <string>

#include "absl/hash/hash.h"
#include "absl/strings/str_cat.h"
#include "framework/calculator_context.h"
#include "framework/input_stream_shard.h"
#include "framework/output_stream_shard.h"

namespace orvanta {
namespace {

// One id per packet of a graph: a stream's name and a timestamp name one
// packet, and the profiler tells graphs apart.
uint64_t PacketFlowId(const CalculatorContext& context,
                      const std::string& stream_name, Timestamp timestamp) {
  return absl::HashOf(
      reinterpret_cast<uintptr_t>(context.GetProfilingContext()), stream_name,
      timestamp.Value());
}

}  // namespace

bool PerfettoTraceScope::HasFlows() const {
  // Only these three event types carry packet flows.
  return event_type_ == TraceEvent::OPEN ||
         event_type_ == TraceEvent::PROCESS || event_type_ == TraceEvent::CLOSE;
}

void PerfettoTraceScope::Begin(const char* event_name) {
  const CalculatorContext& context = *calculator_context_;
  perfetto::EventArgs args;
  args.annotations.push_back(
      {"timestamp", context.InputTimestamp().DebugString()});
  if (HasFlows()) {
    for (const InputStreamShard& stream : context.Inputs()) {
      const Packet& packet = stream.Value();
      // Inputs without a packet this call have no flow to end.
      if (packet.IsEmpty()) continue;
      args.terminating_flows.push_back(perfetto::TerminatingFlow::ProcessScoped(
          PacketFlowId(context, stream.Name(), packet.Timestamp())));
    }
  }
  perfetto::orvanta::TrackEvent::categories().BeginSlice(
      perfetto::orvanta::TrackEvent::kOrvanta,
      absl::StrCat(event_name, "::", context.NodeName()), args);
  // The flag is set only after the slice has been opened.
  began_ = true;
}

void PerfettoTraceScope::End() {
  const CalculatorContext& context = *calculator_context_;
  perfetto::EventArgs args;
  if (HasFlows()) {
    for (const OutputStreamShard& stream : context.Outputs()) {
      // Every packet queued by the time End runs starts a flow, not only the packets from the last
      // output call.
      for (const Packet& packet : stream.output_queue_) {
        args.flows.push_back(perfetto::Flow::ProcessScoped(
            PacketFlowId(context, stream.Name(), packet.Timestamp())));
      }
    }
  }
  perfetto::orvanta::TrackEvent::categories().EndSlice(
      perfetto::orvanta::TrackEvent::kOrvanta, args);
}

}  // namespace orvanta
