/*
 * Forwards each MallocExtension operation to a C entry point the allocator may export, first
 * testing the weak symbol's address for null. Without a definition the void operations do nothing,
 * GetNumericProperty returns nullopt and NeedsProcessBackgroundActions returns false.
 */
#include "base/malloc_extension.h"

#include <cstdlib>
#include <new>

// Optional entry points of the host's allocator. Weak references: the dynamic
// loader leaves them null when no loaded object defines them.
extern "C" {
void MallocExtension_Internal_MarkThreadIdle() __attribute__((weak));
void MallocExtension_Internal_MarkThreadBusy() __attribute__((weak));
bool MallocExtension_Internal_GetNumericProperty(const char* name,
                                                 std::size_t name_len,
                                                 std::size_t* value)
    __attribute__((weak));
void MallocExtension_Internal_ProcessBackgroundActions() __attribute__((weak));
}

namespace tcmalloc {

void MallocExtension::MarkThreadIdle() {
  if (&MallocExtension_Internal_MarkThreadIdle != nullptr) {
    MallocExtension_Internal_MarkThreadIdle();
  }
}

void MallocExtension::MarkThreadBusy() {
  if (&MallocExtension_Internal_MarkThreadBusy != nullptr) {
    MallocExtension_Internal_MarkThreadBusy();
  }
}

std::optional<std::uint64_t> MallocExtension::GetNumericProperty(
    std::string_view name) {
  if (&MallocExtension_Internal_GetNumericProperty == nullptr) {
    return std::nullopt;
  }
  std::size_t value = 0;
  // nullopt also when the allocator does not know `name`; the size_t it writes widens to uint64_t.
  if (!MallocExtension_Internal_GetNumericProperty(name.data(), name.size(),
                                                   &value)) {
    return std::nullopt;
  }
  return value;
}

void MallocExtension::ProcessBackgroundActions() {
  // Shares the null test, so the loop is entered only when the allocator defines it.
  if (NeedsProcessBackgroundActions()) {
    MallocExtension_Internal_ProcessBackgroundActions();
  }
}

bool MallocExtension::NeedsProcessBackgroundActions() {
  return &MallocExtension_Internal_ProcessBackgroundActions != nullptr;
}

// `ptr` must come from malloc or a relative, since free needs neither the size nor the flags.
void sdallocx(void* ptr, std::size_t /*size*/, int /*flags*/) noexcept {
  std::free(ptr);
}

// Release the block with operator delete; `n` is the requested size.
sized_ptr_t tcmalloc_size_returning_operator_new(std::size_t size) {
  return {::operator new(size), size};
}

}  // namespace tcmalloc
