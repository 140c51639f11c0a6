#ifndef FRAMEWORK_GRAPH_SERVICE_H_
#define FRAMEWORK_GRAPH_SERVICE_H_

#include <memory>
#include <utility>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/str_cat.h"
#include "compat/log/check.h"
#include "framework/packet.h"

namespace orvanta {

// Identifies one kind of graph-wide shared object (GPU resources, a model
// cache...). Services are compared by `key`, which must be unique. Service
// objects are constants with static storage and are never deleted through
// this base.
class GraphServiceBase {
 public:
  // Whether a graph that needs the service but was given no object may
  // make one itself.
  enum DefaultInitSupport {
    kAllowDefaultInitialization,
    kDisallowDefaultInitialization,
  };

  constexpr explicit GraphServiceBase(
      const char* key,
      DefaultInitSupport default_init = kDisallowDefaultInitialization)
      : key(key), default_init(default_init) {}

  // A packet holding a new service object, for a graph that was given none.
  virtual absl::StatusOr<Packet> CreateDefaultObject() const {
    return DefaultInitializationUnsupported();
  }

  absl::Status DefaultInitializationUnsupported() const {
    return absl::UnimplementedError(absl::StrCat(
        "Graph service '", key, "' does not support default initialization"));
  }

  const char* const key;
  const DefaultInitSupport default_init;

 protected:
  ~GraphServiceBase() = default;
};

// A service whose object has type T. A service that allows default
// initialisation specialises CreateDefaultObject for its T, declared before
// the service object is defined.
template <typename T>
class GraphService : public GraphServiceBase {
 public:
  using type = T;
  constexpr explicit GraphService(
      const char* key,
      DefaultInitSupport default_init = kDisallowDefaultInitialization)
      : GraphServiceBase(key, default_init) {}

  absl::StatusOr<Packet> CreateDefaultObject() const override {
    return DefaultInitializationUnsupported();
  }
};

// A calculator's or subgraph's handle on a service object, possibly absent.
template <typename T>
class ServiceBinding {
 public:
  ServiceBinding() = default;
  explicit ServiceBinding(std::shared_ptr<T> service)
      : service_(std::move(service)) {}

  bool IsAvailable() const { return service_ != nullptr; }
  // Only when IsAvailable().
  T& GetObject() const {
    CHECK(service_) << "Service is unavailable.";
    return *service_;
  }

 private:
  std::shared_ptr<T> service_;
};

}  // namespace orvanta

#endif  // FRAMEWORK_GRAPH_SERVICE_H_
