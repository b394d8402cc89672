/*
 * Turns an exception and the exceptions nested in it into printable text: collect_causes flattens
 * the nesting into a list, and the list's size picks the layout.
 */
#include "cli/error_output.hpp"

#include <fmt/format.h>

#include <vector>

namespace morvel {
namespace {

void collect_causes(const std::exception& e, std::vector<std::string>& out) {
  try {
    // Does nothing when no exception is nested, which ends the recursion.
    std::rethrow_if_nested(e);
  } catch (const std::exception& cause) {
    out.emplace_back(cause.what());
    collect_causes(cause, out);
  } catch (...) {
    out.emplace_back("unknown error");
  }
}

// Lines after the first of a multi-line text are indented to line up under the first.
std::string indent_continuation(const std::string& text, size_t width) {
  std::string out;
  const std::string pad(width, ' ');
  for (const char c : text) {
    out += c;
    if (c == '\n') out += pad;
  }
  return out;
}

}  // namespace

std::string format_error(const std::exception& error) {
  // 7 is the width of "Error: ".
  std::string out = "Error: " + indent_continuation(error.what(), 7) + "\n";
  std::vector<std::string> causes;
  collect_causes(error, causes);
  if (causes.empty()) return out;
  out += "\nCaused by:\n";
  if (causes.size() == 1) {
    out += "    " + indent_continuation(causes.front(), 4) + "\n";
    return out;
  }
  for (size_t i = 0; i < causes.size(); ++i) {
    // The index padded to 5 columns plus ": " makes the 7 columns that continuation lines are
    // indented by.
    out += fmt::format("{:>5}: {}\n", i, indent_continuation(causes[i], 7));
  }
  return out;
}

}  // namespace morvel
