# The role tables of the tree-sitter grammars: one mapping file per language in roles/, compiled
# into quorle_ts_roles, its tests, and the role-coverage tool.
set(QUORLE_TS_ROLE_FILES)
foreach(key ${QUORLE_TS_LANGUAGES})
  if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/roles/${key}.txt)
    list(APPEND QUORLE_TS_ROLE_FILES ${CMAKE_CURRENT_LIST_DIR}/roles/${key}.txt)
  endif()
endforeach()
set(QUORLE_TS_ROLES_EMBEDDED ${CMAKE_CURRENT_BINARY_DIR}/roles/embedded_roles.cc)
string(REPLACE ";" "|" quorle_ts_roles_arg "${QUORLE_TS_ROLE_FILES}")
add_custom_command(
  OUTPUT ${QUORLE_TS_ROLES_EMBEDDED}
  COMMAND ${CMAKE_COMMAND} -DOUTPUT=${QUORLE_TS_ROLES_EMBEDDED} -DFILES=${quorle_ts_roles_arg}
          -P ${CMAKE_CURRENT_LIST_DIR}/roles/embed.cmake
  DEPENDS ${QUORLE_TS_ROLE_FILES} ${CMAKE_CURRENT_LIST_DIR}/roles/embed.cmake
  COMMENT "Embedding the tree-sitter role tables"
  VERBATIM)
# Generated code is not held to our warning flags.
add_library(quorle_ts_roles_data STATIC ${QUORLE_TS_ROLES_EMBEDDED})
target_include_directories(quorle_ts_roles_data PUBLIC ${PROJECT_SOURCE_DIR})

quorle_library(quorle_ts_roles
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/role_table.cc
  DEPS quorle_ts_roles_data quorle_ts_runtime quorle_uast quorle_errors quorle_format)
quorle_test(ts_role_table_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/role_table_test.cc
  DEPS quorle_ts_roles quorle_ts_grammar_python)

# Role coverage: the measure (shared with its test) and the ts_role_coverage tool.
quorle_library(quorle_ts_role_coverage
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/role_coverage.cc
  DEPS quorle_ts_roles quorle_ts_driver)
add_executable(ts_role_coverage ${CMAKE_CURRENT_LIST_DIR}/role_coverage_main.cc)
target_include_directories(ts_role_coverage PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
target_compile_options(ts_role_coverage PRIVATE ${QUORLE_WARNINGS})
target_compile_definitions(ts_role_coverage PRIVATE
  QUORLE_TS_TESTDATA="${CMAKE_CURRENT_LIST_DIR}/testdata")
target_link_libraries(ts_role_coverage PRIVATE quorle_ts_role_coverage quorle_ts_all_grammars)

set(quorle_ts_node_types)
foreach(key ${QUORLE_TS_LANGUAGES})
  list(APPEND quorle_ts_node_types "${key}=${QUORLE_TS_SRC_${key}}")
endforeach()
string(REPLACE ";" "|" quorle_ts_node_types "${quorle_ts_node_types}")
quorle_test(ts_role_coverage_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/role_coverage_test.cc
  DEPS quorle_ts_role_coverage quorle_ts_all_grammars nlohmann_json::nlohmann_json)
target_compile_definitions(ts_role_coverage_test PRIVATE
  QUORLE_TS_NODE_TYPES="${quorle_ts_node_types}"
  QUORLE_TS_TESTDATA="${CMAKE_CURRENT_LIST_DIR}/testdata")
