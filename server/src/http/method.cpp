/*
 * Gives the text of a Method; a value outside the enumerators passes the switch and reads "OTHER",
 * like `other` itself.
 */
#include "http/method.hpp"

namespace morvel::http {

std::string_view method_name(Method m) {
  switch (m) {
    case Method::get: return "GET";
    case Method::head: return "HEAD";
    case Method::post: return "POST";
    case Method::put: return "PUT";
    case Method::patch: return "PATCH";
    case Method::delete_: return "DELETE";
    case Method::options: return "OPTIONS";
    case Method::other: return "OTHER";
  }
  return "OTHER";
}

}  // namespace morvel::http
