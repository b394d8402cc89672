// The sections of config.toml as records: keys in declared order, their forms and defaults, and
// which sections refuse undeclared keys. A table's failures are reported in the ascending byte
// order of its keys; a record given as an array names its values by their keys.

#include "config/enum_names.hpp"
#include "morvel_core/config.hpp"
#include "morvel_core/toml_records.hpp"

namespace morvel_core::config {
namespace {

using toml_records::KeyPath;
using toml_records::Need;
using toml_records::RecordReader;

// The two rule sets differ in undeclared keys alone. The root, [inbox] and [tagging] use k_ignore,
// so an unknown key there is passed over; the other sections use k_refuse, which turns a misspelt
// key into an error.
constexpr toml_records::Rules k_refuse{.refuse_undeclared = true, .key_order = true, .name_array_values = true};
constexpr toml_records::Rules k_ignore{.refuse_undeclared = false, .key_order = true, .name_array_values = true};

using namespace names;

// The pattern of the section readers: a RecordReader over the node, a record that starts with its
// type's defaults, one read per key, then finish(). The number given to the reader equals the
// number of keys read, so adding or dropping a key means changing both.
ServerConfig read_server(const toml::node& node, const KeyPath& path) {
  RecordReader r(node, "ServerConfig", 1, path, k_refuse);
  ServerConfig c;
  r.read("bind", c.bind);
  // Comes after the last read in each section, once the reader has been asked for every declared
  // key.
  r.finish();
  return c;
}

AuthConfig read_auth(const toml::node& node, const KeyPath& path) {
  RecordReader r(node, "AuthConfig", 2, path, k_refuse);
  AuthConfig c;
  // k_auth_modes is also the table that to_string indexes, so a text read here comes back
  // unchanged. Its order has to follow the enumerators of AuthMode.
  r.read_enum("mode", c.mode, k_auth_modes, Need::always);
  r.read("allowed_logins", c.allowed_logins);
  r.finish();
  return c;
}

TailscaleConfig read_tailscale(const toml::node& node, const KeyPath& path) {
  RecordReader r(node, "TailscaleConfig", 2, path, k_refuse);
  TailscaleConfig c;
  r.read("hostname", c.hostname);
  r.read("https_port", c.https_port);
  r.finish();
  return c;
}

// Runs once for each [[folder]] entry. Name, role and path are marked as needed because no default
// could stand in for them; ignore and settle_seconds may keep theirs.
RawFolder read_folder(const toml::node& node, const KeyPath& path) {
  RecordReader r(node, "RawFolder", 5, path, k_refuse);
  RawFolder c;
  r.read("name", c.name, Need::always);
  r.read_enum("role", c.role, k_roles, Need::always);
  r.read("path", c.path, Need::always);
  r.read("ignore", c.ignore);
  r.read("settle_seconds", c.settle_seconds);
  r.finish();
  return c;
}

ScanConfig read_scan(const toml::node& node, const KeyPath& path) {
  RecordReader r(node, "ScanConfig", 2, path, k_refuse);
  ScanConfig c;
  r.read("extensions", c.extensions);
  r.read("watch", c.watch);
  r.finish();
  return c;
}

InboxConfig read_inbox(const toml::node& node, const KeyPath& path) {
  RecordReader r(node, "InboxConfig", 7, path, k_ignore);
  InboxConfig c;
  // Need::in_array instead of Need::always: the demand is tied to the array form, so this key is
  // not treated like a folder's name or path. Config::keep_folder dereferences keep_to, which
  // makes a value there a matter for validation after reading.
  r.read("keep_to", c.keep_to, Need::in_array);
  r.read("batch_format", c.batch_format);
  r.read_enum("transfer", c.transfer, k_transfers);
  r.read("flatten", c.flatten);
  r.read_enum("on_collision", c.on_collision, k_collisions);
  r.read("rename_template", c.rename_template);
  r.read("recent_batches", c.recent_batches);
  r.finish();
  return c;
}

TaggingConfig read_tagging(const toml::node& node, const KeyPath& path) {
  RecordReader r(node, "TaggingConfig", 3, path, k_ignore);
  // The defaults come from the record's own initialisers, so this function holds no fallback
  // values.
  TaggingConfig c;
  r.read("start_offset_percent", c.start_offset_percent);
  r.read("auto_advance", c.auto_advance);
  r.read_enum("batch_order", c.batch_order, k_batch_orders);
  r.finish();
  return c;
}

TagsConfig read_tags(const toml::node& node, const KeyPath& path) {
  RecordReader r(node, "TagsConfig", 4, path, k_refuse);
  TagsConfig c;
  r.read("album_template", c.album_template);
  r.read("write_genre_field", c.write_genre_field);
  r.read("keep_original_album", c.keep_original_album);
  r.read("verify_after_write", c.verify_after_write);
  r.finish();
  return c;
}

RawDelete read_delete(const toml::node& node, const KeyPath& path) {
  RecordReader r(node, "RawDelete", 3, path, k_refuse);
  RawDelete c;
  r.read_enum("mode", c.mode, k_delete_modes);
  // Marked like keep_to. The starter file leaves this key commented out and relies on the folder
  // next to the library.
  r.read("folder", c.folder, Need::in_array);
  r.read("undo_seconds", c.undo_seconds);
  r.finish();
  return c;
}

RawStream read_stream(const toml::node& node, const KeyPath& path) {
  RecordReader r(node, "RawStream", 5, path, k_refuse);
  RawStream c;
  r.read("transcode_extensions", c.transcode_extensions);
  // Accepts the texts in k_codecs, "mp3" and "aac", and stores the matching Codec.
  r.read_enum("transcode_codec", c.transcode_codec, k_codecs);
  r.read("transcode_bitrate_kbps", c.transcode_bitrate_kbps);
  r.read("cache_dir", c.cache_dir);
  r.read("cache_max_gb", c.cache_max_gb);
  r.finish();
  return c;
}

RawRekordbox read_rekordbox(const toml::node& node, const KeyPath& path) {
  RecordReader r(node, "RawRekordbox", 5, path, k_refuse);
  RawRekordbox c;
  r.read("xml_path", c.xml_path);
  r.read("auto_export", c.auto_export);
  r.read("debounce_seconds", c.debounce_seconds);
  r.read("colour_by_energy", c.colour_by_energy);
  r.read("playlist_per_batch", c.playlist_per_batch);
  r.finish();
  return c;
}

// Reads the whole document as one record whose values are the sections. The eleven calls match the
// count given to the reader, and auth is the one section marked Need::always, so the login mode
// has to be stated in the file.
RawConfig read_root(const toml::node& root) {
  // Empty because the root has no key above it. Being static, it is built once and outlives every
  // reader that is given it.
  static const KeyPath k_root{};
  RecordReader r(root, "RawConfig", 11, k_root, k_ignore);
  RawConfig c;
  r.read_with("server", c.server, read_server);
  r.read_with("auth", c.auth, read_auth, Need::always);
  r.read_with("tailscale", c.tailscale, read_tailscale);
  // [[folder]] is a list of tables, so read_folder is applied per entry and the result replaces
  // the whole vector.
  c.folder = r.records("folder", read_folder);
  r.read_with("scan", c.scan, read_scan);
  r.read_with("inbox", c.inbox, read_inbox);
  r.read_with("tagging", c.tagging, read_tagging);
  r.read_with("tags", c.tags, read_tags);
  // The member has a trailing underscore because delete is a C++ keyword; the key in the file does
  // not.
  r.read_with("delete", c.delete_, read_delete);
  r.read_with("stream", c.stream, read_stream);
  r.read_with("rekordbox", c.rekordbox, read_rekordbox);
  r.finish();
  return c;
}

}  // namespace

// Turns the record reader's exception into ReaderError, keeping message, key path and position, so
// callers need not know toml_records. Other exceptions pass through unchanged.
RawConfig read_raw(std::string_view text) {
  try {
    // A document returned by value lives until this statement ends, which covers all of read_root.
    // The record it returns is a separate object.
    return read_root(toml_records::parse_document(text));
  } catch (const toml_records::RecordError& e) {
    throw ReaderError(e.message(), e.key_path(), e.line(), e.column());
  }
}

}  // namespace morvel_core::config
