// Config::parse: the raw sections checked in a fixed order and completed into a Config.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "config/compared_path.hpp"
#include "morvel_core/config.hpp"
#include "morvel_core/dates.hpp"
#include "morvel_core/platform_words.hpp"
#include "morvel_core/scanner.hpp"
#include "morvel_core/text.hpp"
#include "morvel_core/unique_fd.hpp"

namespace morvel_core::config {
namespace {

constexpr std::string_view k_nul_message = "must not contain a NUL byte";

// The section methods check one part of the raw configuration and return it completed, or throw
// through invalid(). No state passes between calls: what one check needs from an earlier one comes
// in as an argument or rests on the order of calls in Config::parse.
class Validator {
 public:
  Validator(const std::filesystem::path& file, const std::filesystem::path& home) : file_(file), home_(home) {}

  [[noreturn]] void invalid(std::string key, std::string message) const {
    throw ConfigError::invalid(file_, std::move(key), std::move(message));
  }

  // A configured path after "~" expansion; a NUL byte would silently cut the path short in every
  // system call, so it is refused.
  std::filesystem::path path(std::string_view text, const std::string& key) const {
    if (text::has_nul(text)) invalid(key, std::string(k_nul_message));
    return expand_tilde(text, home_);
  }

  SocketAddress bind(const std::string& text) const {
    const auto addr = parse_socket_address(text);
    if (!addr) invalid("server.bind", fmt::format("\"{}\" is not an address like 127.0.0.1:8686", text));
    const bool loopback = addr->v6 ? addr->ip == "::1" : addr->ip.starts_with("127.");
    if (!loopback) invalid("server.bind", bind_refusal(platform_words()));
    return *addr;
  }

  // Moves names and ignore lists out of `raw`, which must not be read for them afterwards. Folders
  // keep the order of the file, and the keys in messages count from zero: the third [[folder]] is
  // folder[2].
  std::vector<Folder> folders(std::vector<RawFolder>& raw) const {
    std::vector<Folder> out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
      const std::string key = fmt::format("folder[{}]", i);
      RawFolder& r = raw[i];
      if (text::trim(r.name).empty()) invalid(key + ".name", "must not be empty");
      if (text::has_nul(r.name)) invalid(key + ".name", std::string(k_nul_message));
      // `out` holds the folders accepted so far, so the later of two equal names is reported: A,
      // B, A gives folder[2].name. The comparison is exact, so "Music" and "music" are two names.
      for (const auto& earlier : out)
        if (earlier.name == r.name)
          invalid(key + ".name", fmt::format("\"{}\" is used by another folder; names must be unique", r.name));
      std::vector<glob::Glob> globs;
      globs.reserve(r.ignore.size());
      for (const auto& pattern : r.ignore) {
        try {
          globs.push_back(glob::Glob::compile(pattern));
        } catch (const glob::GlobError& e) {
          invalid(key + ".ignore", fmt::format("bad glob \"{}\": {}", pattern, e.what()));
        }
      }
      Folder f;
      f.path = path(r.path, key + ".path");
      f.name = std::move(r.name);
      f.ignore = std::move(r.ignore);
      f.ignore_set = glob::GlobSet(std::move(globs));
      f.role = r.role;
      f.settle_seconds = r.settle_seconds;
      out.push_back(std::move(f));
    }
    return out;
  }

  // Must pass before keep_to() runs, which takes for granted that a library folder exists.
  void folder_relations(const std::vector<Folder>& folders) const {
    if (std::none_of(folders.begin(), folders.end(), [](const Folder& f) { return f.role == Role::library; }))
      invalid("folder", "add at least one [[folder]] with role = \"library\"");
    std::vector<ComparedPath> compared;
    compared.reserve(folders.size());
    for (const auto& f : folders) compared.emplace_back(f.path);
    for (std::size_t i = 0; i < folders.size(); ++i)
      for (std::size_t j = i + 1; j < folders.size(); ++j) {
        if (compared[i].overlaps(compared[j]))
          invalid("folder", fmt::format("folders \"{}\" ({}) and \"{}\" ({}) overlap; one can't sit inside another",
                                        folders[i].name, compared[i].shown(), folders[j].name, compared[j].shown()));
      }
  }

  // Without a setting, the first library folder in file order is chosen.
  std::string keep_to(const std::optional<std::string>& keep_to, const std::vector<Folder>& folders) const {
    if (!keep_to) {
      // Dereferenced without a test against end(): folder_relations() has already refused a list
      // with no library folder.
      return std::find_if(folders.begin(), folders.end(), [](const Folder& f) { return f.role == Role::library; })->name;
    }
    const auto it = std::find_if(folders.begin(), folders.end(), [&](const Folder& f) { return f.name == *keep_to; });
    if (it == folders.end()) invalid("inbox.keep_to", fmt::format("no [[folder]] is named \"{}\"", *keep_to));
    if (it->role == Role::inbox)
      invalid("inbox.keep_to", fmt::format("\"{}\" is an inbox folder; it must name a library folder", *keep_to));
    return *keep_to;
  }

  // The format must turn a date into one plain folder name that reads back as the same date: not
  // empty, no "/" or NUL, and no leading "." (a hidden folder would never be scanned).
  void batch_format(const std::string& format) const {
    bool ok = false;
    try {
      // One sample date is printed and read back. "%Y%m%d" gives "20261016" and passes; "%Y/%m"
      // gives "2026/10" and fails on the slash.
      const std::string name = dates::format(dates::Date{2026, 10, 16}, format);
      // The empty test stands before name.front(), which is undefined on an empty string.
      ok = !name.empty() && name.find('/') == std::string::npos && !text::has_nul(name) && name.front() != '.' &&
           scanner::is_batch_name(name, format);
    } catch (const dates::DateFormatError&) {
      ok = false;
    }
    if (!ok)
      invalid("inbox.batch_format",
              fmt::format("\"{}\" must be a date format that makes a folder name, like \"%Y%m%d\"", format));
  }

  // A delete folder inside a scanned folder is fine: the scanner never enters it. One that is a
  // configured folder, or holds one, would take that folder's files out of every scan. Only the
  // "folder" mode puts anything there.
  DeleteConfig delete_section(const RawDelete& raw, const Folder& keep, const std::vector<Folder>& folders) const {
    DeleteConfig d;
    d.mode = raw.mode;
    if (raw.folder) {
      d.folder = path(*raw.folder, "delete.folder");
      const ComparedPath own(*d.folder);
      for (const auto& f : folders) {
        if (d.mode != DeleteMode::folder) break;
        const ComparedPath folder(f.path);
        // One-way test on resolved paths: with a library at /music, the delete folder /music/bin
        // passes, while /music itself is refused.
        if (path_starts_with(folder.real(), own.real()))
          invalid("delete.folder",
                  fmt::format("the delete folder ({}) is or holds folder \"{}\" ({}); its files would never be "
                              "scanned again, so choose a delete folder that holds no [[folder]]",
                              own.shown(), f.name, folder.shown()));
      }
    } else {
      // Placed beside the keep folder: /music/library gives /music/TO_DELETE. A keep folder that
      // is a root has no parent, so the home folder is used.
      d.folder = parent_of(keep.path).value_or(home_) / "TO_DELETE";
    }
    // A longer time is cut down silently, not refused: 900 becomes 300, and 0 stays 0.
    d.undo_seconds = std::min<std::uint64_t>(raw.undo_seconds, 300);
    return d;
  }

  // The cache deletes its files on its own: its folder shares nothing with a folder whose files
  // are the user's (music, disposed files, the configuration, the collection file).
  void cache_apart(const std::filesystem::path& cache, const std::vector<Folder>& folders, const DeleteConfig& d,
                   const std::filesystem::path& config_dir, const std::filesystem::path& xml_path) const {
    // Compared as absolute paths (a relative configuration folder is the working folder's) with
    // their links resolved.
    const ComparedPath own(cache);
    // Tests both directions, unlike the delete folder's check: a cache inside a music folder would
    // be as wrong as one around it.
    const auto check = [&](const std::filesystem::path& other, const std::string& what) {
      const ComparedPath theirs(other);
      if (own.overlaps(theirs))
        invalid("stream.cache_dir",
                fmt::format("the cache folder ({}) and {} ({}) overlap; the cache deletes files in its folder, so "
                            "give it a folder of its own",
                            own.shown(), what, theirs.shown()));
    };
    for (const auto& f : folders) check(f.path, fmt::format("folder \"{}\"", f.name));
    if (d.folder && d.mode == DeleteMode::folder) check(*d.folder, "the delete folder");
    check(config_dir, "the configuration folder");
    if (const auto xml_dir = parent_of(xml_path)) check(*xml_dir, "the collection file's folder");
  }

  StreamConfig stream_section(RawStream& raw) const {
    // Out of range is an error here, whereas the cache size and the undo and debounce times are
    // pulled into range.
    if (raw.transcode_bitrate_kbps < 32 || raw.transcode_bitrate_kbps > 512)
      invalid("stream.transcode_bitrate_kbps", "must be between 32 and 512");
    StreamConfig s;
    s.transcode_extensions = normalise_extensions(std::move(raw.transcode_extensions));
    s.transcode_codec = raw.transcode_codec;
    s.transcode_bitrate_kbps = raw.transcode_bitrate_kbps;
    s.cache_dir = path(raw.cache_dir, "stream.cache_dir");
    s.cache_max_bytes = cache_bytes(raw.cache_max_gb);
    return s;
  }

  RekordboxConfig rekordbox_section(const RawRekordbox& raw) const {
    RekordboxConfig r;
    r.xml_path = path(raw.xml_path, "rekordbox.xml_path");
    r.auto_export = raw.auto_export;
    r.debounce_seconds = std::clamp<std::uint64_t>(raw.debounce_seconds, 1, 3600);
    r.colour_by_energy = raw.colour_by_energy;
    r.playlist_per_batch = raw.playlist_per_batch;
    return r;
  }

  // Drops leading dots and lowers ASCII letters: ".MP3" becomes "mp3", ".tar.gz" becomes "tar.gz".
  // An entry of dots alone becomes an empty string and stays in the list.
  static std::vector<std::string> normalise_extensions(std::vector<std::string> exts) {
    for (auto& e : exts) {
      e.erase(0, e.find_first_not_of('.') == std::string::npos ? e.size() : e.find_first_not_of('.'));
      e = text::ascii_lower(e);
    }
    return exts;
  }

  // Gigabytes are decimal: 2.5 gives 2,500,000,000 bytes. Zero and negative sizes are raised to
  // 0.1, which is 100,000,000 bytes.
  static std::uint64_t cache_bytes(double gb) {
    // std::max(NaN, 0.1) would return the NaN, since comparisons with it are false, so it is
    // caught first.
    const double bounded = std::isnan(gb) ? 0.1 : std::max(gb, 0.1);
    const double bytes = bounded * 1e9;
    constexpr double k_limit = 18446744073709551616.0;  // 2^64
    // Converting a double of 2^64 or more to uint64_t is undefined; infinity ends here too.
    if (bytes >= k_limit) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(bytes);
  }

  // The parent by whole components; none for a root or an empty path.
  static std::optional<std::filesystem::path> parent_of(const std::filesystem::path& p) {
    std::vector<std::filesystem::path> parts;
    // The trailing slash of "/music/new/" iterates as an empty component. Skipping it gives
    // "/music", where parent_path() would give "/music/new".
    for (const auto& c : p)
      if (!c.empty()) parts.push_back(c);
    // A single relative name such as "music" isn't a root: its parent comes back as an empty path,
    // not as nullopt.
    if (parts.empty() || (parts.size() == 1 && p.has_root_directory())) return std::nullopt;
    std::filesystem::path parent;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) parent /= parts[i];
    return parent;
  }

 private:
  // Held by reference: both paths must outlive the Validator.
  const std::filesystem::path& file_;
  const std::filesystem::path& home_;
};

}  // namespace

// Throws at the first rule broken, so the order below decides which of several mistakes is shown.
Config Config::parse(std::string_view text, const std::filesystem::path& file, const std::filesystem::path& home) {
  RawConfig raw;
  try {
    raw = read_raw(text);
  } catch (const ReaderError& e) {
    throw ConfigError::parse(file, e.describe());
  }
  const Validator v(file, home);
  Config c;
  c.file = file;
  c.bind = v.bind(raw.server.bind);
  c.folders = v.folders(raw.folder);
  v.folder_relations(c.folders);
  // Filled in before the inbox section is moved, so c.inbox.keep_to holds a name even when the
  // file gives none.
  raw.inbox.keep_to = v.keep_to(raw.inbox.keep_to, c.folders);
  v.batch_format(raw.inbox.batch_format);
  c.inbox = std::move(raw.inbox);
  // c.keep_folder() is asked of c itself, so the folders and the inbox are stored before this
  // call.
  c.delete_ = v.delete_section(raw.delete_, c.keep_folder(), c.folders);
  c.stream = v.stream_section(raw.stream);
  c.rekordbox = v.rekordbox_section(raw.rekordbox);
  // Compares finished paths, expanded and with the delete default filled in, so it follows the
  // sections that make them.
  v.cache_apart(c.stream.cache_dir, c.folders, c.delete_, c.dir(), c.rekordbox.xml_path);
  if (raw.tagging.start_offset_percent > 90) v.invalid("tagging.start_offset_percent", "must be between 0 and 90");
  if (!valid_hostname(raw.tailscale.hostname))
    v.invalid("tailscale.hostname",
              fmt::format("\"{}\" can't be a device name: use letters, digits and dashes (at most 63)", raw.tailscale.hostname));
  c.auth = std::move(raw.auth);
  c.tailscale = std::move(raw.tailscale);
  raw.scan.extensions = Validator::normalise_extensions(std::move(raw.scan.extensions));
  c.scan = std::move(raw.scan);
  c.tagging = raw.tagging;
  c.tags = std::move(raw.tags);
  return c;
}

namespace {

// Reads a whole file with the system's own errors.
std::string read_whole_file(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::system_category());
  // Closes the descriptor on each way out, the throws included.
  const UniqueFd owned(fd);
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Opening a directory read-only succeeds, so a directory named config.toml fails here.
    if (n < 0) throw std::system_error(errno, std::system_category());
    if (n == 0) return text;
    text.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

Config Config::load(const std::filesystem::path& dir) {
  const auto file = dir / "config.toml";
  std::string text;
  try {
    text = read_whole_file(file);
    // Thrown as a system_error so that bad UTF-8 takes the same path as a failed open or read.
    if (!text::is_valid_utf8(text)) throw std::system_error(make_error_code(std::errc::illegal_byte_sequence));
  } catch (const std::system_error& e) {
    std::throw_with_nested(ConfigError::read(file, e.code()));
  }
  // Outside the try block: a failure while checking isn't reported as a failed read.
  return parse(text, file, home_dir());
}

}  // namespace morvel_core::config
