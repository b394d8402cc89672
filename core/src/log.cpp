/*
 * Writes log lines to stdout, or to a capture string, after a filter has decided by component and
 * level whether each is wanted. The filter is parsed from a comma-separated text into directives
 * sorted by prefix length, and the first match decides. One process-wide sink holds the filter,
 * the colour switch and the capture target. Threads work from their own copy of the filter and
 * refresh it when the sink's change counter moves, so a new filter must be stored before the
 * counter is raised.
 */
#include "morvel_core/log.hpp"

#include "morvel_core/escape.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace morvel_core::log {
namespace {

namespace text = morvel_core::text;

struct Directive {
  std::string prefix;  // empty: every component
  int level;           // 0 = off
};

struct Filter {
  std::vector<Directive> directives;  // longest prefix first
};

// Matches the level names without regard to ASCII case. The numbers are compared directly with the
// integer value of Level in enabled(), so the two scales must stay in step.
std::optional<int> parse_level(std::string_view s) {
  static constexpr std::pair<std::string_view, int> k_levels[] = {
      {"off", 0}, {"error", 1}, {"warn", 2}, {"info", 3}, {"debug", 4}, {"trace", 5}};
  for (const auto& [name, value] : k_levels) {
    if (s.size() == name.size()) {
      bool same = true;
      for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != name[i]) same = false;
      }
      if (same) return value;
    }
  }
  return std::nullopt;
}

bool valid_component(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':';
    if (!ok) return false;
  }
  return true;
}

// An item is a level for every component ("warn"), a component at full trace ("morvel::http"), or
// a pair ("morvel=debug"). One bad item makes the whole text invalid, while empty items are
// skipped; a text with no directive at all is also invalid.
std::optional<Filter> parse_filter(std::string_view text) {
  Filter f;
  size_t pos = 0;
  // The bound includes size() so that the last item, which no comma follows, is handled like the
  // others; pos then becomes size() + 1 and ends the loop.
  while (pos <= text.size()) {
    size_t comma = text.find(',', pos);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view item = text.substr(pos, comma - pos);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (!item.empty()) {
      const size_t eq = item.find('=');
      if (eq == std::string_view::npos) {
        // Levels are tried first, so a bare "info" is never taken as a component name.
        if (auto lvl = parse_level(item)) {
          f.directives.push_back({"", *lvl});
        } else if (valid_component(item)) {
          f.directives.push_back({std::string(item), 5});
        } else {
          return std::nullopt;
        }
      } else {
        const auto comp = item.substr(0, eq);
        const auto lvl = parse_level(item.substr(eq + 1));
        if (!lvl || !valid_component(comp)) return std::nullopt;
        f.directives.push_back({std::string(comp), *lvl});
      }
    }
    pos = comma + 1;
  }
  if (f.directives.empty()) return std::nullopt;
  // Longest first lets enabled() stop at its first match. The sort is stable, so of two directives
  // for the same prefix the one written first wins.
  std::stable_sort(f.directives.begin(), f.directives.end(),
                   [](const Directive& a, const Directive& b) { return a.prefix.size() > b.prefix.size(); });
  return f;
}

Filter default_filter() {
  // Dereferenced unchecked, so this text must stay parseable. "morvel" does not cover
  // "morvel_core", hence the separate directive.
  return *parse_filter("morvel::http=warn,morvel=info,morvel_core=info");
}

// A prefix matches whole "::" segments: "morvel" covers "morvel" and "morvel::http" but not
// "morvel_core".
bool prefix_matches(std::string_view prefix, std::string_view component) {
  if (prefix.empty()) return true;
  if (component.substr(0, prefix.size()) != prefix) return false;
  return component.size() == prefix.size() || component.substr(prefix.size(), 2) == "::";
}

struct Sink {
  std::mutex mutex;
  std::shared_ptr<const Filter> filter = std::make_shared<const Filter>(default_filter());
  // Counts the filter's changes, so that a thread knows its copy is still the one in force.
  std::atomic<std::uint64_t> filter_changes{0};
  bool colour = false;
  std::string* capture = nullptr;
};

// Built on first use, so logging works even from the initialisers of other static objects.
Sink& sink() {
  static Sink s;
  return s;
}

// The filter in force. Every request asks whether its trace is on, from every connection thread:
// each thread keeps its own copy and takes the lock only after the filter changed, rather than
// all of them taking one lock and one shared count for every question.
const Filter& current_filter() {
  struct Copy {
    // Differs from the counter's starting value of 0, so a thread's first call always fetches the
    // filter; without that the pointer would still be null.
    std::uint64_t changes = ~std::uint64_t{0};
    std::shared_ptr<const Filter> filter;
  };
  thread_local Copy copy;
  Sink& s = sink();
  if (copy.changes != s.filter_changes.load(std::memory_order_acquire)) {
    std::lock_guard lock(s.mutex);
    copy.filter = s.filter;
    // Relaxed is enough here: set_filter raises the counter under the same mutex, so the filter
    // and the count read together belong together.
    copy.changes = s.filter_changes.load(std::memory_order_relaxed);
  }
  return *copy.filter;
}

std::string_view level_word(Level l) {
  switch (l) {
    case Level::error: return "ERROR";
    case Level::warn: return "WARN";
    case Level::info: return "INFO";
    case Level::debug: return "DEBUG";
    case Level::trace: return "TRACE";
  }
  return "INFO";
}

std::string_view level_colour(Level l) {
  switch (l) {
    case Level::error: return "\x1b[31m";
    case Level::warn: return "\x1b[33m";
    case Level::info: return "\x1b[32m";
    case Level::debug: return "\x1b[34m";
    case Level::trace: return "\x1b[35m";
  }
  return "";
}

// Nothing from outside reaches the log raw (a file name or a header could otherwise forge, break
// or garble lines): messages and field values are escaped alike, control bytes as \x1b.
constexpr text::EscapeForm k_escaped{.controls_as_bytes = true};

// A field value is written bare when it is a word that needs no escape, else quoted.
void append_value(std::string& out, std::string_view v) {
  const std::string escaped = text::escape(v, k_escaped);
  // An empty value is quoted too, as name="" rather than a bare name=. Spaces, quotes and equals
  // signs force quotes because they would blur where a field ends.
  if (!v.empty() && escaped == v && v.find_first_of(" \"=") == std::string_view::npos) {
    out += v;
  } else {
    out += text::escape(v, {.quoted = true, .controls_as_bytes = true});
  }
}

// UTC with six digits of microseconds: 1,500,000 microseconds after the epoch gives
// 1970-01-01T00:00:01.500000Z.
std::string timestamp() {
  const auto now = std::chrono::system_clock::now();
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  const std::time_t secs = static_cast<std::time_t>(micros / 1'000'000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, micros % 1'000'000);
}

}  // namespace

bool enabled(std::string_view component, Level level) {
  const Filter& filter = current_filter();
  for (const auto& d : filter.directives) {
    if (prefix_matches(d.prefix, component)) return static_cast<int>(level) <= d.level;
  }
  // A component that no directive covers is silent, at error level too.
  return false;
}

void write(std::string_view component, Level level, std::string_view message, std::initializer_list<Field> fields) {
  if (!enabled(component, level)) return;
  std::string line;
  line.reserve(96 + message.size());
  line += timestamp();
  line += ' ';
  Sink& s = sink();
  // Captured text stays free of colour codes.
  const bool colour = s.colour && s.capture == nullptr;
  if (colour) line += level_colour(level);
  line += fmt::format("{:>5}", level_word(level));
  if (colour) line += "\x1b[0m";
  line += ' ';
  line += component;
  line += ": ";
  line += text::escape(message, k_escaped);
  for (const auto& f : fields) {
    line += ' ';
    line += f.name;
    line += '=';
    append_value(line, f.value);
  }
  line += '\n';
  // The line is complete before the lock is taken, so lines from different threads don't
  // interleave and the formatting holds nobody up.
  std::lock_guard lock(s.mutex);
  if (s.capture != nullptr) {
    *s.capture += line;
  } else {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
}

// Installs a filter in every case: an empty text selects the default and returns true, an invalid
// one also selects the default but returns false.
bool set_filter(std::string_view directives) {
  auto parsed = directives.empty() ? std::nullopt : parse_filter(directives);
  const bool ok = directives.empty() || parsed.has_value();
  auto filter = std::make_shared<const Filter>(parsed ? std::move(*parsed) : default_filter());
  std::lock_guard lock(sink().mutex);
  sink().filter = std::move(filter);
  // Raised after the filter is stored and still under the lock; this is what makes each thread
  // drop its old copy at its next question.
  sink().filter_changes.fetch_add(1, std::memory_order_release);
  return ok;
}

void init_from_env() {
  const char* env = std::getenv("MORVEL_LOG");
  set_filter(env != nullptr ? env : "");
  set_colour(::isatty(STDOUT_FILENO) == 1);
}

void set_colour(bool on) {
  std::lock_guard lock(sink().mutex);
  sink().colour = on;
}

// The string is appended to by later writes, so it must outlive the capture; null sends lines back
// to stdout.
void capture_for_tests(std::string* target) {
  std::lock_guard lock(sink().mutex);
  sink().capture = target;
}

}  // namespace morvel_core::log
