// Cover renders: a 160-pixel thumbnail from a 3000 x 3000 JPEG (targets < 20 ms) and a 1500 x 1500
// PNG (< 60 ms), a cached thumbnail (< 5 ms), and the time and peak memory of a thumbnail from
// the PNG with the most pixel data decoded (3000 x 3000 RGB of noise, the worst case for its
// decoder: target < 150 ms, < 20 MB more than before) beside zlib alone and ISA-L's inflater alone
// inflating its pixel data (the floor of a decoder using either), and of 10,000 x 10,000 pictures
// (run each alone for its memory figure: --benchmark_filter=Huge or =BoundPngThumb); and PNGs of
// three kinds decoded by zlib alone, through ISA-L always, and as covers are (--benchmark_filter=
// PngDecode).

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <zlib.h>
#ifdef MORVEL_HAVE_ISAL
#include <isa-l/igzip_lib.h>
#endif

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "covers/covers.hpp"
#include "covers/image.hpp"
#include "media_support.hpp"

namespace {

namespace fs = std::filesystem;

struct Pictures {
  Pictures() {
    jpeg = morvel_test::make_picture(dir / "jpeg" / "cover.jpg", "testsrc2=size=3000x3000");
    png = morvel_test::make_picture(dir / "png" / "cover.png", "testsrc2=size=1500x1500", "rgb24");
  }
  morvel_test::TempDir dir;
  fs::path jpeg, png;
};

Pictures& pictures() {
  static Pictures p;
  return p;
}

void render_fresh(benchmark::State& state, const fs::path& source) {
  const fs::path cache = pictures().dir / "cache";
  for (auto _ : state) {
    fs::remove_all(cache);
    benchmark::DoNotOptimize(morvel::covers::render(source, false, false, cache));
  }
}

void BM_ThumbFromJpeg3000(benchmark::State& state) { render_fresh(state, pictures().jpeg); }
void BM_ThumbFromPng1500(benchmark::State& state) { render_fresh(state, pictures().png); }

void BM_ThumbCached(benchmark::State& state) {
  const fs::path cache = pictures().dir / "warm";
  morvel::covers::render(pictures().jpeg, false, false, cache);
  for (auto _ : state) benchmark::DoNotOptimize(morvel::covers::render(pictures().jpeg, false, false, cache));
}

void huge_render(benchmark::State& state, const std::string& name, const std::string& source,
                 const std::string& pix_fmt, bool large) {
  morvel_test::TempDir dir;
  const auto src = morvel_test::make_picture(dir / name, source, pix_fmt);
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  for (auto _ : state) {
    fs::remove_all(dir / "cache");
    benchmark::DoNotOptimize(morvel::covers::render(src, false, large, dir / "cache"));
  }
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  state.counters["peak_rss_MB"] = static_cast<double>(after.ru_maxrss) / 1024.0;
  state.counters["extra_rss_MB"] = static_cast<double>(after.ru_maxrss - before.ru_maxrss) / 1024.0;
  state.counters["file_MB"] = static_cast<double>(fs::file_size(src)) / 1e6;
}

void BM_HugeJpeg10000(benchmark::State& state) {
  huge_render(state, "huge.jpg", "testsrc2=size=10000x10000", "", true);
}
void BM_HugePng10000(benchmark::State& state) {
  huge_render(state, "huge.png", "testsrc2=size=10000x10000", "rgb24", true);
}
// The PNGs that take longest to decode among those accepted: noise that deflate can hardly shrink,
// at the largest pixel data (3000 x 3000 RGB) and at the most pixels (4096 x 4096 grey).
const char* const k_noise = "nullsrc=s=3000x3000,geq=random(1)*255:random(2)*255:random(3)*255,format=rgb24";

void BM_BoundPngThumb(benchmark::State& state) { huge_render(state, "noise.png", k_noise, "rgb24", false); }
void BM_BoundPngThumbGrey(benchmark::State& state) {
  huge_render(state, "grey.png", "nullsrc=s=4096x4096,geq=random(1)*255:128:128,format=gray", "gray", false);
}

// The anchors of the one above: zlib alone, and ISA-L's inflater alone (what the decoder uses when
// the build has it), inflating that PNG's pixel data (its IDAT chunks, already in memory) into a
// small buffer, as the decoder must, without reading, checking or scaling.
std::string noise_pixel_data() {
  morvel_test::TempDir dir;
  const auto src = morvel_test::make_picture(dir / "noise.png", k_noise, "rgb24");
  std::ifstream in(src, std::ios::binary);
  const std::string png((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string idat;
  for (std::size_t pos = 8; pos + 12 <= png.size();) {
    const auto* p = reinterpret_cast<const unsigned char*>(png.data() + pos);
    const std::size_t length = (std::size_t{p[0]} << 24) | (std::size_t{p[1]} << 16) | (std::size_t{p[2]} << 8) | p[3];
    if (png.compare(pos + 4, 4, "IDAT") == 0) idat.append(png, pos + 8, length);
    pos += 12 + length;
  }
  return idat;
}

void BM_BoundPngZlibAlone(benchmark::State& state) {
  std::string idat = noise_pixel_data();
  std::vector<unsigned char> out(64 * 1024);
  for (auto _ : state) {
    z_stream z{};
    inflateInit(&z);
    z.next_in = reinterpret_cast<Bytef*>(idat.data());
    z.avail_in = static_cast<uInt>(idat.size());
    std::size_t total = 0;
    int rc = Z_OK;
    while (rc == Z_OK) {
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      rc = inflate(&z, Z_NO_FLUSH);
      total += out.size() - z.avail_out;
    }
    inflateEnd(&z);
    if (rc != Z_STREAM_END) state.SkipWithError("the pixel data did not inflate");
    state.counters["pixel_MB"] = static_cast<double>(total) / 1e6;
  }
}

#ifdef MORVEL_HAVE_ISAL
void BM_BoundPngIsalAlone(benchmark::State& state) {
  std::string idat = noise_pixel_data();
  std::vector<unsigned char> out(64 * 1024);
  const auto z = std::make_unique<inflate_state>();
  for (auto _ : state) {
    isal_inflate_init(z.get());
    z->crc_flag = ISAL_ZLIB;
    z->next_in = reinterpret_cast<std::uint8_t*>(idat.data());
    z->avail_in = static_cast<std::uint32_t>(idat.size());
    std::size_t total = 0;
    int rc = ISAL_DECOMP_OK;
    while (rc >= 0 && z->block_state != ISAL_BLOCK_FINISH) {
      z->next_out = out.data();
      z->avail_out = static_cast<std::uint32_t>(out.size());
      rc = isal_inflate(z.get());
      total += out.size() - z->avail_out;
      if (z->avail_in == 0 && z->avail_out > 0 && z->block_state != ISAL_BLOCK_FINISH) rc = -1;
    }
    if (rc < 0) state.SkipWithError("the pixel data did not inflate");
    state.counters["pixel_MB"] = static_cast<double>(total) / 1e6;
  }
}
#endif

// A PNG decoded to a thumbnail's rows by libpng's zlib alone (the anchor), re-packed through ISA-L
// with the zlib-exact walk always (`repacked`), and as covers are decoded (`fastest`: re-packed
// only where that is sooner). The kinds, 3000 x 3000 RGB: a gradient with grain (few bytes for
// each deflate symbol, as in a photograph), testsrc2 (long matches), noise (stored blocks).
const char* const k_grain =
    "nullsrc=s=3000x3000,geq=r=X/12+random(1)*24:g=Y/12+random(2)*24:b=128+random(3)*24,format=rgb24";
const char* const k_synthetic = "testsrc2=size=3000x3000";

const std::string& picture_bytes(const char* source) {
  static std::map<std::string, std::string> made;
  auto& bytes = made[source];
  if (bytes.empty()) {
    morvel_test::TempDir dir;
    const auto path = morvel_test::make_picture(dir / "picture.png", source, "rgb24");
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return bytes;
}

void BM_PngDecode(benchmark::State& state, const char* source, morvel::covers::PngInflate how) {
  const std::string& bytes = picture_bytes(source);
  for (auto _ : state) {
    benchmark::DoNotOptimize(morvel::covers::decode_png(bytes, morvel::covers::k_thumb_side, how));
  }
  state.counters["file_MB"] = static_cast<double>(bytes.size()) / 1e6;
}

using morvel::covers::PngInflate;
BENCHMARK_CAPTURE(BM_PngDecode, grain_zlib, k_grain, PngInflate::zlib)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PngDecode, grain_fastest, k_grain, PngInflate::fastest)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PngDecode, synthetic_zlib, k_synthetic, PngInflate::zlib)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PngDecode, synthetic_fastest, k_synthetic, PngInflate::fastest)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PngDecode, noise_zlib, k_noise, PngInflate::zlib)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PngDecode, noise_fastest, k_noise, PngInflate::fastest)->Unit(benchmark::kMillisecond);
#ifdef MORVEL_HAVE_ISAL
BENCHMARK_CAPTURE(BM_PngDecode, grain_repacked, k_grain, PngInflate::repacked)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PngDecode, synthetic_repacked, k_synthetic, PngInflate::repacked)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PngDecode, noise_repacked, k_noise, PngInflate::repacked)->Unit(benchmark::kMillisecond);
#endif

BENCHMARK(BM_ThumbFromJpeg3000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ThumbFromPng1500)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ThumbCached)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HugeJpeg10000)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_HugePng10000)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_BoundPngThumb)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_BoundPngThumbGrey)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_BoundPngZlibAlone)->Unit(benchmark::kMillisecond)->Iterations(3);
#ifdef MORVEL_HAVE_ISAL
BENCHMARK(BM_BoundPngIsalAlone)->Unit(benchmark::kMillisecond)->Iterations(3);
#endif

}  // namespace

BENCHMARK_MAIN();
