#ifndef COMPAT_TFLITE_OP_RESOLVER_H_
#define COMPAT_TFLITE_OP_RESOLVER_H_

#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "compat/tflite/c_api.h"

namespace tflite {

// The schema's operator numbers; declared here so that resolvers do not pull
// the whole generated schema into every file that names one.
enum BuiltinOperator : int32_t;

namespace impl {
class InterpreterBuilder;
}

// Maps the operators of a model to kernels.
class OpResolver {
 public:
  virtual ~OpResolver() = default;
  virtual const TfLiteRegistration* FindOp(BuiltinOperator op,
                                           int version) const = 0;
  virtual const TfLiteRegistration* FindOp(const char* op,
                                           int version) const = 0;
};

// A resolver that holds exactly the kernels added to it. Registrations are
// copied; the callbacks they point at must stay valid while interpreters
// built with the resolver live (static registrations are the rule).
class MutableOpResolver : public OpResolver {
 public:
  const TfLiteRegistration* FindOp(BuiltinOperator op,
                                   int version) const override;
  const TfLiteRegistration* FindOp(const char* op, int version) const override;

  void AddBuiltin(BuiltinOperator op, const TfLiteRegistration* registration,
                  int version = 1);
  void AddBuiltin(BuiltinOperator op, const TfLiteRegistration* registration,
                  int min_version, int max_version);
  void AddCustom(const char* name, const TfLiteRegistration* registration,
                 int version = 1);
  void AddCustom(const char* name, const TfLiteRegistration* registration,
                 int min_version, int max_version);
  // Adds every registration of `other`, replacing ours of the same key.
  void AddAll(const MutableOpResolver& other);

 private:
  friend class impl::InterpreterBuilder;

  std::map<std::pair<int, int>, TfLiteRegistration> builtins_;
  // Keys own the custom names that the registrations point at.
  std::map<std::pair<std::string, int>, TfLiteRegistration> customs_;
};

}  // namespace tflite

#endif  // COMPAT_TFLITE_OP_RESOLVER_H_
