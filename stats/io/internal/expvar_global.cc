#include "stats/io/internal/expvar_global.h"

#include <utility>

#include "base/commandlineflags.h"
#include "stats/io/expvar.h"

DEFINE_V1_FLAG(string, std::string, static_exported_variables, "",
               "A comma separated list of exported /varz variables to add. "
               "Format is var1=value1,var2=value2, etc. Labels are supported "
               "too, so var1=val1,var2{l1=lv1,l2=lv2}=val2,var3=val3 will work "
               "as expected. This is useful for passing per-task data to "
               "hivelmon.")

namespace expvar {
namespace internal {
namespace {

using State = GlobalState::State;
using Name = const std::string& (ExportedVariableList::*)() const;

void Erase(std::list<State*>* states, State* state) { states->remove(state); }
void Erase(absl::flat_hash_set<State*>* states, State* state) {
  states->erase(state);
}

// Takes `state` out of its entry in `map`, keyed by the variable's `name`.
// An entry left empty goes. One whose key views the variable's own string,
// about to go with it, is keyed anew by a view of the same string of the
// first state left.
template <typename Map>
void Unlink(Map* map, State* state, Name name) {
  const std::string& key = (state->variable->*name)();
  auto it = map->find(key);
  if (it == map->end()) return;
  Erase(&it->second, state);
  if (it->second.empty()) {
    map->erase(it);
  } else if (it->first.data() == key.data()) {
    auto states = std::move(it->second);
    map->erase(it);
    const absl::string_view new_key = ((*states.begin())->variable->*name)();
    map->emplace(new_key, std::move(states));
  }
}

}  // namespace

GlobalState::GlobalState() {
  absl::MutexLock lock(&mu);
  by_name.max_load_factor(1.0);
  by_name.rehash(1024);
  by_base_name.max_load_factor(1.0);
  by_base_name.rehash(1024);
}

GlobalState* GlobalState::Get() {
  static GlobalState* const state = new GlobalState;
  return state;
}

int GlobalState::AddExportedVariableList(ExportedVariableList* variable) {
  State* state = new State(variable);
  absl::MutexLock lock(&mu);
  int id;
  if (!free_ids.empty()) {
    id = free_ids.back();
    free_ids.pop_back();
    slots[id] = state;
  } else {
    id = static_cast<int>(slots.size());
    slots.push_back(state);
  }
  // A new entry is keyed by a view of this variable's own strings.
  by_name[variable->canonical_name()].push_front(state);
  by_base_name[variable->base_name()].insert(state);
  return id;
}

void GlobalState::RemoveExportedVariableList(int id,
                                             ExportedVariableList* variable) {
  absl::MutexLock lock(&mu);
  if (id < 0 || static_cast<size_t>(id) >= slots.size() ||
      slots[id] == nullptr || slots[id]->variable != variable) {
    return;
  }
  State* state = slots[id];
  state->deleted = true;

  Unlink(&by_name, state, &ExportedVariableList::canonical_name);
  Unlink(&by_base_name, state, &ExportedVariableList::base_name);

  slots[id] = nullptr;
  free_ids.push_back(id);
  while (state->users > 0) state->released.Wait(&mu);
  delete state;
}

}  // namespace internal
}  // namespace expvar
