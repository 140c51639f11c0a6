/*
 * Gives tests direct read access to private fields of a file::Operation, and write access to its
 * cid label and deadline. Each static member takes the operation as its first argument and reads
 * or writes one field with no other logic. The class must be able to reach those private members.
 */
#ifndef FILE_BASE_OPERATION_TEST_PEER_H_
#define FILE_BASE_OPERATION_TEST_PEER_H_

// Test helper: reads and writes the fields of a file::Operation that have no
// accessor of their own.

#include <string>

#include "file/base/operation.h"

namespace file {

class OperationTestPeer {
 public:
  static Operation::State state(const Operation& op) { return op.state_; }
  static util::Priority priority(const Operation& op) { return op.priority_; }
  static bool has_priority(const Operation& op) { return op.has_priority_; }
  static bool allow_stale_metadata(const Operation& op) {
    return op.allow_stale_metadata_;
  }
  static bool has_traffic_class(const Operation& op) {
    return op.has_traffic_class_;
  }
  static net_base::qos::TrafficClass traffic_class(const Operation& op) {
    return op.traffic_class_;
  }
  static bool has_data_crc(const Operation& op) { return op.has_data_crc_; }
  static const std::string& cid_label(const Operation& op) {
    return op.cid_label_;
  }
  static void set_cid_label(Operation& op, std::string label) {
    op.cid_label_ = std::move(label);
  }
  // Returns a mutable reference into `op`, so it is valid only while `op` lives.
  static stats_tallio::CID& cid(Operation& op) { return op.cid_; }
  static void set_deadline(Operation& op, absl::Time deadline) {
    op.deadline_ = deadline;
  }
};

}  // namespace file

#endif  // FILE_BASE_OPERATION_TEST_PEER_H_
