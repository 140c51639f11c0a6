#ifndef BASE_MALLOC_EXTENSION_H_
#define BASE_MALLOC_EXTENSION_H_

// Front to optional services of the host process's memory allocator. Each
// operation forwards to an entry point the allocator may export and falls back
// to a harmless default when it does not (the normal case). Thread-safe.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tcmalloc {

class MallocExtension {
 public:
  static void MarkThreadIdle();
  static void MarkThreadBusy();
  // The allocator's numeric property `name`, if it has one.
  static std::optional<std::uint64_t> GetNumericProperty(std::string_view name);
  // Runs the allocator's background loop, which normally never returns;
  // returns at once when the allocator has none.
  static void ProcessBackgroundActions();
  static bool NeedsProcessBackgroundActions();
};

// Plain versions of two allocation functions an extended allocator provides.
// They are C++ names in this namespace, never the allocator's C symbols, so
// they cannot take the place of the host's own.

// Frees `ptr` with free(); `size` and `flags` are not used.
void sdallocx(void* ptr, std::size_t size, int flags) noexcept;

struct sized_ptr_t {
  void* p;
  std::size_t n;
};
// operator new(size), reported as exactly `size` bytes.
sized_ptr_t tcmalloc_size_returning_operator_new(std::size_t size);

}  // namespace tcmalloc

#endif  // BASE_MALLOC_EXTENSION_H_
