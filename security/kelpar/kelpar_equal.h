#ifndef SECURITY_KELPAR_KELPAR_EQUAL_H_
#define SECURITY_KELPAR_KELPAR_EQUAL_H_

#include "security/kelpar/proto/core/kelpar_core.pb.h"

namespace kelpar {

// True when both tokens hold the same bytes: equal one-hop messages (an unset
// one counts as empty) and equal signature-and-message entries, pairwise in
// order. Unknown fields take no part. Compares only; never logs the tokens.
bool IsEqual(const Kelpar& a, const Kelpar& b);

}  // namespace kelpar

#endif  // SECURITY_KELPAR_KELPAR_EQUAL_H_
