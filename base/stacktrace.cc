#include "base/stacktrace.h"

#include <execinfo.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <ostream>

#include "absl/base/attributes.h"
#include "absl/debugging/internal/symbolize.h"
#include "absl/debugging/symbolize.h"
#include "absl/flags/flag.h"
#include "base/proc_maps.h"
#include "base/process_state.h"
#include "compat/log/globals.h"

namespace base {
namespace {

constexpr int kMaxFrames = 128;
// Room for the frames of the dump functions themselves.
constexpr int kOwnFrames = 8;
// Wide enough for a 64-bit pointer with its "0x".
constexpr int kPcWidth = 18;

// The return address points after the call; its predecessor is still inside
// the calling statement, so it symbolises to the right function more often.
const char* SymbolizePc(void* pc, char* buf, int size) {
  void* before = reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(pc) - 1);
  if (absl::Symbolize(before, buf, size)) return buf;
  if (absl::Symbolize(pc, buf, size)) return buf;
  return "(unknown)";
}

// Fills `pcs` with the stack from the frame that `caller` (a return address)
// lies in, and returns the frame count. Abseil's unwinder here walks frame
// pointers, which optimised builds (Abseil's and the C library's own
// included) omit; the C library's unwinder reads the unwind tables instead.
int CollectStack(void** pcs, int max, void* caller) {
  const int depth = backtrace(pcs, max);
  // Frames before the caller belong to us and, under sanitizers, to an
  // interceptor of backtrace().
  int first = depth > 0 ? 1 : 0;
  for (int i = 0; i < depth; ++i) {
    if (pcs[i] == caller) {
      first = i;
      break;
    }
  }
  std::memmove(pcs, pcs + first, (depth - first) * sizeof(void*));
  return depth - first;
}

// The first backtrace() loads the unwinder; do it at load rather than on a
// failure path, possibly inside a signal handler.
const bool unwinder_loaded = [] {
  void* pc;
  backtrace(&pc, 1);
  return true;
}();

// Read per frame line on the failure path, where flag reads are avoided.
std::atomic<bool> symbolize_mirror{true};

constexpr int kDefaultFrames = 64;
constexpr std::size_t kMapLineSize = 4346;

void DumpPC(void* pc, DebugWriter* writer, void* arg) {
  if (symbolize_mirror.load(std::memory_order_relaxed)) {
    char symbol[1024 - 32];
    char line[1024];
    std::snprintf(line, sizeof(line), "    @ %*p  %s\n", kPcWidth, pc,
                  SymbolizePc(pc, symbol, sizeof(symbol)));
    writer(line, arg);
  } else {
    char line[100];
    std::snprintf(line, sizeof(line), "    @ %*p\n", kPcWidth, pc);
    writer(line, arg);
  }
}

struct MapDumpBuffers {
  char line[kMapLineSize];
  char build_dir[kMapLineSize];
  ProcMapsIterator::Buffer maps;
};
// Only the failure-signal thread uses it, so no lock.
MapDumpBuffers failure_buffers;


}  // namespace

ABSL_ATTRIBUTE_NOINLINE std::string CurrentStackTrace() {
  void* pcs[kMaxFrames + kOwnFrames];
  const int depth =
      CollectStack(pcs, kMaxFrames + kOwnFrames, __builtin_return_address(0));
  std::string out = "Stack trace:\n";
  char symbol[1024];
  char line[sizeof(symbol) + 64];
  for (int i = 0; i < std::min(depth, kMaxFrames); ++i) {
    std::snprintf(line, sizeof(line), "    @ %*p  %s\n", kPcWidth, pcs[i],
                  SymbolizePc(pcs[i], symbol, sizeof(symbol)));
    out += line;
  }
  return out;
}

}  // namespace base

ABSL_FLAG(bool, symbolize_stacktrace, true,
          "Symbolize the stack trace in the tombstone")
    .OnUpdate([] {
      bool value = absl::GetFlag(FLAGS_symbolize_stacktrace);
      base::symbolize_mirror.store(value);
      absl::log_internal::EnableSymbolizeLogStackTrace(value);
    });
ABSL_FLAG(int32_t, dump_stack_frames_limit, 128,
          "Maximum number of frames in a dumped stack trace")
    .OnUpdate([] {
      absl::log_internal::SetMaxFramesInLogStackTrace(
          absl::GetFlag(FLAGS_dump_stack_frames_limit));
    });
ABSL_FLAG(bool, dump_all_maps_on_failure, false,
          "Dump all memory mappings, not only executable ones, on failure");
ABSL_FLAG(bool, skip_address_map, false,
          "Do not dump the address map when dumping stacks");

namespace base {

void DebugWriteToStderr(const char* text, void*) {
  absl::log_internal::WriteToStderr(text);
}

void DebugWriteToStream(const char* text, void* arg) {
  *static_cast<std::ostream*>(arg) << text;
}

void DebugWriteToString(const char* text, void* arg) {
  static_cast<std::string*>(arg)->append(text);
}

ABSL_ATTRIBUTE_NOINLINE void DumpStackTrace(int skip_count, DebugWriter* writer,
                                            void* arg) {
  int limit = absl::GetFlag(FLAGS_dump_stack_frames_limit);
  if (limit < 0) limit = 0;
  void* fixed[kDefaultFrames + kOwnFrames];
  void** frames = fixed;
  std::size_t mapped_size = 0;
  if (limit > kDefaultFrames) {
    // Larger limits map their array: the failure path must not allocate.
    mapped_size = static_cast<std::size_t>(limit + kOwnFrames) * sizeof(void*);
    void* mapped = ::mmap(nullptr, mapped_size, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) {
      mapped_size = 0;
      limit = kDefaultFrames;
    } else {
      frames = static_cast<void**>(mapped);
    }
  }
  int depth = CollectStack(frames, limit + kOwnFrames,
                           __builtin_return_address(0));
  const int first = std::min(skip_count, depth);
  depth = std::min(depth, first + limit);
  for (int i = first; i < depth; ++i) DumpPC(frames[i], writer, arg);
  if (mapped_size != 0) ::munmap(frames, mapped_size);
}

void DumpPCAndStackTrace(void* pc, void* const stack[], int depth,
                         DebugWriter* writer, void* arg) {
  if (pc != nullptr) DumpPC(pc, writer, arg);
  for (int i = 0; i < depth; ++i) DumpPC(stack[i], writer, arg);
}

void DumpAddressMap(DebugWriter* writer, void* arg) {
  std::unique_ptr<MapDumpBuffers> owned;
  MapDumpBuffers* buffers = &failure_buffers;
  if (!InFailureSignalHandler()) {
    owned = std::make_unique<MapDumpBuffers>();
    buffers = owned.get();
  }
  char* const line = buffers->line;
  char* const build_dir = buffers->build_dir;
  build_dir[0] = '\0';

  ProcMapsIterator it(0, &buffers->maps);
  if (!it.Valid()) return;
  writer("--- Memory map: ---\n", arg);
  const bool all_maps = absl::GetFlag(FLAGS_dump_all_maps_on_failure);
  std::uint64_t start, end, offset;
  std::int64_t inode;
  char *flags, *filename;
  while (it.Next(&start, &end, &flags, &offset, &inode, &filename)) {
    const char* name = filename;
    if (name[0] == '\0') {
      const void* hint_start = reinterpret_cast<const void*>(start);
      const void* hint_end = reinterpret_cast<const void*>(end);
      std::uint64_t hint_offset = offset;
      const char* hint_name = nullptr;
      if (absl::debugging_internal::GetFileMappingHint(
              &hint_start, &hint_end, &hint_offset, &hint_name) &&
          hint_name != nullptr) {
        start = reinterpret_cast<std::uintptr_t>(hint_start);
        end = reinterpret_cast<std::uintptr_t>(hint_end);
        offset = hint_offset;
        name = hint_name;
      }
    }
    if (!all_maps && (flags[2] != 'x' || name[0] == '\0')) continue;

    const char* marker = std::strstr(name, "-dbg/");
    if (marker == nullptr) marker = std::strstr(name, "-opt/");
    if (marker != nullptr) {
      const std::size_t dir_length = marker + 4 - name;
      if (dir_length < kMapLineSize &&
          (std::strncmp(build_dir, name, dir_length) != 0 ||
           build_dir[dir_length] != '\0')) {
        std::memcpy(build_dir, name, dir_length);
        build_dir[dir_length] = '\0';
        writer("  build=", arg);
        writer(build_dir, arg);
        writer("\n", arg);
      }
    }
    int n;
    if (marker != nullptr) {
      n = std::snprintf(line, kMapLineSize, "  %08llx-%08llx: $build%s",
                        static_cast<unsigned long long>(start),
                        static_cast<unsigned long long>(end), marker + 4);
    } else {
      n = std::snprintf(line, kMapLineSize, "  %08llx-%08llx: %s",
                        static_cast<unsigned long long>(start),
                        static_cast<unsigned long long>(end), name);
    }
    if (n >= 0 && static_cast<std::size_t>(n) < kMapLineSize) {
      if (offset != 0) {
        std::snprintf(line + n, kMapLineSize - n, " (@%llx)\n",
                      static_cast<unsigned long long>(offset));
      } else {
        std::snprintf(line + n, kMapLineSize - n, "\n");
      }
    }
    writer(line, arg);
  }
}

}  // namespace base
