# morvel_embed_text(TARGET <target> INPUT <file> SYMBOL <c++ name> NAMESPACE <ns>)
# Generates a source that defines `std::string_view <ns>::<symbol>()` holding the file's bytes,
# regenerated whenever the file changes, and adds it to the target.
set(MORVEL_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_file.cmake)

function(morvel_embed_text)
  cmake_parse_arguments(E "" "TARGET;INPUT;SYMBOL;NAMESPACE" "" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embedded/${E_SYMBOL}.cpp)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${E_INPUT} -DOUTPUT=${out} -DSYMBOL=${E_SYMBOL} -DNAMESPACE=${E_NAMESPACE}
            -P ${MORVEL_EMBED_SCRIPT}
    DEPENDS ${E_INPUT} ${MORVEL_EMBED_SCRIPT}
    COMMENT "Embedding ${E_INPUT}"
    VERBATIM)
  target_sources(${E_TARGET} PRIVATE ${out})
endfunction()

# morvel_embed_folder(TARGET <target> DIR <folder> HEADER <include> SYMBOL <c++ name> NAMESPACE <ns>)
# Generates a source that defines `std::span<const WebFile> <ns>::<symbol>()`: one record per file
# under the folder (path, modification time, SHA-256, bytes), sorted by path. A missing folder gives
# an empty table. Files added, changed or removed in the folder regenerate it.
set(MORVEL_EMBED_FOLDER_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_folder.cmake)

function(morvel_embed_folder)
  cmake_parse_arguments(E "" "TARGET;DIR;HEADER;SYMBOL;NAMESPACE" "" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embedded/${E_SYMBOL}.cpp)
  file(GLOB_RECURSE inputs CONFIGURE_DEPENDS ${E_DIR}/*)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DDIR=${E_DIR} -DOUTPUT=${out} -DHEADER=${E_HEADER} -DSYMBOL=${E_SYMBOL}
            -DNAMESPACE=${E_NAMESPACE} -P ${MORVEL_EMBED_FOLDER_SCRIPT}
    DEPENDS ${inputs} ${MORVEL_EMBED_FOLDER_SCRIPT}
    COMMENT "Embedding ${E_DIR}"
    VERBATIM)
  target_sources(${E_TARGET} PRIVATE ${out})
endfunction()
