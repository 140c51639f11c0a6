#ifndef FILE_BASE_OPERATION_H_
#define FILE_BASE_OPERATION_H_

// The per-call object of the file library. Entry points named ...WithOp take
// an optional Operation: a failure is stored in it when given and logged
// otherwise (ReportStatus).
//
// An operation carries the caller's credentials. It never logs them, and
// overwrites their bytes before freeing them.

#include <cstdint>
#include <memory>
#include <string>

#include "absl/status/status.h"
#include "absl/strings/string_view.h"
#include "absl/time/time.h"
#include "base/context.h"
#include "base/trace_context.h"
#include "file/base/options.pb.h"
#include "net/base/qos.pb.h"
#include "security/kelpar/proto/core/kelpar_core.pb.h"
#include "stats/tallio/cid.h"
#include "util/priority/priority.h"

namespace file {

// One call's status, deadline, priority, traffic class, credentials,
// checksum and statistics context id. Belongs to one call on one thread; not
// locked.
//
// Life cycle: NOT_STARTED -> InternalStart -> ACTIVE -> InternalFinish ->
// FINISHED, and may be started again. Starting an active operation,
// finishing one that is not active and destroying an active one are
// programming errors and end the process.
class Operation {
 public:
  enum State : std::uint8_t { NOT_STARTED = 0, ACTIVE = 1, FINISHED = 2 };

  // Priority besteffort (10), or the one --fileops_default_priority names.
  Operation();
  Operation(const Operation&) = delete;
  Operation& operator=(const Operation&) = delete;
  ~Operation();

  // Neither view is kept. Resets the status to OK.
  void InternalStart(absl::string_view operation_name,
                     absl::string_view file_name);
  void InternalFinish();

  absl::Status status() const { return status_; }
  // Stores `status` in the canonical space with its own code.
  void set_status(absl::Status status);
  void ClearError() { status_ = absl::OkStatus(); }

  absl::Time deadline() const { return deadline_; }

  // Stores a copy of `kelpar`.
  void set_kelpar(const ::kelpar::Kelpar& kelpar);
  // The stored credential or null; owned by the operation.
  const ::kelpar::Kelpar* kelpar() const { return kelpar_.get(); }
  void set_destination_kelpar(const ::kelpar::Kelpar& kelpar);
  const ::kelpar::Kelpar* destination_kelpar() const {
    return destination_kelpar_.get();
  }

  // The checksum of the data written; only valid once one was set.
  std::uint32_t data_crc() const;

  // Copies every field of `other` but its state.
  void CopyFrom(const Operation& other);

 private:
  friend class OperationTestPeer;
  friend void OperationFromContextAndOptions(Operation* op,
                                             const Options& options);
  friend Options OptionsFromOperation(const Operation* op);
  friend base::Context ContextFromOperation(const Operation* op);

  // Overwrites a credential's bytes before it is freed.
  struct KelparWiper {
    void operator()(::kelpar::Kelpar* kelpar) const;
  };
  using KelparPtr = std::unique_ptr<::kelpar::Kelpar, KelparWiper>;

  absl::Status status_;
  absl::Time deadline_ = absl::InfiniteFuture();
  util::Priority priority_ = 10;
  // Source of a context id when cid_ is empty.
  std::string cid_label_;
  stats_tallio::CID cid_;
  bool has_traffic_class_ = false;
  net_base::qos::TrafficClass traffic_class_ = net_base::qos::BE1;
  KelparPtr kelpar_;
  KelparPtr destination_kelpar_;
  std::uint32_t data_crc_ = 0;
  State state_ = NOT_STARTED;
  bool allow_stale_metadata_ : 1 = false;
  // Whether priority_ came from options (the flag never sets it).
  bool has_priority_ : 1 = false;
  bool has_data_crc_ : 1 = false;
};

// Fills `op` (never null) from the calling thread's context and `options`:
// the context's deadline when it has one, the options' credentials, traffic
// class, priority, checksum and stale-metadata permission. The destination
// credential is Copy's, else Snapshot's, else Rename's; a disagreement is
// logged (never the credentials) and does not fail the call.
void OperationFromContextAndOptions(Operation* op, const Options& options);
std::unique_ptr<Operation> NewOperationFromContextAndOptions(
    const Options& options);

// Hooks for statistics context ids; this library adds nothing.
void PopulateCidFromCurrentTraceContext(stats_tallio::CID* cid);
void CidToContext(const stats_tallio::CID& cid, base::TraceContext* trace,
                  base::ContextBuilder* builder);

namespace operation_internal {
// Stores the failure in `op`, or logs it as from line `line` of this header.
void StoreOrLogFailure(const absl::Status& status, Operation* op, int line);
}  // namespace operation_internal

// The reporting rule of every ...WithOp entry: true for an OK status, which
// changes nothing. A failure is stored in `op` when given, otherwise its
// text is logged at ERROR; then false.
inline bool ReportStatus(const absl::Status& status, Operation* op) {
  if (status.ok()) return true;
  operation_internal::StoreOrLogFailure(status, op, __LINE__);
  return false;
}

}  // namespace file

#endif  // FILE_BASE_OPERATION_H_
