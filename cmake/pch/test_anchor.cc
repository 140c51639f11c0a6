// Compiled only to make the test programs' shared precompiled header (see
// CMakeLists.txt); never run.
int main() { return 0; }
