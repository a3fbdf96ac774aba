#include "gui/shell/app_icon.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <numbers>

#define STBI_ONLY_PNG
#define STBI_NO_STDIO
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#include <stb_image.h>

namespace quillon::gui {

namespace detail {
extern const unsigned char kAppIconPng[];
extern const std::size_t kAppIconPngSize;
}  // namespace detail

namespace {

constexpr double kRadius = 3.0;

double lanczos(double x) {
  x = std::abs(x);
  if (x < 1e-9) return 1.0;
  if (x >= kRadius) return 0.0;
  const double px = std::numbers::pi * x;
  return kRadius * std::sin(px) * std::sin(px / kRadius) / (px * px);
}

// For each output position, the first input index and the normalised weights.
struct Taps {
  std::vector<int> first;
  std::vector<int> count;
  std::vector<double> weights;  // `stride` per output position
  int stride = 0;
};

Taps taps_for(int in_size, int out_size) {
  const double scale = static_cast<double>(in_size) / out_size;
  const double support = scale > 1.0 ? kRadius * scale : kRadius;  // widened when shrinking
  const double filter_scale = scale > 1.0 ? 1.0 / scale : 1.0;
  Taps taps;
  taps.stride = static_cast<int>(std::ceil(support * 2)) + 2;
  taps.first.resize(out_size);
  taps.count.resize(out_size);
  taps.weights.assign(static_cast<std::size_t>(out_size) * taps.stride, 0.0);
  for (int o = 0; o < out_size; ++o) {
    const double centre = (o + 0.5) * scale - 0.5;
    const int lo = std::max(0, static_cast<int>(std::floor(centre - support)) + 1);
    const int hi = std::min(in_size - 1, static_cast<int>(std::ceil(centre + support)) - 1);
    const int n = std::min(hi - lo + 1, taps.stride);
    double sum = 0;
    double* w = &taps.weights[static_cast<std::size_t>(o) * taps.stride];
    for (int i = 0; i < n; ++i) {
      w[i] = lanczos((lo + i - centre) * filter_scale);
      sum += w[i];
    }
    if (sum != 0) {
      for (int i = 0; i < n; ++i) w[i] /= sum;
    }
    taps.first[o] = lo;
    taps.count[o] = n;
  }
  return taps;
}

unsigned char to_byte(double v) {
  return static_cast<unsigned char>(std::clamp(std::lround(v), 0L, 255L));
}

}  // namespace

namespace {

// Scales `rgba` (source_width x source_height, rows top to bottom) without copying it first:
// the horizontal pass weights each source pixel by its alpha as it reads it.
AppIcon resize_pixels(const unsigned char* rgba, int source_width, int source_height, int width,
                      int height) {
  AppIcon out{{}, width, height};
  if (width <= 0 || height <= 0 || source_width <= 0 || source_height <= 0) return out;
  // Across: source_height rows of `width` premultiplied pixels.
  const Taps across = taps_for(source_width, width);
  std::vector<float> mid(static_cast<std::size_t>(width) * source_height * 4);
  for (int y = 0; y < source_height; ++y) {
    const unsigned char* row = rgba + static_cast<std::size_t>(y) * source_width * 4;
    for (int x = 0; x < width; ++x) {
      const double* w = &across.weights[static_cast<std::size_t>(x) * across.stride];
      const unsigned char* src = row + static_cast<std::size_t>(across.first[x]) * 4;
      double acc[4] = {0, 0, 0, 0};
      for (int i = 0; i < across.count[x]; ++i, src += 4) {
        const double wa = w[i] * src[3] / 255.0;
        acc[0] += wa * src[0];
        acc[1] += wa * src[1];
        acc[2] += wa * src[2];
        acc[3] += w[i] * src[3];
      }
      float* dst = &mid[(static_cast<std::size_t>(y) * width + x) * 4];
      for (int c = 0; c < 4; ++c) dst[c] = static_cast<float>(acc[c]);
    }
  }
  // Down, and back from premultiplied colours.
  const Taps down = taps_for(source_height, height);
  out.rgba.resize(static_cast<std::size_t>(width) * height * 4);
  for (int y = 0; y < height; ++y) {
    const double* w = &down.weights[static_cast<std::size_t>(y) * down.stride];
    for (int x = 0; x < width; ++x) {
      double acc[4] = {0, 0, 0, 0};
      for (int i = 0; i < down.count[y]; ++i) {
        const float* src = &mid[(static_cast<std::size_t>(down.first[y] + i) * width + x) * 4];
        for (int c = 0; c < 4; ++c) acc[c] += w[i] * src[c];
      }
      unsigned char* px = &out.rgba[(static_cast<std::size_t>(y) * width + x) * 4];
      const double alpha = std::clamp(acc[3], 0.0, 255.0);
      px[3] = to_byte(alpha);
      for (int c = 0; c < 3; ++c) px[c] = alpha > 0 ? to_byte(acc[c] / (alpha / 255.0)) : 0;
    }
  }
  return out;
}

}  // namespace

AppIcon resize_lanczos3(const AppIcon& source, int width, int height) {
  return resize_pixels(source.rgba.data(), source.width, source.height, width, height);
}

AppIcon load_app_icon(int size) {
  int w = 0;
  int h = 0;
  int channels = 0;
  unsigned char* pixels = stbi_load_from_memory(
      detail::kAppIconPng, static_cast<int>(detail::kAppIconPngSize), &w, &h, &channels, 4);
  // The stored image is part of the build: failing to decode it is a build defect.
  if (pixels == nullptr) std::abort();
  AppIcon icon = resize_pixels(pixels, w, h, size, size);
  stbi_image_free(pixels);
  return icon;
}

}  // namespace quillon::gui
