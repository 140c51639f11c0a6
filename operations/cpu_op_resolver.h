#ifndef OPERATIONS_CPU_OP_RESOLVER_H_
#define OPERATIONS_CPU_OP_RESOLVER_H_

#include "compat/tflite/builtin_op_resolver.h"

// Adds the graph framework's custom CPU kernels to `resolver`, which must
// not be null.
extern "C" void Orvanta_RegisterTfLiteOpResolver(
    tflite::MutableOpResolver* resolver);

namespace orvanta {

// Every builtin operator plus the graph framework's custom CPU kernels.
class CpuOpResolver
    : public tflite::ops::builtin::BuiltinOpResolverWithoutDefaultDelegates {
 public:
  CpuOpResolver();
};

// Every builtin operator plus the names of the custom operations that a GPU
// back end runs: models holding them resolve; their nodes do not run on the
// CPU.
class OpResolver
    : public tflite::ops::builtin::BuiltinOpResolverWithoutDefaultDelegates {
 public:
  OpResolver();
};

}  // namespace orvanta

namespace research::nubrix {

// Every builtin operator plus the model toolkit's custom kernels.
class CpuOpResolver
    : public tflite::ops::builtin::BuiltinOpResolverWithoutDefaultDelegates {
 public:
  CpuOpResolver();
};

}  // namespace research::nubrix

#endif  // OPERATIONS_CPU_OP_RESOLVER_H_
