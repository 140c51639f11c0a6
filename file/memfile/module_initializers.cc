// The file library's module initialisers. Nothing in this library runs
// initialisers; a process that does gets the "datadir" variable and the
// in-memory file system, in that order.

#include <functional>
#include <string>

#include "absl/flags/commandlineflag.h"
#include "absl/flags/reflection.h"
#include "base/init_tavoro.h"
#include "file/memfile/memfile.h"
#include "stats/io/expvar.h"

namespace {

// Read through the flag registry on every print: the flag may change.
std::string DataDir() {
  static const absl::CommandLineFlag* const flag =
      absl::FindCommandLineFlag("datadir");
  return flag->TryGet<std::string>().value_or("");
}

void ExportDataDir() {
  static ExportedVariable<std::string>* const datadir =
      new ExportedVariable<std::string>("datadir",
                                        std::function<std::string()>(DataDir));
  (void)datadir;
}

}  // namespace

REGISTER_MODULE_INITIALIZER(file, { ExportDataDir(); })
REGISTER_MODULE_INITIALIZER(mem, { RegisterNewMemFileFactory(); })
REGISTER_MODULE_INITIALIZER_DEPENDENCY(mem, file)
