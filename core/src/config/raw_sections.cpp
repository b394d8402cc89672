// The sections of config.toml as records: keys in declared order, their forms and defaults, and
// which sections refuse undeclared keys.

#include <array>
#include <limits>

#include "config/reader.hpp"

namespace morvel_core::config {
namespace {

using namespace reader;

constexpr std::array<std::string_view, 2> k_auth_modes = {"tailscale", "none"};
constexpr std::array<std::string_view, 2> k_roles = {"inbox", "library"};
constexpr std::array<std::string_view, 2> k_transfers = {"copy", "move"};
constexpr std::array<std::string_view, 2> k_collisions = {"suffix", "skip"};
constexpr std::array<std::string_view, 2> k_batch_orders = {"newest_first", "oldest_first"};
constexpr std::array<std::string_view, 3> k_delete_modes = {"folder", "trash", "permanent"};
constexpr std::array<std::string_view, 2> k_codecs = {"mp3", "aac"};

constexpr std::uint64_t k_u8 = std::numeric_limits<std::uint8_t>::max();
constexpr std::uint64_t k_u16 = std::numeric_limits<std::uint16_t>::max();
constexpr std::uint64_t k_u32 = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t k_u64 = std::numeric_limits<std::uint64_t>::max();

// Field makers for the common forms: a member pointer and how the value is read.
template <typename T>
Field<T> text(std::string_view name, std::string T::*member, bool required = false) {
  return {name, required, false, [member](T& r, const toml::node& n, const std::string& p) { r.*member = read_string(n, p); }};
}
template <typename T>
Field<T> optional_text(std::string_view name, std::optional<std::string> T::*member, bool needed_in_array) {
  return {name, false, needed_in_array,
          [member](T& r, const toml::node& n, const std::string& p) { r.*member = read_string(n, p); }};
}
template <typename T>
Field<T> boolean(std::string_view name, bool T::*member) {
  return {name, false, false, [member](T& r, const toml::node& n, const std::string& p) { r.*member = read_bool(n, p); }};
}
template <typename T>
Field<T> text_list(std::string_view name, std::vector<std::string> T::*member) {
  return {name, false, false,
          [member](T& r, const toml::node& n, const std::string& p) { r.*member = read_string_list(n, p); }};
}
template <typename T, typename U>
Field<T> unsigned_int(std::string_view name, U T::*member, std::uint64_t max, std::string_view type_name) {
  return {name, false, false, [member, max, type_name](T& r, const toml::node& n, const std::string& p) {
            r.*member = static_cast<U>(read_unsigned(n, p, max, type_name));
          }};
}
template <typename T, typename E, std::size_t N>
Field<T> enumerated(std::string_view name, E T::*member, const std::array<std::string_view, N>& names,
                    bool required = false) {
  return {name, required, false,
          [member, &names](T& r, const toml::node& n, const std::string& p) { r.*member = read_enum<E>(n, p, names); }};
}

const Record<ServerConfig>& server_record() {
  static const Record<ServerConfig> r{"struct ServerConfig", "", false, {text("bind", &ServerConfig::bind)}};
  return r;
}

const Record<AuthConfig>& auth_record() {
  static const Record<AuthConfig> r{"struct AuthConfig",
                                    "struct AuthConfig with 2 elements",
                                    false,
                                    {enumerated("mode", &AuthConfig::mode, k_auth_modes, true),
                                     text_list("allowed_logins", &AuthConfig::allowed_logins)}};
  return r;
}

const Record<TailscaleConfig>& tailscale_record() {
  static const Record<TailscaleConfig> r{
      "struct TailscaleConfig",
      "",
      false,
      {text("hostname", &TailscaleConfig::hostname),
       {"https_port", false, false, [](TailscaleConfig& t, const toml::node& n, const std::string& p) {
          t.https_port = static_cast<std::uint16_t>(read_unsigned(n, p, k_u16, "u16"));
        }}}};
  return r;
}

const Record<RawFolder>& folder_record() {
  static const Record<RawFolder> r{"struct RawFolder",
                                   "struct RawFolder with 5 elements",
                                   false,
                                   {text("name", &RawFolder::name, true),
                                    enumerated("role", &RawFolder::role, k_roles, true),
                                    text("path", &RawFolder::path, true),
                                    text_list("ignore", &RawFolder::ignore),
                                    unsigned_int("settle_seconds", &RawFolder::settle_seconds, k_u64, "u64")}};
  return r;
}

const Record<ScanConfig>& scan_record() {
  static const Record<ScanConfig> r{
      "struct ScanConfig",
      "",
      false,
      {text_list("extensions", &ScanConfig::extensions), boolean("watch", &ScanConfig::watch)}};
  return r;
}

const Record<InboxConfig>& inbox_record() {
  static const Record<InboxConfig> r{"struct InboxConfig",
                                     "struct InboxConfig with 7 elements",
                                     true,
                                     {optional_text("keep_to", &InboxConfig::keep_to, true),
                                      text("batch_format", &InboxConfig::batch_format),
                                      enumerated("transfer", &InboxConfig::transfer, k_transfers),
                                      boolean("flatten", &InboxConfig::flatten),
                                      enumerated("on_collision", &InboxConfig::on_collision, k_collisions),
                                      text("rename_template", &InboxConfig::rename_template),
                                      unsigned_int("recent_batches", &InboxConfig::recent_batches, k_u32, "u32")}};
  return r;
}

const Record<TaggingConfig>& tagging_record() {
  static const Record<TaggingConfig> r{
      "struct TaggingConfig",
      "",
      true,
      {unsigned_int("start_offset_percent", &TaggingConfig::start_offset_percent, k_u8, "u8"),
       boolean("auto_advance", &TaggingConfig::auto_advance),
       enumerated("batch_order", &TaggingConfig::batch_order, k_batch_orders)}};
  return r;
}

const Record<TagsConfig>& tags_record() {
  static const Record<TagsConfig> r{"struct TagsConfig",
                                    "",
                                    false,
                                    {optional_text("album_template", &TagsConfig::album_template, false),
                                     boolean("write_genre_field", &TagsConfig::write_genre_field),
                                     boolean("keep_original_album", &TagsConfig::keep_original_album),
                                     boolean("verify_after_write", &TagsConfig::verify_after_write)}};
  return r;
}

const Record<RawDelete>& delete_record() {
  static const Record<RawDelete> r{"struct RawDelete",
                                   "struct RawDelete with 3 elements",
                                   false,
                                   {enumerated("mode", &RawDelete::mode, k_delete_modes),
                                    optional_text("folder", &RawDelete::folder, true),
                                    unsigned_int("undo_seconds", &RawDelete::undo_seconds, k_u64, "u64")}};
  return r;
}

const Record<RawStream>& stream_record() {
  static const Record<RawStream> r{
      "struct RawStream",
      "",
      false,
      {text_list("transcode_extensions", &RawStream::transcode_extensions),
       enumerated("transcode_codec", &RawStream::transcode_codec, k_codecs),
       unsigned_int("transcode_bitrate_kbps", &RawStream::transcode_bitrate_kbps, k_u32, "u32"),
       text("cache_dir", &RawStream::cache_dir),
       {"cache_max_gb", false, false,
        [](RawStream& s, const toml::node& n, const std::string& p) { s.cache_max_gb = read_f64(n, p); }}}};
  return r;
}

const Record<RawRekordbox>& rekordbox_record() {
  static const Record<RawRekordbox> r{"struct RawRekordbox",
                                      "",
                                      false,
                                      {text("xml_path", &RawRekordbox::xml_path),
                                       boolean("auto_export", &RawRekordbox::auto_export),
                                       unsigned_int("debounce_seconds", &RawRekordbox::debounce_seconds, k_u64, "u64"),
                                       boolean("colour_by_energy", &RawRekordbox::colour_by_energy),
                                       boolean("playlist_per_batch", &RawRekordbox::playlist_per_batch)}};
  return r;
}

template <typename T, typename S>
Field<RawConfig> section(std::string_view name, S RawConfig::*member, const Record<T>& (*spec)(), bool required = false) {
  return {name, required, false,
          [member, spec](RawConfig& c, const toml::node& n, const std::string& p) { c.*member = read_record(n, p, spec()); }};
}

std::vector<RawFolder> read_folders(const toml::node& node, const std::string& path) {
  const toml::array* array = node.as_array();
  if (!array) fail(node, path, "invalid type: " + unexpected(node) + ", expected a sequence");
  std::vector<RawFolder> out;
  out.reserve(array->size());
  for (std::size_t i = 0; i < array->size(); ++i)
    out.push_back(read_record(*array->get(i), path + "[" + std::to_string(i) + "]", folder_record()));
  return out;
}

const Record<RawConfig>& root_record() {
  static const Record<RawConfig> r{
      "struct RawConfig",
      "",
      true,
      {section("server", &RawConfig::server, server_record),
       section("auth", &RawConfig::auth, auth_record, true),
       section("tailscale", &RawConfig::tailscale, tailscale_record),
       {"folder", false, false,
        [](RawConfig& c, const toml::node& n, const std::string& p) { c.folder = read_folders(n, p); }},
       section("scan", &RawConfig::scan, scan_record),
       section("inbox", &RawConfig::inbox, inbox_record),
       section("tagging", &RawConfig::tagging, tagging_record),
       section("tags", &RawConfig::tags, tags_record),
       section("delete", &RawConfig::delete_, delete_record),
       section("stream", &RawConfig::stream, stream_record),
       section("rekordbox", &RawConfig::rekordbox, rekordbox_record)}};
  return r;
}

}  // namespace

RawConfig read_raw(std::string_view text) {
  toml::table root;
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error& e) {
    throw ReaderError(std::string(e.description()), "", e.source().begin.line, e.source().begin.column);
  }
  return read_record(root, "", root_record());
}

}  // namespace morvel_core::config
