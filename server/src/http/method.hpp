#pragma once

#include <string_view>

namespace morvel::http {

enum class Method { get, head, post, put, patch, delete_, options, other };

std::string_view method_name(Method m);
Method method_from(std::string_view name);

}  // namespace morvel::http
