#ifndef FRAMEWORK_FORMATS_MATRIX_H_
#define FRAMEWORK_FORMATS_MATRIX_H_

#include "Eigen/Core"

namespace orvanta {

// The framework's dense float matrix (column-major, dynamic size).
using Matrix = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic>;

}  // namespace orvanta

#endif  // FRAMEWORK_FORMATS_MATRIX_H_
