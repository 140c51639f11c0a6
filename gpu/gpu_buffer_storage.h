#ifndef GPU_GPU_BUFFER_STORAGE_H_
#define GPU_GPU_BUFFER_STORAGE_H_

#include <functional>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "framework/tool/type_util.h"
#include "gpu/gpu_buffer_format.h"

namespace orvanta {
namespace internal {

// Selects a view kind in the view providers' overloads.
template <class V>
struct types {};

// The interface through which a storage gives views of kind V; each view
// header specialises it.
template <class V>
class ViewProvider;

// One way of holding a GpuBuffer's image (a GL texture, a CPU frame...).
class GpuBufferStorage {
 public:
  virtual ~GpuBufferStorage() = default;
  virtual int width() const = 0;
  virtual int height() const = 0;
  virtual GpuBufferFormat format() const = 0;
  virtual TypeId storage_type() const = 0;
  // The part of this storage of type `to` (itself or a view provider), or
  // null.
  virtual void* down_cast(TypeId to) const = 0;

  template <class T>
  T* down_cast() const {
    return static_cast<T*>(down_cast(kTypeId<T>));
  }
};

// Process-wide factories and converters, keyed by view provider. Filled at
// load, before any graph runs; only read afterwards, so it has no lock.
class GpuBufferStorageRegistry {
 public:
  struct RegistryToken {};
  using StorageFactory = std::function<std::shared_ptr<GpuBufferStorage>(
      int width, int height, GpuBufferFormat format)>;
  using StorageConverter = std::function<std::shared_ptr<GpuBufferStorage>(
      std::shared_ptr<GpuBufferStorage>)>;

  static GpuBufferStorageRegistry& Get();

  RegistryToken Register(StorageFactory factory,
                         const std::vector<TypeId>& provider_types);
  RegistryToken Register(StorageConverter converter,
                         const std::vector<TypeId>& provider_types,
                         TypeId source_storage);

  template <class Storage, class F>
  RegistryToken RegisterFactory(F&& factory) {
    return Register(StorageFactory(std::forward<F>(factory)),
                    Storage::GetProviderTypes());
  }

  template <class From, class To, class F>
  RegistryToken RegisterConverter(F&& converter) {
    return Register(
        [converter = std::forward<F>(converter)](
            std::shared_ptr<GpuBufferStorage> source)
            -> std::shared_ptr<GpuBufferStorage> {
          return converter(std::static_pointer_cast<From>(source));
        },
        To::GetProviderTypes(), kTypeId<From>);
  }

  // The storage type's default factory: its static Create(width, height,
  // format) when it has one, otherwise its (width, height, format)
  // constructor.
  template <class Storage>
  RegistryToken Register() {
    return RegisterFactory<Storage>(
        [](int width, int height,
           GpuBufferFormat format) -> std::shared_ptr<GpuBufferStorage> {
          if constexpr (requires { Storage::Create(width, height, format); }) {
            return std::shared_ptr<Storage>(
                Storage::Create(width, height, format));
          } else {
            return std::make_shared<Storage>(width, height, format);
          }
        });
  }

  StorageFactory StorageFactoryForViewProvider(TypeId view_provider) const;
  StorageConverter StorageConverterForViewProvider(TypeId view_provider,
                                                   TypeId existing) const;

 private:
  absl::flat_hash_map<TypeId, StorageFactory> factories_;
  absl::flat_hash_map<std::pair<TypeId, TypeId>, StorageConverter> converters_;
};

// Base of every concrete storage T that provides the views of `U...`
// (ViewProvider instances).
template <class T, class... U>
class GpuBufferStorageImpl : public GpuBufferStorage, public U... {
 public:
  TypeId storage_type() const override { return kTypeId<T>; }

  static const std::vector<TypeId>& GetProviderTypes() {
    static const auto* types = new std::vector<TypeId>{kTypeId<U>...};
    return *types;
  }

  // Registers T's default factory once; called by a static initialiser of
  // each storage type.
  static GpuBufferStorageRegistry::RegistryToken RegisterOnce() {
    static const GpuBufferStorageRegistry::RegistryToken token =
        GpuBufferStorageRegistry::Get().Register<T>();
    return token;
  }

 private:
  void* down_cast(TypeId to) const override {
    auto* self = const_cast<GpuBufferStorageImpl*>(this);
    if (to == kTypeId<T>) return static_cast<T*>(self);
    void* result = nullptr;
    ((result == nullptr && to == kTypeId<U>
          ? (result = static_cast<U*>(self), 0)
          : 0),
     ...);
    return result;
  }
};

}  // namespace internal
}  // namespace orvanta

#endif  // GPU_GPU_BUFFER_STORAGE_H_
