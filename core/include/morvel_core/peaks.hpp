#pragma once
// Waveform overviews: the loudest sample of each stretch of a track, as bytes 0 to 255, and the
// track's decoded duration.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace morvel_core::peaks {

// A track's decoding failed: what() is the plain reason ("no audio track", "not an audio track",
// or the text of the failing open, probe, decoder or read step).
class PeaksError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// FFmpeg's libraries are loaded (through the decoder module beside the program) only when the first
// file is decoded. They couldn't be: what() names the module and the loader's reason. A fault of
// the installation, not of the file.
class DecoderUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A stored peaks document could not be read back.
class PeaksDocumentError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Peaks {
  std::vector<std::uint8_t> peaks;  // one byte per bucket, in time order
  std::uint64_t duration_ms = 0;    // decoded length in whole milliseconds

  // Compact JSON {"peaks":[...],"duration_ms":n}, keys in that order.
  std::string serialize() const;
  // Reads a document written by serialize(); both keys are required, other keys are skipped.
  // Throws PeaksDocumentError.
  static Peaks deserialize(std::string_view json);

  bool operator==(const Peaks&) const = default;
};

// The bucket count the waveform endpoint asks for.
inline constexpr std::size_t kDefaultBuckets = 800;

// Decodes the whole file and reduces it to `buckets` peaks (0 is taken as 1). Blocking. Only plain
// audio containers are opened, and nothing the file refers to is followed. Throws PeaksError, also
// when not one frame of audio decodes, or DecoderUnavailable.
Peaks compute(const std::filesystem::path& path, std::size_t buckets);

// Opens the file as compute() does and stops there: succeeds only for a regular file whose content
// is a plain audio container (what an outside decoder may safely be given). Throws PeaksError, or
// DecoderUnavailable.
void check_audio_container(const std::filesystem::path& path);

}  // namespace morvel_core::peaks
