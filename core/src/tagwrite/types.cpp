// The value types of tag writing: their diagnostic rendering, the match rule, the error and the
// format of a path.

#include <fmt/format.h>

#include "morvel_core/escape.hpp"
#include "morvel_core/tagwrite.hpp"
#include "morvel_core/text.hpp"
#include "morvel_core/transfer.hpp"

namespace morvel_core::tagwrite {
namespace {

// Turns the outcome of a tag write into diagnostic text and typed errors. The error factories
// build the message first, then keep the raw parts beside it (the library's text, the error code,
// both sets of tags, the reason of a refusal), so that a caller can act on the cause without
// parsing words. A verifying write() reads its copy back, asks matches(), and on a difference
// hands both sides to mismatch(), which prints them through debug().
void append_field(std::string& out, std::string_view name, const std::optional<std::string>& value) {
  out += name;
  out += ": ";
  if (value) {
    out += "Some(";
    out += text::escape(*value, {.quoted = true});
    out += ')';
  } else {
    out += "None";
  }
}

// One template serves both tag types because they name their three fields alike. An absent genre
// shows as "genre: None", which keeps it apart from an empty one, shown as Some(...).
template <typename T>
std::string render(std::string_view type, const T& t) {
  std::string out(type);
  out += " { ";
  append_field(out, "album", t.album);
  out += ", ";
  append_field(out, "genre", t.genre);
  out += ", ";
  append_field(out, "comment", t.comment);
  out += " }";
  return out;
}

}  // namespace

std::string debug(const AlbumTags& tags) { return render("AlbumTags", tags); }
std::string debug(const WrittenTags& tags) { return render("WrittenTags", tags); }

bool WrittenTags::matches(const AlbumTags& wanted) const {
  // The album is compared in every case, while genre and comment count only when the caller asked
  // for them; a genre that was not asked for may hold anything.
  if (album != wanted.album) return false;
  if (wanted.genre && genre != wanted.genre) return false;
  // Wanting an empty comment also matches a file read back with none. The genre has no such
  // allowance.
  if (wanted.comment && comment.value_or(std::string()) != *wanted.comment) return false;
  return true;
}

TagWriteError::TagWriteError(Kind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}

TagWriteError TagWriteError::unsupported(std::string format) {
  TagWriteError e(Kind::Unsupported, fmt::format("can't write tags to .{} files", format));
  // Moved only now, because the message above still reads it.
  e.detail_ = std::move(format);
  return e;
}

TagWriteError TagWriteError::io(std::error_code ec) { return io(ec, transfer::system_error_text(ec)); }

TagWriteError TagWriteError::io(std::error_code ec, std::string text) {
  TagWriteError e(Kind::Io, text);
  e.code_ = ec;
  return e;
}

TagWriteError TagWriteError::parse(std::string library_text) {
  TagWriteError e(Kind::Parse, "couldn't read the file: " + library_text);
  e.detail_ = std::move(library_text);
  return e;
}

TagWriteError TagWriteError::encode(std::string library_text) {
  TagWriteError e(Kind::Encode, "couldn't write the tags: " + library_text);
  e.detail_ = std::move(library_text);
  return e;
}

TagWriteError TagWriteError::mismatch(AlbumTags wanted, WrittenTags got) {
  TagWriteError e(Kind::Mismatch,
                  fmt::format("verification failed: wrote {}, read back {}", debug(wanted), debug(got)));
  // Held through shared pointers to const, so copying the error, as after_placing() does, does not
  // copy the tags.
  e.wanted_ = std::make_shared<const AlbumTags>(std::move(wanted));
  e.got_ = std::make_shared<const WrittenTags>(std::move(got));
  return e;
}

TagWriteError TagWriteError::refused(Found why, const std::filesystem::path& path) {
  const auto shown = text::path_text(path);
  std::string text;
  switch (why) {
    case Found::read_only:
      text = fmt::format("{} is a read-only file; it was left as it is", shown);
      break;
    case Found::changed:
      text = fmt::format("{} changed since it was last read; it was left as it is", shown);
      break;
    case Found::settling:
      text = fmt::format("{} is still being written; its tags are written once it has stopped changing", shown);
      break;
    case Found::link:
      text = fmt::format("{} is a symbolic link; tags are only written into the file itself", shown);
      break;
    case Found::not_a_file:
      text = fmt::format("{} is not a regular file; no tags were written", shown);
      break;
    case Found::gone:
    case Found::as_recorded:
      text = fmt::format("{} is gone (moved, renamed or deleted); no tags were written", shown);
      break;
  }
  TagWriteError e(Kind::Refused, text);
  e.refusal_ = why;
  return e;
}

// Returns a copy with the same kind, text and code, plus the device and inode of the file now at
// the path.
TagWriteError TagWriteError::after_placing(Placed where) const {
  TagWriteError e(*this);
  e.placed_ = where;
  return e;
}

std::string format_of(const std::filesystem::path& path) {
  // Copied into a string of its own, since native() refers into the temporary path that
  // extension() returns.
  const auto ext = path.extension().native();
  if (ext.size() <= 1) return {};  // no extension, or a bare trailing dot
  // substr(1) drops the dot: "Song.FLAC" gives "flac".
  return text::ascii_lower(text::lossy_utf8(std::string_view(ext).substr(1)));
}

}  // namespace morvel_core::tagwrite
