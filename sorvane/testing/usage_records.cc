/*
 * Turns a float32 graph into the tensor usage records that memory planners take, and checks
 * planner output against those records. UsageRecords walks the graph once and numbers tasks as it
 * goes: graph inputs at 0, node i at i, graph outputs at the node count. It sizes each touched
 * value with SlicedFloatBytes. CheckObjectsAssignment judges one assignment by its ids, object
 * sizes and lifetime overlaps. CheckEveryStrategy runs every strategy through
 * AssignObjectsToTensors and CheckObjectsAssignment, then compares the GREEDY_BEST total with
 * three others.
 */
#include "sorvane/testing/usage_records.h"

#include <algorithm>
#include <limits>
#include <optional>

#include "absl/container/flat_hash_map.h"
#include "absl/strings/str_cat.h"
#include "sorvane/common/memory_management.h"

namespace sorvane::testing {
namespace {

// Bytes of a float32 BHWC tensor stored in slices of 4 channels.
absl::StatusOr<uint64_t> SlicedFloatBytes(const Value& value) {
  const BHWC& shape = value.tensor.shape;
  // Channels round up to a multiple of 4, computed in 64 bits: c = 5 gives (5 + 3) / 4 * 4 = 8, c
  // = 8 stays 8 and c = 0 stays 0.
  const int64_t channels = (int64_t{shape.c} + 3) / 4 * 4;
  // The product starts at the element size, so it ends as a byte count, and any zero dimension
  // makes it 0. For BHWC(2, 2, 2, 5) it is 4 * 2 * 2 * 2 * 8 = 256.
  uint64_t bytes = sizeof(float);
  for (const int64_t dim :
       {int64_t{shape.b}, int64_t{shape.h}, int64_t{shape.w}, channels}) {
    if (dim < 0) {
      return absl::InvalidArgumentError(
          absl::StrCat("Value ", value.id, " has a negative dimension."));
    }
    const auto d = static_cast<uint64_t>(dim);
    // Comparing against max / d before multiplying keeps the product from wrapping. A zero d is
    // skipped both to avoid dividing by zero and because multiplying by zero cannot overflow.
    if (d != 0 && bytes > std::numeric_limits<uint64_t>::max() / d) {
      return absl::InvalidArgumentError(
          absl::StrCat("Value ", value.id, " does not fit 64 bits."));
    }
    bytes *= d;
  }
  return bytes;
}

}  // namespace

absl::StatusOr<std::vector<TensorUsageRecord<uint64_t>>> UsageRecords(
    const GraphFloat32& graph) {
  // Value id to its first and last task; tasks are visited in increasing
  // order, so the first touch sets both and later ones move the last.
  absl::flat_hash_map<ValueId, std::pair<uint64_t, uint64_t>> usages;
  // A value touched only once keeps first == last, a lifetime of a single task.
  auto touch = [&usages](const Value* value, uint64_t task) {
    auto [it, inserted] = usages.try_emplace(value->id, task, task);
    it->second.second = task;
  };
  // Graph inputs share task 0 with node 0, so an input that node 0 reads still starts at 0.
  for (const Value* value : graph.inputs()) touch(value, 0);
  const std::vector<Node*> nodes = graph.nodes();
  // The index into the copied node list is the task number, so tasks follow graph.nodes() order.
  for (uint64_t task = 0; task < nodes.size(); ++task) {
    for (const Value* value : graph.FindInputs(nodes[task]->id)) {
      touch(value, task);
    }
    for (const Value* value : graph.FindOutputs(nodes[task]->id)) {
      touch(value, task);
    }
  }
  // Outputs are touched at nodes.size(), one past the last node. With three nodes an output's
  // lifetime ends at task 3.
  for (const Value* value : graph.outputs()) touch(value, nodes.size());

  std::vector<TensorUsageRecord<uint64_t>> records;
  // Records follow graph.values() order, not the hash map's iteration order.
  for (const Value* value : graph.values()) {
    const auto it = usages.find(value->id);
    // Values that no input, node or output touches get no record at all.
    if (it == usages.end()) continue;
    absl::StatusOr<uint64_t> bytes = SlicedFloatBytes(*value);
    // The first value whose size fails aborts the whole call, and the records built so far are
    // dropped.
    if (!bytes.ok()) return bytes.status();
    records.emplace_back(*bytes, it->second.first, it->second.second);
  }
  return records;
}

absl::Status CheckObjectsAssignment(
    const std::vector<TensorUsageRecord<uint64_t>>& usage_records,
    const ObjectsAssignment<uint64_t>& assignment) {
  // Records and ids are matched by index below, so their counts must agree.
  if (assignment.object_ids.size() != usage_records.size()) {
    return absl::InvalidArgumentError(
        absl::StrCat(assignment.object_ids.size(), " object ids for ",
                     usage_records.size(), " tensors"));
  }
  const uint64_t num_objects = assignment.object_sizes.size();
  // Per object, its tensors by first task (empty lifetimes left out: they
  // overlap nothing).
  std::vector<std::vector<uint64_t>> tensors_of(num_objects);
  std::vector<bool> used(num_objects);
  for (uint64_t i = 0; i < usage_records.size(); ++i) {
    const uint64_t id = assignment.object_ids[i];
    // Ids must lie in [0, num_objects). They are checked before they index used, object_sizes or
    // tensors_of.
    if (id >= num_objects) {
      return absl::InvalidArgumentError(absl::StrCat(
          "tensor ", i, " has object id ", id, " of ", num_objects));
    }
    // Marks each object that some tensor references, so that unreferenced ones can be rejected
    // after the loop.
    used[id] = true;
    const TensorUsageRecord<uint64_t>& record = usage_records[i];
    // Every tensor must fit its object. A 512-byte tensor in a 256-byte object fails here.
    if (record.tensor_size > assignment.object_sizes[id]) {
      return absl::InvalidArgumentError(absl::StrCat(
          "tensor ", i, " of size ", record.tensor_size, " is in object ", id,
          " of size ", assignment.object_sizes[id]));
    }
    if (record.first_task <= record.last_task) tensors_of[id].push_back(i);
  }
  // Objects are checked in id order, and an unused object is reported before any overlap within
  // it.
  for (uint64_t id = 0; id < num_objects; ++id) {
    if (!used[id]) {
      return absl::InvalidArgumentError(
          absl::StrCat("object ", id, " holds no tensor"));
    }
    std::vector<uint64_t>& tensors = tensors_of[id];
    // Ties on first task keep ascending record index, because indices were pushed in that order,
    // so the error names the lower index first.
    std::stable_sort(
        tensors.begin(), tensors.end(), [&](uint64_t a, uint64_t b) {
          return usage_records[a].first_task < usage_records[b].first_task;
        });
    // Sorted by first task, the tensors of a sound object each end before
    // the next starts.
    for (size_t k = 1; k < tensors.size(); ++k) {
      const TensorUsageRecord<uint64_t>& before = usage_records[tensors[k - 1]];
      const TensorUsageRecord<uint64_t>& record = usage_records[tensors[k]];
      if (record.first_task <= before.last_task) {
        return absl::InvalidArgumentError(absl::StrCat(
            "tensors ", tensors[k - 1], " and ", tensors[k], " share object ",
            id, " with tasks [", before.first_task, ", ", before.last_task,
            "] and [", record.first_task, ", ", record.last_task, "]"));
      }
    }
  }
  return absl::OkStatus();
}

const char* StrategyName(MemoryStrategy strategy) {
  switch (strategy) {
    case MemoryStrategy::NAIVE:
      return "NAIVE";
    case MemoryStrategy::EQUALITY:
      return "EQUALITY";
    case MemoryStrategy::GREEDY_IN_ORDER:
      return "GREEDY_IN_ORDER";
    case MemoryStrategy::GREEDY_BY_BREADTH:
      return "GREEDY_BY_BREADTH";
    case MemoryStrategy::GREEDY_BY_SIZE:
      return "GREEDY_BY_SIZE";
    case MemoryStrategy::GREEDY_BEST:
      return "GREEDY_BEST";
    case MemoryStrategy::MINCOSTFLOW:
      return "MINCOSTFLOW";
  }
  // Values outside the listed enumerators fall past the switch to "unknown".
  return "unknown";
}

absl::StatusOr<int> CheckEveryStrategy(
    const std::vector<TensorUsageRecord<uint64_t>>& usage_records) {
  constexpr int kStrategies = 7;
  // Totals of the plans made, by strategy value.
  std::optional<uint64_t> totals[kStrategies];
  int planned = 0;
  // Strategies are tried by casting 0 through 6 to MemoryStrategy. totals is indexed by that same
  // integer.
  for (int value = 0; value < kStrategies; ++value) {
    const auto strategy = static_cast<MemoryStrategy>(value);
    ObjectsAssignment<uint64_t> assignment;
    // A strategy that fails to plan is skipped. It is neither counted nor an error.
    if (!AssignObjectsToTensors(usage_records, strategy, &assignment).ok()) {
      continue;
    }
    ++planned;
    // The first unsound plan ends the call, with the strategy's name put before the checker's
    // message.
    const absl::Status sound =
        CheckObjectsAssignment(usage_records, assignment);
    if (!sound.ok()) {
      return absl::InvalidArgumentError(
          absl::StrCat(StrategyName(strategy), ": ", sound.message()));
    }
    absl::StatusOr<uint64_t> total = TotalSize(assignment);
    // A failed TotalSize leaves the slot empty, so the comparisons below ignore that strategy.
    if (total.ok()) totals[value] = *total;
  }
  const std::optional<uint64_t>& best =
      totals[static_cast<int>(MemoryStrategy::GREEDY_BEST)];
  // Without a GREEDY_BEST total there is nothing to compare, and only the count is returned.
  if (!best.has_value()) return planned;
  // Equal totals pass. A GREEDY_BEST total of 300 against GREEDY_BY_SIZE's 280 is an error.
  for (const MemoryStrategy other :
       {MemoryStrategy::NAIVE, MemoryStrategy::GREEDY_BY_BREADTH,
        MemoryStrategy::GREEDY_BY_SIZE}) {
    const std::optional<uint64_t>& total = totals[static_cast<int>(other)];
    if (total.has_value() && *best > *total) {
      return absl::InvalidArgumentError(
          absl::StrCat("GREEDY_BEST plans ", *best, ", more than ",
                       StrategyName(other), "'s ", *total));
    }
  }
  return planned;
}

}  // namespace sorvane::testing
