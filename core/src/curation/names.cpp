// Batch names, kept file names and paths as stored text.

#include "morvel_core/curation/names.hpp"

#include <algorithm>

#include "morvel_core/dates.hpp"
#include "morvel_core/scanner.hpp"
#include "morvel_core/text.hpp"
#include "morvel_core/transfer.hpp"

namespace morvel_core::curation {
namespace {

bool blank(const std::optional<std::string>& v) { return !v || text::trim(*v).empty(); }

// A tag value as it goes into a file name: the name is cut to 255 bytes anyway, so a longer value
// only costs time. Cut on a character boundary.
constexpr std::size_t max_value_bytes = 1024;

std::string_view capped(std::string_view value) {
  if (value.size() <= max_value_bytes) return value;
  std::size_t end = max_value_bytes;
  while (end > 0 && (static_cast<unsigned char>(value[end]) & 0xC0) == 0x80) --end;
  return value.substr(0, end);
}

}  // namespace

std::string today_batch(const config::Config& config) {
  return dates::format(dates::today_local(), config.inbox.batch_format);
}

bool is_folder_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         !text::has_nul(name) && name.size() <= transfer::max_name_bytes;
}

bool is_keep_batch(std::string_view batch, const config::Config& config) {
  // A batch name becomes one folder inside the keep folder: never a path, never a hidden folder.
  if (!is_folder_name(batch) || batch.front() == '.') return false;
  return scanner::is_batch_name(batch, config.inbox.batch_format);
}

std::string rel_string(const std::filesystem::path& path, const std::filesystem::path& base) {
  auto it = path.begin();
  if (config::path_starts_with(path, base)) {
    for (const auto& part : base) {
      if (part.empty()) continue;
      while (it != path.end() && it->empty()) ++it;
      if (it != path.end()) ++it;
    }
  }
  std::string out;
  for (; it != path.end(); ++it) {
    if (it->empty()) continue;
    if (!out.empty()) out += '/';
    out += text::path_text(*it);
  }
  return out;
}

std::optional<std::string> render_file_name(std::string_view rename_template, const db::Track& track,
                                            std::string_view extension) {
  if (text::trim(rename_template).empty()) return std::nullopt;
  const std::optional<std::string> year = track.year ? std::optional(std::to_string(*track.year)) : std::nullopt;
  const std::pair<std::string_view, const std::optional<std::string>*> fields[] = {
      {"{artist}", &track.artist}, {"{title}", &track.title}, {"{mix}", &track.mix},
      {"{label}", &track.label},   {"{year}", &year},
  };
  for (const auto& [placeholder, value] : fields) {
    if (rename_template.find(placeholder) != std::string_view::npos && blank(*value)) return std::nullopt;
  }
  // One pass over the template: a value is written out and never read again, so a tag that holds
  // "{title}" stays that text.
  std::string name;
  for (std::size_t at = 0; at < rename_template.size();) {
    const auto field = std::find_if(std::begin(fields), std::end(fields), [&](const auto& f) {
      return rename_template.substr(at, f.first.size()) == f.first;
    });
    if (field == std::end(fields)) {
      name += rename_template[at++];
      continue;
    }
    name += capped(**field->second);
    at += field->first.size();
  }
  // A name of nothing but dots, blanks and slashes would leave only the extension, or a name
  // that names the batch folder itself: the file keeps its own name instead.
  if (transfer::sanitize_file_name(name) == "-" && text::trim(name) != "-") return std::nullopt;
  return transfer::sanitize_file_name(name + "." + std::string(extension));
}

}  // namespace morvel_core::curation
