/*
 * Turns an Operation into the Options and Context that newer code takes, reading its private
 * fields as a friend. Only fields the operation marks present are exported, and the deadline
 * travels in the context rather than in the options.
 */
#include "file/base/operation_compat.h"

#include <algorithm>

#include "base/trace_context.h"
#include "stats/tallio/cid.h"

namespace file {

Options OptionsFromOperation(const Operation* op) {
  Options options;
  if (op == nullptr) return options;
  if (op->kelpar_ != nullptr) *options.mutable_kelpar() = *op->kelpar_;
  // The one destination credential is written under both rename and snapshot; copy stays unset.
  if (op->destination_kelpar_ != nullptr) {
    *options.mutable_rename_options()->mutable_destination_kelpar() =
        *op->destination_kelpar_;
    *options.mutable_snapshot()->mutable_destination_kelpar() =
        *op->destination_kelpar_;
  }
  if (op->has_priority_) options.set_priority(op->priority_);
  if (op->has_traffic_class_) {
    options.set_traffic_class(op->traffic_class_);
    options.mutable_resources()->mutable_network()->set_traffic_class(
        op->traffic_class_);
  }
  if (op->has_data_crc_) options.mutable_write()->set_data_crc(op->data_crc_);
  // The single permission bit feeds both open_file and stat.
  if (op->allow_stale_metadata_) {
    options.mutable_open_file()->set_allow_stale_metadata(true);
    options.mutable_stat()->set_allow_stale_metadata(true);
  }
  return options;
}

base::Context ContextFromOperation(const Operation* op) {
  const base::Context& current = *base::CurrentContext();
  base::ContextBuilder builder(&current);
  if (op == nullptr) return builder.BuildValue();
  // min keeps the earlier deadline, so the operation's default InfiniteFuture leaves the context's
  // deadline unchanged.
  builder.set_deadline(std::min(op->deadline_, current.deadline()));
  base::TraceContext trace(current);
  // An id already present wins over the label; a label alone is used to build a temporary id.
  if (!op->cid_.Empty()) {
    CidToContext(op->cid_, &trace, &builder);
  } else if (!op->cid_label_.empty()) {
    stats_tallio::CID built;
    built.Build(op->cid_label_, "", "");
    CidToContext(built, &trace, &builder);
  }
  return builder.BuildValue();
}

std::unique_ptr<base::Context> NewContextFromOperation(const Operation* op) {
  return std::make_unique<base::Context>(ContextFromOperation(op));
}

}  // namespace file
