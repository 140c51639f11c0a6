// "PelkarVulkanSegmentationSubgraph": the person mask on the Vulkan road,
// expanded from a template the build serializes.

#include <string>

#include "framework/subgraph.h"
#include "framework/template_subgraph.h"

namespace kavemi {

class PelkarVulkanSegmentationSubgraph : public orvanta::TemplateSubgraph {
 public:
  PelkarVulkanSegmentationSubgraph()
      : orvanta::TemplateSubgraph(
#include "segmentation/vulkan/pelkar_vulkan_segmentation_subgraph.inc"
            ,
            /*serialized_default_args=*/"") {
  }
};
REGISTER_SUBGRAPH(PelkarVulkanSegmentationSubgraph);

}  // namespace kavemi
