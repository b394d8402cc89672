/*
 * A fixed set of HTTP methods, with `other` as catch-all.
 */
#pragma once

#include <string_view>

namespace morvel::http {

enum class Method { get, head, post, put, patch, delete_, options, other };

std::string_view method_name(Method m);

}  // namespace morvel::http
