/*
 * Decodes in-memory JPEG data with libjpeg into gray, RGB or RGBA rows, or reads just the header's
 * size. A custom source feeds the buffer, optionally adding an end-of-image marker when truncated
 * input runs out. Library errors longjmp back to a setjmp in the decode and become statuses, and a
 * progress monitor ends decodes with too many scans. Everything a decode changes lives in a
 * heap-held DecodeState, so it is defined after a jump. CMYK is converted to RGB row by row,
 * 4-component output is widened in place from RGB, and oversized images are rejected before any
 * pixel buffer exists.
 */
#include "util/jpeg/jpeg_mem.h"

#include <setjmp.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

// jpeglib.h needs size_t and FILE declared first.
#include <jerror.h>
#include <jpeglib.h>

#include "absl/flags/flag.h"
#include "absl/strings/str_cat.h"
#include "compat/log/log.h"

ABSL_FLAG(bool, fancy_upscaling, true,
          "If true, decoder will use a slower but nicer upscaling of the "
          "chroma planes (yuv420/422 only).");
ABSL_FLAG(bool, try_recover_truncated_jpeg, false,
          "If true, missing line of truncated files will attempted a recovery "
          "by filling the missing parts. No guarantee.");
// Controls the warning and error logging in OutputMessage and jpeg_catch_error; ProgressMonitor
// logs regardless.
ABSL_FLAG(bool, jpeg_output_error_messages, true,
          "If false, don't print anything in case of error. The main case "
          "where this flag is useful is for limiting the output size during "
          "fuzzing.");
// When positive, this only tightens kMaxDecodedPixels, as CheckPixelCount takes the smaller of the
// two.
ABSL_FLAG(int32_t, jpeg_max_size, 0,
          "If positive, reject decompression of images with width*height "
          "greater than this. Useful to avoid jpeg bombs (huge output images) "
          "when fuzzing.");

namespace orvanta {
namespace jpeg {
namespace {

// At 1.0, any decode that stops before the last line fails with DataLoss.
constexpr float kMinDecodedFraction = 1.0f;
const JOCTET kEndOfImage[2] = {0xFF, JPEG_EOI};

// Error manager whose error exit unwinds to the decode's recovery point
// with the library's message kept for the status.
struct CatchingErrorManager {
  // pub comes first so the cinfo->err pointer, which points at pub, can be cast back to the whole
  // struct.
  jpeg_error_mgr pub;
  jmp_buf recovery;
  // Filled just before a longjmp and read by the setjmp branch to build the status text.
  char message[JMSG_LENGTH_MAX];
};

// Installed as output_message, which libjpeg calls for warnings; error_exit is replaced
// separately.
void OutputMessage(j_common_ptr cinfo) {
  if (!absl::GetFlag(FLAGS_jpeg_output_error_messages)) return;
  char buffer[JMSG_LENGTH_MAX];
  (*cinfo->err->format_message)(cinfo, buffer);
  LOG(WARNING) << "libjpeg: " << buffer;
}

void jpeg_catch_error(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<CatchingErrorManager*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  if (absl::GetFlag(FLAGS_jpeg_output_error_messages)) {
    LOG(ERROR) << "libjpeg: " << err->message;
  }
  // error_exit must not return, so control goes back to the setjmp in DecodeWithRecovery or
  // GetImageSize.
  longjmp(err->recovery, 1);
}

void ProgressMonitor(j_common_ptr cinfo) {
  auto* dinfo = reinterpret_cast<j_decompress_ptr>(cinfo);
  // libjpeg calls this periodically during the decode. Only once the scan number reaches kMaxScans
  // does it take the same longjmp path as an error.
  if (dinfo->input_scan_number < kMaxScans) return;
  auto* err = reinterpret_cast<CatchingErrorManager*>(cinfo->err);
  std::snprintf(err->message, sizeof(err->message),
                "Scan number limit %d reached.  Probably malicious input. "
                "Aborting decode.",
                kMaxScans);
  LOG(ERROR) << err->message;
  longjmp(err->recovery, 1);
}

struct MemSource {
  jpeg_source_mgr pub;
  const JOCTET* data;
  size_t size;
  // Ensures the end-of-image marker is fed at most once; the next time the buffer runs dry it is a
  // read error.
  bool end_inserted;
};

void MemInitSource(j_decompress_ptr cinfo) {
  auto* src = reinterpret_cast<MemSource*>(cinfo->src);
  src->pub.next_input_byte = src->data;
  src->pub.bytes_in_buffer = src->size;
  src->end_inserted = false;
}

boolean MemFillInputBuffer(j_decompress_ptr cinfo) {
  auto* src = reinterpret_cast<MemSource*>(cinfo->src);
  if (src->pub.bytes_in_buffer > 0) {
    return absl::GetFlag(FLAGS_try_recover_truncated_jpeg);
  }
  if (src->pub.next_input_byte == src->data) {
    ERREXIT(cinfo, JERR_INPUT_EMPTY);
  }
  // On the first exhaustion with recovery on, it warns and feeds the two-byte end-of-image marker,
  // so the library sees the image end instead of failing.
  if (!src->end_inserted && absl::GetFlag(FLAGS_try_recover_truncated_jpeg)) {
    WARNMS(cinfo, JWRN_JPEG_EOF);
    src->pub.next_input_byte = kEndOfImage;
    src->pub.bytes_in_buffer = 2;
    src->end_inserted = true;
    return TRUE;
  }
  // ERREXIT calls the error manager's exit, which longjmps, so the return below is never reached.
  ERREXIT(cinfo, JERR_FILE_READ);
  return FALSE;
}

void MemSkipInputData(j_decompress_ptr cinfo, long num_bytes) {
  auto* src = reinterpret_cast<MemSource*>(cinfo->src);
  // The skip is clamped to what is buffered. Skipping past the end leaves 0 bytes, so the next
  // read calls fill_input_buffer.
  const size_t n =
      std::min(static_cast<size_t>(num_bytes), src->pub.bytes_in_buffer);
  src->pub.next_input_byte += n;
  src->pub.bytes_in_buffer -= n;
}

// The buffer belongs to the caller, so there is nothing to release.
void MemTermSource(j_decompress_ptr) {}

// Installs a source over `size` bytes at `data`, which must outlive the
// decompressor's use of it.
void JPEGMemSrc(j_decompress_ptr cinfo, MemSource* src, const void* data,
                size_t size) {
  src->pub.init_source = MemInitSource;
  src->pub.fill_input_buffer = MemFillInputBuffer;
  src->pub.skip_input_data = MemSkipInputData;
  src->pub.resync_to_restart = jpeg_resync_to_restart;
  src->pub.term_source = MemTermSource;
  // Stays empty until init_source points it at data and size.
  src->pub.next_input_byte = nullptr;
  src->pub.bytes_in_buffer = 0;
  src->data = static_cast<const JOCTET*>(data);
  src->size = size;
  src->end_inserted = false;
  cinfo->src = &src->pub;
}

absl::Status CheckPixelCount(int64_t width, int64_t height) {
  int64_t limit = kMaxDecodedPixels;
  const int32_t flag_limit = absl::GetFlag(FLAGS_jpeg_max_size);
  if (flag_limit > 0) limit = std::min<int64_t>(limit, flag_limit);
  // The 64-bit product matters: JPEG dimensions can reach 65535, and 65535 * 65535 is about
  // 4.29e9, beyond int32.
  if (width * height > limit) {
    return absl::ResourceExhaustedError(
        absl::StrCat("JPEG image of ", width, "x", height,
                     " pixels exceeds the limit of ", limit, " pixels"));
  }
  return absl::OkStatus();
}

// Everything a decode changes lives here, outside the frame that calls
// setjmp, so that it is well defined after the library unwinds.
struct DecodeState {
  const void* data;
  size_t size;
  int ratio;
  int components;
  int stride;
  uint8_t* dest;                       // Borrowed, or owned_dest's.
  std::unique_ptr<uint8_t[]> owned_dest;
  int width = 0;
  int height = 0;
  int64_t warnings = 0;
  float fraction = 0;
  absl::Status status;
  // The libjpeg structs live in the same heap block, so the pointers between them stay valid
  // throughout the decode.
  jpeg_decompress_struct cinfo;
  CatchingErrorManager err;
  MemSource src;
  jpeg_progress_mgr progress;
};

void InstallErrorManager(DecodeState* s) {
  // cinfo.err must be set before jpeg_create_decompress. The empty message covers jumps that never
  // format one.
  s->cinfo.err = jpeg_std_error(&s->err.pub);
  s->err.pub.error_exit = jpeg_catch_error;
  s->err.pub.output_message = OutputMessage;
  s->err.message[0] = '\0';
}

// Returns false with `s->status` set on failure. Holds no object with a
// destructor, as libjpeg errors longjmp out of the middle of it.
bool DecodeWithRecovery(DecodeState* s) {
  jpeg_decompress_struct* cinfo = &s->cinfo;
  InstallErrorManager(s);
  // setjmp returns nonzero only after a longjmp. Every library failure lands here and is destroyed
  // once.
  if (setjmp(s->err.recovery)) {
    s->status = absl::InvalidArgumentError(
        absl::StrCat("JPEG decoding failed: ", s->err.message));
    jpeg_destroy_decompress(cinfo);
    return false;
  }
  jpeg_create_decompress(cinfo);
  JPEGMemSrc(cinfo, &s->src, s->data, s->size);
  // A non-OK header result, such as a suspension when the source returns FALSE, is reported as an
  // incomplete header.
  if (jpeg_read_header(cinfo, TRUE) != JPEG_HEADER_OK) {
    s->status = absl::InvalidArgumentError("Incomplete JPEG header");
    jpeg_destroy_decompress(cinfo);
    return false;
  }
  // The check uses the full image size, not the scaled one, and runs before jpeg_start_decompress
  // allocates anything.
  s->status = CheckPixelCount(cinfo->image_width, cinfo->image_height);
  if (!s->status.ok()) {
    jpeg_destroy_decompress(cinfo);
    return false;
  }
  s->progress.progress_monitor = ProgressMonitor;
  cinfo->progress = &s->progress;

  // A request for 1 component forces gray even for colour files. CMYK and YCCK files come out as
  // CMYK and are converted below. Everything else comes out as RGB, including a request for 4
  // components.
  if (s->components == 1) {
    cinfo->out_color_space = JCS_GRAYSCALE;
  } else if (cinfo->jpeg_color_space == JCS_CMYK ||
             cinfo->jpeg_color_space == JCS_YCCK) {
    cinfo->out_color_space = JCS_CMYK;
  } else {
    cinfo->out_color_space = JCS_RGB;
  }
  cinfo->do_fancy_upsampling = absl::GetFlag(FLAGS_fancy_upscaling);
  cinfo->scale_num = 1;
  // Output is 1/ratio of the image size, rounded up by libjpeg, e.g. 101 pixels at ratio 4 gives
  // 26.
  cinfo->scale_denom = s->ratio;
  jpeg_start_decompress(cinfo);

  const int width = cinfo->output_width;
  const int height = cinfo->output_height;
  // With 4 components the minimum row is 4 * width, leaving room to widen the 3-byte RGB rows in
  // place.
  const int64_t min_stride = int64_t{s->components} * width;
  if (s->stride == 0) {
    s->stride = static_cast<int>(min_stride);
  } else if (s->stride < min_stride) {
    s->status = absl::InvalidArgumentError(absl::StrCat(
        "Incompatible stride: ", s->stride, " < ", min_stride));
    jpeg_destroy_decompress(cinfo);
    return false;
  }
  // Without a caller buffer, one of stride * height bytes is allocated. nothrow turns an
  // allocation failure into a status.
  if (s->dest == nullptr) {
    s->owned_dest.reset(new (std::nothrow)
                            uint8_t[static_cast<size_t>(s->stride) * height]);
    if (s->owned_dest == nullptr) {
      s->status = absl::ResourceExhaustedError(
          "Cannot allocate the decoded JPEG image");
      jpeg_destroy_decompress(cinfo);
      return false;
    }
    s->dest = s->owned_dest.get();
  }

  const bool cmyk = cinfo->out_color_space == JCS_CMYK;
  JSAMPLE* scratch = nullptr;
  // CMYK scanlines have 4 bytes per pixel, so they are read into a scratch row from libjpeg's
  // image pool and converted into `row`.
  if (cmyk) {
    scratch = static_cast<JSAMPLE*>((*cinfo->mem->alloc_small)(
        reinterpret_cast<j_common_ptr>(cinfo), JPOOL_IMAGE,
        size_t{4} * width));
  }
  s->fraction = 1.0f;
  int code = JPEGERRORS_OK;
  while (cinfo->output_scanline < cinfo->output_height) {
    const int line = cinfo->output_scanline;
    uint8_t* row = s->dest + static_cast<int64_t>(line) * s->stride;
    JSAMPROW target = cmyk ? scratch : row;
    if (jpeg_read_scanlines(cinfo, &target, 1) != 1) {
      LOG(ERROR) << "Premature end of JPEG data. Stopped at line " << line
                 << "/" << height;
      if (absl::GetFlag(FLAGS_try_recover_truncated_jpeg)) {
        // Recovery fills each missing row with a copy of the row above, or zeros when nothing was
        // decoded, then marks every line as output.
        for (int r = line; r < height; ++r) {
          uint8_t* out = s->dest + static_cast<int64_t>(r) * s->stride;
          if (r == 0) {
            std::memset(out, 0, min_stride);
          } else {
            std::memcpy(out, out - s->stride, min_stride);
          }
        }
        cinfo->output_scanline = height;
      } else {
        s->fraction = static_cast<float>(line) / height;
        code = JPEGERRORS_UNEXPECTED_END_OF_DATA;
      }
      break;
    }
    if (cmyk) {
      const bool adobe = cinfo->saw_Adobe_marker;
      for (int x = 0; x < width; ++x) {
        const int c = scratch[4 * x], m = scratch[4 * x + 1],
                  y = scratch[4 * x + 2], k = scratch[4 * x + 3];
        // With the Adobe marker, samples are multiplied directly, so c = k = 255 gives 255.
        // Without it, each is inverted first, so c = k = 0 gives 255.
        if (adobe) {
          row[3 * x] = c * k / 255;
          row[3 * x + 1] = m * k / 255;
          row[3 * x + 2] = y * k / 255;
        } else {
          row[3 * x] = (255 - c) * (255 - k) / 255;
          row[3 * x + 1] = (255 - m) * (255 - k) / 255;
          row[3 * x + 2] = (255 - y) * (255 - k) / 255;
        }
      }
    }
  }

  if (s->components == 4) {
    // Pixels are widened right to left. Pixel x's 3 bytes at 3x never lie past its 4-byte slot at
    // 4x, so no unread pixel is overwritten.
    for (int r = height - 1; r >= 0; --r) {
      uint8_t* row = s->dest + static_cast<int64_t>(r) * s->stride;
      for (int x = width - 1; x >= 0; --x) {
        row[4 * x + 3] = 255;
        row[4 * x + 2] = row[3 * x + 2];
        row[4 * x + 1] = row[3 * x + 1];
        row[4 * x] = row[3 * x];
      }
    }
  }
  s->width = width;
  s->height = height;
  // This is the component count libjpeg should emit for the chosen colour space, taken before the
  // CMYK-to-RGB step: 1, 4 or 3.
  const int expected =
      cinfo->out_color_space == JCS_GRAYSCALE ? 1 : (cmyk ? 4 : 3);
  if (code == JPEGERRORS_OK && cinfo->output_components != expected) {
    code = JPEGERRORS_BAD_PARAM;
  }
  // Read before destroy, along with the produced count below, because cinfo is unusable
  // afterwards.
  s->warnings = cinfo->err->num_warnings;
  const int produced = cinfo->output_components;
  // A complete decode is finished normally and a truncated one is aborted, and either is then
  // destroyed.
  if (code == JPEGERRORS_OK) {
    jpeg_finish_decompress(cinfo);
  } else {
    jpeg_abort_decompress(cinfo);
  }
  jpeg_destroy_decompress(cinfo);
  if (code == JPEGERRORS_BAD_PARAM) {
    s->status = absl::InternalError(
        absl::StrCat("JPEG decoder produced ", produced,
                     " components instead of ", expected));
    return false;
  }
  // The fraction is below 1 only after an unrecovered truncation, and a borrowed dest keeps the
  // lines already written.
  if (s->fraction < kMinDecodedFraction) {
    s->status = absl::DataLossError(
        absl::StrCat("Premature end of JPEG data; decoded ",
                     static_cast<int>(s->fraction * height), " of ", height,
                     " lines"));
    return false;
  }
  return true;
}

// Heap-held so that its fields stay defined after libjpeg unwinds.
std::unique_ptr<DecodeState> NewState(const void* data, size_t size, int ratio,
                                      int components, uint8_t* dest,
                                      int stride) {
  // Heap allocation keeps the state outside the stack frame that calls setjmp.
  auto s = std::make_unique<DecodeState>();
  s->data = data;
  s->size = size;
  s->ratio = ratio;
  s->components = components;
  s->dest = dest;
  s->stride = stride;
  return s;
}

absl::Status Decode(DecodeState* s) {
  // libjpeg's scaled decoding here is limited to these denominators.
  if (s->ratio != 1 && s->ratio != 2 && s->ratio != 4 && s->ratio != 8) {
    return absl::InvalidArgumentError(
        absl::StrCat("JPEG scale denominator must be 1, 2, 4 or 8, not ",
                     s->ratio));
  }
  if (s->components != 1 && s->components != 3 && s->components != 4) {
    return absl::InvalidArgumentError(
        absl::StrCat(" Invalid components value ", s->components));
  }
  if (s->data == nullptr || s->size == 0) {
    return absl::InvalidArgumentError("Empty JPEG data");
  }
  // A failed decode drops the owned buffer, so the allocating Uncompress never returns partial
  // pixels.
  if (!DecodeWithRecovery(s)) {
    s->owned_dest.reset();
    return s->status;
  }
  return absl::OkStatus();
}

// Width and height are zero unless the decode succeeds.
absl::Status DecodeAndReport(DecodeState* s, int* width, int* height,
                             int64_t* warnings) {
  const absl::Status status = Decode(s);
  // Warnings are reported even when the decode fails.
  if (warnings != nullptr) *warnings = s->warnings;
  *width = status.ok() ? s->width : 0;
  *height = status.ok() ? s->height : 0;
  return status;
}

}  // namespace

absl::Status JPEGMem::GetImageSize(const void* data, size_t size, int* width,
                                   int* height, int* components) {
  if (width == nullptr || height == nullptr || components == nullptr) {
    return absl::InvalidArgumentError(
        "Some &width, &height, &components parameters are null!");
  }
  *width = *height = *components = 0;
  if (data == nullptr || size == 0) {
    return absl::InvalidArgumentError("Empty JPEG data");
  }
  // Ratio 1 gives full-size dimensions. There is no progress monitor or pixel limit on this
  // header-only path.
  auto s = NewState(data, size, 1, 0, nullptr, 0);
  jpeg_decompress_struct* cinfo = &s->cinfo;
  InstallErrorManager(s.get());
  // Errors raised while the header is read jump back here.
  if (setjmp(s->err.recovery)) {
    jpeg_destroy_decompress(cinfo);
    return absl::InvalidArgumentError(
        absl::StrCat("Cannot read the JPEG header: ", s->err.message));
  }
  jpeg_create_decompress(cinfo);
  JPEGMemSrc(cinfo, &s->src, data, size);
  const bool complete = jpeg_read_header(cinfo, TRUE) == JPEG_HEADER_OK;
  // output_components follows the default output colour space, e.g. 3 for a colour file and 1 for
  // gray.
  if (complete) {
    jpeg_calc_output_dimensions(cinfo);
    *width = cinfo->output_width;
    *height = cinfo->output_height;
    *components = cinfo->output_components;
  }
  jpeg_destroy_decompress(cinfo);
  if (!complete) return absl::InvalidArgumentError("Incomplete JPEG header");
  return absl::OkStatus();
}

absl::Status JPEGMem::Uncompress(const void* data, size_t size, int ratio,
                                 int components, uint8_t* dest, int stride,
                                 int* width, int* height, int64_t* warnings) {
  if (dest == nullptr) {
    *width = *height = 0;
    return absl::InvalidArgumentError("No destination for the JPEG pixels");
  }
  // A stride of 0 asks for tight rows of components * width bytes.
  auto s = NewState(data, size, ratio, components, dest, stride);
  return DecodeAndReport(s.get(), width, height, warnings);
}

absl::StatusOr<std::unique_ptr<uint8_t[]>> JPEGMem::Uncompress(
    const void* data, size_t size, int ratio, int components, int* width,
    int* height, int64_t* warnings) {
  // With no caller buffer, the decode allocates tight rows that the caller then owns.
  auto s = NewState(data, size, ratio, components, nullptr, 0);
  if (absl::Status status = DecodeAndReport(s.get(), width, height, warnings);
      !status.ok()) {
    return status;
  }
  // The buffer is moved out before the DecodeState is freed.
  return std::move(s->owned_dest);
}

}  // namespace jpeg
}  // namespace orvanta
