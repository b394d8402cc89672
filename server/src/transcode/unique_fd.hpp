#pragma once

#include "async/unique_fd.hpp"

namespace morvel::transcode {
using UniqueFd = async::UniqueFd;
}  // namespace morvel::transcode
