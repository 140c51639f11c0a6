#ifndef EFFECT_CALCULATORS_PNG_FOR_TEST_H_
#define EFFECT_CALCULATORS_PNG_FOR_TEST_H_

// Tests encode their own images: an 8-bit PNG written to the temp directory.

#include <png.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace kavemi {

// Writes `rows` (packed, `height` rows of equal length) as a PNG of
// `color_type` to the file `name` in the temp directory; returns its path.
inline std::string WritePngForTest(const std::string& name, int width,
                                   int height, int color_type,
                                   const std::vector<uint8_t>& rows) {
  std::string out;
  png_structp png =
      png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, png_size_t length) {
        static_cast<std::string*>(png_get_io_ptr(p))
            ->append(reinterpret_cast<char*>(data), length);
      },
      nullptr);
  png_set_IHDR(png, info, width, height, 8, color_type, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  const size_t row_bytes = rows.size() / height;
  for (int y = 0; y < height; ++y) {
    png_write_row(png, const_cast<png_bytep>(&rows[y * row_bytes]));
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  const std::string path =
      (std::filesystem::temp_directory_path() / name).string();
  std::ofstream(path, std::ios::binary) << out;
  return path;
}

}  // namespace kavemi

#endif  // EFFECT_CALCULATORS_PNG_FOR_TEST_H_
