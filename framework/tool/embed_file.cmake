# Writes a C++ source defining the bytes of INPUT as `const char SYMBOL[]`
# and its size as `const size_t SYMBOL_size`, in namespace orvanta::tool.
#   cmake -DINPUT=<file> -DOUTPUT=<file.cc> -DSYMBOL=<name> -P embed_file.cmake
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
file(WRITE "${OUTPUT}"
  "// Generated from ${INPUT}; do not edit.\n"
  "#include <cstddef>\n\n"
  "namespace orvanta {\nnamespace tool {\n\n"
  "extern const char ${SYMBOL}[] = {${bytes}};\n"
  "extern const size_t ${SYMBOL}_size = ${size};\n\n"
  "}  // namespace tool\n}  // namespace orvanta\n")
