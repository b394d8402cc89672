#pragma once
// FFmpeg's functions as the peaks code calls them: each name below (av_read_frame, ...) is an object
// that calls the function of the same name through the decoder module, loading it on first use.
// Being objects, they hide FFmpeg's own declarations inside this namespace (no overload set forms
// with them), so a call that would bypass the module can't compile by accident.

#include <utility>

#include "peaks/decoder_functions.hpp"

namespace morvel_core::peaks::ffmpeg {

// The module's table, loaded once. Throws DecoderUnavailable when the module can't be loaded.
const DecoderFunctions& decoder();

template <auto Member>
struct DecoderCall {
  template <class... Args>
  decltype(auto) operator()(Args&&... args) const {
    return (decoder().*Member)(std::forward<Args>(args)...);
  }
};

#define MORVEL_DECODER_CALL(name) inline constexpr DecoderCall<&DecoderFunctions::name> name{};
MORVEL_DECODER_FUNCTIONS(MORVEL_DECODER_CALL)
#undef MORVEL_DECODER_CALL

}  // namespace morvel_core::peaks::ffmpeg
