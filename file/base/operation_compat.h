#ifndef FILE_BASE_OPERATION_COMPAT_H_
#define FILE_BASE_OPERATION_COMPAT_H_

// Turns the older per-call object, file::Operation, into the newer per-call
// inputs: options, and a context that carries the operation's deadline.

#include <memory>

#include "base/context.h"
#include "file/base/operation.h"
#include "file/base/options.pb.h"

namespace file {

// Options with the operation's credentials, priority, traffic class,
// checksum and stale-metadata permission; empty for a null `op`. The
// deadline goes into the context instead.
Options OptionsFromOperation(const Operation* op);

// The calling thread's context with the earlier of its own and the
// operation's deadline (`op` may be null: the current context unchanged).
base::Context ContextFromOperation(const Operation* op);
std::unique_ptr<base::Context> NewContextFromOperation(const Operation* op);

}  // namespace file

#endif  // FILE_BASE_OPERATION_COMPAT_H_
