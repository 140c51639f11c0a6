#ifndef GPU_GPU_BUFFER_H_
#define GPU_GPU_BUFFER_H_

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "compat/log/check.h"
#include "gpu/gpu_buffer_format.h"
#include "gpu/gpu_buffer_storage.h"

namespace orvanta {

// A cheap handle to one image of fixed size and format that may be held in
// several storages at once (a GL texture, a CPU frame). Users ask for a view;
// the buffer answers from a storage that has it, converting or (for writing)
// allocating through the storage registry. Copies share storages and every
// conversion.
class GpuBuffer {
 public:
  GpuBuffer() = default;
  // `storage` must not be null.
  explicit GpuBuffer(std::shared_ptr<internal::GpuBufferStorage> storage);
  template <class S>
  explicit GpuBuffer(std::unique_ptr<S> storage)
      : GpuBuffer(std::shared_ptr<internal::GpuBufferStorage>(
            std::shared_ptr<S>(std::move(storage)))) {}

  int width() const { return holder_ ? holder_->width() : 0; }
  int height() const { return holder_ ? holder_->height() : 0; }
  GpuBufferFormat format() const {
    return holder_ ? holder_->format() : GpuBufferFormat::kUnknown;
  }
  explicit operator bool() const { return holder_ != nullptr; }

  // A view no storage can give, convert to or (for writing) allocate stops
  // the process: use the OrError forms where frame data or the host decide.
  template <class V, class... Args>
  decltype(auto) GetReadView(Args&&... args) const {
    return GetViewProviderOrDie<V>(false).GetReadView(
        internal::types<V>{}, std::forward<Args>(args)...);
  }
  template <class V, class... Args>
  decltype(auto) GetWriteView(Args&&... args) const {
    return GetViewProviderOrDie<V>(true).GetWriteView(
        internal::types<V>{}, std::forward<Args>(args)...);
  }
  template <class V, class... Args>
  auto GetReadViewOrError(Args&&... args) const
      -> absl::StatusOr<std::decay_t<decltype(GetReadView<V>(args...))>> {
    auto* provider = GetViewProvider<V>(false);
    if (provider == nullptr) return NoViewError(kTypeId<internal::ViewProvider<V>>);
    return provider->GetReadView(internal::types<V>{},
                                 std::forward<Args>(args)...);
  }
  template <class V, class... Args>
  auto GetWriteViewOrError(Args&&... args) const
      -> absl::StatusOr<std::decay_t<decltype(GetWriteView<V>(args...))>> {
    auto* provider = GetViewProvider<V>(true);
    if (provider == nullptr) return NoViewError(kTypeId<internal::ViewProvider<V>>);
    return provider->GetWriteView(internal::types<V>{},
                                  std::forward<Args>(args)...);
  }

  // The first storage of type T, or null.
  template <class T>
  std::shared_ptr<T> internal_storage() const {
    if (holder_ == nullptr) return nullptr;
    return std::static_pointer_cast<T>(holder_->GetStorage(kTypeId<T>));
  }

  std::string DebugString() const;

 private:
  class StorageHolder {
   public:
    explicit StorageHolder(std::shared_ptr<internal::GpuBufferStorage> storage);
    int width() const { return width_; }
    int height() const { return height_; }
    GpuBufferFormat format() const { return format_; }
    // The holder keeps the result alive; use it at once.
    internal::GpuBufferStorage* GetStorageForView(TypeId view_provider,
                                                  bool for_writing) const;
    std::shared_ptr<internal::GpuBufferStorage> GetStorage(TypeId type) const;
    std::string DebugString() const;

   private:
    const int width_;
    const int height_;
    const GpuBufferFormat format_;
    mutable absl::Mutex mutex_;
    mutable std::vector<std::shared_ptr<internal::GpuBufferStorage>> storages_
        ABSL_GUARDED_BY(mutex_);
  };

  internal::GpuBufferStorage* GetStorageForView(TypeId view_provider,
                                                bool for_writing) const {
    return holder_ ? holder_->GetStorageForView(view_provider, for_writing)
                   : nullptr;
  }
  internal::GpuBufferStorage& GetStorageForViewOrDie(TypeId view_provider,
                                                     bool for_writing) const;
  template <class V>
  internal::ViewProvider<V>* GetViewProvider(bool for_writing) const {
    using P = internal::ViewProvider<V>;
    internal::GpuBufferStorage* storage =
        GetStorageForView(kTypeId<P>, for_writing);
    return storage ? storage->template down_cast<P>() : nullptr;
  }
  template <class V>
  internal::ViewProvider<V>& GetViewProviderOrDie(bool for_writing) const {
    using P = internal::ViewProvider<V>;
    return *GetStorageForViewOrDie(kTypeId<P>, for_writing).template down_cast<P>();
  }
  absl::Status NoViewError(TypeId view_provider) const;

  std::shared_ptr<StorageHolder> holder_;
};

}  // namespace orvanta

#endif  // GPU_GPU_BUFFER_H_
