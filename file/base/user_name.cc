/*
 * Keeps a per-thread user name in a heap string made on the thread's first Set. The string is
 * registered with a per-thread cleanup list that frees it when the thread ends. Later Sets
 * overwrite it in place. The scoped override saves the current name and sets it back on
 * destruction.
 */
#include "file/base/user_name.h"

#include <string>

#include "base/per_thread.h"

namespace file {
namespace {

// Created by the thread's first Set, destroyed when the thread ends.
thread_local std::string* current_thread_user_name = nullptr;
thread_local base::internal::StaticThreadLocalList user_name_node;

// The pointer is nulled before the delete, so a later Get on this thread returns "" rather than
// reading freed memory.
void DeleteUserName(void* name) {
  current_thread_user_name = nullptr;
  delete static_cast<std::string*>(name);
}

}  // namespace

void SetCurrentThreadUserName(absl::string_view name) {
  if (current_thread_user_name != nullptr) {
    current_thread_user_name->assign(name.data(), name.size());
    return;
  }
  // The node is registered only on this first Set, so each thread frees at most one string.
  current_thread_user_name = new std::string(name);
  user_name_node.object = current_thread_user_name;
  base::internal::StaticThreadLocalRegister(&user_name_node, &DeleteUserName);
}

std::string GetCurrentThreadUserName() {
  return current_thread_user_name != nullptr ? *current_thread_user_name
                                             : std::string();
}

// A thread with no name saves "", so the destructor leaves an empty name set, which Get also
// reports as "".
ScopedFileCurrentThreadUserNameOverride::
    ScopedFileCurrentThreadUserNameOverride(absl::string_view name)
    : saved_(GetCurrentThreadUserName()) {
  SetCurrentThreadUserName(name);
}

ScopedFileCurrentThreadUserNameOverride::
    ~ScopedFileCurrentThreadUserNameOverride() {
  SetCurrentThreadUserName(saved_);
}

}  // namespace file
