/*
 * Keeps one list of FFmpeg names and expands it wherever something is needed per name: here into
 * the pointer members of DecoderFunctions, in decoder.hpp into callable objects of the same names.
 * A call goes from such an object through decoder(), which on first use loads the module, asks
 * morvel_decoder_functions for the table and checks its size, and then through the pointer stored
 * under that name. The FFmpeg headers are included for their types and declarations. A function
 * that the peaks code starts to use has to be added to the list, otherwise it has neither a member
 * nor a call object.
 */
#pragma once
// The FFmpeg functions the peaks code calls, as a table that the decoder module (core/decoder/)
// fills in. The program itself never links FFmpeg's libraries: their dependency tree (some 130
// libraries) would otherwise be loaded and relocated at every start, even for `morvel --version`.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avstring.h>
#include <libavutil/log.h>
#include <libswresample/swresample.h>
}

#include <cstddef>

// X(name) for each function of the table.
#define MORVEL_DECODER_FUNCTIONS(X)                                                                             \
  X(av_channel_layout_default)                                                                                 \
  X(av_channel_layout_uninit)                                                                                  \
  X(av_dict_free)                                                                                              \
  X(av_dict_set)                                                                                               \
  X(av_frame_alloc)                                                                                            \
  X(av_frame_free)                                                                                             \
  X(av_frame_unref)                                                                                            \
  X(av_free)                                                                                                   \
  X(av_freep)                                                                                                  \
  X(av_log_set_level)                                                                                          \
  X(av_malloc)                                                                                                 \
  X(av_match_list)                                                                                             \
  X(av_packet_alloc)                                                                                           \
  X(av_packet_free)                                                                                            \
  X(av_packet_unref)                                                                                           \
  X(av_probe_input_buffer2)                                                                                    \
  X(av_read_frame)                                                                                             \
  X(av_strerror)                                                                                               \
  X(avcodec_alloc_context3)                                                                                    \
  X(avcodec_find_decoder)                                                                                      \
  X(avcodec_free_context)                                                                                      \
  X(avcodec_get_name)                                                                                          \
  X(avcodec_open2)                                                                                             \
  X(avcodec_parameters_to_context)                                                                             \
  X(avcodec_receive_frame)                                                                                     \
  X(avcodec_send_packet)                                                                                       \
  X(avformat_alloc_context)                                                                                    \
  X(avformat_close_input)                                                                                      \
  X(avformat_find_stream_info)                                                                                 \
  X(avformat_open_input)                                                                                       \
  X(avio_alloc_context)                                                                                        \
  X(avio_context_free)                                                                                         \
  X(swr_alloc_set_opts2)                                                                                       \
  X(swr_convert)                                                                                               \
  X(swr_free)                                                                                                  \
  X(swr_init)

namespace morvel_core::peaks::ffmpeg {

// The layout is shared by two separately built binaries, so both must be compiled from the same
// list. `size` stays the first member: its offset is then the same however long the list is, and
// load() can read it before it touches a pointer. With 8-byte pointers and size_t, the 36 names
// give 8 + 36 * 8 = 296 bytes; a module built with one more name reports 304 and is refused.
struct DecoderFunctions {
  // sizeof(DecoderFunctions) as the module was built: a module left over from another build of a
  // different table is refused rather than called.
  std::size_t size;
// Each pointer takes its type from FFmpeg's own declaration, so a signature is never copied by
// hand: av_read_frame becomes `int (*av_read_frame)(AVFormatContext*, AVPacket*)`. The leading
// `::` picks the global C function, not the member or the call object of the same name. decltype
// does not evaluate its operand, so naming the function here leaves no symbol for the linker to
// resolve.
#define MORVEL_DECODER_MEMBER(name) decltype(&::name) name;
  // Members follow in list order, which makes that order part of the layout. The list macro stays
  // defined after this header because decoder.hpp expands it again; only the helper macro is
  // removed.
  MORVEL_DECODER_FUNCTIONS(MORVEL_DECODER_MEMBER)
#undef MORVEL_DECODER_MEMBER
};

}  // namespace morvel_core::peaks::ffmpeg

// The module's one exported symbol.
extern "C" const morvel_core::peaks::ffmpeg::DecoderFunctions* morvel_decoder_functions();
