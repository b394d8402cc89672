#include "peaks/decoder.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "morvel_core/os_error.hpp"
#include "morvel_core/peaks.hpp"

#if defined(__SANITIZE_ADDRESS__)
// Sanitized builds: FFmpeg's dependency tree, loaded with the module, includes libsrt, which
// allocates a global when it is loaded and never frees it. The leak checker would fail every
// process that decoded something.
extern "C" const char* __lsan_default_suppressions() { return "leak:libsrt-gnutls.so\n"; }
#endif

namespace morvel_core::peaks::ffmpeg {
namespace {

namespace fs = std::filesystem;

constexpr const char* kModuleName = "morvel-decoder.so";

// Where the module is looked for: $MORVEL_DECODER_MODULE when set, else beside the program, else in
// bin/ beside the program's folder (the build tree keeps test programs in tests/ next to bin/).
std::vector<fs::path> candidates() {
  if (const char* env = std::getenv("MORVEL_DECODER_MODULE"); env != nullptr && *env != '\0') return {env};
  std::error_code ec;
  const fs::path program = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {kModuleName};
  const fs::path dir = program.parent_path();
  return {dir / kModuleName, dir.parent_path() / "bin" / kModuleName};
}

struct Loaded {
  const DecoderFunctions* functions = nullptr;
  std::string error;
};

Loaded load() {
  const auto paths = candidates();
  // The first that exists is the one meant; its failure is the one to report.
  fs::path path = paths.front();
  for (const auto& p : paths) {
    if (::access(p.c_str(), F_OK) == 0) {
      path = p;
      break;
    }
  }
  const std::string where = "the audio decoder module " + path.string();
  if (::access(path.c_str(), F_OK) != 0) return {nullptr, "can't load " + where + ": " + os_error_text(errno)};
  // Never closed: FFmpeg stays loaded for the rest of the process once something was decoded.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* reason = ::dlerror();
    return {nullptr, "can't load " + where + ": " + (reason != nullptr ? reason : "unknown error")};
  }
  using Entry = const DecoderFunctions* (*)();
  const auto entry = reinterpret_cast<Entry>(::dlsym(handle, "morvel_decoder_functions"));
  const DecoderFunctions* functions = entry != nullptr ? entry() : nullptr;
  if (functions == nullptr || functions->size != sizeof(DecoderFunctions)) {
    return {nullptr, "can't load " + where + ": it belongs to another build of morvel"};
  }
  // FFmpeg's own log lines would land on the program's standard error; its failures reach the
  // caller as error codes instead.
  functions->av_log_set_level(AV_LOG_QUIET);
  return {functions, {}};
}

}  // namespace

const DecoderFunctions& decoder() {
  static const Loaded loaded = load();
  if (loaded.functions == nullptr) throw DecoderUnavailable(loaded.error);
  return *loaded.functions;
}

}  // namespace morvel_core::peaks::ffmpeg
