/*
 * Compares one-hop messages, then entry counts, then entries pairwise, and returns false at the
 * first difference; checking the counts first keeps the indices into b in range.
 */
#include "security/kelpar/kelpar_equal.h"

namespace kelpar {

bool IsEqual(const Kelpar& a, const Kelpar& b) {
  if (a.one_hop_message() != b.one_hop_message()) return false;
  if (a.signature_and_message_size() != b.signature_and_message_size()) {
    return false;
  }
  for (int i = 0; i < a.signature_and_message_size(); ++i) {
    if (a.signature_and_message(i) != b.signature_and_message(i)) return false;
  }
  return true;
}

}  // namespace kelpar
