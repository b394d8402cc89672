// One file read again as a scan reads it, outside a scan: for a caller that finds a file changed
// since the database last saw it (the tag writer).

#include "scanner/one_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <exception>

#include "morvel_core/config.hpp"
#include "morvel_core/scanner.hpp"
#include "morvel_core/tags.hpp"
#include "morvel_core/text.hpp"
#include "scanner/interpret.hpp"

namespace morvel_core::scanner {

bool detail::is_gone(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode);
}

bool detail::GoneLook::is_gone(const std::filesystem::path& path) {
  const std::string& text = path.native();
  const auto slash = text.rfind('/');
  if (slash == std::string::npos) return detail::is_gone(path);
  const std::string_view folder = slash == 0 ? std::string_view("/") : std::string_view(text).substr(0, slash);
  if (folder != folder_) {
    folder_.assign(folder);
#if defined(O_PATH)
    constexpr int flags = O_PATH | O_DIRECTORY | O_CLOEXEC;  // only to look up names in it
#else
    constexpr int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif
    fd_.reset(::open(folder_.c_str(), flags));
  }
  // A folder that can't be opened (gone, or no descriptor to be had): each of its files is looked
  // at by its whole path, which needs none.
  if (!fd_) return detail::is_gone(path);
  struct stat st {};
  return ::fstatat(fd_.get(), text.c_str() + slash + 1, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode);
}

std::int64_t detail::record_gone(db::Connection& conn, std::string_view path) {
  return conn.prepare("UPDATE tracks SET state = 'missing' WHERE path = ?1 AND state != 'missing'").bind(1, path).run();
}

FileReading read_file(const config::Config& config, const taxonomy::Taxonomy* taxonomy,
                      const std::filesystem::path& path) {
  FileReading out;
  out.file.path = text::path_text(path);
  const config::Folder* folder = config.folder_of(path);
  const auto stamp = folder != nullptr ? db::stamp_of(path) : std::nullopt;
  if (!stamp) {
    out.gone = true;
    return out;
  }
  const bool library = folder->role == config::Role::library;
  const std::string extension = text::lossy_utf8(path.extension().native().substr(path.has_extension() ? 1 : 0));
  out.file = detail::listed_file(*folder, config.inbox.batch_format, out.file.path,
                                 path.lexically_relative(folder->path), *stamp, extension);
  db::ScannedFile& f = out.file;
  try {
    detail::apply_tags(f, tags::read(path), taxonomy, library);
  } catch (const std::exception& e) {
    if (detail::is_gone(path)) {
      out.gone = true;
      return out;
    }
    out.error = e.what();
    detail::apply_unreadable(f, path);
  }
  return out;
}

void record_file(db::Connection& conn, const FileReading& reading, std::int64_t now) {
  if (reading.gone) {
    detail::record_gone(conn, reading.file.path);
    return;
  }
  db::upsert_scanned(conn, reading.file, now);
}

}  // namespace morvel_core::scanner
