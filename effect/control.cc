/*
 * Out-of-line parts of the control settings. They build the range failure status and format
 * numbers for it, and they explicitly instantiate the numeric settings whose formatter is defined
 * only here. The file also holds the string validation and the locked copy in and out of the image
 * setting. Every store takes the setting's writer lock, and every read takes its reader lock.
 */
#include "effect/control.h"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include "absl/strings/str_cat.h"
#include "util/task/status_macros.h"

namespace ombrix::effect {

namespace control_internal {

absl::Status OutOfRange(absl::string_view value_text) {
  // The status is built through the RET_CHECK slow path, so range failures carry the same Internal
  // code and check text as other RET_CHECK failures. The tests expect kInternal.
  return ::util::internal_status_macros_ret_check::RetCheckFailSlowPath(
             ABSL_LOC, "!(value < (*range_).first || value > (*range_).second)")
         << "Out of range control setting value: " << value_text;
}

}  // namespace control_internal

template <typename T>
std::string ControlSetting<
    T, std::enable_if_t<std::is_arithmetic_v<T> && !std::is_same_v<T, bool>>>::
    FormatValue(T value) {
  return absl::StrCat(value);
}

// FormatValue is defined only in this file, so the numeric kinds used by the control variant must
// be instantiated here or they will not link.
template class ControlSetting<int32_t>;
template class ControlSetting<float>;
template class ControlSetting<double>;

absl::Status ControlSetting<std::string>::IsValidValue(
    absl::string_view value) const {
  if (!possible_values_.has_value()) return absl::OkStatus();
  // The comparison is exact. "blur" and "Blur " do not match "Blur". With no list of possible
  // values, any string passes, the empty one included.
  RET_CHECK(std::find(possible_values_->begin(), possible_values_->end(),
                      value) != possible_values_->end())
      << "Invalid string control value: " << value;
  return absl::OkStatus();
}

absl::Status ControlSetting<std::string>::SetCurrentValue(std::string value) {
  // RET_CHECK_OK wraps the failure, so the message also carries the checked expression text next
  // to the value.
  RET_CHECK_OK(IsValidValue(value));
  StoreValue(std::move(value));
  return absl::OkStatus();
}

std::unique_ptr<orvanta::ImageFrame>
ControlSettingBase<orvanta::ImageFrame>::GetCurrentValue() const {
  // The copy is allocated before the lock is taken, so the lock covers only the pixel copy.
  auto copy = std::make_unique<orvanta::ImageFrame>();
  absl::ReaderMutexLock lock(&mutex_);
  if (!current_value_->IsEmpty()) {
    // A failed copy leaves `copy` empty, which the caller treats as unset.
    copy->CopyFrom(*current_value_,
                   orvanta::ImageFrame::kDefaultAlignmentBoundary)
        .IgnoreError();
  }
  return copy;
}

absl::Status ControlSettingBase<orvanta::ImageFrame>::CopyOrMoveFromImageFrame(
    const orvanta::ImageFrame& image) {
  // An empty image returns OK without locking, so a stored image stays as it was.
  if (image.IsEmpty()) return absl::OkStatus();
  absl::WriterMutexLock lock(&mutex_);
  return current_value_->CopyFrom(
      image, orvanta::ImageFrame::kDefaultAlignmentBoundary);
}

void ControlSettingBase<orvanta::ImageFrame>::CopyOrMoveFromImageFrame(
    orvanta::ImageFrame&& image) {
  // Unlike the const overload, this one moves in even an empty image and replaces the stored one.
  absl::WriterMutexLock lock(&mutex_);
  *current_value_ = std::move(image);
}

}  // namespace ombrix::effect
