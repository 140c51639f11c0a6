// The graph's GPU set-up: the GPU service, the legacy "gpu_shared" side
// packet, and the contexts and executors of the GPU nodes.

#include <map>
#include <memory>
#include <string>
#include <utility>

#include "absl/strings/str_cat.h"
#include "compat/log/log.h"
#include "framework/calculator_graph.h"
#include "gpu/gpu_resources.h"
#include "gpu/gpu_service.h"
#include "gpu/gpu_shared_data.h"
#include "util/task/status_macros.h"

namespace orvanta {
namespace {

// The host's legacy packet must point at live shared data: anything else is
// the caller's error, reported instead of read.
absl::StatusOr<GpuSharedData*> LegacyGpuSharedData(const Packet& packet) {
  RETURN_IF_ERROR(packet.ValidateAsType<GpuSharedData*>())
      << "the \"" << kGpuSharedSidePacketName
      << "\" side packet must hold a GpuSharedData pointer";
  GpuSharedData* shared = packet.Get<GpuSharedData*>();
  if (shared == nullptr || shared->gpu_resources == nullptr) {
    return absl::InvalidArgumentError(
        absl::StrCat("the \"", kGpuSharedSidePacketName,
                     "\" side packet holds no GPU resources"));
  }
  return shared;
}

}  // namespace

absl::Status CalculatorGraph::SetGpuResources(
    std::shared_ptr<GpuResources> resources) {
  RET_CHECK(resources != nullptr);
  std::shared_ptr<GpuResources> gpu_service =
      service_manager_.GetServiceObject(kGpuService);
  RET_CHECK(gpu_service == nullptr)
      << "The GPU resources have already been configured.";
  return service_manager_.SetServiceObject(kGpuService, std::move(resources));
}

void MaybeFixupLegacyGpuNodeContract(CalculatorNode& node) {
  CalculatorContract& contract = node.MutableContract();
  if (contract.InputSidePackets().HasTag(kGpuSharedTagName)) {
    // Required, even where the calculator asked for it as optional.
    contract.UseService(kGpuService) =
        CalculatorContract::GraphServiceRequest(kGpuService);
  }
}

absl::Status CalculatorGraph::MaybeSetUpGpuServiceFromLegacySidePacket(
    Packet legacy_sp) {
  if (legacy_sp.IsEmpty()) return absl::OkStatus();
  ASSIGN_OR_RETURN(GpuSharedData * shared, LegacyGpuSharedData(legacy_sp));
  if (service_manager_.GetServiceObject(kGpuService) != nullptr) {
    LOG(WARNING) << "::kavemi::GpuSharedData provided as a side packet while "
                    "the graph already had one; ignoring side packet";
    return absl::OkStatus();
  }
  return service_manager_.SetServiceObject(kGpuService, shared->gpu_resources);
}

absl::Status CalculatorGraph::PrepareGpu() {
  std::shared_ptr<GpuResources> resources =
      service_manager_.GetServiceObject(kGpuService);
  if (resources == nullptr) return absl::OkStatus();
  for (const auto& node : nodes_) {
    if (node->Contract().ServiceRequests().contains(kGpuService.key)) {
      RETURN_IF_ERROR(resources->PrepareGpuNode(node.get()));
    }
  }
  for (const auto& [name, executor] : resources->GetExecutors()) {
    RETURN_IF_ERROR(SetExecutorInternal(name, executor));
  }
  return absl::OkStatus();
}

std::map<std::string, Packet> CalculatorGraph::MaybeCreateLegacyGpuSidePacket(
    Packet legacy_side_packet) {
  std::shared_ptr<GpuResources> resources =
      service_manager_.GetServiceObject(kGpuService);
  if (resources == nullptr) return {};
  // Checked by MaybeSetUpGpuServiceFromLegacySidePacket.
  if (!legacy_side_packet.IsEmpty() &&
      legacy_side_packet.Get<GpuSharedData*>()->gpu_resources == resources) {
    return {};
  }
  legacy_gpu_shared_ = std::make_shared<GpuSharedData>(std::move(resources));
  return {{kGpuSharedSidePacketName,
           MakePacket<GpuSharedData*>(legacy_gpu_shared_.get())}};
}

}  // namespace orvanta
