/*
 * Mirrors a graph output stream into a private input stream and hands its packets to a caller.
 * Initialize builds a one-stream tag map, a handler whose readiness and input-set hooks must never
 * run, and an InputStreamManager, then registers the handler as a mirror on the output stream
 * manager. OutputStreamObserver adds a packet callback: Notify drains the queue in timestamp order
 * and, when bounds are observed, also delivers an empty packet at each settled bound. A notifying_
 * flag under mutex_ lets one thread do the delivering, and PrepareForRun clears the flag.
 * Initialize must precede PrepareForRun and Notify.
 */
#include "framework/graph_output_stream.h"

#include <utility>
#include <vector>

#include "absl/strings/substitute.h"
#include "compat/log/log.h"
#include "framework/kavemi_options.pb.h"
#include "util/task/status_macros.h"

namespace orvanta {
namespace internal {

GraphOutputStream::~GraphOutputStream() {
  // The stream goes before the handler that points at it.
  input_stream_.reset();
  input_stream_handler_.reset();
}

absl::Status GraphOutputStream::Initialize(
    const std::string& stream_name, const PacketType* packet_type,
    OutputStreamManager* output_stream_manager,
    bool observe_timestamp_bounds) {
  // A null manager is an error returned before anything is built.
  RET_CHECK(output_stream_manager);
  ASSIGN_OR_RETURN(std::shared_ptr<tool::TagMap> tag_map,
                   tool::TagMap::Create(std::vector<std::string>{stream_name}));
  input_stream_handler_ = std::make_unique<GraphOutputStreamHandler>(
      tag_map, /*context_manager=*/nullptr, kavemi::KavemiOptions(),
      /*calculator_run_in_parallel=*/false);
  input_stream_handler_->SetProcessTimestampBounds(observe_timestamp_bounds);
  input_stream_ = std::make_unique<InputStreamManager>();
  RETURN_IF_ERROR(
      input_stream_->Initialize(stream_name, packet_type, /*back_edge=*/false));
  RETURN_IF_ERROR(
      input_stream_handler_->InitializeInputStreamManagers(input_stream_.get()));
  // Item 0 is the only stream in the one-entry tag map built above.
  output_stream_manager->AddMirror(input_stream_handler_.get(),
                                   CollectionItemId(0));
  return absl::OkStatus();
}

void GraphOutputStream::PrepareForRun(
    std::function<void()> notification_callback,
    std::function<void(absl::Status)> error_callback) {
  // The headers callback is a no-op and no schedule callback is given, since no node is ever
  // scheduled from this handler.
  input_stream_handler_->PrepareForRun(
      /*headers_ready_callback=*/[] {}, std::move(notification_callback),
      /*schedule_callback=*/nullptr, std::move(error_callback));
}

InputStreamHandler::NodeReadiness
GraphOutputStream::GraphOutputStreamHandler::GetNodeReadiness(
    Timestamp* /*min_stream_timestamp*/) {
  // LOG(FATAL) ends the process; the return only satisfies the signature.
  LOG(FATAL) << "GraphOutputStreamHandler::GetNodeReadiness should never be "
                "invoked.";
  return NodeReadiness::kNotReady;
}

void GraphOutputStream::GraphOutputStreamHandler::FillInputSet(
    Timestamp /*input_timestamp*/, InputStreamShardSet* /*input_set*/) {
  LOG(FATAL) << "GraphOutputStreamHandler::FillInputSet should never be "
                "invoked.";
}

absl::Status OutputStreamObserver::Initialize(
    const std::string& stream_name, const PacketType* packet_type,
    std::function<absl::Status(const Packet&)> packet_callback,
    OutputStreamManager* output_stream_manager,
    bool observe_timestamp_bounds) {
  RET_CHECK(output_stream_manager);
  packet_callback_ = std::move(packet_callback);
  observe_timestamp_bounds_ = observe_timestamp_bounds;
  return GraphOutputStream::Initialize(stream_name, packet_type,
                                       output_stream_manager,
                                       observe_timestamp_bounds);
}

void OutputStreamObserver::PrepareForRun(
    std::function<void()> notification_callback,
    std::function<void(absl::Status)> error_callback) {
  {
    // A run that ended on a callback error left the flag set; without this
    // the observer would stay silent in every later run.
    absl::MutexLock lock(&mutex_);
    notifying_ = false;
  }
  GraphOutputStream::PrepareForRun(std::move(notification_callback),
                                   std::move(error_callback));
}

absl::Status OutputStreamObserver::Notify() {
  {
    absl::MutexLock lock(&mutex_);
    // The delivering thread also delivers what caused this call.
    if (notifying_) return absl::OkStatus();
    notifying_ = true;
  }
  while (true) {
    bool empty = false;
    // `empty` is true when nothing is queued, and min_timestamp is then the stream's bound.
    const Timestamp min_timestamp = input_stream_->MinTimestampOrBound(&empty);
    if (!empty) {
      int num_packets_dropped = 0;
      bool stream_is_done = false;
      Packet packet = input_stream_->PopPacketAtTimestamp(
          min_timestamp, &num_packets_dropped, &stream_is_done);
      // Any dropped packet becomes an error without a log line; the message names the count and
      // the stream.
      RET_CHECK_EQ(num_packets_dropped, 0).DisableLogging()
          << absl::Substitute("Dropped $0 packet(s) on input stream \"$1\".",
                              num_packets_dropped, input_stream_->Name());
      RETURN_IF_ERROR(packet_callback_(packet));
      // Recorded so that a later bound packet never repeats a timestamp already delivered.
      last_processed_ts_ = min_timestamp;
      continue;
    }
    if (observe_timestamp_bounds_ && min_timestamp != Timestamp::Done()) {
      // A bound of T+1 settles every timestamp up to T, so the empty packet carries T; PostStream
      // stays PostStream, and Done is never delivered.
      const Timestamp settled = min_timestamp == Timestamp::PostStream()
                                    ? Timestamp::PostStream()
                                    : min_timestamp.PreviousAllowedInStream();
      // After a packet at 10 and a bound of 11, the settled timestamp is 10, which is not past 10,
      // so nothing is sent.
      if (last_processed_ts_ < settled) {
        RETURN_IF_ERROR(packet_callback_(Packet().At(settled)));
        last_processed_ts_ = settled;
      }
    }
    absl::MutexLock lock(&mutex_);
    // A packet may have arrived at exactly the bound seen above; its
    // notification returned at once, so the queue itself must be looked at.
    bool still_empty = false;
    const Timestamp again = input_stream_->MinTimestampOrBound(&still_empty);
    // A bound that moved also loops, so this thread delivers the newly settled bound before it
    // clears the flag.
    if (still_empty && again == min_timestamp) {
      notifying_ = false;
      return absl::OkStatus();
    }
  }
}

}  // namespace internal
}  // namespace orvanta
