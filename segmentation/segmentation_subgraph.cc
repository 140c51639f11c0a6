// "SegmentationSubgraph": the person mask on the GL road, expanded from a
// template the build serializes.

#include <string>

#include "framework/subgraph.h"
#include "framework/template_subgraph.h"

namespace kavemi {

class SegmentationSubgraph : public orvanta::TemplateSubgraph {
 public:
  SegmentationSubgraph()
      : orvanta::TemplateSubgraph(
#include "segmentation/segmentation_subgraph.inc"
            ,
            /*serialized_default_args=*/"") {
  }
};
REGISTER_SUBGRAPH(SegmentationSubgraph);

}  // namespace kavemi
