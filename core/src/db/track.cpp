// The Track record, its derived members and the JSON documents of the module.

#include <algorithm>
#include <cctype>
#include <cmath>

#include "morvel_core/db/track.hpp"
#include "json_fields.hpp"
#include "morvel_core/text.hpp"

namespace morvel_core::db {

namespace {

// Accepts two to four ASCII capitals or digits: "4A" and "TECH" pass, while "A", "4a" and "HOUSE"
// don't. The ranges are compared directly, so the locale has no say in the result.
bool is_code_part(std::string_view s) {
  if (s.size() < 2 || s.size() > 4) return false;
  for (const char c : s) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

// An empty optional becomes JSON null, so its key stays in the object instead of vanishing.
template <typename T>
nlohmann::ordered_json opt(const std::optional<T>& v) {
  if (!v) return nullptr;
  return *v;
}

}  // namespace

// The labels come in by value because they are sorted here: the same set in another order must
// give the same text. Album "X" with labels "b" and "a" gives "album X", then "labels a b" on a
// second line. Without labels the second line is just "labels", and duplicates are kept.
std::string file_tags_text(const std::optional<std::string>& album, std::vector<std::string> labels) {
  std::sort(labels.begin(), labels.end());
  std::string out = album ? "album " + *album : "no album";
  out += "\nlabels";
  for (const auto& l : labels) {
    out += ' ';
    out += l;
  }
  return out;
}

// "a/b.mp3/./" gives "b.mp3"; "", "/" and "a/.." give an empty string.
std::string file_name_of(std::string_view path) {
  // The last component, where "." components and repeated or trailing separators don't count
  // and a path ending in ".." has none.
  std::string_view last;
  std::size_t pos = 0;
  // A position equal to the size is still valid for find and substr, and yields an empty piece
  // that is skipped. The next position is then past the size, which ends the loop.
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view piece = path.substr(pos, end - pos);
    if (!piece.empty() && piece != ".") last = piece;
    pos = end + 1;
  }
  if (last.empty() || last == "..") return "";
  return text::lossy_utf8(last);
}

// The directory part of rel_path, without a leading component equal to release_dir. With
// release_dir "REL", "REL/CD1/a.flac" gives "CD1"; with no release_dir it gives "REL/CD1". The
// pieces are views into rel_path, joined into a new string only at the end.
std::optional<std::string> rel_dir_of(const std::optional<std::string>& rel_path,
                                      const std::optional<std::string>& release_dir) {
  if (!rel_path) return std::nullopt;
  std::vector<std::string_view> pieces;
  std::string_view rest = *rel_path;
  while (true) {
    const std::size_t slash = rest.find('/');
    pieces.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  const std::size_t before = pieces.size();
  pieces.pop_back();
  std::size_t first = 0;
  // Only a whole first component counts: "REL2/a.flac" keeps "REL2" when release_dir is "REL".
  if (release_dir && before >= 2 && !pieces.empty() && pieces.front() == *release_dir) first = 1;
  // No directory remains for "a.flac", nor for "REL/a.flac" once "REL" has been dropped.
  if (first >= pieces.size()) return std::nullopt;
  std::string out;
  for (std::size_t i = first; i < pieces.size(); ++i) {
    if (i > first) out += '/';
    out += pieces[i];
  }
  return out;
}

std::vector<std::string> split_labels(std::string_view labels) {
  std::vector<std::string> out;
  for (const auto word : text::split_whitespace(labels)) out.emplace_back(word);
  return out;
}

// Finds the code in a text such as "04 TECH.A1 Some Name", here "TECH.A1". The family number must
// be exactly two digits; the code is one part, or two parts joined by a dot. "04 TECH" has too few
// words and gives nothing.
std::optional<std::string> album_tag_code(std::string_view text) {
  const auto words = text::split_whitespace(text);
  if (words.size() < 3) return std::nullopt;  // a family number, a code and at least a name
  const auto family = words[0];
  // std::isdigit is undefined for negative values, and a plain char from non-ASCII text can be
  // negative, hence the casts.
  if (family.size() != 2 || !std::isdigit(static_cast<unsigned char>(family[0])) ||
      !std::isdigit(static_cast<unsigned char>(family[1]))) {
    return std::nullopt;
  }
  const auto code = words[1];
  // Splitting at the first dot is enough to refuse more than one: "AB.CD.EF" leaves "CD.EF" as the
  // second part, and is_code_part rejects its dot.
  const std::size_t dot = code.find('.');
  if (dot == std::string_view::npos) {
    if (!is_code_part(code)) return std::nullopt;
  } else if (!is_code_part(code.substr(0, dot)) || !is_code_part(code.substr(dot + 1))) {
    return std::nullopt;
  }
  return std::string(code);
}

// Reads from the statement's present position to its end, so parameters must be bound before the
// call. It does not reset the statement. An exception from a step or a row discards the tracks
// gathered so far.
std::vector<Track> Track::all_from(Statement& st) {
  std::vector<Track> out;
  while (st.step()) out.push_back(from_row(st.row()));
  return out;
}

// Columns are read by position: a SELECT feeding this must deliver these 31 columns, 0 to 30, in
// this order. A column added in the middle shifts all later indexes.
Track Track::from_row(const Row& r) {
  Track t;
  t.id = r.get<std::string>(0);
  t.path = r.get<std::string>(1);
  t.file_name = file_name_of(t.path);
  t.size = r.get<std::int64_t>(2);
  t.format = r.get<std::string>(3);
  t.folder = r.get<std::string>(4);
  t.role = r.get<std::string>(5);
  t.batch = r.get<std::optional<std::string>>(6);
  t.release_dir = r.get<std::optional<std::string>>(7);
  t.first_seen_at = r.get<std::int64_t>(8);
  t.duration_ms = r.get<std::optional<std::int64_t>>(9);
  t.artist = r.get<std::optional<std::string>>(10);
  t.title = r.get<std::optional<std::string>>(11);
  t.mix = r.get<std::optional<std::string>>(12);
  t.label = r.get<std::optional<std::string>>(13);
  t.year = r.get<std::optional<std::int32_t>>(14);
  t.bpm = r.get<std::optional<double>>(15);
  t.musical_key = r.get<std::optional<std::string>>(16);
  t.genre_code = r.get<std::optional<std::string>>(17);
  t.energy = r.get<std::int32_t>(18);
  t.rating = r.get<std::int32_t>(19);
  t.liked = r.get<bool>(20);
  t.original_album = r.get<std::optional<std::string>>(21);
  t.state = r.get<std::string>(22);
  // Kept only in a local, since it serves just to derive rel_dir further down, together with the
  // release_dir already read.
  const auto rel_path = r.get<std::optional<std::string>>(23);
  t.track_no = r.get<std::optional<std::uint32_t>>(24);
  t.disc_no = r.get<std::optional<std::uint32_t>>(25);
  t.kept_at = r.get<std::optional<std::int64_t>>(26);
  t.labels = split_labels(r.get<std::string>(27));
  t.to_confirm = r.get<bool>(28);
  t.foreign_tag = r.get<std::optional<std::string>>(29);
  t.revision = r.get<std::int64_t>(30);
  t.rel_dir = rel_dir_of(rel_path, t.release_dir);
  // foreign_code stays empty both when there is no foreign tag and when the tag doesn't have the
  // form album_tag_code expects.
  if (t.foreign_tag) t.foreign_code = album_tag_code(*t.foreign_tag);
  return t;
}

namespace {

// Every member of a track in the order of its JSON object, each handed to field(name, value).
template <typename Field>
void track_fields(const Track& t, Field&& field) {
  // Both JSON writers for a track go through this list, so a member added here appears in both, at
  // the same place. path and foreign_tag are not handed out.
  field("id", t.id);
  field("file_name", t.file_name);
  field("size", t.size);
  field("format", t.format);
  field("folder", t.folder);
  field("role", t.role);
  field("batch", t.batch);
  field("release_dir", t.release_dir);
  field("rel_dir", t.rel_dir);
  field("track_no", t.track_no);
  field("disc_no", t.disc_no);
  field("first_seen_at", t.first_seen_at);
  field("kept_at", t.kept_at);
  field("duration_ms", t.duration_ms);
  field("artist", t.artist);
  field("title", t.title);
  field("mix", t.mix);
  field("label", t.label);
  field("year", t.year);
  // JSON has no number for NaN or infinity, so such a bpm is passed on as an empty optional.
  field("bpm", (t.bpm && std::isfinite(*t.bpm)) ? t.bpm : std::nullopt);
  field("musical_key", t.musical_key);
  field("genre_code", t.genre_code);
  field("energy", t.energy);
  field("rating", t.rating);
  field("liked", t.liked);
  field("original_album", t.original_album);
  field("state", t.state);
  field("labels", t.labels);
  field("to_confirm", t.to_confirm);
  field("foreign_code", t.foreign_code);
  field("revision", t.revision);
}

}  // namespace

// Builds a tree in memory; ordered_json keeps the order of insertion, so the keys follow
// track_fields. Assigning an object first discards whatever j held.
void to_json(nlohmann::ordered_json& j, const Track& t) {
  j = nlohmann::ordered_json::object();
  track_fields(t, [&](const char* name, const auto& v) { j[name] = json_fields::as_json(v); });
}

// Hands the fields straight to the text writer, with no JSON tree in between.
void write_json(JsonText& out, const Track& t) {
  out.begin_object();
  track_fields(t, [&](const char* name, const auto& v) { out.field(name, v); });
  out.end_object();
}

// The keys and their order repeat those of to_json for TrackPage. No shared list ties the two
// together, so a change to one has to be made in the other.
void write_json(JsonText& out, const TrackPage& p) {
  out.begin_object();
  out.key("tracks");
  out.begin_array();
  for (const auto& t : p.tracks) write_json(out, t);
  out.end_array();
  out.field("total", p.total);
  out.end_object();
}

// The track is nested under "track", and the path, absent from the track's own object, is added
// beside it.
void to_json(nlohmann::ordered_json& j, const TrackDetail& d) {
  j = nlohmann::ordered_json::object();
  j["track"] = d.track;
  j["path"] = d.path;
  j["source_path"] = opt(d.source_path);
  j["tags_written_at"] = opt(d.tags_written_at);
  j["play_count"] = d.play_count;
  j["last_played_at"] = opt(d.last_played_at);
  j["original_comment"] = opt(d.original_comment);
  j["tag_error"] = opt(d.tag_error);
}

void to_json(nlohmann::ordered_json& j, const TrackPage& p) {
  j = nlohmann::ordered_json::object();
  j["tracks"] = p.tracks;
  j["total"] = p.total;
}

void to_json(nlohmann::ordered_json& j, const Batch& b) {
  j = nlohmann::ordered_json::object();
  j["name"] = opt(b.name);
  j["folder"] = b.folder;
  j["total"] = b.total;
  j["untagged"] = b.untagged;
}

void to_json(nlohmann::ordered_json& j, const CodeCount& c) {
  j = nlohmann::ordered_json::object();
  j["code"] = opt(c.code);
  j["energy"] = c.energy;
  j["count"] = c.count;
}

void to_json(nlohmann::ordered_json& j, const FolderCounts& c) {
  j = nlohmann::ordered_json::object();
  j["tracks"] = c.tracks;
  j["unreadable"] = c.unreadable;
  j["missing"] = c.missing;
  j["untriaged"] = c.untriaged;
}

// An indent of -1 puts everything on one line, and non-ASCII characters are left unescaped. With
// the replace handler, invalid UTF-8 in a string becomes U+FFFD; the default handler would throw.
std::string json_text(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace morvel_core::db
