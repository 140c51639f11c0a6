/*
 * Implements Operation: its starting priority from a flag, the state checks of its life cycle,
 * copying, wiping credentials, and filling it from the current context and options.
 * OperationFromContextAndOptions is the usual way to fill one, and CopyFrom duplicates one without
 * its state. StoreOrLogFailure backs ReportStatus in the header. Both credentials are held through
 * KelparWiper, so each reset or destruction of kelpar_ or destination_kelpar_ clears the old
 * message's bytes before freeing it.
 */
#include "file/base/operation.h"

#include <string.h>

#include <string>
#include <utility>

#include "absl/flags/commandlineflag.h"
#include "base/commandlineflags.h"
#include "compat/log/check.h"
#include "compat/log/log.h"
#include "google/protobuf/unknown_field_set.h"
#include "security/kelpar/kelpar_equal.h"
#include "util/task/error_space.h"
#include "util/task/status.h"

// Empty keeps the constructor's priority. Any other text must be a name util::String2Priority
// accepts; an unknown name is logged and ignored.
DEFINE_V1_FLAG(string, std::string, fileops_default_priority, "",
               "Default priority at which file operations are executed. See "
               "util/priority/priority.cc for various priority names.")

namespace file {
namespace {

// The flag's value, read under its lock (it may be set while we read).
std::string DefaultPriorityName() {
  // Looked up once, on the first call; a function-local static is initialized safely even when
  // threads race to reach it.
  static const absl::CommandLineFlag* const flag =
      base::FindV1FlagByStorage(&FLAGS_fileops_default_priority);
  // value_or("") makes a failed read look like an unset flag, so the constructor keeps its
  // default.
  return flag->TryGet<std::string>().value_or("");
}

// explicit_bzero cannot be dropped as a dead store the way a memset just before freeing can. An
// empty string has no bytes to clear.
void WipeBytes(std::string* bytes) {
  if (!bytes->empty()) explicit_bzero(bytes->data(), bytes->size());
}

// Unknown fields of a credential may hold credential bytes too.
void WipeUnknownFields(google::protobuf::UnknownFieldSet* fields) {
  // Only length-delimited fields and groups can hold byte strings; varint and fixed-width fields
  // are left as they are.
  for (int i = 0; i < fields->field_count(); ++i) {
    google::protobuf::UnknownField* field = fields->mutable_field(i);
    if (field->type() == google::protobuf::UnknownField::TYPE_LENGTH_DELIMITED) {
      WipeBytes(field->mutable_length_delimited());
    } else if (field->type() == google::protobuf::UnknownField::TYPE_GROUP) {
      // Recursing clears bytes inside groups at any depth of nesting.
      WipeUnknownFields(field->mutable_group());
    }
  }
}

}  // namespace

// Deleter of KelparPtr. It clears each signature_and_message entry, the one-hop message and the
// unknown fields in place, then frees the message.
void Operation::KelparWiper::operator()(::kelpar::Kelpar* kelpar) const {
  for (std::string& entry : *kelpar->mutable_signature_and_message()) {
    WipeBytes(&entry);
  }
  if (kelpar->has_one_hop_message()) {
    WipeBytes(kelpar->mutable_one_hop_message());
  }
  WipeUnknownFields(kelpar->mutable_unknown_fields());
  delete kelpar;
}

// Starts from the member default of 10. has_priority_ stays false whatever the flag says, so
// OptionsFromOperation never exports a priority that came from the flag. With "bogus" or
// "Assured", the tests show the priority stays 10 and one line is logged.
Operation::Operation() {
  const std::string name = DefaultPriorityName();
  // A bad setting is the configuration's fault, not a reason to end the
  // host's process: it is reported and the default kept.
  if (!name.empty() && !util::String2Priority(name, &priority_)) {
    LOG(ERROR) << "Unknown priority " << name
               << " in --fileops_default_priority; using besteffort";
  }
}

// Destroying the operation while ACTIVE ends the process, so InternalFinish must come first.
Operation::~Operation() {
  CHECK(state_ != ACTIVE) << ": deleting active operation";
}

// A NOT_STARTED or FINISHED operation may start. The status of the previous run is cleared here,
// so it can still be read after InternalFinish but only until the next start.
void Operation::InternalStart(absl::string_view /*operation_name*/,
                              absl::string_view /*file_name*/) {
  CHECK(state_ != ACTIVE) << ": restarting active operation";
  state_ = ACTIVE;
  status_ = absl::OkStatus();
}

// Only an ACTIVE operation may finish; a second finish ends the process.
void Operation::InternalFinish() {
  CHECK(state_ == ACTIVE) << ": finishing operation that was not started";
  state_ = FINISHED;
}

// Keeps the canonical code and the message but moves the status into the canonical space. For
// example, a NOT_FOUND in the file error space becomes canonical kNotFound with the same message.
void Operation::set_status(absl::Status status) {
  const int code = static_cast<int>(status.code());
  status_ =
      util::SetErrorSpaceAndCode(status, util::CanonicalErrorSpace(), code);
}

// Any earlier credential is wiped when reset replaces it.
void Operation::set_kelpar(const ::kelpar::Kelpar& kelpar) {
  kelpar_.reset(new ::kelpar::Kelpar(kelpar));
}

void Operation::set_destination_kelpar(const ::kelpar::Kelpar& kelpar) {
  destination_kelpar_.reset(new ::kelpar::Kelpar(kelpar));
}

// Ends the process unless a checksum came from options or from CopyFrom.
std::uint32_t Operation::data_crc() const {
  CHECK(has_data_crc_);
  return data_crc_;
}

// Copying onto itself does nothing. state_ is not copied, so the target keeps its own life-cycle
// state. Credentials are copied deeply, and a source with none leaves the target with none, wiping
// what the target held.
void Operation::CopyFrom(const Operation& other) {
  if (this == &other) return;
  status_ = other.status_;
  allow_stale_metadata_ = other.allow_stale_metadata_;
  deadline_ = other.deadline_;
  has_priority_ = other.has_priority_;
  priority_ = other.priority_;
  cid_label_ = other.cid_label_;
  cid_.AssignReusingBuffer(other.cid_);
  has_traffic_class_ = other.has_traffic_class_;
  traffic_class_ = other.traffic_class_;
  kelpar_.reset(other.kelpar_ ? new ::kelpar::Kelpar(*other.kelpar_)
                              : nullptr);
  destination_kelpar_.reset(other.destination_kelpar_
                                ? new ::kelpar::Kelpar(*other.destination_kelpar_)
                                : nullptr);
  has_data_crc_ = other.has_data_crc_;
  data_crc_ = other.data_crc_;
}

// Writes only the fields the options carry and a finite context deadline, so other values already
// in op stay. In particular, allow_stale_metadata_ can be set here but never cleared.
void OperationFromContextAndOptions(Operation* op, const Options& options) {
  CHECK(op != nullptr);
  const absl::Time deadline = base::CurrentContext()->deadline();
  // InfiniteFuture means the context has no deadline, and the operation keeps its own.
  if (deadline != absl::InfiniteFuture()) op->deadline_ = deadline;
  if (options.has_kelpar()) op->set_kelpar(options.kelpar());
  if (options.has_traffic_class()) {
    op->has_traffic_class_ = true;
    op->traffic_class_ = options.traffic_class();
  }
  if (options.has_priority()) {
    op->priority_ = options.priority();
    op->has_priority_ = true;
  }
  if (options.write().has_data_crc()) {
    op->data_crc_ = options.write().data_crc();
    op->has_data_crc_ = true;
  }
  // Either the open_file or the stat permission turns it on for the whole operation.
  if (options.open_file().allow_stale_metadata() ||
      options.stat().allow_stale_metadata()) {
    op->allow_stale_metadata_ = true;
  }

  // Copy wins over snapshot, and snapshot over rename. A losing credential is only compared, to
  // log a mismatch: copy a with rename b keeps a and logs one line.
  const bool copy = options.copy().has_destination_kelpar();
  const bool snapshot = options.snapshot().has_destination_kelpar();
  const bool rename = options.rename_options().has_destination_kelpar();
  const ::kelpar::Kelpar& copy_kelpar = options.copy().destination_kelpar();
  const ::kelpar::Kelpar& snapshot_kelpar =
      options.snapshot().destination_kelpar();
  const ::kelpar::Kelpar& rename_kelpar =
      options.rename_options().destination_kelpar();
  if (copy) {
    op->set_destination_kelpar(copy_kelpar);
    if (snapshot && !::kelpar::IsEqual(snapshot_kelpar, copy_kelpar)) {
      LOG(ERROR) << "Copy and Snapshot options have different kelpars. "
                    "Preferring Copy to Snapshot.";
    }
    if (rename && !::kelpar::IsEqual(rename_kelpar, copy_kelpar)) {
      LOG(ERROR) << "Copy and Rename options have different kelpars. "
                    "Preferring Copy to Rename.";
    }
  } else if (snapshot) {
    op->set_destination_kelpar(snapshot_kelpar);
    if (rename && !::kelpar::IsEqual(rename_kelpar, snapshot_kelpar)) {
      LOG(ERROR) << "Snapshot and Rename options have different kelpars. "
                    "Preferring Snapshot to Rename.";
    }
  } else if (rename) {
    op->set_destination_kelpar(rename_kelpar);
  }
  // Runs last, after every other field is filled; the hook leaves cid_ unchanged.
  PopulateCidFromCurrentTraceContext(&op->cid_);
}

std::unique_ptr<Operation> NewOperationFromContextAndOptions(
    const Options& options) {
  auto op = std::make_unique<Operation>();
  OperationFromContextAndOptions(op.get(), options);
  return op;
}

void PopulateCidFromCurrentTraceContext(stats_tallio::CID* /*cid*/) {}

void CidToContext(const stats_tallio::CID& /*cid*/,
                  base::TraceContext* /*trace*/,
                  base::ContextBuilder* /*builder*/) {}

namespace operation_internal {

// `line` is ReportStatus's __LINE__, so the log line is attributed to operation.h, where callers'
// log sinks look for it.
void StoreOrLogFailure(const absl::Status& status, Operation* op, int line) {
  if (op != nullptr) {
    op->set_status(status);
    return;
  }
  LOG(ERROR).AtLocation("./file/base/operation.h", line)
      << util::StatusToString(status);
}

}  // namespace operation_internal
}  // namespace file
