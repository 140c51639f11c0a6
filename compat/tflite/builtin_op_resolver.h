#ifndef COMPAT_TFLITE_BUILTIN_OP_RESOLVER_H_
#define COMPAT_TFLITE_BUILTIN_OP_RESOLVER_H_

#include "compat/tflite/op_resolver.h"

namespace tflite {
namespace ops {
namespace builtin {

// Every builtin operator of the runtime plus what is added to it. The
// builtin kernels live inside the runtime library and are not enumerable:
// FindOp answers only for registrations added here, while interpreters built
// with this resolver resolve every builtin operator.
class BuiltinOpResolver : public MutableOpResolver {
 public:
  BuiltinOpResolver() = default;
};

// Same kernels; asks for no default delegate. The runtime library applies
// none of its own to interpreters we build, so both resolvers behave alike.
class BuiltinOpResolverWithoutDefaultDelegates : public BuiltinOpResolver {
 public:
  BuiltinOpResolverWithoutDefaultDelegates() = default;
};

}  // namespace builtin
}  // namespace ops
}  // namespace tflite

#endif  // COMPAT_TFLITE_BUILTIN_OP_RESOLVER_H_
