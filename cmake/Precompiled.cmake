# Precompiled headers: the large third-party headers that most of our files include, parsed once per
# target instead of once per file. Sources still include what they use, so MORVEL_PCH=OFF builds too.
option(MORVEL_PCH "Precompile the common third-party headers" ON)

set(MORVEL_PCH_BASE
  <algorithm> <chrono> <cstdint> <filesystem> <functional> <map> <memory> <optional> <stdexcept>
  <string> <string_view> <utility> <vector>
  <fmt/format.h> <nlohmann/json.hpp>)
set(MORVEL_PCH_ASIO
  <boost/asio/any_io_executor.hpp> <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp>
  <boost/asio/io_context.hpp> <boost/asio/ip/tcp.hpp> <boost/asio/post.hpp> <boost/asio/strand.hpp>
  <boost/asio/this_coro.hpp> <boost/asio/use_awaitable.hpp>)
set(MORVEL_PCH_TAGLIB
  <taglib/aifffile.h> <taglib/flacfile.h> <taglib/id3v2tag.h> <taglib/mp4file.h> <taglib/mpegfile.h>
  <taglib/wavfile.h> <taglib/xiphcomment.h>)
set(MORVEL_PCH_GTEST <gmock/gmock.h> <gtest/gtest.h>)

# morvel_precompile(<target> <sets...>): precompiles MORVEL_PCH_BASE and each named set (ASIO,
# TAGLIB, GTEST) for the target (C++ sources only: no target of ours mixes in C).
function(morvel_precompile target)
  if(NOT MORVEL_PCH)
    return()
  endif()
  set(headers ${MORVEL_PCH_BASE})
  foreach(set IN LISTS ARGN)
    list(APPEND headers ${MORVEL_PCH_${set}})
  endforeach()
  target_precompile_headers(${target} PRIVATE ${headers})
  # A precompiled header that doesn't fit (other flags, say) is silently parsed again otherwise.
  if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    target_compile_options(${target} PRIVATE -Winvalid-pch)
  endif()
endfunction()
