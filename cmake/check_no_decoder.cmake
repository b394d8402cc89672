# cmake -DPROGRAM=<file> -P check_no_decoder.cmake: fails when the program needs one of FFmpeg's
# libraries at start-up (they belong to the decoder module, loaded on the first decode).
execute_process(COMMAND readelf --dynamic ${PROGRAM} OUTPUT_VARIABLE dynamic RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "readelf could not read ${PROGRAM}")
endif()
string(REGEX MATCHALL "Shared library: \\[(libav|libsw|libpostproc)[^]]*\\]" decoders "${dynamic}")
if(decoders)
  message(FATAL_ERROR "${PROGRAM} needs FFmpeg's libraries at start-up: ${decoders}")
endif()
string(REGEX MATCHALL "Shared library: \\[[^]]*\\]" needed "${dynamic}")
list(LENGTH needed count)
message(STATUS "${PROGRAM} needs ${count} libraries, none of FFmpeg's")
