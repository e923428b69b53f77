# The role tables of the tree-sitter grammars: one mapping file per language in roles/, compiled
# into quorle_ts_roles, its tests, and the role-coverage tool.
set(QUORLE_TS_ROLE_FILES)
foreach(key ${QUORLE_TS_LANGUAGES})
  list(APPEND QUORLE_TS_ROLE_FILES ${CMAKE_CURRENT_LIST_DIR}/roles/${key}.txt)
endforeach()
quorle_embed(quorle_ts_roles_data
  HEADER drivers/treesitter/roles/embedded.h NAMESPACE quorle::drivers::treesitter::roles
  LIST kTables FILES ${QUORLE_TS_ROLE_FILES})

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
target_link_libraries(ts_role_coverage PRIVATE quorle_ts_role_coverage quorle_ts_all_grammars
  quorle_build_paths)

set(quorle_ts_node_types)
foreach(key ${QUORLE_TS_LANGUAGES})
  # Relative to the build tree, so that the compile's command line is the same in every clone.
  file(RELATIVE_PATH src ${PROJECT_BINARY_DIR} ${QUORLE_TS_SRC_${key}})
  list(APPEND quorle_ts_node_types "${key}=${src}")
endforeach()
string(REPLACE ";" "|" quorle_ts_node_types "${quorle_ts_node_types}")
quorle_test(ts_role_coverage_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/role_coverage_test.cc
  DEPS quorle_ts_role_coverage quorle_ts_all_grammars quorle_build_paths
       nlohmann_json::nlohmann_json)
target_compile_definitions(ts_role_coverage_test PRIVATE
  QUORLE_TS_NODE_TYPES="${quorle_ts_node_types}")
