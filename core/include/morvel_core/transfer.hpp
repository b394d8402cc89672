#pragma once
// Verified file transfer: every file that curation puts somewhere else goes through here.
//
// A copy is written to a hidden sibling of the destination (".{name}.morvel-tmp"), flushed to
// stable storage, read back and compared with the original by byte count and BLAKE3 digest, and
// only then given the destination's name, with a rename that never replaces an existing file.
// A destination name therefore either does not exist or holds a complete, verified file, and a
// failed transfer leaves the source untouched and no temporary file behind.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace morvel_core::transfer {

// The byte count and BLAKE3 digest of a file's contents.
struct Digest {
  std::uint64_t bytes = 0;
  std::array<std::uint8_t, 32> blake3{};

  bool operator==(const Digest&) const = default;
  // The digest as 64 lower-case hex digits (what b3sum prints).
  std::string hex() const;
};

// The platform's description of a system error followed by " (os error N)".
std::string system_error_text(const std::error_code& ec);

// The file operations a transfer uses. The server always passes RealFs; tests substitute
// operations that fail at a chosen step. Every operation returns a default (empty) error code on
// success.
class Fs {
 public:
  virtual ~Fs() = default;

  // Renames a file without ever replacing one: fails with EEXIST when `to` exists, and with
  // EXDEV when the two lie on different file systems.
  virtual std::error_code rename(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  // Copies the bytes of `from` into a new file `to` (EEXIST when it exists), keeps the
  // modification time and flushes `to` to stable storage. `read` receives the byte count and
  // digest of what was read from `from`, hashed while copying; when `from` changed while it was
  // read, `read` holds its size afterwards and an all-zero digest, which no copy matches.
  virtual std::error_code copy(const std::filesystem::path& from, const std::filesystem::path& to, Digest& read) = 0;
  // Deletes a file.
  virtual std::error_code remove_file(const std::filesystem::path& path) = 0;
  // Flushes a folder's entries (a file just renamed into it) to stable storage.
  virtual std::error_code sync_dir(const std::filesystem::path& dir) = 0;
  // Reads a file back and computes its digest.
  virtual std::error_code hash(const std::filesystem::path& path, Digest& out) = 0;
};

// The real file system.
class RealFs final : public Fs {
 public:
  std::error_code rename(const std::filesystem::path& from, const std::filesystem::path& to) override;
  std::error_code copy(const std::filesystem::path& from, const std::filesystem::path& to, Digest& read) override;
  std::error_code remove_file(const std::filesystem::path& path) override;
  std::error_code sync_dir(const std::filesystem::path& dir) override;
  std::error_code hash(const std::filesystem::path& path, Digest& out) override;
};

// The rename that RealFs falls back to where the file system has no rename-without-replace:
// a hard link to `to` (which fails when `to` exists), then the removal of `from`. When `from`
// cannot be removed the new link is taken back, so either both steps happen or neither.
std::error_code link_rename(const std::filesystem::path& from, const std::filesystem::path& to);

// The failure of a transfer; what() is the text that callers show.
class TransferError : public std::runtime_error {
 public:
  enum class Kind { Exists, CopyMismatch, Changed, System };

  // "{to} already exists"
  static TransferError exists(const std::filesystem::path& to);
  // "the copy didn't match the original ({original} vs {copy} bytes)"
  static TransferError copy_mismatch(std::uint64_t original_bytes, std::uint64_t copy_bytes);
  // "{from} changed while it was copied; it was left as it is"
  static TransferError changed(const std::filesystem::path& from);
  // "{context}: {system error}"
  static TransferError system(std::string context, std::error_code ec);

  Kind kind() const { return kind_; }
  // The destination (Exists), the "{} vs {} bytes" detail (CopyMismatch), the source (Changed) or
  // the context (System).
  const std::string& detail() const { return detail_; }
  // The system error of a System failure.
  std::error_code code() const { return code_; }

 private:
  TransferError(Kind kind, std::string detail, std::error_code ec, const std::string& text);
  Kind kind_;
  std::string detail_;
  std::error_code code_;
};

// What a transfer did; a transfer that did nothing throws TransferError instead.
enum class Outcome {
  moved,        // the file is at the destination and gone from the source
  copied,       // a verified copy is at the destination and the source stays, as asked
  source_kept,  // a move placed its verified copy but the source stays too (see `why_kept`)
};

struct Transferred {
  Outcome outcome = Outcome::moved;
  bool by_copy = false;  // the bytes were copied (false: one rename moved the file)
  std::string why_kept;  // source_kept: why the source couldn't be removed
};

// Copies (copy = true: the source stays) or moves (copy = false) the file `from` to `to`, which
// must not exist. A copy whose source changed while it was copied (its size, modification or
// change time, or the file the path names) is refused and removed; the source stays as it is.
// A move across file systems is a verified copy followed by the removal of the source, once the
// copy is durable and the source has been read again and found unchanged. When the source can't
// be removed, or changed since it was copied, the move is source_kept: both files are there and
// the caller decides which one goes. Throws TransferError.
Transferred transfer(Fs& fs, const std::filesystem::path& from, const std::filesystem::path& to, bool copy);

// The hidden temporary sibling that a copy to `to` is written to: ".{name}.morvel-tmp", shortened
// (with a digest of the full name to keep it distinct) when that would pass the 255-byte limit.
std::filesystem::path temp_path_for(const std::filesystem::path& to);

// The first free path for `name` in `folder`: the name itself, else "{stem} ({n}){ext}" for
// n = 2, 3, ... (no upper bound), the stem shortened on a character boundary when the name would
// pass 255 bytes. `taken` says whether a candidate is in use.
std::filesystem::path with_suffix(const std::filesystem::path& folder, std::string_view name,
                                  const std::function<bool(const std::filesystem::path&)>& taken);

// A text made into a safe file name: "/", ":" and control characters become "-", white space and
// dots are trimmed from both ends, and the result is cut to 255 bytes on a character boundary
// (keeping an extension of up to 10 bytes). Never empty, never "." or "..": a text with nothing
// usable left becomes "-".
std::string sanitize_file_name(std::string_view text);

// The longest name a file may have, in bytes.
inline constexpr std::size_t max_name_bytes = 255;

// Reads a file in 64 KiB pieces and computes its byte count and BLAKE3 digest.
std::error_code hash(const std::filesystem::path& path, Digest& out);

}  // namespace morvel_core::transfer
