// The decoder module: FFmpeg's functions for the peaks code, loaded on the first decode.

#include "peaks/decoder_functions.hpp"

extern "C" __attribute__((visibility("default"))) const morvel_core::peaks::ffmpeg::DecoderFunctions*
morvel_decoder_functions() {
  static const morvel_core::peaks::ffmpeg::DecoderFunctions functions{
      sizeof(morvel_core::peaks::ffmpeg::DecoderFunctions),
#define MORVEL_DECODER_ENTRY(name) &::name,
      MORVEL_DECODER_FUNCTIONS(MORVEL_DECODER_ENTRY)
#undef MORVEL_DECODER_ENTRY
  };
  return &functions;
}
