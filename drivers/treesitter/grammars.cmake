# The tree-sitter runtime and the twelve grammars, built from npm packages pinned in
# grammars.lock. At configure time ${QUORLE_TS_PACKAGES_DIR}/<package>-<version> is made a link
# to the package's tree, which fetch-grammars.sh unpacks once per machine beside the download
# cache (scripts/download.sh); nothing fetched enters the source tree.
#
# Defines:
#   QUORLE_TS_PACKAGES_DIR      where the links to the packages' trees are
#   QUORLE_TS_LANGUAGES         the pool keys of the grammars (python, javascript, ...)
#   quorle_ts_runtime           static library of the runtime; exports its include directory
#   quorle_ts_grammar_<key>     static library of one grammar, exporting
#                               extern "C" const TSLanguage* tree_sitter_<name>(void)
#   QUORLE_TS_ENTRY_<key>       the C entry of a grammar (tree_sitter_<name>)
#   QUORLE_TS_PACKAGE_<key>     the package of a grammar, QUORLE_TS_VERSION_<key> its version
#   QUORLE_TS_SRC_<key>         the grammar's source folder (holds node-types.json)
#   QUORLE_TS_RUNTIME_VERSION   the runtime's version
#   QUORLE_TS_RUNTIME_INTERNALS the runtime's own source folder, whose headers define a tree's
#                               nodes (for the driver's walk, which sees what the cursor skips)
#
# Third-party C is compiled once, at -O2 without debug information and without our warning
# flags, and shared by every program that links it.
set(QUORLE_TS_LOCK ${CMAKE_CURRENT_LIST_DIR}/grammars.lock)
set(QUORLE_TS_PACKAGES_DIR ${CMAKE_BINARY_DIR}/treesitter/packages)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${QUORLE_TS_LOCK})

execute_process(
  COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/fetch-grammars.sh ${QUORLE_TS_LOCK} ${QUORLE_TS_PACKAGES_DIR}
  RESULT_VARIABLE quorle_ts_fetch_result)
if(NOT quorle_ts_fetch_result EQUAL 0)
  message(FATAL_ERROR "fetching the tree-sitter packages failed (see above)")
endif()

set(QUORLE_TS_CFLAGS -O2 -g0 -w)

file(STRINGS ${QUORLE_TS_LOCK} quorle_ts_lock_lines REGEX "^[a-z]")
set(QUORLE_TS_LANGUAGES)
foreach(line ${quorle_ts_lock_lines})
  string(REGEX REPLACE "[ \t]+" ";" fields "${line}")
  list(GET fields 0 key)
  list(GET fields 1 package)
  list(GET fields 2 version)
  list(GET fields 3 folder)
  list(GET fields 4 entry)
  set(src ${QUORLE_TS_PACKAGES_DIR}/${package}-${version}/${folder})
  # A tree removed from the cache is unpacked again by the next configure.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    ${QUORLE_TS_PACKAGES_DIR}/${package}-${version}/.complete)
  if(key STREQUAL "runtime")
    set(QUORLE_TS_RUNTIME_VERSION ${version})
    set(QUORLE_TS_RUNTIME_INTERNALS ${src}/src)
    add_library(quorle_ts_runtime STATIC ${src}/src/lib.c)
    target_include_directories(quorle_ts_runtime PUBLIC ${src}/include PRIVATE ${src}/src)
    target_compile_definitions(quorle_ts_runtime PRIVATE _POSIX_C_SOURCE=200112L _DEFAULT_SOURCE)
    target_compile_options(quorle_ts_runtime PRIVATE ${QUORLE_TS_CFLAGS})
    set_target_properties(quorle_ts_runtime PROPERTIES C_STANDARD 11 POSITION_INDEPENDENT_CODE ON)
    continue()
  endif()
  list(APPEND QUORLE_TS_LANGUAGES ${key})
  set(QUORLE_TS_ENTRY_${key} ${entry})
  set(QUORLE_TS_PACKAGE_${key} ${package})
  set(QUORLE_TS_VERSION_${key} ${version})
  set(QUORLE_TS_SRC_${key} ${src})
  set(sources ${src}/parser.c)
  if(EXISTS ${src}/scanner.c)
    list(APPEND sources ${src}/scanner.c)
  endif()
  add_library(quorle_ts_grammar_${key} STATIC ${sources})
  target_include_directories(quorle_ts_grammar_${key} PRIVATE ${src})
  target_compile_options(quorle_ts_grammar_${key} PRIVATE ${QUORLE_TS_CFLAGS})
  set_target_properties(quorle_ts_grammar_${key} PROPERTIES C_STANDARD 11
                                                            POSITION_INDEPENDENT_CODE ON)
  target_link_libraries(quorle_ts_grammar_${key} PUBLIC quorle_ts_runtime)
endforeach()
