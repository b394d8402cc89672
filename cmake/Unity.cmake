# Batched compilation (CMake's unity build): one compiler run for several source files parses the
# shared headers and instantiates the shared templates (GoogleTest, Asio's coroutines, JSON) once
# instead of once per file. The 9 files of server_http_tests took 376 s of CPU one by one and 174 s
# in two batches. The test programs are always batched (MORVEL_UNITY_TESTS); the libraries only in
# the dev preset (MORVEL_UNITY_LIBS), so the programs the release preset builds are compiled file by
# file as before. -DMORVEL_UNITY_TESTS=OFF -DMORVEL_UNITY_LIBS=OFF compiles every file alone again
# (quicker to rebuild one file while working on it).
#
# In a batch, what a file declares outside any class (anonymous namespaces and file statics included)
# is seen by the files after it: two files of one batch must not both define the same name there.
# Files that do are batched apart (MORVEL_UNITY_TOGETHER below) or, rarely, compiled alone
# (MORVEL_UNITY_ALONE). A rename would put them back, but the library files keep their names: the
# lists are what a scan of their names at namespace scope found (every name that another file of the
# target also defines, whether or not it would have failed to compile, since an overload of the same
# name could also quietly change which one a call picks).
option(MORVEL_UNITY_TESTS "Compile the test programs' sources in batches" ON)
option(MORVEL_UNITY_LIBS "Compile the libraries' sources in batches (the dev preset turns it on)" OFF)
set(MORVEL_UNITY_BATCH 8 CACHE STRING "Source files per compiler run in a batched build")

set(MORVEL_UNITY_ALONE
  # Test files: their fixture, whose name is also their test cases', is another file's too.
  app/core/tests/net_watcher_test.cpp   # Fixture, Ports: supervisor_test.cpp
  app/src/tests/setup_window_test.cpp   # Fixture: settings_window_test.cpp
  # tavernel_test::netStatus of fake_net_ports.hpp and of window_support.hpp: ambiguous together.
  app/src/tests/device_request_test.cpp
  # The app's libraries: a name that the file before them also defines.
  app/core/src/net_watcher.cpp          # supervisor.cpp
  app/src/window_parts.cpp              # setup_parts.cpp
  # A file-wide using-directive would reach the files after it.
  core/src/config/raw_sections.cpp
  core/src/peaks/compute.cpp
  # Alone so that the batches laid out before it came stay as they are.
  server/src/covers/deflate_check.cpp
  )

# The library files that share a name with another file of their target are batched among
# themselves instead, in groups where no two files declare the same name in the same (or an
# enclosing) namespace: a rough scan of each file's names at namespace scope, per namespace (a
# constant k_component in morvel::http and one in morvel::writer don't meet).
set(MORVEL_UNITY_TOGETHER
  # morvel_core
  "core/src/config/lookup.cpp core/src/config_edit/edits.cpp core/src/config_edit/json.cpp
   core/src/config_edit/write.cpp core/src/curation/destinations.cpp core/src/curation/dispose_folder.cpp
   core/src/curation/recovery.cpp core/src/curation/tracks.cpp"
  "core/src/config_edit/settings.cpp core/src/curation/dispose_paths.cpp core/src/dates.cpp
   core/src/db/functions.cpp core/src/db/sqlite.cpp core/src/db/track.cpp core/src/durable_write.cpp
   core/src/file_calls/file_calls.cpp"
  "core/src/log.cpp core/src/rekordbox/status.cpp core/src/releases/json.cpp core/src/releases/parse.cpp
   core/src/scanner/paths.cpp core/src/scanner/scan.cpp core/src/tags/open.cpp core/src/tagwrite/containers.cpp"
  "core/src/tagwrite/fields.cpp core/src/tagwrite/write.cpp core/src/taxonomy/additions_doc.cpp
   core/src/taxonomy/album.cpp core/src/taxonomy/load.cpp core/src/toml_edit/parser.cpp
   core/src/toml_edit/table.cpp core/src/toml_edit/value.cpp"
  "core/src/taxonomy/clashes.cpp core/src/taxonomy/edits_family.cpp core/src/taxonomy/saved_edit.cpp
   core/src/transfer/real_fs.cpp core/src/transfer/transfer.cpp core/src/trash/freedesktop.cpp
   core/src/watch/inotify_backend.cpp"
  "core/src/taxonomy/edits_genre.cpp core/src/watch/watch.cpp"
  "core/src/taxonomy/edits_label.cpp"
  # morvel_server
  "server/src/api/art.cpp server/src/api/stream.cpp server/src/assets/static_handler.cpp
   server/src/auth/identity.cpp server/src/auth/require_login.cpp server/src/covers/render.cpp
   server/src/curation_api/documents.cpp server/src/http/server.cpp"
  "server/src/api/inbox_releases.cpp server/src/curation_api/track_edits.cpp server/src/http/session.cpp
   server/src/jobs/job.cpp server/src/tailnet/supervisor.cpp server/src/rekordbox_api/endpoints.cpp
   server/src/scan_worker/scan_worker.cpp server/src/taxonomy_api/edit_docs.cpp"
  "server/src/rename_old_hostname.cpp server/src/taxonomy_api/handlers.cpp"
  "server/src/serve.cpp"
  "server/src/transcode/transcoder.cpp server/src/writer/task.cpp"
  "server/src/writer/write_now.cpp"
  # morvelnet
  "net/src/morvelnet/local_api.cpp net/src/morvelnet/rewrite.cpp"
  "net/src/morvelnet/relay.cpp"
  "net/src/morvelnet/relay_session.cpp"
  )

# morvel_unity(<target>): compiles the target's sources in batches of MORVEL_UNITY_BATCH in their order,
# the files of a MORVEL_UNITY_TOGETHER entry as one batch of their own, and those in MORVEL_UNITY_ALONE
# and those the build generates (the embedded files: large, and rebuilt on their own when they
# change) one by one. Call it after the target's last source is added.
function(morvel_unity target)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  # GCC warns about types of a file's own lambdas and anonymous namespace only when that file is
  # included (as in a batch) rather than compiled itself; in a batch the warning means nothing.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
  get_target_property(sources ${target} SOURCES)
  set(count 0)
  foreach(src IN LISTS sources)
    if(NOT src MATCHES "\\.(cpp|cxx|cc)$")
      continue()
    endif()
    get_filename_component(absolute ${src} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR} ${absolute})
    if(relative IN_LIST MORVEL_UNITY_ALONE OR absolute MATCHES "^${CMAKE_BINARY_DIR}/")
      continue()
    endif()
    set(group "")
    set(index 0)
    foreach(entry IN LISTS MORVEL_UNITY_TOGETHER)
      string(REGEX REPLACE "[ \n]+" ";" members "${entry}")
      if(relative IN_LIST members)
        set(group together_${index})
        break()
      endif()
      math(EXPR index "${index} + 1")
    endforeach()
    if(NOT group)
      math(EXPR batch "${count} / ${MORVEL_UNITY_BATCH}")
      set(group ${batch})
      math(EXPR count "${count} + 1")
    endif()
    set_source_files_properties(${src} PROPERTIES UNITY_GROUP ${group})
  endforeach()
endfunction()

# morvel_unity_library(<target>): the same for a library, when MORVEL_UNITY_LIBS is on.
function(morvel_unity_library target)
  if(MORVEL_UNITY_LIBS)
    morvel_unity(${target})
  endif()
endfunction()
