/*
 * Decodes in-memory PNG data through libpng in two steps. CommonInitDecodePNG builds the decoder
 * in a DecodeContext, reads the header and sets transforms for the requested channel count and 8
 * or 16 bits. CommonFinishDecodePNG reads every row into the caller's buffer and frees the
 * decoder. libpng errors longjmp to the setjmp in each of the two recovery helpers, which then
 * return false, and every failure path frees libpng's structures. DecodePNGHeader runs only the
 * first step, to report the size, stored channel count, bit depth and text chunks.
 */
#include "image/wimage/image_wimage.h"

#include <cstring>
#include <limits>

#include "absl/strings/str_cat.h"
#include "compat/log/log.h"
#include "image/wimage/wimage_util.h"

namespace orvanta {
namespace image_wimage {
namespace {

void ErrorHandler(png_structp png_ptr, png_const_charp msg) {
  // The context is registered as the error pointer in CommonInitDecodePNG.
  auto* context = static_cast<DecodeContext*>(png_get_error_ptr(png_ptr));
  context->error_condition = true;
  VLOG(1) << "PNG error: " << msg;
  // Unwind ourselves: libpng's default would print to stderr first.
  png_longjmp(png_ptr, 1);
}

void WarningHandler(png_structp png_ptr, png_const_charp msg) {
  auto* context = static_cast<DecodeContext*>(png_get_error_ptr(png_ptr));
  // Bad data can warn once per chunk; one line per image is enough.
  if (context->warnings++ == 0) LOG(WARNING) << "PNG warning: " << msg;
}

void StringReader(png_structp png_ptr, png_bytep data, png_size_t length) {
  auto* context = static_cast<DecodeContext*>(png_get_io_ptr(png_ptr));
  // data_left is a 32-bit count, which is why CommonInitDecodePNG rejects inputs above INT32_MAX
  // bytes.
  if (static_cast<png_size_t>(context->data_left) < length) {
    std::memset(data, 0, length);
    context->error_condition = true;
    // Stop at the first short read: zeros would only feed libpng garbage
    // and an error per remaining row.
    png_error(png_ptr, "PNG read decoding error");
  }
  // png_error does not return, so this copy runs only when enough bytes remain.
  std::memcpy(data, context->data, length);
  context->data += length;
  context->data_left -= static_cast<int32_t>(length);
}

// User transform for 8-bit RGB(A) rows: writes gray (and alpha, when the
// output keeps it) packed to the context's channel count, in place.
void RgbToGray(png_structp png_ptr, png_row_infop row_info, png_bytep row) {
  auto* context =
      static_cast<DecodeContext*>(png_get_user_transform_ptr(png_ptr));
  // Works in place: each output pixel is no wider than its input, and the input bytes are read
  // before the writes, so no unread input is overwritten.
  const int in_channels = row_info->channels;
  const int out_channels = context->channels;
  for (png_uint_32 x = 0; x < row_info->width; ++x) {
    const png_bytep in = row + x * in_channels;
    const uint8_t gray = WImageUtil::RgbToGrayPixel(in[0], in[1], in[2]);
    const uint8_t alpha = in_channels == 4 ? in[3] : 0xFF;
    png_bytep out = row + x * out_channels;
    out[0] = gray;
    if (out_channels == 2) out[1] = alpha;
  }
}

void Destroy(DecodeContext* context) {
  if (context->png_ptr != nullptr) {
    // The info struct is passed only if it was created. Clearing both pointers afterwards makes a
    // repeated call do nothing.
    png_destroy_read_struct(&context->png_ptr,
                            context->info_ptr ? &context->info_ptr : nullptr,
                            nullptr);
  }
  context->png_ptr = nullptr;
  context->info_ptr = nullptr;
}

// The libpng calls of the header step. Holds no object with a destructor,
// as libpng errors longjmp out of it.
bool InitWithRecovery(DecodeContext* context, int desired_num_channels,
                      int desired_channel_bits) {
  png_structp png_ptr = context->png_ptr;
  // setjmp returns 0 on setup and non-zero after ErrorHandler's png_longjmp, so any libpng call
  // below may resume here.
  if (setjmp(png_jmpbuf(png_ptr))) {
    VLOG(1) << ": DecodePNG error trapped.";
    return false;
  }
  context->info_ptr = png_create_info_struct(png_ptr);
  if (context->info_ptr == nullptr || context->error_condition) {
    VLOG(1) << ": DecodePNG <- png_create_info_struct failed";
    return false;
  }
  png_infop info_ptr = context->info_ptr;
  png_set_read_fn(png_ptr, context, StringReader);
  png_read_info(png_ptr, info_ptr);
  int interlace = 0;
  png_get_IHDR(png_ptr, info_ptr, &context->width, &context->height,
               &context->bit_depth, &context->color_type, &interlace, nullptr,
               nullptr);
  if (context->error_condition) {
    VLOG(1) << ": DecodePNG <- error during header parsing.";
    return false;
  }
  if (context->width == 0 || context->height == 0) {
    VLOG(1) << ": DecodePNG <- invalid dimensions";
    return false;
  }
  const int color_type = context->color_type;
  const int bit_depth = context->bit_depth;
  const bool has_tRNS = png_get_valid(png_ptr, info_ptr, PNG_INFO_tRNS) != 0;
  // Odd counts (1 gray, 3 RGB) carry no alpha, so alpha and tRNS are dropped. Even counts (2, 4)
  // need alpha: it comes from tRNS or is an opaque filler, 255 for 8 bits or 65535 for 16.
  if (desired_num_channels % 2 == 1) {
    if ((color_type & PNG_COLOR_MASK_ALPHA) || has_tRNS) {
      png_set_strip_alpha(png_ptr);
    }
  } else if (!(color_type & PNG_COLOR_MASK_ALPHA)) {
    if (has_tRNS) {
      png_set_tRNS_to_alpha(png_ptr);
    } else {
      png_set_add_alpha(png_ptr, (1 << desired_channel_bits) - 1,
                        PNG_FILLER_AFTER);
    }
  }
  // Input of 8 bits or less for 16-bit output is widened after decoding, in CommonFinishDecodePNG.
  if (desired_channel_bits == 8 && bit_depth > 8) png_set_strip_16(png_ptr);
  context->need_to_synthesize_16 =
      bit_depth <= 8 && desired_channel_bits == 16;
  png_set_packing(png_ptr);
  // More than one pass for interlaced images; FinishWithRecovery rereads every row on each pass.
  context->num_passes = png_set_interlace_handling(png_ptr);
  if (desired_channel_bits == 16) {
    constexpr uint16_t kOne = 1;
    // True on little-endian hosts. PNG stores 16-bit samples big-endian, so the swap yields native
    // order.
    if (*reinterpret_cast<const uint8_t*>(&kOne) == 1) png_set_swap(png_ptr);
  }
  // Palette images become RGB and then take the colour branch below.
  if (color_type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png_ptr);
  if (color_type & PNG_COLOR_MASK_COLOR) {
    if (desired_num_channels < 3) {
      // Plain 8-bit RGB uses RgbToGray. Other colour inputs use libpng's fixed-point conversion.
      if (color_type == PNG_COLOR_TYPE_RGB && bit_depth == 8) {
        png_set_read_user_transform_fn(png_ptr, RgbToGray);
        // Declares the transform's output as 8 bits with desired_num_channels channels, so libpng
        // sizes rows to match.
        png_set_user_transform_info(png_ptr, context, 8,
                                    desired_num_channels);
      } else {
        png_set_rgb_to_gray_fixed(png_ptr, 1, 29900, 58700);
      }
    }
  } else {
    if (bit_depth < 8) {
      png_set_expand_gray_1_2_4_to_8(png_ptr);
      png_set_expand(png_ptr);
    }
    if (desired_num_channels > 2) png_set_gray_to_rgb(png_ptr);
  }
  // Applies the chosen transforms to info_ptr, so row reads use the transformed layout.
  png_read_update_info(png_ptr, info_ptr);
  return true;
}

bool FinishWithRecovery(uint8_t* data, int row_bytes,
                        DecodeContext* context) {
  png_structp png_ptr = context->png_ptr;
  if (setjmp(png_jmpbuf(png_ptr))) {
    VLOG(1) << ": DecodePNG error trapped.";
    return false;
  }
  // libpng combines the interlace passes into data. row_bytes must cover one transformed row, or
  // twice that when 16 bits are synthesized.
  for (int pass = 0; pass < context->num_passes; ++pass) {
    for (png_uint_32 row = 0; row < context->height; ++row) {
      png_read_row(png_ptr, data + static_cast<int64_t>(row) * row_bytes,
                   nullptr);
    }
  }
  // Also consumes the chunks after the image data; an error flagged in the context still fails the
  // decode.
  png_read_end(png_ptr, context->info_ptr);
  return !context->error_condition;
}

}  // namespace

absl::Status CommonInitDecodePNG(absl::string_view data,
                                 int desired_num_channels,
                                 int desired_channel_bits,
                                 DecodeContext* context) {
  // Arguments are checked before *context is reset, so bad arguments leave it untouched.
  if (desired_channel_bits != 8 && desired_channel_bits != 16) {
    return absl::InvalidArgumentError(
        absl::StrCat("desired_channel_bits = ", desired_channel_bits));
  }
  if (desired_num_channels < 1 || desired_num_channels > 4) {
    return absl::InvalidArgumentError(
        absl::StrCat("desired_num_channels = ", desired_num_channels));
  }
  if (data.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
    return absl::InvalidArgumentError("PNG data larger than 2 GiB");
  }
  *context = DecodeContext();
  context->data = reinterpret_cast<const uint8_t*>(data.data());
  context->data_left = static_cast<int32_t>(data.size());
  context->channels = desired_num_channels;
  // The context is the error pointer for both handlers and, through png_set_read_fn, the read
  // pointer for StringReader.
  context->png_ptr = png_create_read_struct(PNG_LIBPNG_VER_STRING, context,
                                            ErrorHandler, WarningHandler);
  if (context->png_ptr == nullptr) {
    VLOG(1) << ": DecodePNG <- png_create_read_struct failed";
    return absl::InternalError("Cannot create a PNG decoder");
  }
  // Destroy frees the partly built decoder, so a failed init leaves nothing for the caller to
  // free.
  if (!InitWithRecovery(context, desired_num_channels, desired_channel_bits)) {
    Destroy(context);
    return absl::InvalidArgumentError("Cannot read the PNG header");
  }
  return absl::OkStatus();
}

absl::Status CommonFinishDecodePNG(uint8_t* data, int row_bytes,
                                   DecodeContext* context) {
  // Frees any decoder still attached.
  if (data == nullptr || context->png_ptr == nullptr) {
    CommonFreeDecodePNG(context);
    return absl::InvalidArgumentError("No PNG decode to finish");
  }
  const bool ok = FinishWithRecovery(data, row_bytes, context);
  // Destroy clears only the two libpng pointers, so width, height and the widening flag stay
  // readable below.
  Destroy(context);
  if (!ok) return absl::InvalidArgumentError("Cannot decode the PNG data");
  // Each 8-bit sample times 257 becomes 16 bits, so 128 becomes 32896 and 255 becomes 65535.
  // Values are stored in native byte order, matching the swap applied to real 16-bit input.
  if (context->need_to_synthesize_16) {
    // Widen from the end so that no byte is overwritten before it is read.
    const int64_t samples =
        static_cast<int64_t>(context->width) * context->channels;
    for (int64_t row = static_cast<int64_t>(context->height) - 1; row >= 0;
         --row) {
      uint8_t* p8 = data + row * row_bytes;
      for (int64_t i = samples - 1; i >= 0; --i) {
        // Rows need not be 2-byte aligned.
        const uint16_t wide = p8[i] * 257;
        std::memcpy(p8 + 2 * i, &wide, sizeof(wide));
      }
    }
  }
  return absl::OkStatus();
}

void CommonFreeDecodePNG(DecodeContext* context) { Destroy(context); }

absl::Status DecodePNGHeader(
    absl::string_view data, int* width, int* height, int* channels,
    int* channel_bit_depth,
    std::vector<std::pair<std::string, std::string>>* text) {
  DecodeContext context;
  // The requested 1 channel and 16 bits only shape transforms that no row read uses here. The
  // reported values come from the stored header.
  if (absl::Status s = CommonInitDecodePNG(data, 1, 16, &context); !s.ok()) {
    return s;
  }
  // The outputs are int, while libpng dimensions are unsigned 32-bit.
  if (context.width > static_cast<png_uint_32>(
                          std::numeric_limits<int>::max()) ||
      context.height > static_cast<png_uint_32>(
                           std::numeric_limits<int>::max())) {
    CommonFreeDecodePNG(&context);
    return absl::InvalidArgumentError("PNG dimensions out of range");
  }
  if (width != nullptr) *width = static_cast<int>(context.width);
  if (height != nullptr) *height = static_cast<int>(context.height);
  // The bit depth as stored, before any stripping or widening.
  if (channel_bit_depth != nullptr) *channel_bit_depth = context.bit_depth;
  if (channels != nullptr) {
    switch (context.color_type) {
      case PNG_COLOR_TYPE_GRAY:
        *channels = 1;
        break;
      case PNG_COLOR_TYPE_RGB:
        *channels = 3;
        break;
      case PNG_COLOR_TYPE_PALETTE:
        *channels = png_get_valid(context.png_ptr, context.info_ptr,
                                  PNG_INFO_tRNS)
                        ? 4
                        : 3;
        break;
      case PNG_COLOR_TYPE_GRAY_ALPHA:
        *channels = 2;
        break;
      case PNG_COLOR_TYPE_RGB_ALPHA:
        *channels = 4;
        break;
      default:
        *channels = 0;
    }
  }
  if (text != nullptr) {
    text->clear();
    png_textp chunks = nullptr;
    // The chunks live in libpng's info struct, so each string is copied before CommonFreeDecodePNG
    // releases it.
    const int count =
        png_get_text(context.png_ptr, context.info_ptr, &chunks, nullptr);
    for (int i = 0; i < count; ++i) {
      // libpng terminates both; text_length is 0 for international text.
      text->emplace_back(chunks[i].key,
                         chunks[i].text != nullptr ? chunks[i].text : "");
    }
  }
  // Frees the decoder on success, as on each error path above.
  CommonFreeDecodePNG(&context);
  return absl::OkStatus();
}

}  // namespace image_wimage
}  // namespace orvanta
