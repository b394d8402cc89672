#pragma once
// The status line: one compact JSON object per line on standard output, written whenever the node's
// status changes. Members in a fixed order, empty texts left out, HTML-safe escaping, and bytes that
// are not UTF-8 written as U+FFFD, so that any node text gives a valid line.

#include <optional>
#include <string>
#include <string_view>

#include "morvelnet/node.hpp"

namespace morvelnet {

// A JSON string literal with HTML-safe escaping ("<", ">", "&" as \u003c, \u003e, \u0026).
std::string json_string(std::string_view text);

// The normal form for a status read (without the line feed); a problem beside the status (the relay
// stopped and nothing listens on the tailnet, a logout failed) adds its text as a last member "error".
std::string status_line(const Status& status, const std::optional<std::string>& error = std::nullopt);

// The error form: {"error": the error, "state": `state`} ("starting" for a status read that failed,
// "stopped" for a node that can't start).
std::string error_line(std::string_view error, std::string_view state);

}  // namespace morvelnet
