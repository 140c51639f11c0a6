#ifndef FRAMEWORK_TOOL_OPTIONS_MAP_H_
#define FRAMEWORK_TOOL_OPTIONS_MAP_H_

#include <memory>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/synchronization/mutex.h"
#include "framework/calculator.pb.h"
#include "framework/tool/type_util.h"

namespace orvanta {
namespace tool {

// Typed views of one node description's options: the node's `options`
// extension of type T when present, else its `node_options` entries of type
// T, else T's defaults. Each type is built once and cached; Get() may be
// called from several threads. The node description is borrowed and must
// outlive the map.
class OptionsMap {
 public:
  OptionsMap() = default;
  OptionsMap(const OptionsMap&) = delete;
  OptionsMap& operator=(const OptionsMap&) = delete;

  // Binds the map to `node_config` and drops cached objects.
  OptionsMap& Initialize(const kavemi::CalculatorGraphConfig::Node& node_config)
      ABSL_LOCKS_EXCLUDED(mu_) {
    absl::MutexLock lock(&mu_);
    node_config_ = &node_config;
    options_.clear();
    return *this;
  }

  // Whether the node carries options of type T.
  template <class T>
  bool Has() const ABSL_LOCKS_EXCLUDED(mu_) {
    absl::MutexLock lock(&mu_);
    if (node_config_ == nullptr) return false;
    if constexpr (HasExtension<T>()) {
      if (node_config_->has_options() &&
          node_config_->options().HasExtension(T::ext)) {
        return true;
      }
    }
    for (const auto& any : node_config_->node_options()) {
      if (any.template Is<T>()) return true;
    }
    return false;
  }

  // Valid as long as the map is bound to the same node.
  template <class T>
  const T& Get() const ABSL_LOCKS_EXCLUDED(mu_) {
    absl::MutexLock lock(&mu_);
    auto it = options_.find(kTypeId<T>);
    if (it != options_.end()) return *static_cast<const T*>(it->second.get());
    auto options = std::make_shared<T>();
    if (node_config_ != nullptr) Fill(*node_config_, options.get());
    const T& result = *options;
    options_.emplace(kTypeId<T>, std::move(options));
    return result;
  }

 private:
  // Node options messages attach to CalculatorOptions as the extension
  // `ext`; other messages only come through `node_options`.
  template <class T>
  static constexpr bool HasExtension() {
    return requires(const kavemi::CalculatorOptions& options) {
      options.HasExtension(T::ext);
    };
  }

  template <class T>
  static void Fill(const kavemi::CalculatorGraphConfig::Node& node, T* out) {
    if constexpr (HasExtension<T>()) {
      if (node.has_options() && node.options().HasExtension(T::ext)) {
        out->CopyFrom(node.options().GetExtension(T::ext));
        return;
      }
    }
    // Later entries of the same type win.
    for (const auto& any : node.node_options()) {
      if (any.template Is<T>()) any.UnpackTo(out);
    }
  }

  mutable absl::Mutex mu_;
  const kavemi::CalculatorGraphConfig::Node* node_config_ ABSL_GUARDED_BY(mu_) =
      nullptr;
  mutable absl::flat_hash_map<TypeId, std::shared_ptr<void>> options_
      ABSL_GUARDED_BY(mu_);
};

}  // namespace tool
}  // namespace orvanta

#endif  // FRAMEWORK_TOOL_OPTIONS_MAP_H_
