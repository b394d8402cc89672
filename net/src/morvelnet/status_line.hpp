#pragma once
// The status line: one compact JSON object per line on standard output, written whenever the node's
// status changes. Members in a fixed order, empty texts left out, HTML-safe escaping, and bytes that
// are not UTF-8 written as U+FFFD, so that any node text gives a valid line.

#include <string>
#include <string_view>

#include "morvelnet/node.hpp"

namespace morvelnet {

// A JSON string literal with HTML-safe escaping ("<", ">", "&" as \u003c, \u003e, \u0026).
std::string json_string(std::string_view text);

// The line for a status read (without the line feed): the error form with the state "starting" when
// there is an error, else the normal form; a relay that stopped (nothing listens on the tailnet)
// adds its error as a last member "error" to the normal form.
std::string statusLine(const Status& status, const Error& error, const Error& relay_error = std::nullopt);

// The same, with an explicit state for the error form.
std::string report(const Status& status, const Error& error, std::string_view error_state);

}  // namespace morvelnet
