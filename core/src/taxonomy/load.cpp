// taxonomy.toml on disk: loading (with the starter file and the conversion of a pre-standard file)
// and saving an edited document.

#include <sys/stat.h>

#include <fmt/format.h>

#include "edit_support.hpp"
#include "morvel_core/durable_write.hpp"
#include "morvel_core/log.hpp"
#include "morvel_core/taxonomy/edits.hpp"
#include "morvel_core/taxonomy/reading.hpp"
#include "morvel_core/text.hpp"

namespace morvel_core::taxonomy {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view k_component = "morvel_core::taxonomy";

bool metadata_readable(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Creates the folder and writes the starter text, only when nothing is there (also not a file that
// appeared a moment ago).
void seed(const fs::path& path) {
  try {
    durable_write::create_parent(path);
    if (durable_write::create_new(path, starter_text()))
      log::info(k_component, "wrote the starter taxonomy", {{"file", text::path_text(path)}});
  } catch (const durable_write::WriteError& e) {
    throw TaxonomyError::write(path, e.code());
  }
}

std::string read_text(const fs::path& path) {
  std::optional<std::string> text;
  try {
    text = durable_write::read_if_exists(path);
  } catch (const std::system_error& e) {
    throw TaxonomyError::read(path, e.code());
  }
  if (!text) throw TaxonomyError::read(path, std::make_error_code(std::errc::no_such_file_or_directory));
  if (!text::is_valid_utf8(*text))
    throw TaxonomyError::read(path, "stream did not contain valid UTF-8",
                              std::make_error_code(std::errc::illegal_byte_sequence));
  return *std::move(text);
}

// Converts a pre-standard text and puts the result in place, keeping the first backup.
std::string convert(const fs::path& path, const fs::path& config_dir, const std::string& old_text) {
  std::string converted;
  try {
    converted = convert_pre_hvk(old_text);
  } catch (const ConversionError& e) {
    throw TaxonomyError::parse(path, fmt::format("couldn't move it to Halvex: {}", e.what()));
  }
  const fs::path backup = config_dir / "taxonomy.toml.pre-hvk";
  try {
    durable_write::create_parent(backup);
    durable_write::create_new(backup, old_text);  // an existing backup is the first one: kept
  } catch (const durable_write::WriteError& e) {
    throw TaxonomyError::write(backup, e.code());
  }
  try {
    const durable_write::FileLock writers(path);
    durable_write::replace(path, converted);
  } catch (const durable_write::WriteError& e) {
    throw TaxonomyError::write(e.step() == durable_write::Step::Rename || e.step() == durable_write::Step::Sync ? path : e.file(),
                               e.code());
  } catch (const std::system_error& e) {
    throw TaxonomyError::write(path, e.code());
  }
  log::info(k_component, "taxonomy.toml now holds only your additions to Halvex",
            {{"file", text::path_text(path)}, {"backup", text::path_text(backup)}});
  return converted;
}

}  // namespace

std::shared_ptr<const Taxonomy> Taxonomy::load_or_seed(const fs::path& config_dir) {
  const fs::path path = config_dir / "taxonomy.toml";
  std::string text;
  {
    // Seeding and converting write files that saves write too.
    const auto lock = edit_lock();
    if (!metadata_readable(path)) seed(path);
    text = read_text(path);
    if (is_pre_standard(text)) text = convert(path, config_dir, text);
  }
  return parse(text, path);
}

std::shared_ptr<const Taxonomy> Taxonomy::unsaved() const {
  auto copy = std::make_shared<Taxonomy>(*this);
  copy->unsaved_ = true;
  return copy;
}

std::shared_ptr<const Taxonomy> Taxonomy::commit(toml_edit::Document doc) const {
  const std::string text = doc.print();
  std::shared_ptr<const Taxonomy> next;
  try {
    next = build(text, file_);
  } catch (const TaxonomyError& e) {
    throw TaxonomyError::invalid(e.message());
  }
  const std::vector<std::string> before = search_clashes();
  for (const std::string& clash : next->search_clashes()) {
    if (std::find(before.begin(), before.end(), clash) == before.end())
      throw TaxonomyError::invalid(detail::capitalised(clash));
  }
  if (unsaved_) return next;
  const auto lock = edit_lock();
  try {
    const durable_write::FileLock writers(file_);
    durable_write::replace(file_, text);
  } catch (const std::system_error& e) {  // a WriteError, or the lock's failure
    throw TaxonomyError::write(file_, e.code());
  }
  return next;
}

}  // namespace morvel_core::taxonomy
