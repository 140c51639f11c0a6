// Graph configuration text, as a graph description or template reaches the
// runtime: parsed, expanded with the template's own defaults, then checked
// and wired (never run).

#include <cstddef>
#include <cstdint>
#include <string>

#include "framework/calculator.pb.h"
#include "framework/tool/calculator_graph_template.pb.h"
#include "framework/tool/template_expander.h"
#include "framework/tool/template_parser.h"
#include "framework/validated_graph_config.h"
#include "fuzz/quiet_logs.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  orvanta::fuzz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  kavemi::CalculatorGraphTemplate templ;
  orvanta::tool::TemplateParser::Parser parser;
  if (!parser.ParseFromString(text, &templ)) return 0;
  kavemi::CalculatorGraphConfig config;
  orvanta::tool::TemplateExpander expander;
  if (!expander.ExpandTemplates(kavemi::TemplateDict(), templ, &config).ok()) {
    return 0;
  }
  orvanta::ValidatedGraphConfig validated;
  validated.Initialize(std::move(config)).IgnoreError();
  return 0;
}
