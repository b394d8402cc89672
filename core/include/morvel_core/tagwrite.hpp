#pragma once
// Writing the Album, Genre and Comment tags of one audio file without ever leaving it half-written.
//
// The file is copied to a hidden sibling (".{name}.morvel-tmp"), the tags are changed in the copy,
// the copy is flushed to stable storage, optionally read back and compared with what was wanted,
// and only then renamed over the file (the folder is flushed after the rename). Any failure
// removes the copy and leaves the file exactly as it was. Supported: mp3, wav, aif, aiff, flac, m4a.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include "morvel_core/db/file_stamp.hpp"
#include "morvel_core/tagwrite/album_tags.hpp"

namespace TagLib {
namespace ID3v2 {
class Tag;
}
namespace MP4 {
class Tag;
}
namespace Ogg {
class XiphComment;
}
namespace RIFF::Info {
class Tag;
}
}  // namespace TagLib

namespace morvel_core::tagwrite {

// What a file holds now.
struct WrittenTags {
  std::optional<std::string> album;
  std::optional<std::string> genre;
  std::optional<std::string> comment;

  bool operator==(const WrittenTags&) const = default;
  // True when the file holds what `wanted` asked for: the same Album (or none when none was
  // wanted), the wanted Genre when one was given, the wanted Comment when one was given (a file
  // without a comment holds the empty one). Texts compare byte for byte.
  bool matches(const AlbumTags& wanted) const;
};

// The diagnostic renderings of what was wanted and what a file holds:
// `AlbumTags { album: Some("x \"y\""), genre: None, comment: Some("") }`, texts quoted with
// double quotes, backslashes and control characters escaped.
std::string debug(const AlbumTags& tags);
std::string debug(const WrittenTags& tags);

// How a file stands before a write, against what the caller last recorded of it.
enum class Found {
  as_recorded,  // the same stamp (or nothing recorded), its owner may write it
  changed,      // another stamp: the file was written since (by whom and to which tags, its tags tell)
  read_only,    // its owner lacks write permission
  gone,         // nothing at the path (moved, renamed or deleted)
  settling,     // another stamp, changed within the settle time: somebody may be writing it still
  link,         // a symbolic link in the file's place
  not_a_file,   // something else than a regular file in its place (a folder, a pipe)
};

// Looks at the file the path names (a symbolic link itself, never its target) without opening it.
// A failure other than absence is left for the write to report (as_recorded). A file whose stamp
// isn't the recorded one (or with nothing recorded) that changed less than `settle_seconds` ago is
// settling: it is neither read for a write nor replaced until it has stopped changing.
Found examine(const std::filesystem::path& path, const std::optional<db::FileStamp>& recorded,
              std::uint64_t settle_seconds = 0);

// A file a write put in place: its device and inode, so that the caller can tell it from a file
// put at the path since.
struct Placed {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const Placed&) const = default;
};

// The failure of a read or a write; what() is the text that callers show and record.
class TagWriteError : public std::runtime_error {
 public:
  enum class Kind { Unsupported, Io, Parse, Encode, Mismatch, Refused };

  // "can't write tags to .{format} files"
  static TagWriteError unsupported(std::string format);
  // The system's description of the error: "No such file or directory (os error 2)".
  static TagWriteError io(std::error_code ec);
  // An input/output refusal of our own (a file that changed while it was written, a symbolic
  // link): `text` is shown as it is, `ec` is the nearest system error.
  static TagWriteError io(std::error_code ec, std::string text);
  // "couldn't read the file: {library_text}"
  static TagWriteError parse(std::string library_text);
  // "couldn't write the tags: {library_text}"
  static TagWriteError encode(std::string library_text);
  // "verification failed: wrote {debug(wanted)}, read back {debug(got)}"
  static TagWriteError mismatch(AlbumTags wanted, WrittenTags got);
  // A file that is not written as it stands (`why` is not as_recorded): "{path} is a read-only
  // file; it was left as it is", "{path} changed since it was last read; it was left as it is",
  // "{path} is gone (moved, renamed or deleted); no tags were written", "{path} is still being
  // written; its tags are written once it has stopped changing", "{path} is a symbolic link; tags
  // are only written into the file itself", "{path} is not a regular file; no tags were written".
  static TagWriteError refused(Found why, const std::filesystem::path& path);

  Kind kind() const { return kind_; }
  // The format of an Unsupported failure, the metadata library's text of Parse and Encode.
  const std::string& detail() const { return detail_; }
  // The system error of an Io failure (the cause in an error chain).
  std::error_code code() const { return code_; }
  // What a Mismatch wanted and got; null for the other kinds.
  const AlbumTags* wanted() const { return wanted_.get(); }
  const WrittenTags* got() const { return got_.get(); }
  // Why a Refused write was refused; as_recorded for the other kinds.
  Found refusal() const { return refusal_; }
  // The file a write had put in place when it failed (a failure after its rename: the file may
  // hold the new tags); none for a failure before it.
  const std::optional<Placed>& placed() const { return placed_; }
  // This failure, met after the write put `where` in place.
  TagWriteError after_placing(Placed where) const;

 private:
  TagWriteError(Kind kind, const std::string& text);
  Kind kind_;
  Found refusal_ = Found::as_recorded;
  std::string detail_;
  std::error_code code_;
  std::shared_ptr<const AlbumTags> wanted_;
  std::shared_ptr<const WrittenTags> got_;
  std::optional<Placed> placed_;
};

// The path's extension without its dot, invalid UTF-8 replaced by U+FFFD and A-Z lowered; empty
// when the path has none. Track.MP3 gives "mp3".
std::string format_of(const std::filesystem::path& path);

// read_written_as(path, format_of(path)).
WrittenTags read_written(const std::filesystem::path& path);

// The Album, Genre and Comment the file holds, read as `format` ("mp3", "wav", "aif", "aiff",
// "flac", "m4a"): from the ID3v2 tag of MPEG, WAV and AIFF files (the first TALB, TCON and COMM
// without a description), the Vorbis comments of FLAC, the item list of MP4. The file is opened
// before the format is looked at. Throws TagWriteError.
WrittenTags read_written_as(const std::filesystem::path& path, std::string_view format);

// The file at the path now (a symbolic link itself), none when nothing is there.
std::optional<Placed> placed_at(const std::filesystem::path& path);

// Steps a test can act at: `copied` once the temporary copy is tagged and flushed, before it is
// verified and put in place (the original can be changed there, or a failure thrown); `placed`
// right after the rename (the new file can be replaced there, or a failure thrown). Empty by
// default.
struct WriteHooks {
  std::function<void(const std::filesystem::path& temp)> copied;
  std::function<void(const std::filesystem::path& path)> placed;
};

// Writes `tags` into the file at `path` through a verified temporary copy (see the top of this
// file); with `verify`, the copy is read back first and must match. The path must name a regular
// file: a symbolic link is refused, never followed, and a file that changes while it is being
// written is left alone. The copy keeps the permission bits (and, where allowed, the owner). An
// AIFF file's ANNO chunks follow the Comment, as a WAV file's INFO list does.
// A file whose owner lacks write permission is refused (Refused, read_only), and so is one whose
// stamp differs from `recorded` when given (Refused, changed): checked on the opened file, at its
// file system's time granularity. With `settle_seconds`, a file that isn't the recorded one and
// changed less than that long ago is refused before it is copied (Refused, settling); its stamp
// is compared again right before the rename.
// Returns the file it put in place. Throws TagWriteError: on a failure before the rename the file
// is unchanged and no temporary copy remains; a failure after it (the folder's flush) carries the
// file it put in place (placed()), which may well hold the new tags.
Placed write(const std::filesystem::path& path, const AlbumTags& tags, bool verify,
             const std::optional<db::FileStamp>& recorded = std::nullopt, const WriteHooks& hooks = {},
             std::uint64_t settle_seconds = 0);

// Whether files of this format (format_of) can hold the tags: mp3, wav, aif, aiff, flac, m4a.
bool holds_tags(std::string_view format);

// Flushes the folder that holds `path` to stable storage, so that a rename into it outlives a
// crash. Throws TagWriteError (Io) naming the step and the file.
void flush_folder_of(const std::filesystem::path& path);

// The field rules on one tag, for the writer and its tests:
// Vorbis comments and MP4 item lists (every earlier value of a field is replaced or removed).
void apply(TagLib::Ogg::XiphComment& tag, const AlbumTags& tags);
void apply(TagLib::MP4::Tag& tag, const AlbumTags& tags);
// ID3v2: TALB, TCON, and the COMM frames without a description (frames with one are kept; a new
// comment is one UTF-8 frame, language "eng", empty description).
void apply_id3(TagLib::ID3v2::Tag& tag, const AlbumTags& tags);
// A WAV file's RIFF INFO list: IPRD, IGNR and ICMT.
void apply(TagLib::RIFF::Info::Tag& tag, const AlbumTags& tags);

}  // namespace morvel_core::tagwrite
