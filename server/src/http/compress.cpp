/*
 * Chooses a content coding for a JSON answer and sends a body through the matching encoder.
 * choose_coding also writes the headers that announce its choice, so it must run before they are
 * sent, and write_compressed must be given the coding it returned. The body passes in pieces
 * through one encoder, whose state carries over between them, and the output gathers in one buffer
 * until there is enough to write.
 */
#include "http/compress.hpp"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>

#include <brotli/encode.h>
#include <zlib.h>

#include "async/blocking.hpp"
#include "morvel_core/text.hpp"

namespace morvel::http {

namespace {

// A "q" value as thousandths: "1", "0.5", "0.125", at most 1; anything else counts as 0.
int thousandths(std::string_view v) {
  // Five characters allow at most three decimals, so scale is still 1 at the last digit. "0.125"
  // gives 0 + 100 + 20 + 5 = 125, while "0.1234" is too long and counts as 0.
  if (v.empty() || v.size() > 5 || (v[0] != '0' && v[0] != '1')) return 0;
  int q = (v[0] - '0') * 1000;
  if (v.size() > 1) {
    if (v[1] != '.') return 0;
    int scale = 100;
    for (const char c : v.substr(2)) {
      if (c < '0' || c > '9') return 0;
      q += (c - '0') * scale;
      scale /= 10;
    }
  }
  // "1.5" adds up to 1500 and is cut to 1000 here.
  return std::min(q, 1000);
}

// Input taken per step; a body of one piece is compressed where it is written.
constexpr std::size_t k_piece = 64 * 1024;
// Output is sent once this much has gathered (and at the end).
constexpr std::size_t k_send_at = 16 * 1024;
// Room added to the output before each encoder call; what the call leaves unused is cut off again.
constexpr std::size_t k_out_step = 16 * 1024;

// gzip level 4 and brotli quality 4: what a large track list gains past these costs more time
// than it saves on a phone's link.
constexpr int k_gzip_level = 4;
constexpr int k_brotli_quality = 4;
constexpr int k_brotli_window = 18;

// One compressed stream. Pieces must be fed in order, and the one marked `last` ends the stream,
// so nothing may be fed after it.
class Encoder {
 public:
  virtual ~Encoder() = default;
  // Compresses all of `in`, ending the stream when `last`, appending the output to `out`.
  virtual void feed(std::string_view in, bool last, std::string& out) = 0;
};

class Gzip final : public Encoder {
 public:
  Gzip() {
    // 15 bits of window, plus 16 for the gzip wrapper.
    if (deflateInit2(&z_, k_gzip_level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      throw std::runtime_error("couldn't start a gzip stream: out of memory");
    }
  }
  // The z_stream owns zlib's internal state; a copy would share it and free it a second time.
  Gzip(const Gzip&) = delete;
  Gzip& operator=(const Gzip&) = delete;
  ~Gzip() override { deflateEnd(&z_); }

  void feed(std::string_view in, bool last, std::string& out) override {
    // zlib declares its input pointer non-const but does not write through it.
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z_.avail_in = static_cast<uInt>(in.size());
    const int flush = last ? Z_FINISH : Z_NO_FLUSH;
    for (;;) {
      const std::size_t before = out.size();
      out.resize(before + k_out_step);
      z_.next_out = reinterpret_cast<Bytef*>(out.data() + before);
      z_.avail_out = static_cast<uInt>(k_out_step);
      const int rc = deflate(&z_, flush);
      // A filled output step may mean that deflate holds more, so the loop goes round again even
      // when the input is used up.
      const bool full = z_.avail_out == 0;
      out.resize(before + k_out_step - z_.avail_out);
      if (rc == Z_STREAM_ERROR) throw std::runtime_error("gzip stream failed");
      // With Z_FINISH only Z_STREAM_END shows that the trailer is out. Otherwise the piece is done
      // once its input is consumed and output room was left over; zlib may still keep some of it
      // for later calls.
      if (last ? rc == Z_STREAM_END : (!full && z_.avail_in == 0)) return;
    }
  }

 private:
  z_stream z_{};
};

class Brotli final : public Encoder {
 public:
  explicit Brotli(std::size_t size) : st_(BrotliEncoderCreateInstance(nullptr, nullptr, nullptr)) {
    if (!st_) throw std::runtime_error("couldn't start a brotli stream: out of memory");
    BrotliEncoderSetParameter(st_.get(), BROTLI_PARAM_MODE, BROTLI_MODE_TEXT);
    BrotliEncoderSetParameter(st_.get(), BROTLI_PARAM_QUALITY, k_brotli_quality);
    BrotliEncoderSetParameter(st_.get(), BROTLI_PARAM_LGWIN, k_brotli_window);
    // Only a hint for the encoder's tuning; the cap at 1 GiB keeps a larger size within the 32-bit
    // parameter.
    BrotliEncoderSetParameter(st_.get(), BROTLI_PARAM_SIZE_HINT,
                              static_cast<std::uint32_t>(std::min<std::size_t>(size, 1U << 30)));
  }

  void feed(std::string_view in, bool last, std::string& out) override {
    std::size_t avail_in = in.size();
    const auto* next_in = reinterpret_cast<const std::uint8_t*>(in.data());
    const auto op = last ? BROTLI_OPERATION_FINISH : BROTLI_OPERATION_PROCESS;
    for (;;) {
      const std::size_t before = out.size();
      out.resize(before + k_out_step);
      std::size_t avail_out = k_out_step;
      auto* next_out = reinterpret_cast<std::uint8_t*>(out.data() + before);
      const bool ok = BrotliEncoderCompressStream(st_.get(), op, &avail_in, &next_in, &avail_out, &next_out, nullptr);
      out.resize(before + k_out_step - avail_out);
      if (!ok) throw std::runtime_error("brotli stream failed");
      // Finishing takes as many rounds as the encoder needs to report the stream finished; before
      // that, a piece is done when its input is taken and no output is waiting.
      if (last ? BrotliEncoderIsFinished(st_.get()) != 0
               : (avail_in == 0 && BrotliEncoderHasMoreOutput(st_.get()) == 0)) {
        return;
      }
    }
  }

 private:
  struct Destroy {
    void operator()(BrotliEncoderState* s) const { BrotliEncoderDestroyInstance(s); }
  };
  std::unique_ptr<BrotliEncoderState, Destroy> st_;
};

// Compares the media type without its parameters, so "application/json; charset=utf-8" matches and
// "application/problem+json" does not.
bool is_json(std::string_view content_type) {
  const std::string_view media = morvel_core::text::trim(content_type.substr(0, content_type.find(';')));
  return morvel_core::text::iequals_ascii(media, "application/json");
}

}  // namespace

// The weight, in thousandths, that an Accept-Encoding header gives `coding`. A named entry wins
// over "*" wherever it stands, since the star's weight is only remembered until the end. For
// "*;q=0.1, gzip;q=0.5", gzip gets 500 and br gets 100; without the star, br would get 0, meaning
// not accepted.
int coding_weight(std::string_view header, std::string_view coding) {
  using morvel_core::text::trim;
  int star = 0;
  while (!header.empty()) {
    const std::size_t comma = header.find(',');
    const std::string_view item = header.substr(0, comma);
    header = comma == std::string_view::npos ? std::string_view{} : header.substr(comma + 1);
    const std::size_t semi = item.find(';');
    const std::string_view name = trim(item.substr(0, semi));
    // An entry without a q parameter has full weight.
    int q = 1000;
    const std::string_view param = semi == std::string_view::npos ? std::string_view{} : trim(item.substr(semi + 1));
    if (param.size() >= 2 && (param[0] == 'q' || param[0] == 'Q') && param[1] == '=') q = thousandths(trim(param.substr(2)));
    if (morvel_core::text::iequals_ascii(name, coding)) return q;
    if (name == "*") star = q;
  }
  return star;
}

Coding choose_coding(Response& res, std::optional<std::string_view> accept_encoding, bool chunks) {
  const auto* body = std::get_if<std::string>(&res.body);
  // Only a body held whole as a string is considered, and only when it is larger than the
  // threshold.
  if (body == nullptr || body->size() <= k_compress_above) return Coding::identity;
  const auto type = res.headers.get("Content-Type");
  if (!type || !is_json(*type)) return Coding::identity;
  // An answer with a validator or an encoding of its own is sent as its handler made it.
  if (res.headers.contains("ETag") || res.headers.contains("Content-Encoding")) return Coding::identity;
  // Added before the client's header is looked at, so the uncompressed variant carries it too and
  // a cache doesn't hand one client's coding to another.
  res.headers.add("Vary", "Accept-Encoding");
  if (!accept_encoding || !chunks) return Coding::identity;
  const int br = coding_weight(*accept_encoding, "br");
  const int gzip = coding_weight(*accept_encoding, "gzip");
  // Brotli wins a tie: "gzip, br" gives 1000 for both and picks br, while "gzip, br;q=0.5" picks
  // gzip.
  if (br > 0 && br >= gzip) {
    res.headers.add("Content-Encoding", "br");
    return Coding::brotli;
  }
  if (gzip > 0) {
    res.headers.add("Content-Encoding", "gzip");
    return Coding::gzip;
  }
  return Coding::identity;
}

// Sends `body` in the given coding, or unchanged for identity. A body of 150,000 bytes is fed as
// pieces of 65,536, 65,536 and 18,928 bytes, the third marked last.
boost::asio::awaitable<void> write_compressed(BodyWriter& out, std::string_view body, Coding coding) {
  std::unique_ptr<Encoder> encoder;
  if (coding == Coding::gzip) encoder = std::make_unique<Gzip>();
  if (coding == Coding::brotli) encoder = std::make_unique<Brotli>(body.size());
  if (!encoder) {
    co_await out.write(body);
    co_return;
  }
  const bool on_pool = body.size() > k_piece;
  std::string pending;
  // Less than k_send_at is left over between pieces, so one more output step fits without a
  // reallocation.
  pending.reserve(k_send_at + k_out_step);
  std::size_t at = 0;
  // The test comes after the step so that an empty body still gets one call with `last` set, which
  // writes the stream's ending.
  do {
    const std::string_view piece = body.substr(at, k_piece);
    at += piece.size();
    const bool last = at == body.size();
    if (on_pool) {
      // The lambda refers to locals of this coroutine, which touches them again only after the
      // await.
      co_await async::blocking([&] { encoder->feed(piece, last, pending); });
    } else {
      encoder->feed(piece, last, pending);
    }
    // Small output waits for the next piece; after the last one, whatever remains must go out or
    // the stream would be cut short.
    if (pending.size() >= k_send_at || (last && !pending.empty())) {
      co_await out.write(pending);
      pending.clear();
    }
  } while (at < body.size());
}

}  // namespace morvel::http
