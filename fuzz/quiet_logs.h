#ifndef FUZZ_QUIET_LOGS_H_
#define FUZZ_QUIET_LOGS_H_

namespace orvanta::fuzz {

// Silences our logs and protobuf's: every rejected input logs its reason,
// and a fuzzing run would print little else.
void QuietLogs();

}  // namespace orvanta::fuzz

#endif  // FUZZ_QUIET_LOGS_H_
