#ifndef STATS_IO_INTERNAL_EXPVAR_GLOBAL_H_
#define STATS_IO_INTERNAL_EXPVAR_GLOBAL_H_

// The process-wide registry of exported variables, for exporters. Every
// member is guarded by `mu`. A reader that uses a variable outside the lock
// takes the lock, skips states marked deleted, increments `users`, releases
// the lock, uses the variable, then under the lock decrements `users` and
// signals `released`: removal waits until no reader is left.

#include <list>
#include <unordered_map>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_set.h"
#include "absl/hash/hash.h"
#include "absl/strings/string_view.h"
#include "absl/synchronization/mutex.h"

class ExportedVariableList;

namespace expvar {
namespace internal {

// One registered variable; owned by the registry.
template <typename T>
struct ProtectedState {
  explicit ProtectedState(T* v) : variable(v) {}

  T* const variable;
  int users = 0;  // readers using it outside the registry lock
  absl::CondVar released;  // signalled when users drops
  bool deleted = false;    // removal has started
};

class GlobalState {
 public:
  using State = ProtectedState<ExportedVariableList>;

  // Created on first use, never destroyed.
  static GlobalState* Get();

  // Registers `variable` and returns its slot; a slot freed by removal is
  // reused, the last freed first.
  int AddExportedVariableList(ExportedVariableList* variable)
      ABSL_LOCKS_EXCLUDED(mu);
  // Unregisters the variable in slot `id` and returns once no reader uses
  // it. A slot that does not hold `variable` is left alone.
  void RemoveExportedVariableList(int id, ExportedVariableList* variable)
      ABSL_LOCKS_EXCLUDED(mu);

  absl::Mutex mu;
  // Keys view the canonical or base name string of a registered variable.
  // States under one canonical name, newest first.
  std::unordered_map<absl::string_view, std::list<State*>,
                     absl::Hash<absl::string_view>>
      by_name ABSL_GUARDED_BY(mu);
  std::unordered_map<absl::string_view, absl::flat_hash_set<State*>,
                     absl::Hash<absl::string_view>>
      by_base_name ABSL_GUARDED_BY(mu);
  // By slot; null where a variable was removed.
  std::vector<State*> slots ABSL_GUARDED_BY(mu);
  std::vector<int> free_ids ABSL_GUARDED_BY(mu);

 private:
  GlobalState();
};

}  // namespace internal
}  // namespace expvar

#endif  // STATS_IO_INTERNAL_EXPVAR_GLOBAL_H_
