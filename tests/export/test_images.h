// Logo images for the export tests, made by a real encoder (stb_image_write).
#pragma once

#include <stb_image_write.h>

#include <string>
#include <vector>

namespace quorvane::testing {

// A width × height image with a colour gradient; RGBA (left quarter half transparent) as PNG,
// or RGB as JPEG.
inline std::string encode_logo(int width, int height, bool png) {
  const int channels = png ? 4 : 3;
  std::vector<unsigned char> pixels(static_cast<std::size_t>(width * height * channels));
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      unsigned char* p = &pixels[static_cast<std::size_t>((y * width + x) * channels)];
      p[0] = static_cast<unsigned char>(x * 255 / width);
      p[1] = static_cast<unsigned char>(y * 255 / height);
      p[2] = 128;
      if (png) p[3] = x < width / 4 ? 128 : 255;
    }
  }
  std::string out;
  auto sink = [](void* context, void* data, int size) {
    static_cast<std::string*>(context)->append(static_cast<const char*>(data),
                                               static_cast<std::size_t>(size));
  };
  if (png) {
    stbi_write_png_to_func(sink, &out, width, height, channels, pixels.data(), width * channels);
  } else {
    stbi_write_jpg_to_func(sink, &out, width, height, channels, pixels.data(), 90);
  }
  return out;
}

}  // namespace quorvane::testing
