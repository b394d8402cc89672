// The settings view read from config.toml, and a settings update applied to it.

#include <algorithm>
#include <set>

#include "config_edit/common.hpp"
#include "morvel_core/config_edit.hpp"
#include "morvel_core/text.hpp"

namespace morvel_core::config_edit {

namespace fs = std::filesystem;
using config::ConfigError;
using toml_edit::Document;
using toml_edit::ItemKind;
using toml_edit::Value;

namespace {

// A null result covers both a missing key and a value that is not a string, so callers need only
// one check.
const std::string* string_at(const toml_edit::Table& t, std::string_view key) {
  const Value* v = t.get(key);
  return v != nullptr ? v->as_string() : nullptr;
}

// Keys that are missing or of the wrong type leave the field at its default, so a half-written
// table still shows up in the view.
FolderView folder_view(const toml_edit::Table& t, const fs::path& home) {
  FolderView f;
  if (const auto* s = string_at(t, "name")) f.name = *s;
  if (const auto* s = string_at(t, "role")) f.role = *s;
  if (const auto* s = string_at(t, "path")) f.path = *s;
  if (!f.path.empty()) {
    std::error_code ec;
    // The tilde is expanded for this check alone; f.path keeps the text as written. With the error
    // code, a path that can't be examined counts as not existing instead of throwing.
    f.exists = fs::is_directory(config::expand_tilde(f.path, home), ec) && !ec;
  }
  // Clamping comes before the cast to unsigned: -5 shows as 0, where a bare cast would wrap to a
  // huge number.
  if (const Value* v = t.get("settle_seconds"); v != nullptr && v->is_integer())
    f.settle_seconds = static_cast<std::uint64_t>(std::max<std::int64_t>(0, *v->as_integer()));
  return f;
}

// Used for tables that edit_folders appends. An existing table keeps its own ignore list, even
// when its role changes.
std::vector<std::string> ignore_patterns(std::string_view role) {
  if (role == "inbox")
    return {"**/*.part", "**/*.!qB", "**/*.!ut", "**/*.crdownload", "**/*.tmp", "**/*.download", "**/.*"};
  return {"**/.*"};
}

// The value is stored as a signed 64-bit integer, so anything above 9223372036854775807 is refused
// here; the cast would turn it negative.
Value settle_value(const fs::path& file, const FolderUpdate& f, std::uint64_t seconds) {
  if (seconds > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    throw ConfigError::invalid(file, "folder", "the settle time of \"" + f.name + "\" is too long");
  return Value(static_cast<std::int64_t>(seconds));
}

// The update's own checks, on the trimmed names and paths.
void check_folders(std::vector<FolderUpdate>& folders, const fs::path& file) {
  // The loop works on references: the trimmed text replaces the caller's, and the later edit steps
  // write exactly what was checked. The name is checked first because the later messages quote it.
  for (auto& f : folders) {
    f.name = std::string(text::trim(f.name));
    f.path = std::string(text::trim(f.path));
    if (f.name.empty()) throw ConfigError::invalid(file, "folder.name", "every folder needs a name");
    if (f.path.empty()) throw ConfigError::invalid(file, "folder.path", "choose a location for \"" + f.name + "\"");
    if (f.role != "inbox" && f.role != "library")
      throw ConfigError::invalid(file, "folder.role", "\"" + f.name + "\" must be an inbox or a library");
  }
}

// No file yet: the starter text, whose two folder tables are named "Inbox" and "Library".
std::string starter_text(SettingsUpdate& u, const fs::path& file) {
  auto is_role = [](std::string_view role) { return [role](const FolderUpdate& f) { return f.role == role; }; };
  // Only the first library and the first inbox take over the starter tables. For inbox A, library
  // B, inbox C the original names become "Inbox", "Library" and none, so edit_folders renames two
  // tables and appends one for C. Any original name sent with the update is overwritten.
  const auto library = std::find_if(u.folders.begin(), u.folders.end(), is_role("library"));
  if (library == u.folders.end())
    throw ConfigError::invalid(file, "folder", "add a Library folder: that's where kept tracks go");
  // An inbox is optional. Without one, no folder claims the name "Inbox", and edit_folders drops a
  // table of that name.
  const auto inbox = std::find_if(u.folders.begin(), u.folders.end(), is_role("inbox"));
  // Nothing else stands in a file that does not exist.
  for (auto it = u.folders.begin(); it != u.folders.end(); ++it)
    it->original_name = it == library ? std::optional<std::string>("Library")
                        : it == inbox ? std::optional<std::string>("Inbox")
                                      : std::nullopt;
  return config::starter_config(inbox != u.folders.end() ? std::optional(inbox->path) : std::nullopt, library->path,
                                u.allowed_logins);
}

void edit_folders(Document& doc, const SettingsUpdate& u, const fs::path& file) {
  // A document with no folder key passes, and its tables are then all appended. Any other shape,
  // such as an inline array, is refused before anything is changed.
  const ItemKind kind = doc.kind("folder");
  if (kind != ItemKind::None && kind != ItemKind::ArrayOfTables)
    throw ConfigError::invalid(file, "folder", "must be written as [[folder]] tables to be edited");
  auto folders = doc.array_of_tables("folder");

  std::set<std::string> kept;
  for (const auto& f : u.folders)
    if (f.original_name) kept.insert(*f.original_name);
  // Tables whose original name no folder claims are dropped, and so are tables without a string
  // name. The second part is what makes the dereference of string_at valid when the standing list
  // is built.
  folders.remove_if([&](const toml_edit::Table& t) {
    const auto* name = string_at(t, "name");
    return name == nullptr || !kept.contains(*name);
  });

  // Every table is looked up by the name it had before this update, and edited at most once, so two
  // folders that swap names each keep their own table.
  struct Standing {
    // A copy taken before any edit, so lookups don't see new names. If A becomes B and B becomes
    // A, the second folder still finds its table under "B", although the first table now carries
    // that name too.
    std::string name;
    toml_edit::Table table;
    bool edited = false;
  };
  std::vector<Standing> standing;
  for (const auto& t : folders.tables()) standing.push_back({*string_at(t, "name"), t});

  detail::guarded(file, "folder", [&] {
    for (const auto& f : u.folders) {
      auto it = standing.end();
      // If two folders claim the same original name, the edited flag sends the second to the next
      // table of that name, or to a new table when none is left.
      if (f.original_name)
        it = std::find_if(standing.begin(), standing.end(),
                          [&](const Standing& s) { return !s.edited && s.name == *f.original_name; });
      if (it != standing.end()) {
        it->edited = true;
        set(it->table, "name", Value(f.name));
        set(it->table, "role", Value(f.role));
        set(it->table, "path", Value(f.path));
        // Without a settle time in the update, the key stays as the table had it. Other keys of
        // the table, such as ignore, are not set either.
        if (f.settle_seconds) set(it->table, "settle_seconds", settle_value(file, f, *f.settle_seconds));
      } else {
        // A new table has nothing to preserve, so it gets every key, with a default settle time of
        // 60 seconds for an inbox and 10 for a library.
        auto t = folders.append();
        set(t, "name", Value(f.name));
        set(t, "role", Value(f.role));
        set(t, "path", Value(f.path));
        set(t, "ignore", Value::strings(ignore_patterns(f.role)));
        set(t, "settle_seconds", settle_value(file, f, f.settle_seconds.value_or(f.role == "inbox" ? 60 : 10)));
      }
    }
    return 0;
  });
}

toml_edit::Table section_of(Document& doc, const std::string& name, const fs::path& file) {
  return detail::guarded(file, name, [&] { return section(doc, name); });
}

}  // namespace

// Only an Invalid error carries a key for the caller to attach the message to. A Read error leaves
// the switch and is reported by its what() text.
SettingsError SettingsError::from_config(const ConfigError& error) {
  switch (error.kind()) {
    case ConfigError::Kind::Invalid: return {error.key(), error.message()};
    case ConfigError::Kind::Parse: return {std::nullopt, error.message()};
    case ConfigError::Kind::Read: break;
  }
  return {std::nullopt, error.what()};
}

// The text is parsed twice: as a Config to find out what is wrong, and as a plain document to read
// the values. A file with sound TOML but a bad setting therefore yields both its values and the
// error. Without a file, the view has just its path and exists set to false.
SettingsView view(const std::optional<std::string>& text, const fs::path& config_file, const fs::path& home) {
  SettingsView v;
  v.config_file = text::path_text(config_file);
  v.exists = text.has_value();
  if (!text) return v;
  try {
    (void)config::Config::parse(*text, config_file, home);
  } catch (const ConfigError& e) {
    v.error = SettingsError::from_config(e);
  } catch (const std::exception& e) {  // the view is for showing problems, never for failing on them
    v.error = SettingsError{std::nullopt, e.what()};
  }
  Document doc;
  try {
    doc = Document::parse(*text);
  } catch (const toml_edit::ParseError& e) {
    // Replaces the error from the first parse and ends here, as there is no document to read
    // values from.
    v.error = SettingsError{std::nullopt, e.what()};
    return v;
  }
  if (const Value* bind = doc.find({"server", "bind"}); bind != nullptr && bind->is_string()) v.bind = *bind->as_string();
  if (doc.kind("folder") == ItemKind::ArrayOfTables)
    for (const auto& t : doc.array_of_tables("folder").tables()) v.folders.push_back(folder_view(t, home));
  if (const Value* keep_to = doc.find({"inbox", "keep_to"}); keep_to != nullptr && keep_to->is_string()) {
    v.keep_to = *keep_to->as_string();
  } else {
    // With no keep_to written, the first library in file order stands in. This needs v.folders, so
    // the folders must be read before it.
    const auto library = std::find_if(v.folders.begin(), v.folders.end(), [](const FolderView& f) { return f.role == "library"; });
    if (library != v.folders.end()) v.keep_to = library->name;
  }
  if (const Value* logins = doc.find({"auth", "allowed_logins"}); logins != nullptr)
    v.allowed_logins = logins->string_items();
  return v;
}

// Returns the new text and leaves writing it to the caller. The order matters: folders are trimmed
// and checked first, and starter_text sets the original names that edit_folders then matches
// against.
std::string apply(const std::optional<std::string>& text, const SettingsUpdate& update, const fs::path& config_file,
                  const fs::path& home) {
  // A working copy, because check_folders and starter_text both modify the folders.
  SettingsUpdate u = update;
  check_folders(u.folders, config_file);
  const std::string current = text ? *text : starter_text(u, config_file);
  Document doc = detail::read_document(current, config_file);

  edit_folders(doc, u, config_file);
  // A missing or blank keep_to leaves the key as it stands instead of clearing it; bind below
  // follows the same rule.
  if (u.keep_to && !text::trim(*u.keep_to).empty()) {
    auto inbox = section_of(doc, "inbox", config_file);
    detail::guarded(config_file, "inbox.keep_to", [&] { set(inbox, "keep_to", Value(*u.keep_to)); return 0; });
  }
  // Unlike keep_to and bind, the logins are written every time: blank entries are dropped, and an
  // empty list replaces whatever the file had.
  std::vector<std::string> logins;
  for (const auto& login : u.allowed_logins)
    if (const auto trimmed = text::trim(login); !trimmed.empty()) logins.emplace_back(trimmed);
  auto auth = section_of(doc, "auth", config_file);
  detail::guarded(config_file, "auth.allowed_logins",
                  [&] { set(auth, "allowed_logins", Value::strings(logins)); return 0; });
  if (u.bind && !text::trim(*u.bind).empty()) {
    auto server = section_of(doc, "server", config_file);
    detail::guarded(config_file, "server.bind", [&] { set(server, "bind", Value(text::trim(*u.bind))); return 0; });
  }
  return detail::validated(doc, config_file, home);
}

}  // namespace morvel_core::config_edit
