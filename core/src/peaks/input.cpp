#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "morvel_core/os_error.hpp"
#include "morvel_core/peaks.hpp"
#include "morvel_core/text.hpp"
#include "morvel_core/unique_fd.hpp"
#include "peaks/ffmpeg.hpp"

namespace morvel_core::peaks::ffmpeg {
namespace {

// Demuxers of plain audio containers. Anything else found by content (playlists, concat scripts,
// images, network descriptions) is refused, whatever the file's extension.
constexpr const char* kAudioDemuxers = "mp3,flac,wav,aiff,mov,matroska,ogg,caf,aac";
constexpr int kReadBufferSize = 65536;

int read_packet(void* opaque, uint8_t* buf, int size) {
  const int fd = static_cast<const UniqueFd*>(opaque)->get();
  for (;;) {
    const ssize_t n = ::read(fd, buf, static_cast<size_t>(size));
    if (n > 0) return static_cast<int>(n);
    if (n == 0) return AVERROR_EOF;
    if (errno != EINTR) return AVERROR(errno);
  }
}

int64_t seek(void* opaque, int64_t offset, int whence) {
  const int fd = static_cast<const UniqueFd*>(opaque)->get();
  if (whence & AVSEEK_SIZE) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : AVERROR(errno);
  }
  const off_t at = ::lseek(fd, static_cast<off_t>(offset), whence & ~AVSEEK_FORCE);
  return at < 0 ? AVERROR(errno) : static_cast<int64_t>(at);
}

// The demuxer asked to open another resource (a playlist entry, a reference): always refused.
int refuse_open(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) { return AVERROR(EPERM); }

// "probe.mp3" for "/x/Track.mp3": the prober's extension hint; no hint without a UTF-8 extension.
std::string probe_name(const std::filesystem::path& path) {
  const auto ext = path.extension().native();
  if (ext.size() > 1 && text::is_valid_utf8(ext) && !text::has_nul(ext)) return "probe" + ext;
  return "probe";
}

}  // namespace

std::string error_text(int code) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  if (av_strerror(code, buf, sizeof buf) < 0) return "error " + std::to_string(code);
  return buf;
}

struct Input::Io {
  Io() = default;
  Io(const Io&) = delete;
  Io& operator=(const Io&) = delete;
  ~Io() {
    // Only a context that was made calls into FFmpeg: when the decoder module failed to load, this
    // runs while that failure unwinds, and a second one would end the process.
    if (context != nullptr) {
      av_freep(&context->buffer);
      avio_context_free(&context);
    }
  }
  UniqueFd fd;
  AVIOContext* context = nullptr;
};

Input::Input(const std::filesystem::path& path) : io_(std::make_unique<Io>()) {
  // O_NONBLOCK keeps a FIFO from blocking the open; it changes nothing for a regular file.
  io_->fd.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!io_->fd) throw PeaksError(os_error_text(errno));
  struct stat st {};
  if (::fstat(io_->fd.get(), &st) != 0) throw PeaksError(os_error_text(errno));
  if (S_ISDIR(st.st_mode)) throw PeaksError(os_error_text(EISDIR));
  if (!S_ISREG(st.st_mode)) throw PeaksError("not a regular file");

  auto* buffer = static_cast<unsigned char*>(av_malloc(kReadBufferSize));
  if (buffer == nullptr) throw PeaksError(error_text(AVERROR(ENOMEM)));
  io_->context = avio_alloc_context(buffer, kReadBufferSize, 0, &io_->fd, read_packet, nullptr, seek);
  if (io_->context == nullptr) {
    av_free(buffer);
    throw PeaksError(error_text(AVERROR(ENOMEM)));
  }

  const auto name = probe_name(path);
  const AVInputFormat* detected = nullptr;
  if (const int r = av_probe_input_buffer2(io_->context, &detected, name.c_str(), nullptr, 0, 0); r < 0) {
    throw PeaksError(error_text(r));
  }
  if (av_match_list(detected->name, kAudioDemuxers, ',') <= 0) {
    throw PeaksError(std::string("not an audio container (") + detected->name + ")");
  }

  AVFormatContext* raw = avformat_alloc_context();
  if (raw == nullptr) throw PeaksError(error_text(AVERROR(ENOMEM)));
  raw->pb = io_->context;
  raw->flags |= AVFMT_FLAG_CUSTOM_IO;
  raw->io_open = refuse_open;
  // The same limits again as options, in case a demuxer consults them.
  AVDictionary* options = nullptr;
  av_dict_set(&options, "protocol_whitelist", "file", 0);
  av_dict_set(&options, "format_whitelist", kAudioDemuxers, 0);
  // On failure avformat_open_input frees the context itself and leaves the options to us; on
  // success it hands back the options it did not use.
  const int r = avformat_open_input(&raw, name.c_str(), detected, &options);
  av_dict_free(&options);
  if (r < 0) throw PeaksError(error_text(r));
  format_.reset(raw);
}

Input::~Input() = default;

}  // namespace morvel_core::peaks::ffmpeg
