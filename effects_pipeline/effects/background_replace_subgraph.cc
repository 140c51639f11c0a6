// "BackgroundReplaceSubgraph": the frame over a mirrored background image
// through the person mask, expanded from a template the build serializes.

#include <string>

#include "framework/subgraph.h"
#include "framework/template_subgraph.h"

namespace kavemi {

class BackgroundReplaceSubgraph : public orvanta::TemplateSubgraph {
 public:
  BackgroundReplaceSubgraph()
      : orvanta::TemplateSubgraph(
#include "effects_pipeline/effects/background_replace_subgraph.inc"
            ,
            /*serialized_default_args=*/"") {
  }
};
REGISTER_SUBGRAPH(BackgroundReplaceSubgraph);

}  // namespace kavemi
