// The field rules: which item of each tag kind holds Album, Genre and Comment, and how a wanted
// `AlbumTags` changes them.

#include <taglib/commentsframe.h>
#include <taglib/id3v2tag.h>
#include <taglib/infotag.h>
#include <taglib/mp4tag.h>
#include <taglib/textidentificationframe.h>
#include <taglib/xiphcomment.h>

#include <memory>

#include "morvel_core/tagwrite.hpp"
#include "tagwrite/fields.hpp"

namespace morvel_core::tagwrite {
namespace {

using TagLib::String;

// The MP4 atoms: the byte 0xA9 followed by three letters.
const String mp4_album("\251alb", String::Latin1);
const String mp4_genre("\251gen", String::Latin1);
const String mp4_comment("\251cmt", String::Latin1);

String utf8(const std::string& s) { return String(s, String::UTF8); }

// `true` asks TagLib for UTF-8; the default would be Latin-1.
std::optional<std::string> text_of(const String& s) { return s.to8Bit(true); }

// Removes all frames with this id before adding one, so repeated or older values do not survive
// beside the new one.
void set_text_frame(TagLib::ID3v2::Tag& tag, const char* id, const std::string& value) {
  tag.removeFrames(id);
  auto frame = std::make_unique<TagLib::ID3v2::TextIdentificationFrame>(id, String::UTF8);
  frame->setText(utf8(value));
  // The tag takes ownership of the frame here; until then the unique_ptr frees it if building it
  // throws.
  tag.addFrame(frame.release());
}

// The cast fails for a COMM frame that TagLib holds as some other frame type, and such a frame
// counts as not plain. Comments with a description are not plain either, so apply_id3 leaves both
// kinds in place.
bool is_plain_comment(const TagLib::ID3v2::Frame* frame) {
  const auto* comment = dynamic_cast<const TagLib::ID3v2::CommentsFrame*>(frame);
  return comment != nullptr && comment->description().isEmpty();
}

}  // namespace

// Absent values differ by field, and the other tag kinds follow the same rule: no album removes
// the stored album, while no genre or no comment leaves the stored one. A comment that is present
// but empty removes it.
void apply(TagLib::Ogg::XiphComment& tag, const AlbumTags& tags) {
  if (tags.album) {
    // The last argument replaces all existing values of the field instead of adding another.
    tag.addField("ALBUM", utf8(*tags.album), true);
  } else {
    tag.removeFields("ALBUM");
  }
  if (tags.genre) tag.addField("GENRE", utf8(*tags.genre), true);
  if (tags.comment) {
    // Only COMMENT: a DESCRIPTION field is someone else's and stays as it is.
    tag.removeFields("COMMENT");
    if (!tags.comment->empty()) tag.addField("COMMENT", utf8(*tags.comment), true);
  }
}

void apply(TagLib::MP4::Tag& tag, const AlbumTags& tags) {
  if (tags.album) {
    tag.setItem(mp4_album, TagLib::StringList(utf8(*tags.album)));
  } else {
    tag.removeItem(mp4_album);
  }
  if (tags.genre) tag.setItem(mp4_genre, TagLib::StringList(utf8(*tags.genre)));
  if (tags.comment) {
    if (tags.comment->empty()) {
      tag.removeItem(mp4_comment);
    } else {
      tag.setItem(mp4_comment, TagLib::StringList(utf8(*tags.comment)));
    }
  }
}

void apply_id3(TagLib::ID3v2::Tag& tag, const AlbumTags& tags) {
  if (tags.album) {
    set_text_frame(tag, "TALB", *tags.album);
  } else {
    tag.removeFrames("TALB");
  }
  if (tags.genre) set_text_frame(tag, "TCON", *tags.genre);
  if (!tags.comment) return;
  // The list is copied: removing a frame changes the tag's own lists.
  const TagLib::ID3v2::FrameList comments = tag.frameListMap()["COMM"];
  for (auto* frame : comments) {
    // `true` also deletes the frame, so its pointer in the copied list is dead from here on.
    if (is_plain_comment(frame)) tag.removeFrame(frame, true);
  }
  if (tags.comment->empty()) return;
  auto frame = std::make_unique<TagLib::ID3v2::CommentsFrame>(String::UTF8);
  // is_plain_comment ignores the language, so plain comments in several languages are all replaced
  // by this single one.
  frame->setLanguage("eng");
  // The empty description is what makes the frame plain: written_of can find it, and the next
  // apply_id3 replaces it instead of adding a second.
  frame->setDescription(String());
  frame->setText(utf8(*tags.comment));
  tag.addFrame(frame.release());
}

void apply(TagLib::RIFF::Info::Tag& tag, const AlbumTags& tags) {
  if (tags.album) {
    tag.setFieldText("IPRD", utf8(*tags.album));
  } else {
    tag.removeField("IPRD");
  }
  if (tags.genre) tag.setFieldText("IGNR", utf8(*tags.genre));
  if (tags.comment) tag.setFieldText("ICMT", utf8(*tags.comment));  // the empty text removes it
}

namespace detail {

// Mirrors apply_id3, including its test for a plain comment. A missing frame leaves its field
// unset, which differs from a frame with empty text.
WrittenTags written_of(const TagLib::ID3v2::Tag& tag) {
  WrittenTags out;
  const auto& frames = tag.frameListMap();
  if (const auto it = frames.find("TALB"); it != frames.end() && !it->second.isEmpty()) {
    out.album = text_of(it->second.front()->toString());
  }
  if (const auto it = frames.find("TCON"); it != frames.end() && !it->second.isEmpty()) {
    out.genre = text_of(it->second.front()->toString());
  }
  if (const auto it = frames.find("COMM"); it != frames.end()) {
    for (const auto* frame : it->second) {
      if (is_plain_comment(frame)) {
        // The static_cast is valid because is_plain_comment has just proved the type with a
        // dynamic_cast.
        out.comment = text_of(static_cast<const TagLib::ID3v2::CommentsFrame*>(frame)->text());
        break;
      }
    }
  }
  return out;
}

WrittenTags written_of(const TagLib::Ogg::XiphComment& tag) {
  WrittenTags out;
  const auto& fields = tag.fieldListMap();  // keys are upper case, whatever the file had
  // A Xiph field can occur several times; only its first value is reported.
  const auto first = [&](const char* key) -> std::optional<std::string> {
    const auto it = fields.find(key);
    if (it == fields.end() || it->second.isEmpty()) return std::nullopt;
    return text_of(it->second.front());
  };
  out.album = first("ALBUM");
  out.genre = first("GENRE");
  out.comment = first("COMMENT");
  return out;
}

WrittenTags written_of(const TagLib::MP4::Tag& tag) {
  WrittenTags out;
  const auto& items = tag.itemMap();
  const auto first = [&](const String& key) -> std::optional<std::string> {
    const auto it = items.find(key);
    if (it == items.end()) return std::nullopt;
    const auto values = it->second.toStringList();
    // An item that holds something other than text gives an empty list and is reported as absent.
    if (values.isEmpty()) return std::nullopt;
    return text_of(values.front());
  };
  out.album = first(mp4_album);
  out.genre = first(mp4_genre);
  out.comment = first(mp4_comment);
  return out;
}

}  // namespace detail
}  // namespace morvel_core::tagwrite
