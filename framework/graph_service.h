#ifndef FRAMEWORK_GRAPH_SERVICE_H_
#define FRAMEWORK_GRAPH_SERVICE_H_

#include <memory>
#include <utility>

#include "compat/log/check.h"

namespace orvanta {

// Identifies one kind of graph-wide shared object (GPU resources, a model
// cache...). Services are compared by `key`, which must be unique. Service
// objects are constants with static storage and are never deleted through
// this base.
class GraphServiceBase {
 public:
  constexpr explicit GraphServiceBase(const char* key) : key(key) {}

  const char* const key;
};

// A service whose object has type T.
template <typename T>
class GraphService : public GraphServiceBase {
 public:
  using type = T;
  constexpr explicit GraphService(const char* key) : GraphServiceBase(key) {}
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
