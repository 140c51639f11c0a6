/*
 * Chooses the storage that answers a GpuBuffer's view requests. A StorageHolder shared by every
 * copy keeps the fixed size and format and a mutex-guarded list of storages. A request first
 * searches the list, then converts from an existing storage with a registered converter, and for
 * writes falls back to a registered factory. A write then keeps only the chosen storage. Errors
 * name the requested view and the storages present.
 */
#include "gpu/gpu_buffer.h"

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "compat/log/log.h"

namespace orvanta {

using internal::GpuBufferStorage;
using internal::GpuBufferStorageRegistry;

GpuBuffer::GpuBuffer(std::shared_ptr<GpuBufferStorage> storage) {
  CHECK(storage) << "Cannot construct GpuBuffer with null storage";
  holder_ = std::make_shared<StorageHolder>(std::move(storage));
}

GpuBuffer::StorageHolder::StorageHolder(
    std::shared_ptr<GpuBufferStorage> storage)
    : width_(storage->width()),
      height_(storage->height()),
      format_(storage->format()) {
  storages_.push_back(std::move(storage));
}

GpuBufferStorage* GpuBuffer::StorageHolder::GetStorageForView(
    TypeId view_provider, bool for_writing) const {
  std::shared_ptr<GpuBufferStorage> chosen;
  std::function<std::shared_ptr<GpuBufferStorage>()> conversion;
  {
    absl::MutexLock lock(&mutex_);
    for (const auto& storage : storages_) {
      // A storage that already provides the view wins, with no conversion.
      if (storage->down_cast(view_provider)) {
        chosen = storage;
        break;
      }
    }
    if (chosen == nullptr) {
      for (const auto& storage : storages_) {
        auto converter =
            GpuBufferStorageRegistry::Get().StorageConverterForViewProvider(
                view_provider, storage->storage_type());
        if (converter) {
          // Captures the source by shared_ptr so that it stays alive when the converter runs after
          // the lock is released.
          conversion = [converter, storage] { return converter(storage); };
          break;
        }
      }
    }
  }
  // Converters and factories may take GL contexts: never under our lock.
  std::shared_ptr<GpuBufferStorage> converted;
  if (conversion) {
    // Runs without the lock held, so two threads may convert at once.
    converted = conversion();
    absl::MutexLock lock(&mutex_);
    for (const auto& storage : storages_) {
      if (storage->down_cast(view_provider)) {
        // Searches again under the lock; if another thread's storage was added meanwhile, it is
        // used and this thread's result is discarded.
        chosen = storage;  // Another thread converted first.
        break;
      }
    }
    if (chosen == nullptr && converted != nullptr) {
      storages_.push_back(converted);
      chosen = converted;
    }
  }
  // Released after unlocking: their destructors may need GL contexts.
  std::vector<std::shared_ptr<GpuBufferStorage>> dropped;
  // After a write only the written storage holds current pixels, so every other storage is
  // dropped; later reads then convert from the written one again.
  if (for_writing) {
    if (chosen == nullptr) {
      auto factory =
          GpuBufferStorageRegistry::Get().StorageFactoryForViewProvider(
              view_provider);
      if (factory) chosen = factory(width_, height_, format_);
    }
    if (chosen != nullptr) {
      absl::MutexLock lock(&mutex_);
      // The old storages are swapped out and destroyed when the function returns, after the lock
      // is gone.
      dropped.swap(storages_);
      storages_.push_back(chosen);
    }
  }
  // Stays valid only while storages_ keeps the storage; a later write from another copy may drop
  // it.
  return chosen.get();
}

std::shared_ptr<GpuBufferStorage> GpuBuffer::StorageHolder::GetStorage(
    TypeId type) const {
  absl::MutexLock lock(&mutex_);
  for (const auto& storage : storages_) {
    if (storage->down_cast(type)) return storage;
  }
  return nullptr;
}

std::string GpuBuffer::StorageHolder::DebugString() const {
  absl::MutexLock lock(&mutex_);
  return absl::StrJoin(storages_, ", ",
                       [](std::string* out, const auto& storage) {
                         absl::StrAppend(out, storage->storage_type().name());
                       });
}

std::string GpuBuffer::DebugString() const {
  return holder_ ? holder_->DebugString() : "invalid";
}

absl::Status GpuBuffer::NoViewError(TypeId view_provider) const {
  return absl::FailedPreconditionError(
      absl::StrCat("no view provider found for requested view ",
                   view_provider.name(), "; storages available: ",
                   DebugString()));
}

GpuBufferStorage& GpuBuffer::GetStorageForViewOrDie(TypeId view_provider,
                                                   bool for_writing) const {
  GpuBufferStorage* chosen_storage =
      GetStorageForView(view_provider, for_writing);
  // Stops the process with the same message the OrError forms would return.
  CHECK(chosen_storage) << NoViewError(view_provider).message();
  return *chosen_storage;
}

}  // namespace orvanta
