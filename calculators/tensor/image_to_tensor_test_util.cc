/*
 * Registers RunInProcessCalculator so that test graphs can name it.
 */
#include "calculators/tensor/image_to_tensor_test_util.h"

namespace orvanta {

REGISTER_CALCULATOR(RunInProcessCalculator);

}  // namespace orvanta
