// Build step: parses a graph template written as text and writes it,
// serialized, as a C++ string literal the library embeds.
//   encode_graph_template <template.pbtxt> <output.inc>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "absl/strings/str_format.h"
#include "framework/tool/calculator_graph_template.pb.h"
#include "framework/tool/template_parser.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: " << argv[0] << " <template.pbtxt> <output.inc>\n";
    return 2;
  }
  std::ifstream input(argv[1]);
  std::stringstream text;
  text << input.rdbuf();
  if (!input) {
    std::cerr << "cannot read " << argv[1] << "\n";
    return 1;
  }
  kavemi::CalculatorGraphTemplate templ;
  orvanta::tool::TemplateParser::Parser parser;
  if (!parser.ParseFromString(text.str(), &templ)) {
    std::cerr << "cannot parse the template in " << argv[1] << "\n";
    return 1;
  }
  std::string bytes;
  if (!templ.SerializeToString(&bytes)) return 1;
  std::string literal = "\"";
  for (unsigned char c : bytes) absl::StrAppendFormat(&literal, "\\x%02x", c);
  literal += "\"";
  std::ofstream output(argv[2]);
  output << "// Generated from "
         << std::filesystem::path(argv[1]).filename().string()
         << "; do not edit.\n"
         << "std::string(" << literal << ", " << bytes.size() << ")\n";
  return output ? 0 : 1;
}
