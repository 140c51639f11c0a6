// Makes the common format messages known to the packet layer at load:
// packets of them can be made by message name, and the matrix types carry
// their registered type names.

#include <vector>

#include "framework/formats/body_rig.pb.h"
#include "framework/formats/classification.pb.h"
#include "framework/formats/landmark.pb.h"
#include "framework/formats/matrix.h"
#include "framework/formats/matrix_data.pb.h"
#include "framework/formats/time_series_header.pb.h"
#include "framework/message_holder_registry.h"
#include "framework/type_map.h"

namespace orvanta {
namespace {

using MatrixVector = std::vector<Matrix>;

}  // namespace

KAVEMI_REGISTER_MESSAGE_HOLDER(::kavemi::ClassificationList);
KAVEMI_REGISTER_MESSAGE_HOLDER(::kavemi::LandmarkList);
KAVEMI_REGISTER_MESSAGE_HOLDER(::kavemi::JointList);
KAVEMI_REGISTER_MESSAGE_HOLDER(::kavemi::MatrixData);
KAVEMI_REGISTER_MESSAGE_HOLDER(::kavemi::TimeSeriesHeader);

KAVEMI_REGISTER_TYPE(::orvanta::Matrix, "::Eigen::Matrix<float,-1,-1,0,-1,-1>",
                     nullptr, nullptr);
KAVEMI_REGISTER_TYPE(::kavemi::MatrixData, "::kavemi::MatrixData", nullptr,
                     nullptr);
KAVEMI_REGISTER_TYPE(MatrixVector,
                     "::std::vector<::Eigen::Matrix<float,-1,-1,0,-1,-1>>",
                     nullptr, nullptr);

}  // namespace orvanta
