#pragma once
// Structured logging: one line per event on standard output with a UTC timestamp (microseconds),
// the level, the component ("morvel::api", "morvel_core::scanner"), the message and name=value
// fields. Which events are shown is decided by a filter of directives such as
// "morvel=debug,morvel::api=trace" (the variable MORVEL_LOG replaces the default filter).

#include <initializer_list>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace morvel_core::log {

enum class Level { error = 1, warn = 2, info = 3, debug = 4, trace = 5 };

struct Field {
  std::string_view name;
  std::string value;

  template <typename T>
  Field(std::string_view n, const T& v) : name(n), value(fmt::to_string(v)) {}
  Field(std::string_view n, std::string v) : name(n), value(std::move(v)) {}
  Field(std::string_view n, std::string_view v) : name(n), value(v) {}
  Field(std::string_view n, const char* v) : name(n), value(v) {}
};

// True when an event of this component and level passes the filter.
bool enabled(std::string_view component, Level level);

// Writes one event when the filter lets it through.
void write(std::string_view component, Level level, std::string_view message,
           std::initializer_list<Field> fields = {});

inline void error(std::string_view component, std::string_view message, std::initializer_list<Field> fields = {}) {
  write(component, Level::error, message, fields);
}
inline void warn(std::string_view component, std::string_view message, std::initializer_list<Field> fields = {}) {
  write(component, Level::warn, message, fields);
}
inline void info(std::string_view component, std::string_view message, std::initializer_list<Field> fields = {}) {
  write(component, Level::info, message, fields);
}
inline void debug(std::string_view component, std::string_view message, std::initializer_list<Field> fields = {}) {
  write(component, Level::debug, message, fields);
}
inline void trace(std::string_view component, std::string_view message, std::initializer_list<Field> fields = {}) {
  write(component, Level::trace, message, fields);
}

// Sets the filter: the directives in `directives` when given and valid, else the default
// (morvel and morvel_core at INFO, the HTTP trace layer "morvel::http" at WARN, nothing else).
// Returns false when the directives were given but invalid (the default is used then).
bool set_filter(std::string_view directives);
// The default set-up of a run: the filter from MORVEL_LOG, colour when standard output is a terminal.
void init_from_env();
// Where lines go: the default is standard output; tests can capture them.
void set_colour(bool on);
void capture_for_tests(std::string* sink);

}  // namespace morvel_core::log
