/*
 * Keeps the registry that maps names to error spaces, the built-in spaces' texts and canonical
 * mappings, and the payload that carries a space name and code on an absl::Status. Register queues
 * factories until the first Find, which calls them once and publishes an immutable table through
 * an atomic pointer, so later lookups read it lock-free. Registrations after that go into a
 * mutex-guarded dynamic table that Find checks second. The payload is the wire form of two message
 * fields, and Parse accepts only that shape.
 */
#include "util/task/error_space.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "util/coding/varint.h"
#include "util/task/codes.pb.h"

namespace util {
namespace {

using SpaceTable = absl::flat_hash_map<std::string, const ErrorSpace*>;

// Registrations made at load are collected and entered in the static table at
// the first lookup, so lookups of load-time spaces never take a lock.
struct Registry {
  absl::Mutex mu;
  std::vector<ErrorSpace::Factory> pending ABSL_GUARDED_BY(mu);
  // Written once under `mu`, read without it; never changes once published.
  std::atomic<const SpaceTable*> static_table{nullptr};
  std::unique_ptr<SpaceTable> dynamic_table ABSL_GUARDED_BY(mu);
};

// Allocated on first use and never freed, so registrations during static initialisation and
// lookups during shutdown both find it constructed.
Registry& GetRegistry() {
  static Registry* const registry = new Registry;
  return *registry;
}

// "generic" is never stored because Find answers that name before any table; operator[] lets a
// later space of the same name overwrite an earlier one.
void Enter(SpaceTable& table, const ErrorSpace* space) {
  if (space == nullptr) return;
  const absl::string_view name = space->SpaceName();
  if (name == GenericErrorSpace::space_name()) return;
  table[std::string(name)] = space;
}

// The acquire load sees a complete table once one is stored; otherwise the pointer is re-read
// under the lock, so two first lookups cannot both build one. Factories run in registration order,
// then the pending list is emptied and its memory released, since Register stops adding to it once
// the pointer is set.
const SpaceTable* GetStaticTable(Registry& registry) {
  const SpaceTable* table =
      registry.static_table.load(std::memory_order_acquire);
  if (table != nullptr) return table;
  absl::MutexLock lock(&registry.mu);
  table = registry.static_table.load(std::memory_order_relaxed);
  if (table != nullptr) return table;
  auto* built = new SpaceTable;
  for (ErrorSpace::Factory factory : registry.pending) Enter(*built, factory());
  registry.pending.clear();
  registry.pending.shrink_to_fit();
  registry.static_table.store(built, std::memory_order_release);
  return built;
}

[[maybe_unused]] const bool kSpacesRegistered =
    ErrorSpace::Register(&ErrorSpace::GetBase<GenericErrorSpace>) &&
    ErrorSpace::Register(&ErrorSpace::GetBase<PosixErrorSpaceImpl>) &&
    ErrorSpace::Register(
        &ErrorSpace::GetBase<status_internal::UnknownErrorSpace>);

// Reads a varint of at most 5 bytes whose fifth byte holds at most 4 bits.
bool ReadVarint32(absl::string_view& in, std::uint32_t* value) {
  std::uint32_t result = 0;
  // Worked example: ff ff ff ff 0f gives 28 one-bits plus 0x0f << 28, i.e. 0xffffffff. A fifth
  // byte above 0x0f, which includes any with the top bit set, is refused, as is input ending
  // before a byte without the top bit.
  for (int i = 0; i < Varint::kMax32; ++i) {
    if (in.empty()) return false;
    const auto byte = static_cast<unsigned char>(in.front());
    in.remove_prefix(1);
    if (i == Varint::kMax32 - 1 && byte > 0x0f) return false;
    result |= static_cast<std::uint32_t>(byte & 0x7f) << (7 * i);
    if ((byte & 0x80) == 0) {
      *value = result;
      return true;
    }
  }
  return false;
}

}  // namespace

// Both paths hold mu, so a registration cannot race the table build: before publication the
// factory is queued, afterwards it runs at once into the dynamic table, created on first need.
bool ErrorSpace::Register(Factory factory) {
  Registry& registry = GetRegistry();
  absl::MutexLock lock(&registry.mu);
  if (registry.static_table.load(std::memory_order_relaxed) == nullptr) {
    registry.pending.push_back(factory);
    return true;
  }
  if (registry.dynamic_table == nullptr) {
    registry.dynamic_table = std::make_unique<SpaceTable>();
  }
  Enter(*registry.dynamic_table, factory());
  return true;
}

// "generic" is answered directly since Enter never stores it; the lock-free static table is
// consulted first and the dynamic table only then, under a reader lock.
const ErrorSpace* ErrorSpace::Find(absl::string_view name) {
  if (name == GenericErrorSpace::space_name()) return CanonicalErrorSpace();
  Registry& registry = GetRegistry();
  const SpaceTable* table = GetStaticTable(registry);
  if (auto it = table->find(name); it != table->end()) return it->second;
  absl::ReaderMutexLock lock(&registry.mu);
  if (registry.dynamic_table != nullptr) {
    if (auto it = registry.dynamic_table->find(name);
        it != registry.dynamic_table->end()) {
      return it->second;
    }
  }
  return nullptr;
}

std::string GenericErrorSpace::code_to_string(int code) {
  if (code == 0) return "OK";
  // Enum values print as their lower-cased names, the reserved one as "unknown", and anything else
  // in decimal, e.g. 17 gives "17".
  if (error::Code_IsValid(code)) {
    if (code == error::DO_NOT_USE_RESERVED_FOR_FUTURE_EXPANSION_USE_DEFAULT_IN_SWITCH_INSTEAD_) {
      return "unknown";
    }
    return absl::AsciiStrToLower(error::Code_Name(static_cast<error::Code>(code)));
  }
  return absl::StrCat(code);
}

// absl::Status turns a raw code outside its canonical set into kUnknown, so 17 or -4 give kUnknown
// while 3 stays kInvalidArgument.
absl::StatusCode GenericErrorSpace::canonical_code(int code) {
  return absl::Status(static_cast<absl::StatusCode>(code), "").code();
}

std::string PosixErrorSpaceImpl::code_to_string(int code) {
  char buf[256];
  // GNU strerror_r: thread-safe, returns the text (maybe not in `buf`).
  return strerror_r(code, buf, sizeof(buf));
}

absl::StatusCode PosixErrorSpaceImpl::canonical_code(int code) {
  return ErrnoToCanonicalCode(code);
}

const ErrorSpace* CanonicalErrorSpace() {
  return ErrorSpace::GetBase<GenericErrorSpace>();
}

const ErrorSpace* PosixErrorSpace() {
  return ErrorSpace::GetBase<PosixErrorSpaceImpl>();
}

absl::StatusCode ErrnoToCanonicalCode(int error_number) {
  return absl::ErrnoToStatusCode(error_number);
}

namespace status_internal {

std::string UnknownErrorSpace::code_to_string(int code) {
  if (code == 0) return "OK";
  return absl::StrCat("UNKNOWN (code=", code, ")");
}

absl::StatusCode UnknownErrorSpace::canonical_code(int code) {
  return code == 0 ? absl::StatusCode::kOk : absl::StatusCode::kUnknown;
}

// A name from a payload is looked up again on every call; an unregistered name yields the
// UnknownErrorSpace singleton rather than null.
const ErrorSpace* ErrorSpaceAndCode::GetErrorSpace() const {
  if (const auto* space = std::get_if<const ErrorSpace*>(&space_)) {
    return *space;
  }
  const ErrorSpace* found = ErrorSpace::Find(std::get<std::string>(space_));
  return found != nullptr ? found
                          : ErrorSpace::GetBase<UnknownErrorSpace>();
}

// A held pointer matches only the same pointer; a held name matches any space with that name, with
// no registry lookup.
bool ErrorSpaceAndCode::MatchErrorSpace(const ErrorSpace* space) const {
  if (const auto* held = std::get_if<const ErrorSpace*>(&space_)) {
    return *held == space;
  }
  return space != nullptr && std::get<std::string>(space_) == space->SpaceName();
}

std::string ErrorSpaceAndCode::SpaceName() const {
  if (const auto* space = std::get_if<const ErrorSpace*>(&space_)) {
    return std::string((*space)->SpaceName());
  }
  return std::get<std::string>(space_);
}

ErrorSpaceAndCode ErrorSpacePayload::Retrieve(const absl::Status& status) {
  if (absl::optional<absl::Cord> value = status.GetPayload(kErrorSpaceUrl)) {
    if (absl::optional<ErrorSpaceAndCode> parsed = Parse(*value)) {
      return *std::move(parsed);
    }
  }
  return ErrorSpaceAndCode(CanonicalErrorSpace(), status.raw_code());
}

void ErrorSpacePayload::Set(const ErrorSpace* space, int code,
                            absl::Status* status) {
  // The generic space needs no payload because the status code already carries it, and an OK
  // status holds no payloads.
  if (space == CanonicalErrorSpace() || status->ok()) return;
  status->SetPayload(kErrorSpaceUrl,
                     absl::Cord(Encode(space->SpaceName(), code)));
}

std::string ErrorSpacePayload::Encode(absl::string_view space_name, int code) {
  // Room for two tag bytes and two varints of at most Varint::kMax32 bytes each; the uint32 cast
  // makes -1 take the five-byte form ff ff ff ff 0f.
  char buf[2 + 2 * Varint::kMax32];
  char* p = buf;
  *p++ = 0x08;
  p = Varint::Encode32(p, static_cast<std::uint32_t>(code));
  *p++ = 0x12;
  p = Varint::Encode32(p, static_cast<std::uint32_t>(space_name.size()));
  std::string out(buf, p);
  out.append(space_name.data(), space_name.size());
  return out;
}

absl::optional<ErrorSpaceAndCode> ErrorSpacePayload::Parse(
    const absl::Cord& value) {
  // Flattened into a local string so the views taken below stay valid until the name is copied
  // out.
  const std::string flat(value);
  absl::string_view in(flat);
  absl::optional<std::uint32_t> code;
  absl::optional<absl::string_view> name;
  while (!in.empty()) {
    const char tag = in.front();
    in.remove_prefix(1);
    // Only the two known tags pass, in any order and any number of times, the last of each
    // winning; for 0x12 the varint is a length that must fit in the remaining input.
    if (tag != 0x08 && tag != 0x12) return absl::nullopt;
    std::uint32_t v;
    if (!ReadVarint32(in, &v)) return absl::nullopt;
    if (tag == 0x08) {
      code = v;
    } else if (tag == 0x12) {
      if (v > in.size()) return absl::nullopt;
      name = in.substr(0, v);
      in.remove_prefix(v);
    } else {
      return absl::nullopt;
    }
  }
  if (!code.has_value() || !name.has_value()) return absl::nullopt;
  return ErrorSpaceAndCode(std::string(*name), static_cast<int>(*code));
}

}  // namespace status_internal
}  // namespace util
