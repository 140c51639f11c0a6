// Compiled only to make the libraries' shared precompiled header (see
// CMakeLists.txt).
namespace orvanta_pch {
int Anchor() { return 0; }
}  // namespace orvanta_pch
