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

# morvel_embed_folder(TARGET <target> DIR <folder> HEADER <include> SYMBOL <c++ name> NAMESPACE <ns>
#                     [STAMP <file>])
# Generates a source that defines `std::span<const WebFile> <ns>::<symbol>()`: one record per file
# under the folder (path, modification time, SHA-256, bytes), sorted by path. A missing folder gives
# an empty table. With STAMP (a file that the step producing the folder touches once it is complete)
# the table is regenerated after that step, and only then; with an empty STAMP the table is empty.
set(MORVEL_EMBED_FOLDER_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_folder.cmake)

function(morvel_embed_folder)
  cmake_parse_arguments(E "" "TARGET;DIR;HEADER;SYMBOL;NAMESPACE;STAMP" "" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embedded/${E_SYMBOL}.cpp)
  set(dir ${E_DIR})
  if("STAMP" IN_LIST E_KEYWORDS_MISSING_VALUES OR (DEFINED E_STAMP AND E_STAMP STREQUAL ""))
    set(dir ${CMAKE_CURRENT_BINARY_DIR}/embedded/${E_SYMBOL}-none)
    set(inputs "")
  elseif(E_STAMP)
    set(inputs ${E_STAMP})
  else()
    file(GLOB_RECURSE inputs CONFIGURE_DEPENDS ${E_DIR}/*)
  endif()
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DDIR=${dir} -DOUTPUT=${out} -DHEADER=${E_HEADER} -DSYMBOL=${E_SYMBOL}
            -DNAMESPACE=${E_NAMESPACE} -P ${MORVEL_EMBED_FOLDER_SCRIPT}
    DEPENDS ${inputs} ${MORVEL_EMBED_FOLDER_SCRIPT}
    COMMENT "Embedding ${E_DIR}"
    VERBATIM)
  target_sources(${E_TARGET} PRIVATE ${out})
endfunction()
