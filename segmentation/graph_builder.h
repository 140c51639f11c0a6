#ifndef SEGMENTATION_GRAPH_BUILDER_H_
#define SEGMENTATION_GRAPH_BUILDER_H_

// Building code-built subgraphs: a builder graph whose Build() finishes the
// configuration (back edges, GPU origin, GL context), and those passes on
// their own.

#include <optional>
#include <string>

#include "absl/strings/string_view.h"
#include "framework/api2/builder.h"
#include "framework/calculator.pb.h"
#include "framework/subgraph.h"
#include "gpu/gl_context_options.pb.h"
#include "gpu/gpu_origin.pb.h"

namespace orvanta {

// Whether one of the node's input streams carries `tag` ("TAG:..."). An
// untagged stream matches no tag.
bool HasInput(const kavemi::CalculatorGraphConfig::Node& node,
              absl::string_view tag);

}  // namespace orvanta

namespace kavemi::nubrix {

class GraphBuilder : public orvanta::api2::builder::Graph {
 public:
  // With an origin, Build() stamps it into the nodes that care about image
  // orientation.
  explicit GraphBuilder(
      std::optional<kavemi::GpuOrigin::Mode> gpu_origin = std::nullopt)
      : gpu_origin_(gpu_origin) {}

  // Every node of the built graph gets a copy; a later call replaces it.
  void SetGlContextOptions(const kavemi::GlContextOptions& options) {
    gl_context_options_ = options;
  }

  // The configuration, with FixGraphBackEdges applied and, when set, the
  // GPU origin and GL-context options.
  kavemi::CalculatorGraphConfig Build() const;

 private:
  std::optional<kavemi::GpuOrigin::Mode> gpu_origin_;
  std::optional<kavemi::GlContextOptions> gl_context_options_;
};

// Marks the "LOOP" input of every "PreviousLoopbackCalculator" node as a
// back edge, unless the node already says something about it.
void FixGraphBackEdges(kavemi::CalculatorGraphConfig& config);

// Writes `mode` into the options of the nodes whose calculator (matched
// exactly) has an orientation setting.
void SetGraphGpuOrigin(kavemi::GpuOrigin::Mode mode,
                       kavemi::CalculatorGraphConfig& config);

// Replaces the GL-context options of every node.
void SetGraphGlContextOptions(const kavemi::GlContextOptions& options,
                              kavemi::CalculatorGraphConfig& config);

// Whether the node carries GL-context options, in its `options` or packed in
// its `node_options`.
bool HasGlContextOptions(const kavemi::CalculatorGraphConfig::Node& node);

// The path the graph's effect asset registry gives for `path`, else `path`.
std::string ResolvePath(const orvanta::SubgraphContext& context,
                        absl::string_view path);

}  // namespace kavemi::nubrix

#endif  // SEGMENTATION_GRAPH_BUILDER_H_
