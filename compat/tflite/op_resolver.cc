/*
 * Implements MutableOpResolver's lookups and registrations over two ordered maps. One map is keyed
 * by builtin number and version, the other by custom name and version. Each stored registration is
 * a copy stamped with the code, name and version of its key, and lookups return pointers into
 * those maps.
 */
#include "compat/tflite/op_resolver.h"
#include "compat/tflite/schema/schema_generated.h"

namespace tflite {

const TfLiteRegistration* MutableOpResolver::FindOp(BuiltinOperator op,
                                                    int version) const {
  // Each version is a separate key, so asking for an unregistered version yields nullptr even when
  // a neighbouring version exists.
  auto it = builtins_.find({static_cast<int>(op), version});
  return it == builtins_.end() ? nullptr : &it->second;
}

const TfLiteRegistration* MutableOpResolver::FindOp(const char* op,
                                                    int version) const {
  if (op == nullptr) return nullptr;
  auto it = customs_.find({std::string(op), version});
  return it == customs_.end() ? nullptr : &it->second;
}

void MutableOpResolver::AddBuiltin(BuiltinOperator op,
                                   const TfLiteRegistration* registration,
                                   int version) {
  if (registration == nullptr) return;
  // The stored copy is stamped with its key, so a found registration reports the code and version
  // it was found by, whatever the caller's struct held.
  TfLiteRegistration copy = *registration;
  copy.builtin_code = op;
  copy.custom_name = nullptr;
  copy.version = version;
  builtins_[{static_cast<int>(op), version}] = copy;
}

void MutableOpResolver::AddBuiltin(BuiltinOperator op,
                                   const TfLiteRegistration* registration,
                                   int min_version, int max_version) {
  // The range is inclusive: min 1 and max 3 store three copies, and a min above max stores
  // nothing.
  for (int version = min_version; version <= max_version; ++version) {
    AddBuiltin(op, registration, version);
  }
}

void MutableOpResolver::AddCustom(const char* name,
                                  const TfLiteRegistration* registration,
                                  int version) {
  if (name == nullptr || registration == nullptr) return;
  auto [it, inserted] =
      customs_.insert_or_assign({std::string(name), version}, *registration);
  it->second.builtin_code = BuiltinOperator_CUSTOM;
  // Points at the map key's own string, which stays in place while the entry exists, so the name
  // need not outlive the caller's buffer.
  it->second.custom_name = it->first.first.c_str();
  it->second.version = version;
}

void MutableOpResolver::AddCustom(const char* name,
                                  const TfLiteRegistration* registration,
                                  int min_version, int max_version) {
  for (int version = min_version; version <= max_version; ++version) {
    AddCustom(name, registration, version);
  }
}

void MutableOpResolver::AddAll(const MutableOpResolver& other) {
  for (const auto& [key, registration] : other.builtins_) {
    builtins_[key] = registration;
  }
  for (const auto& [key, registration] : other.customs_) {
    // Customs go through AddCustom rather than being copied directly, so custom_name is re-pointed
    // at this resolver's key string instead of the other resolver's.
    AddCustom(key.first.c_str(), &registration, key.second);
  }
}

}  // namespace tflite
