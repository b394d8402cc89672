/*
 * Builds a ScannedFile in two stages. listed_file fills in what the path, stamp and folder tell;
 * then apply_tags adds what the file's tags hold, or apply_unreadable falls back to a guess from
 * the file name. With a taxonomy, the comment is split into labels and remaining text, and a
 * library album tag is sorted by kind and may bring labels of its own.
 */
#include "scanner/interpret.hpp"

#include <algorithm>
#include <utility>

#include "morvel_core/config.hpp"
#include "morvel_core/scanner.hpp"
#include "morvel_core/taxonomy.hpp"
#include "morvel_core/text.hpp"

namespace morvel_core::scanner::detail {

db::ScannedFile listed_file(const config::Folder& folder, std::string_view batch_format, std::string path_text,
                            const std::filesystem::path& rel, const db::FileStamp& stamp, std::string_view extension) {
  db::ScannedFile f;
  f.path = std::move(path_text);
  f.stamp = stamp;
  f.format = text::ascii_lower(extension);
  f.folder = folder.name;
  f.role = std::string(config::to_string(folder.role));
  if (folder.role == config::Role::library) {
    f.batch = batch_of(rel, batch_format);
  } else {
    f.release_dir = release_of(rel);
  }
  f.rel_path = rel.generic_string();
  return f;
}

void apply_tags(db::ScannedFile& file, const tags::FileTags& t, const taxonomy::Taxonomy* taxonomy, bool library) {
  file.duration_ms = t.duration_ms;
  file.artist = t.artist;
  file.title = t.title;
  file.mix = t.mix;
  file.label = t.label;
  file.year = t.year;
  file.bpm = t.bpm;
  file.musical_key = t.musical_key;
  file.album_artist = t.album_artist;
  file.track_no = t.track_no;
  file.disc_no = t.disc_no;

  std::vector<std::string> implied;
  if (library && taxonomy != nullptr && t.album) {
    auto read = taxonomy->read_album(*t.album);
    switch (read.kind) {
      case taxonomy::AlbumRead::Kind::Known:
        file.album = std::pair{read.code, static_cast<std::int32_t>(read.energy)};
        break;
      case taxonomy::AlbumRead::Kind::Foreign:
        file.foreign_tag = *t.album;
        break;
      case taxonomy::AlbumRead::Kind::NotTag:
        file.original_album = *t.album;
        break;
    }
    implied = std::move(read.labels);
  } else {
    file.original_album = t.album;
  }

  std::vector<std::string> labels;
  if (t.comment) {
    if (taxonomy != nullptr) {
      auto read = taxonomy->read_labels(*t.comment);
      labels = std::move(read.labels);
      // Built from the comment's labels alone, before the implied ones join, so it reflects what
      // the file itself carries.
      file.file_tags = db::file_tags_text(t.album, labels);
      if (!read.rest.empty()) file.original_comment = std::move(read.rest);
    } else {
      file.original_comment = t.comment;
    }
  }
  // With taxonomy order a, b, c, comment labels c, a and implied labels b, a, the result is a, b,
  // c. Without implied labels this step is skipped and the comment's list stays in the order it
  // was read.
  if (!implied.empty() && taxonomy != nullptr) {
    // Implied labels join the comment's, in the taxonomy's order, each once, known ones only.
    const auto has = [](const std::vector<std::string>& list, const std::string& tag) {
      return std::find(list.begin(), list.end(), tag) != list.end();
    };
    std::vector<std::string> merged;
    for (const auto& label : taxonomy->labels()) {
      if (has(labels, label.tag) || has(implied, label.tag)) merged.push_back(label.tag);
    }
    labels = std::move(merged);
  }
  // Reached without a value when, for example, the file has no comment; labels then holds at most
  // the implied ones.
  if (!file.file_tags) file.file_tags = db::file_tags_text(t.album, labels);
  // An empty list leaves file.labels as it was. Outside a library the labels serve only file_tags.
  if (library && !labels.empty()) file.labels = std::move(labels);
}

void apply_unreadable(db::ScannedFile& file, const std::filesystem::path& path) {
  // Only the state and the three guessed members are written; duration, album and the other tag
  // members keep what they had.
  const auto guess = tags::from_file_name(path);
  file.state = "unreadable";
  file.artist = guess.artist;
  file.title = guess.title;
  file.track_no = guess.track_no;
}

}  // namespace morvel_core::scanner::detail
