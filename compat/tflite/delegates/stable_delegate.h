#ifndef COMPAT_TFLITE_DELEGATES_STABLE_DELEGATE_H_
#define COMPAT_TFLITE_DELEGATES_STABLE_DELEGATE_H_

// What a stable delegate library exports: one descriptor object, with C
// linkage, named by kStableDelegateSymbol:
//
//   extern "C" const OrvStableDelegateDescriptor orv_stable_delegate = {
//       ORV_STABLE_DELEGATE_ABI_VERSION, "my_delegate", "1.0",
//       &CreateMyDelegate, &DestroyMyDelegate, &MyDelegateErrno};
//
// The loader refuses a library without it, or with another ABI version, or
// with a missing function. The library stays loaded as long as any delegate
// it created.
//
// The calls:
// - `create` gets the parsed settings table of the settings file, which
//   lives only during the call (copy what is needed), and returns a new
//   delegate that the caller releases with `destroy`, or null on failure.
//   It may be called on any thread, and more than once.
// - `destroy` releases a delegate from `create`, after every interpreter
//   that used it is gone.
// - `get_errno` returns the delegate's last error number (0: none).

#include <cstdint>

#include "tensorflow/lite/c/common.h"

namespace tflite {
struct TFLiteSettings;
}  // namespace tflite

// Changes whenever the descriptor's layout or the calls' meaning change.
#define ORV_STABLE_DELEGATE_ABI_VERSION 1

extern "C" {

struct OrvStableDelegateDescriptor {
  int32_t abi_version;  // ORV_STABLE_DELEGATE_ABI_VERSION
  const char* name;
  const char* version;
  TfLiteDelegate* (*create)(const tflite::TFLiteSettings* settings);
  void (*destroy)(TfLiteDelegate* delegate);
  int (*get_errno)(TfLiteDelegate* delegate);
};

}  // extern "C"

namespace tflite::delegates::utils {

inline constexpr char kStableDelegateSymbol[] = "orv_stable_delegate";

}  // namespace tflite::delegates::utils

#endif  // COMPAT_TFLITE_DELEGATES_STABLE_DELEGATE_H_
