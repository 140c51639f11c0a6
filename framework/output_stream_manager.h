#ifndef FRAMEWORK_OUTPUT_STREAM_MANAGER_H_
#define FRAMEWORK_OUTPUT_STREAM_MANAGER_H_

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/synchronization/mutex.h"
#include "framework/collection_item_id.h"
#include "framework/deps/leaf_mutex.h"
#include "framework/input_stream_handler.h"
#include "framework/output_stream_shard.h"
#include "framework/packet_type.h"
#include "framework/timestamp.h"

namespace orvanta {

// The sending end of one output stream: its description, the downstream
// input streams it feeds (mirrors) and the bound it last published. The
// bound and closed flag are read together from any thread under
// `stream_mutex_`,
// which is never held while a mirror is called. Propagation of several
// shards of one stream is serialised by the node's output stream handler.
class OutputStreamManager {
 public:
  // A downstream input stream: its handler (borrowed) and its id there.
  struct Mirror {
    InputStreamHandler* input_stream_handler;
    CollectionItemId id;
  };

  OutputStreamManager() = default;
  OutputStreamManager(const OutputStreamManager&) = delete;
  OutputStreamManager& operator=(const OutputStreamManager&) = delete;

  // `packet_type` is borrowed and must outlive the stream.
  absl::Status Initialize(const std::string& name,
                          const PacketType* packet_type);
  // Reopens the stream; the offset survives runs, the header does not.
  void PrepareForRun(std::function<void(absl::Status)> error_callback)
      ABSL_LOCKS_EXCLUDED(stream_mutex_);

  const std::string& Name() const { return output_stream_spec_.name; }
  OutputStreamSpec* Spec() { return &output_stream_spec_; }

  void AddMirror(InputStreamHandler* input_stream_handler, CollectionItemId id);
  // Sets the queue limit of every downstream input stream.
  void SetMaxQueueSize(int max_queue_size);

  Timestamp NextTimestampBound() const ABSL_LOCKS_EXCLUDED(stream_mutex_);
  bool IsClosed() const ABSL_LOCKS_EXCLUDED(stream_mutex_);

  // Fixes header and offset once the node has opened.
  void LockIntroData() { output_stream_spec_.locked_intro_data = true; }

  // Sends the header downstream; only while the node opens.
  void PropagateHeader();

  // The bound the outputs of an invocation at `input_timestamp` imply;
  // Unset() when there is none to publish. Unstarted() is the node's open.
  Timestamp ComputeOutputTimestampBound(
      const OutputStreamShard& output_stream_shard,
      Timestamp input_timestamp) const;

  // Hands the shard's packets and `next_timestamp_bound` to every mirror,
  // moving the packets into the last one, and empties the shard.
  void PropagateUpdatesToMirrors(Timestamp next_timestamp_bound,
                                 OutputStreamShard* output_stream_shard)
      ABSL_LOCKS_EXCLUDED(stream_mutex_);

  // Starts an invocation's shard from the published bound and closed state.
  void ResetShard(OutputStreamShard* output_stream_shard)
      ABSL_LOCKS_EXCLUDED(stream_mutex_);

  // Publishes Done() to every mirror, once.
  void Close() ABSL_LOCKS_EXCLUDED(stream_mutex_);

 private:
  OutputStreamSpec output_stream_spec_;
  std::vector<Mirror> mirrors_;
  mutable LeafMutex stream_mutex_;
  Timestamp next_timestamp_bound_ ABSL_GUARDED_BY(stream_mutex_) =
      Timestamp::Unset();
  // Written under `stream_mutex_` with the bound; IsClosed, asked for every
  // invocation, reads it alone without the lock.
  std::atomic<bool> closed_{false};
};

}  // namespace orvanta

#endif  // FRAMEWORK_OUTPUT_STREAM_MANAGER_H_
