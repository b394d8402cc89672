#include <algorithm>
#include <cmath>

#include "covers/image.hpp"

namespace morvel::covers {
namespace {

// The source pixels and weights that make one output pixel along one axis.
struct Taps {
  std::uint32_t first = 0;
  std::vector<float> weights;
};

// Triangle (linear) filter taps for the output positions [offset, offset + count) of an axis scaled
// from `in` to `out` pixels; widened when shrinking so that every source pixel counts.
std::vector<Taps> taps_for(std::uint32_t in, std::uint32_t out, std::uint32_t offset, std::uint32_t count) {
  const double scale = static_cast<double>(out) / in;
  const double radius = scale < 1.0 ? 1.0 / scale : 1.0;
  std::vector<Taps> all(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    const double centre = (offset + i + 0.5) / scale - 0.5;
    const auto lo = static_cast<std::int64_t>(std::floor(centre - radius));
    const auto hi = static_cast<std::int64_t>(std::ceil(centre + radius));
    const std::int64_t first = std::clamp<std::int64_t>(lo, 0, in - 1);
    const std::int64_t last = std::clamp<std::int64_t>(hi, 0, in - 1);
    Taps& t = all[i];
    t.first = static_cast<std::uint32_t>(first);
    double sum = 0;
    for (std::int64_t s = first; s <= last; ++s) {
      const double w = std::max(0.0, 1.0 - std::abs(static_cast<double>(s) - centre) / radius);
      t.weights.push_back(static_cast<float>(w));
      sum += w;
    }
    if (sum <= 0) {  // a position past the edge: the nearest pixel
      t.weights.assign(1, 1.0f);
      t.first = static_cast<std::uint32_t>(std::clamp<std::int64_t>(std::llround(centre), 0, in - 1));
      continue;
    }
    for (auto& w : t.weights) w = static_cast<float>(w / sum);
  }
  return all;
}

}  // namespace

Image cover_square(const Image& src, std::uint32_t side) {
  if (src.width == 0 || src.height == 0) throw ImageError("the image has no pixels");
  // The scale at which the shorter side becomes `side`; the other side is rounded and never
  // falls below it.
  const double scale = std::max(static_cast<double>(side) / src.width, static_cast<double>(side) / src.height);
  const auto scaled_w = std::max<std::uint32_t>(side, static_cast<std::uint32_t>(std::llround(src.width * scale)));
  const auto scaled_h = std::max<std::uint32_t>(side, static_cast<std::uint32_t>(std::llround(src.height * scale)));
  const std::uint32_t x0 = (scaled_w - side) / 2;
  const std::uint32_t y0 = (scaled_h - side) / 2;
  const auto cols = taps_for(src.width, scaled_w, x0, side);
  const auto rows = taps_for(src.height, scaled_h, y0, side);

  // Only the source rows that the kept rows reach are filtered across.
  std::uint32_t row_lo = src.height, row_hi = 0;
  for (const auto& r : rows) {
    row_lo = std::min(row_lo, r.first);
    row_hi = std::max(row_hi, r.first + static_cast<std::uint32_t>(r.weights.size()));
  }
  std::vector<float> across(static_cast<std::size_t>(row_hi - row_lo) * side * 3);
  for (std::uint32_t y = row_lo; y < row_hi; ++y) {
    const std::uint8_t* in = &src.rgb[static_cast<std::size_t>(y) * src.width * 3];
    float* out = &across[static_cast<std::size_t>(y - row_lo) * side * 3];
    for (std::uint32_t x = 0; x < side; ++x) {
      const Taps& t = cols[x];
      float r = 0, g = 0, b = 0;
      const std::uint8_t* p = in + static_cast<std::size_t>(t.first) * 3;
      for (const float w : t.weights) {
        r += w * p[0];
        g += w * p[1];
        b += w * p[2];
        p += 3;
      }
      out[x * 3] = r;
      out[x * 3 + 1] = g;
      out[x * 3 + 2] = b;
    }
  }

  Image dst;
  dst.width = side;
  dst.height = side;
  dst.rgb.resize(static_cast<std::size_t>(side) * side * 3);
  for (std::uint32_t y = 0; y < side; ++y) {
    const Taps& t = rows[y];
    std::uint8_t* out = &dst.rgb[static_cast<std::size_t>(y) * side * 3];
    for (std::uint32_t x = 0; x < side * 3; ++x) {
      float v = 0;
      const float* p = &across[static_cast<std::size_t>(t.first - row_lo) * side * 3 + x];
      for (const float w : t.weights) {
        v += w * *p;
        p += static_cast<std::size_t>(side) * 3;
      }
      out[x] = static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L));
    }
  }
  return dst;
}

}  // namespace morvel::covers
