#ifndef STATS_TALLIO_CID_H_
#define STATS_TALLIO_CID_H_

// A statistics context identifier: three text parts joined by "+", kept in
// one allocation with the offsets of both separators. At most 32,767 bytes:
// a longer identifier is cut, last part first, and keeps both separators.

#include <cstdint>

#include "absl/strings/string_view.h"

namespace stats_tallio {

class CID {
 public:
  // The identifier of three empty parts, "++".
  static const CID kCIDEmpty;

  // Empty: no text.
  CID() = default;
  CID(const CID& other);
  CID& operator=(const CID& other);
  CID(CID&& other) noexcept;
  CID& operator=(CID&& other) noexcept;
  ~CID();

  // Replaces the text by `one` + "+" + `two` + "+" + `three`, cut to fit.
  void Build(absl::string_view one, absl::string_view two,
             absl::string_view three);

  // Becomes a copy of `other`, written into the buffer this identifier owns
  // when that holds `other`'s text, else into a new one (the old one is
  // freed). An empty `other` (no text or "++") leaves no text.
  void AssignReusingBuffer(const CID& other);

  // True for no text and for "++".
  bool Empty() const;

  absl::string_view text() const { return absl::string_view(data_, length_); }

 private:
  // Refers to static text it does not own.
  constexpr CID(const char* data, int16_t length, int16_t end_one,
                int16_t end_two)
      : data_(const_cast<char*>(data)),
        end_one_(end_one),
        end_two_(end_two),
        length_(length) {}

  void Release();

  // Not zero-terminated.
  char* data_ = nullptr;
  // Size of the allocation behind data_; negative when data_ is not owned.
  int16_t owned_size_ = -1;
  // Offsets just past the first and the second "+".
  int16_t end_one_ = 0;
  int16_t end_two_ = 0;
  int16_t length_ = 0;
};

}  // namespace stats_tallio

#endif  // STATS_TALLIO_CID_H_
