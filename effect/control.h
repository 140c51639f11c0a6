#ifndef EFFECT_CONTROL_H_
#define EFFECT_CONTROL_H_

#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/strings/string_view.h"
#include "absl/synchronization/mutex.h"
#include "effect/color.pb.h"
#include "effect/runtime_options.pb.h"
#include "framework/formats/image_frame.h"
#include "gpu/gpu_buffer.h"

namespace ombrix::effect {

// The current value of one control. Reads and stores may come from any
// thread; each setting has its own reader/writer mutex, held only while the
// value is copied in or out.
template <typename T>
class ControlSettingBase {
 public:
  explicit ControlSettingBase(T default_value)
      : current_value_(default_value), default_value_(std::move(default_value)) {}
  ControlSettingBase(const ControlSettingBase&) = delete;
  ControlSettingBase& operator=(const ControlSettingBase&) = delete;

  T GetCurrentValue() const {
    absl::ReaderMutexLock lock(&mutex_);
    return current_value_;
  }
  const T& GetDefaultValue() const { return default_value_; }

 protected:
  // Unchecked store; the subclass validates first.
  void StoreValue(T value) {
    absl::WriterMutexLock lock(&mutex_);
    current_value_ = std::move(value);
  }

 private:
  mutable absl::Mutex mutex_;
  T current_value_ ABSL_GUARDED_BY(mutex_);
  const T default_value_;
};

// The image kind keeps its pixels in one image that stores change in place;
// it has no default.
template <>
class ControlSettingBase<orvanta::ImageFrame> {
 public:
  ControlSettingBase() = default;
  ControlSettingBase(const ControlSettingBase&) = delete;
  ControlSettingBase& operator=(const ControlSettingBase&) = delete;

  // A copy of the stored image with rows aligned to 16 bytes, or an empty
  // image when none is stored.
  std::unique_ptr<orvanta::ImageFrame> GetCurrentValue() const;

  // Copies the pixels in; an empty image leaves the stored one untouched.
  absl::Status CopyOrMoveFromImageFrame(const orvanta::ImageFrame& image);
  void CopyOrMoveFromImageFrame(orvanta::ImageFrame&& image);

 private:
  mutable absl::Mutex mutex_;
  const std::shared_ptr<orvanta::ImageFrame> current_value_
      ABSL_PT_GUARDED_BY(mutex_) = std::make_shared<orvanta::ImageFrame>();
};

template <typename T, typename Enable = void>
class ControlSetting : public ControlSettingBase<T> {
 public:
  using ControlSettingBase<T>::ControlSettingBase;
};

namespace control_internal {
// The range failure, with the value as text.
absl::Status OutOfRange(absl::string_view value_text);
}  // namespace control_internal

// Integer, float and double controls, optionally bounded (inclusive). A
// float or double store refuses NaN and infinities whether or not a range is
// set, so shaders never see them.
template <typename T>
class ControlSetting<
    T, std::enable_if_t<std::is_arithmetic_v<T> && !std::is_same_v<T, bool>>>
    : public ControlSettingBase<T> {
 public:
  explicit ControlSetting(T default_value,
                          std::optional<std::pair<T, T>> range = std::nullopt)
      : ControlSettingBase<T>(default_value), range_(std::move(range)) {}

  // Fails with "Out of range control setting value: " and keeps the value.
  absl::Status SetCurrentValue(T value) {
    bool valid = !range_.has_value() ||
                 !(value < (*range_).first || value > (*range_).second);
    if constexpr (std::is_floating_point_v<T>) {
      valid = valid && std::isfinite(value);
    }
    if (!valid) return control_internal::OutOfRange(FormatValue(value));
    this->StoreValue(value);
    return absl::OkStatus();
  }

  const std::optional<std::pair<T, T>>& range() const { return range_; }

 private:
  static std::string FormatValue(T value);

  const std::optional<std::pair<T, T>> range_;
};

// Bool controls have no range and no setter.
template <>
class ControlSetting<bool> : public ControlSettingBase<bool> {
 public:
  using ControlSettingBase<bool>::ControlSettingBase;
};

// String controls; with possible values, only those (exact, case-sensitive)
// are accepted. Mode controls are string controls whose possible values are
// the mode names.
template <>
class ControlSetting<std::string> : public ControlSettingBase<std::string> {
 public:
  explicit ControlSetting(
      std::string default_value,
      std::optional<std::vector<std::string>> possible_values = std::nullopt)
      : ControlSettingBase<std::string>(std::move(default_value)),
        possible_values_(std::move(possible_values)) {}

  // Fails with "Invalid string control value: ".
  absl::Status IsValidValue(absl::string_view value) const;
  // Fails as IsValidValue does and keeps the value.
  absl::Status SetCurrentValue(std::string value);

 private:
  const std::optional<std::vector<std::string>> possible_values_;
};

// GPU buffer and image controls: a required one fails every tick until it
// holds a value.
template <>
class ControlSetting<orvanta::GpuBuffer>
    : public ControlSettingBase<orvanta::GpuBuffer> {
 public:
  explicit ControlSetting(bool is_required)
      : ControlSettingBase<orvanta::GpuBuffer>(orvanta::GpuBuffer()),
        is_required_(is_required) {}
  bool is_required() const { return is_required_; }

 private:
  const bool is_required_;
};

template <>
class ControlSetting<orvanta::ImageFrame>
    : public ControlSettingBase<orvanta::ImageFrame> {
 public:
  explicit ControlSetting(bool is_required) : is_required_(is_required) {}
  bool is_required() const { return is_required_; }

 private:
  const bool is_required_;
};

// A control of one of nine kinds; the index tells the kind, and users of the
// control map rely on these index values.
using ControlSettingVariant =
    std::variant<ControlSetting<int32_t>,              // 0
                 ControlSetting<float>,                // 1
                 ControlSetting<bool>,                 // 2
                 ControlSetting<std::string>,          // 3, also modes
                 ControlSetting<RuntimeOptionsProto>,  // 4
                 ControlSetting<orvanta::GpuBuffer>,   // 5
                 ControlSetting<orvanta::ImageFrame>,  // 6
                 ControlSetting<ColorProto>,           // 7
                 ControlSetting<double>>;              // 8

}  // namespace ombrix::effect

#endif  // EFFECT_CONTROL_H_
