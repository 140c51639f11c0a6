/*
 * Keeps the process-wide tables that map view-provider type ids to storage factories, and
 * (provider, source storage) pairs to converters. Registering again under the same key replaces
 * the earlier entry. A lookup that finds nothing returns an empty std::function, which callers
 * test as a bool.
 */
#include "gpu/gpu_buffer_storage.h"

namespace orvanta {
namespace internal {

GpuBufferStorageRegistry& GpuBufferStorageRegistry::Get() {
  // The registry is created on first use and never deleted, so it can still be used from static
  // initialisers.
  static GpuBufferStorageRegistry* registry = new GpuBufferStorageRegistry();
  return *registry;
}

GpuBufferStorageRegistry::RegistryToken GpuBufferStorageRegistry::Register(
    StorageFactory factory, const std::vector<TypeId>& provider_types) {
  // One factory is stored under every provider type the storage offers. A later registration for
  // the same type overwrites the earlier one.
  for (TypeId type : provider_types) factories_[type] = factory;
  return {};
}

GpuBufferStorageRegistry::RegistryToken GpuBufferStorageRegistry::Register(
    StorageConverter converter, const std::vector<TypeId>& provider_types,
    TypeId source_storage) {
  for (TypeId type : provider_types) {
    // The key pairs the wanted provider with the storage type being converted from.
    converters_[{type, source_storage}] = converter;
  }
  return {};
}

GpuBufferStorageRegistry::StorageFactory
GpuBufferStorageRegistry::StorageFactoryForViewProvider(
    TypeId view_provider) const {
  auto it = factories_.find(view_provider);
  // An empty StorageFactory means no storage offers this view kind.
  return it == factories_.end() ? StorageFactory() : it->second;
}

GpuBufferStorageRegistry::StorageConverter
GpuBufferStorageRegistry::StorageConverterForViewProvider(
    TypeId view_provider, TypeId existing) const {
  auto it = converters_.find({view_provider, existing});
  return it == converters_.end() ? StorageConverter() : it->second;
}

}  // namespace internal
}  // namespace orvanta
