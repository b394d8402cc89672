#pragma once
// Copying a file's bytes between two open descriptors.

#include <sys/types.h>

#include <system_error>

namespace morvel_core::tagwrite::detail {

// Copies `size` bytes from the start of `from` to the start of `to` (in the kernel where it can);
// a source that ends early is copied as far as it goes.
std::error_code copy_bytes(int from, int to, off_t size);

}  // namespace morvel_core::tagwrite::detail
