// "AutoLightPositionSubgraph" and "FixedLightPositionSubgraph": the
// mouse_x and mouse_y streams of the relighting node, from templates the
// build serializes.

#include <string>

#include "framework/subgraph.h"
#include "framework/template_subgraph.h"

namespace kavemi {

class AutoLightPositionSubgraph : public orvanta::TemplateSubgraph {
 public:
  AutoLightPositionSubgraph()
      : orvanta::TemplateSubgraph(
#include "relighting/auto_light_position_subgraph.inc"
            ,
            /*serialized_default_args=*/"") {
  }
};
REGISTER_SUBGRAPH(AutoLightPositionSubgraph);

class FixedLightPositionSubgraph : public orvanta::TemplateSubgraph {
 public:
  FixedLightPositionSubgraph()
      : orvanta::TemplateSubgraph(
#include "relighting/fixed_light_position_subgraph.inc"
            ,
            /*serialized_default_args=*/"") {
  }
};
REGISTER_SUBGRAPH(FixedLightPositionSubgraph);

}  // namespace kavemi
