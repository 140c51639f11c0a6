/*
 * Collects initializer objects into a registry at load time, keyed by type and then by name, along
 * with the names each one must run after. CheckInitTavoroIsDone reports work done before
 * initialisation ends. It looks up the running initializers in allow lists, or else searches the
 * caller's stack for a function-name fragment, and picks a log level from two flags. Each
 * allow-list entry is reported only once. The file also registers three module initializers and
 * replaces the runtime's pure-virtual-call handler with one that logs a fatal hint.
 */
#include "base/init_tavoro.h"

#include <pthread.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>

#include "absl/base/call_once.h"
#include "absl/base/const_init.h"
#include "absl/base/internal/spinlock.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/synchronization/mutex.h"
#include "base/commandlineflags.h"
#include "base/malloc_extension.h"
#include "base/stacktrace.h"
#include "compat/log/check.h"
#include "compat/log/log.h"

// CheckInitTavoroIsDone reads these as plain globals on every call, so tests may assign them
// directly. The uid, gid, nice, syslog and data_version flags below are not read anywhere in this
// file.
DEFINE_V1_FLAG(
    int32, int32_t, temp_bad_calls_before_init_tavoro_returns_action, 3,
    "behaviour on an illegal call before InitTavoro() returns.  0=ignore; "
    "1=INFO log; 2=ERROR log; 3=FATAL.  This flag may be removed at will, and "
    "the behaviour will be FATAL.  Please do not count on the flag continuing "
    "to exist; instead fix your code not to make illegal calls before "
    "InitTavoro() returns.")
DEFINE_V1_FLAG(
    int32, int32_t,
    temp_grandfathered_bad_calls_before_init_tavoro_returns_action, -1,
    "behaviour on an illegal, but temporarily permitted calls before "
    "InitTavoro() returns.  -1 is default for the allowlist entry.  0=ignore; "
    "1=INFO log; 2=ERROR log; 3=FATAL.  This flag may be removed at will, and "
    "the behaviour will be FATAL.  Please do not count on the flag continuing "
    "to exist; instead fix your code not to make illegal calls before "
    "InitTavoro() returns.")
DEFINE_V1_FLAG(string, std::string, uid, "",
               "User to switch to after initialisation")
DEFINE_V1_FLAG(string, std::string, gid, "=uid",
               "Group to switch to after initialisation")
DEFINE_V1_FLAG(int32, int32_t, nice_priority_level, 0,
               "Nice level to set during initialisation")
DEFINE_V1_FLAG(bool, bool, syslog_on_start, true,
               "Write a system-log line when initialisation starts")
DEFINE_V1_FLAG(string, std::string, data_version, "",
               "Version of the data the process serves")

namespace {

// One registry is shared by every initializer. `types` maps a type such as "module" to its
// initializers. `running` holds the names now executing; nothing in this file inserts into it, so
// it stays empty.
struct Registry {
  absl::Mutex mu;
  std::map<std::string, TavoroInitializer::TypeData> types ABSL_GUARDED_BY(mu);
  std::set<std::string> running ABSL_GUARDED_BY(mu);
};
// The registry is created on first call and never destroyed. Initializer objects built during
// static initialization, in any order across files, can therefore always register.
Registry& GetRegistry() {
  static auto* registry = new Registry;
  return *registry;
}

// 2 would mean initialisation has finished; nothing here ever writes it.
ABSL_CONST_INIT absl::base_internal::SpinLock init_state_lock(
    absl::kConstInit, absl::base_internal::SCHEDULE_KERNEL_ONLY);
// This starts at 0. CheckInitTavoroIsDone returns early only when it equals kInitDone.
int init_state ABSL_GUARDED_BY(init_state_lock) = 0;
constexpr int kInitDone = 2;

// `level` is the report level used for a match when the grandfathered flag is -1. `reported` is
// set on the first match so that later matches of the same entry stay silent. It is read and
// written only under allow_list_mu.
struct AllowListEntry {
  const char* name;
  int level;
  bool reported;
};
// Modules tolerated while they initialise, sorted byte-wise at first use.
AllowListEntry module_allow_list[] = {
    {"address_map", 2, false},
    {"build_data", 2, false},
    {"clock", 2, false},
    {"command_line_flags_parsed", 0, false},
    {"command_line_flags_parsing", 0, false},
    {"cpu_info", 2, false},
    {"crash_handler", 2, false},
    {"cycle_clock", 2, false},
    {"datadir_flags", 2, false},
    {"debug_allocator", 2, false},
    {"default_executor", 2, false},
    {"dynamic_annotations", 2, false},
    {"env_flags", 2, false},
    {"event_log", 2, false},
    {"exported_variables", 2, false},
    {"failure_signal_handler", 2, false},
    {"fiber_thread_exit_handler", 2, false},
    {"file", 2, false},
    {"file_cache", 2, false},
    {"flag_registry", 2, false},
    {"global_eventbuf_initialized", 2, false},
    {"heap_checker", 2, false},
    {"heap_profiler", 2, false},
    {"hostname", 2, false},
    {"init_once", 2, false},
    {"leak_checker", 2, false},
    {"locale", 2, false},
    {"log_config", 2, false},
    {"log_sink", 2, false},
    {"logging", 2, false},
    {"malloc_extension", 2, false},
    {"malloc_hook", 2, false},
    {"malloc_memory_release_thread", 2, false},
    {"mem", 0, false},
    {"memory_limits", 2, false},
    {"mlock", 2, false},
    {"monotonic_clock", 2, false},
    {"mutex_profiler", 2, false},
    {"net_util", 2, false},
    {"numa", 2, false},
    {"page_size", 2, false},
    {"per_thread", 2, false},
    {"proc_maps", 2, false},
    {"process_state", 2, false},
    {"profiler", 2, false},
    {"random_seed", 2, false},
    {"rusage", 2, false},
    {"scheduling_hints", 2, false},
    {"signal_handlers", 2, false},
    {"stack_trace", 2, false},
    {"stacktrace_symbolizer", 2, false},
    {"status_payloads", 2, false},
    {"string_util", 2, false},
    {"symbolizer", 2, false},
    {"syslog", 2, false},
    {"thread_registry", 2, false},
    {"thread_stack", 2, false},
    {"time_zone", 2, false},
    {"timer_thread", 2, false},
    {"trace_context", 2, false},
    {"tracer", 2, false},
    {"unique_id", 2, false},
    {"user_info", 2, false},
    {"walltime", 2, false},
    {"weak_links", 2, false},
    {"zoneinfo", 2, false},
};
// Used instead for checks of remote calls.
AllowListEntry rpc_allow_list[] = {
    {"file", 2, false},
    {"mem", 2, false},
    {"rpc", 2, false},
};
// Function-name fragments searched for in the caller's stack.
AllowListEntry function_allow_list[] = {
    {"RegisterNewMemFileFactory", 2, false},
    {"FindFactory", 2, false},
    {"InitEventBuffer", 2, false},
};
// Guards the `reported` fields of all three lists. The one-time sort of the module list relies on
// call_once instead.
ABSL_CONST_INIT absl::Mutex allow_list_mu(absl::kConstInit);

// Byte-wise order through strcmp, which is the order FindSorted's binary search needs. The rpc
// list is written in this order; the module list is sorted at run time before its first search.
bool EntryLess(const AllowListEntry& a, const AllowListEntry& b) {
  return std::strcmp(a.name, b.name) < 0;
}

// Binary search over a range sorted by EntryLess, counting only an exact match. For example,
// "clocks" in the module list lands on "command_line_flags_parsed" and yields null. The key points
// into `name`, so it is valid only during this call.
AllowListEntry* FindSorted(AllowListEntry* begin, AllowListEntry* end,
                           const std::string& name) {
  AllowListEntry key{name.c_str(), 0, false};
  AllowListEntry* it = std::lower_bound(begin, end, key, EntryLess);
  return it != end && name == it->name ? it : nullptr;
}

}  // namespace

// Finds or creates the entry for `name` in this type. Registering after `executed` is only logged.
// If the entry has no object yet, `init` is stored, and a null `init` leaves it unclaimed.
// Otherwise `init` must be the same pointer, or the CHECK ends the process. Callers hold the
// registry lock.
TavoroInitializer::InitializerData*
TavoroInitializer::TypeData::GetInitializerData(const char* name,
                                                TavoroInitializer* init) {
  if (executed) {
    LOG(ERROR) << "Registering initializer '" << name
               << "' too late: some initializers of type '"
               << (init != nullptr ? init->type() : "") << "' have executed";
  }
  // operator[] default-constructs a missing entry, so a dependency named before its own object
  // exists gets a placeholder here.
  InitializerData* idata = &initializers[name];
  if (idata->initializer_obj == nullptr) {
    idata->initializer_obj = init;
  } else {
    CHECK(idata->initializer_obj == init)
        << "There is more than one initializer with name '" << name << "'";
  }
  return idata;
}

// operator[] creates an empty TypeData for a new type. The returned pointer stays valid after
// later insertions because std::map never moves its nodes.
TavoroInitializer::TypeData* TavoroInitializer::InitializerTypeData(
    const char* type) ABSL_NO_THREAD_SAFETY_ANALYSIS {
  return &GetRegistry().types[type];
}

// A DependencyRegisterer may already have stored this object's address before this constructor
// runs. `initializer_obj_constructed` marks that the object itself now exists, and IsRegistered
// counts only such entries. A different object under the same name fails earlier, inside
// GetInitializerData.
TavoroInitializer::TavoroInitializer(const char* type, const char* name,
                                     VoidFunction function)
    : type_(type), name_(name), function_(function) {
  Registry& registry = GetRegistry();
  absl::MutexLock lock(&registry.mu);
  InitializerData* idata =
      InitializerTypeData(type)->GetInitializerData(name, this);
  CHECK(!idata->initializer_obj_constructed)
      << ": Multiple occurrences of initializer '" << name << "'";
  idata->initializer_obj_constructed = true;
}

// Only addresses are stored, so either object may still be unconstructed here. The lock is taken
// by this constructor itself, which is what InitializerTypeData requires of its caller.
TavoroInitializer::DependencyRegisterer::DependencyRegisterer(
    const char* type, const char* name, TavoroInitializer* initializer,
    const Dependency& dependency) {
  Registry& registry = GetRegistry();
  absl::MutexLock lock(&registry.mu);
  TypeData* type_data = InitializerTypeData(type);
  InitializerData* idata = type_data->GetInitializerData(name, initializer);
  // A repeated declaration is logged but not fatal; the set keeps the name once.
  if (!idata->dependencies.insert(dependency.name).second) {
    LOG(ERROR) << "Repeated dependency declaration to run '" << dependency.name
               << "' before '" << name << "'";
  }
  // Creates the dependency's own entry, claimed for its object, so DependenciesOf lists it even if
  // that object is never constructed.
  type_data->GetInitializerData(dependency.name, dependency.initializer);
}

// Copies each initializer's dependency set under the lock. An unknown `type` is created empty by
// operator[], so the result is then empty.
std::map<std::string, std::set<std::string>> TavoroInitializer::DependenciesOf(
    const char* type) {
  Registry& registry = GetRegistry();
  absl::MutexLock lock(&registry.mu);
  std::map<std::string, std::set<std::string>> result;
  for (const auto& [name, data] : registry.types[type].initializers) {
    result[name] = data.dependencies;
  }
  return result;
}

// Uses find rather than operator[], so a query never adds entries. A placeholder created only by a
// dependency declaration reports false.
bool TavoroInitializer::IsRegistered(const char* type, const char* name) {
  Registry& registry = GetRegistry();
  absl::MutexLock lock(&registry.mu);
  auto type_it = registry.types.find(type);
  if (type_it == registry.types.end()) return false;
  auto it = type_it->second.initializers.find(name);
  return it != type_it->second.initializers.end() &&
         it->second.initializer_obj_constructed;
}

// Returns null for an unknown type or name, or for an entry with no object. Otherwise it returns
// the function pointer the object was built with.
TavoroInitializer::VoidFunction TavoroInitializer::FunctionOf(
    const char* type, const char* name) {
  Registry& registry = GetRegistry();
  absl::MutexLock lock(&registry.mu);
  auto type_it = registry.types.find(type);
  if (type_it == registry.types.end()) return nullptr;
  auto it = type_it->second.initializers.find(name);
  if (it == type_it->second.initializers.end() ||
      it->second.initializer_obj == nullptr) {
    return nullptr;
  }
  return it->second.initializer_obj->function_;
}

// The copy replaces whatever `*modules` held before.
void TavoroInitializerGetModuleRunning(std::set<std::string>* modules) {
  Registry& registry = GetRegistry();
  absl::MutexLock lock(&registry.mu);
  *modules = registry.running;
}

void CheckInitTavoroIsDone(const char* what) {
  {
    // The spinlock guards only the read of init_state and is released before any allocation, lock
    // or logging below.
    absl::base_internal::SpinLockHolder lock(&init_state_lock);
    if (init_state == kInitDone) return;
  }
  const int g = FLAGS_temp_grandfathered_bad_calls_before_init_tavoro_returns_action;
  const int b = FLAGS_temp_bad_calls_before_init_tavoro_returns_action;
  // With both levels 0, every path below ends at level 0, so the stack walk and lookups are
  // skipped.
  if (g == 0 && b == 0) return;

  std::set<std::string> running;
  TavoroInitializerGetModuleRunning(&running);

  // The module list is sorted once, before its first binary search. call_once makes concurrent
  // first callers wait for the sort to finish.
  static absl::once_flag sorted;
  absl::call_once(sorted, [] {
    std::sort(std::begin(module_allow_list), std::end(module_allow_list),
              EntryLess);
  });
  // Remote-call checks, recognized only by the exact string "RPC", use the rpc list and never
  // search the stack.
  const bool rpc = std::strcmp(what, "RPC") == 0;
  AllowListEntry* entry = nullptr;
  // Every running module is looked up, and the last match in the set's sorted order wins. For
  // example, with running {"file", "mem"} and `what` "RPC", the entry is "mem".
  for (const std::string& name : running) {
    AllowListEntry* match =
        rpc ? FindSorted(std::begin(rpc_allow_list), std::end(rpc_allow_list),
                         name)
            : FindSorted(std::begin(module_allow_list),
                         std::end(module_allow_list), name);
    if (match != nullptr) entry = match;
  }
  std::string stack;
  // The stack is captured and searched only when no running module matched and the check is not
  // for RPC. The first fragment in list order found anywhere in the text wins, and the text is
  // kept for the message.
  if (entry == nullptr && !rpc) {
    stack = base::CurrentStackTrace();
    for (AllowListEntry& candidate : function_allow_list) {
      if (stack.find(candidate.name) != std::string::npos) {
        entry = &candidate;
        break;
      }
    }
  }

  // Unmatched calls use `b`. A matched entry is reported once: its first match uses `g`, or the
  // entry's own level when `g` is -1, and every later match is level 0. With the defaults b=3 and
  // g=-1, the first RegisterNewMemFileFactory match gives 2 and the second gives 0.
  int level = b;
  if (entry != nullptr) {
    bool reported_before;
    {
      // Reading and setting `reported` together means only one of several concurrent callers sees
      // it unset.
      absl::MutexLock lock(&allow_list_mu);
      reported_before = entry->reported;
      entry->reported = true;
    }
    level = reported_before ? 0 : (g == -1 ? entry->level : g);
  }
  if (level == 0) return;
  // Captured here only when the allow-list search did not already capture it.
  if (stack.empty()) stack = base::CurrentStackTrace();

  // Running names are joined by single spaces; an empty set prints as "{  }". The stack text
  // follows the trailing spaces or the grandfathered note directly.
  std::string message = absl::StrCat(
      what, ": InitTavoro() has not finished yet.  ",
      "See base/init_tavoro.h for details.  ", "Initializers running: { ",
      absl::StrJoin(running, " "), " }   ");
  if (entry != nullptr) {
    absl::StrAppend(&message, "grandfathered: ", entry->name, "  ");
  }
  message += stack;
  // Level 3 would be fatal; as a guest in the host's process we report it
  // at error severity instead.
  const absl::LogSeverity severity = level == 1 ? absl::LogSeverity::kInfo
                                                : absl::LogSeverity::kError;
  // Any level other than 1, including negative flag values, is logged at error.
  LOG(LEVEL(severity)) << message;
}

// Flag parsing belongs to InitTavoro, which this library never runs, so
// these two bodies never run either.
namespace {
// Nothing in this file sets either variable to true.
bool doing_command_line_flags_parsing = false;
bool after_command_line_flags_parsing = false;
}  // namespace
// Each use of the macro defines a function and a namespace-scope TavoroInitializer of type
// "module", so registration happens during this file's static initialization.
REGISTER_MODULE_INITIALIZER(command_line_flags_parsing, {
  CHECK(doing_command_line_flags_parsing)
      << "Can't call REQUIRE_MODULE_INITIALIZED(command_line_flags_parsing): "
         "InitTavoro does it for you.";
})
REGISTER_MODULE_INITIALIZER(command_line_flags_parsed, {
  CHECK(after_command_line_flags_parsing)
      << "Can't call REQUIRE_MODULE_INITIALIZED(command_line_flags_parsed): "
         "InitTavoro does it for you.";
})

// The thread library's: an allocator with background work gets a thread of
// its own for it, which runs for the life of the process.
REGISTER_MODULE_INITIALIZER(malloc_memory_release_thread, {
  if (tcmalloc::MallocExtension::NeedsProcessBackgroundActions()) {
    // The thread is detached and never joined, and it names itself from the inside.
    // "MemoryReleaser" is 14 characters, within the 15 that Linux allows a thread name.
    std::thread([] {
      pthread_setname_np(pthread_self(), "MemoryReleaser");
      tcmalloc::MallocExtension::ProcessBackgroundActions();
    }).detach();
  }
})

// The runtime's default handler gives no hint. The object is not looked at:
// in the after-free case reading its type would read freed memory.
// Hidden, so that the host's own handler stays in force. Clang will not
// narrow the visibility that <cxxabi.h> declared (the fuzzing build); there
// the shared library's version script alone keeps it unexported.
#if defined(__clang__)
#define ORV_HIDDEN_OVER_RUNTIME
#else
#define ORV_HIDDEN_OVER_RUNTIME __attribute__((visibility("hidden")))
#endif
extern "C" ORV_HIDDEN_OVER_RUNTIME void __cxa_pure_virtual() {
  // LOG(FATAL) ends the process. __builtin_unreachable tells the compiler that control never
  // reaches the end of this function.
  LOG(FATAL) << "C++ pure virtual method"
             << " invoked in constructor/destructor or after free; "
             << "see base/init_tavoro.h";
  __builtin_unreachable();
}
