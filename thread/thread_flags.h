/*
 * Declares the thread library's command-line flags so other files can read them with
 * absl::GetFlag.
 */
#ifndef THREAD_THREAD_FLAGS_H_
#define THREAD_THREAD_FLAGS_H_

#include <cstdint>

#include "absl/flags/declare.h"

ABSL_DECLARE_FLAG(int32_t, default_thread_stack_size);
ABSL_DECLARE_FLAG(int32_t, default_thread_stack_guard);
ABSL_DECLARE_FLAG(bool, watch_pthread_manager);
ABSL_DECLARE_FLAG(bool, watch_thread_liveness);
ABSL_DECLARE_FLAG(bool, use_thread_subcontainers);
ABSL_DECLARE_FLAG(bool, use_io_priority);
ABSL_DECLARE_FLAG(int32_t, exit_timeout_seconds);

#endif  // THREAD_THREAD_FLAGS_H_
