#ifndef STRINGS_OSTRINGSTREAM_H_
#define STRINGS_OSTRINGSTREAM_H_

#include <ostream>
#include <streambuf>
#include <string>

namespace strings {

// An output stream that appends everything written to a caller's string, so
// the text never passes through an intermediate buffer. The target must
// outlive the stream. The stream never enters a failed state.
class OStringStream : public std::ostream {
 public:
  explicit OStringStream(std::string* target);
  OStringStream(const OStringStream&) = delete;
  OStringStream& operator=(const OStringStream&) = delete;

  std::string* str() { return buf_.target(); }

 private:
  class Buf : public std::streambuf {
   public:
    explicit Buf(std::string* target) : target_(target) {}
    std::string* target() { return target_; }

   protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;

   private:
    std::string* target_;
  };

  Buf buf_;
};

}  // namespace strings

#endif  // STRINGS_OSTRINGSTREAM_H_
