# quorle_library(NAME SOURCES ... DEPS ...): a static library of our own code.
function(quorle_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  target_compile_options(${name} PRIVATE ${QUORLE_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# Real parts that tests share. ctest runs two tests at a time (scripts/test.sh); a test that uses
# one of these names it (quorle_test(... RESOURCES ...), or quorle_test_resources() for a test
# registered with add_test), and ctest never runs two tests holding the same name at once
# (CTest's RESOURCE_LOCK). Name only what is really shared:
#   dockerd     the machine's Docker Engine at /var/run/docker.sock, which the Engine fixture
#               (runtime/testing/fixtures.h) starts when none runs and stops when it ends
#   port-<N>    a fixed TCP port N on the machine
# What each test makes for itself needs no lock: the fixtures' registries listen on free ports of
# their own with their own data, and quorled, its storage and its containers live in each test's
# scratch directory.
function(quorle_test_resources name)
  set_property(TEST ${name} APPEND PROPERTY RESOURCE_LOCK ${ARGN})
endfunction()

# quorle_test(NAME SOURCES ... DEPS ... [LABELS ...] [RESOURCES ...] [TIMEOUT s] [COST s]): a
# GoogleTest program registered with CTest. TIMEOUT defaults to 600 seconds. COST is about how
# many seconds the test takes, for a test that takes tens of them: ctest starts the longest tests
# first (a build directory that has run its tests once knows their times itself).
function(quorle_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT;COST" "SOURCES;DEPS;LABELS;RESOURCES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  target_compile_options(${name} PRIVATE ${QUORLE_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  add_test(NAME ${name} COMMAND ${name} WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  if(ARG_TIMEOUT)
    set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT})
  else()
    set_tests_properties(${name} PROPERTIES TIMEOUT 600)
  endif()
  if(ARG_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}")
  endif()
  if(ARG_RESOURCES)
    quorle_test_resources(${name} ${ARG_RESOURCES})
  endif()
  if(ARG_COST)
    set_tests_properties(${name} PROPERTIES COST ${ARG_COST})
  endif()
  if(QUORLE_SANITIZE STREQUAL "thread")
    # Races inside the uninstrumented gRPC libraries are silenced; any report fails the test.
    set_tests_properties(${name} PROPERTIES ENVIRONMENT
      "TSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/cmake/tsan.supp halt_on_error=1 exitcode=66")
  endif()
endfunction()

# quorle_benchmark(NAME SOURCES ... DEPS ...): a program of the performance record. It is not
# part of the default build: bench/run.sh builds the benchmarks it runs (or: ninja NAME).
function(quorle_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} EXCLUDE_FROM_ALL ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  target_compile_options(${name} PRIVATE ${QUORLE_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
endfunction()

# quorle_proto(NAME PROTOS ... DEPS ...): generated C++ for the messages. Services get no generated
# code: quorle serves and calls them with its own wire code (sdk/rpc/unary.h). The generated files
# live in the build tree, under the same relative path as the .proto.
function(quorle_proto name)
  cmake_parse_arguments(ARG "" "" "PROTOS;DEPS" ${ARGN})
  set(srcs)
  foreach(proto ${ARG_PROTOS})
    get_filename_component(abs ${proto} ABSOLUTE)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${abs})
    string(REGEX REPLACE "\\.proto$" "" base ${rel})
    set(out ${PROJECT_BINARY_DIR}/${base})
    add_custom_command(
      OUTPUT ${out}.pb.cc ${out}.pb.h
      COMMAND protobuf::protoc
        --proto_path=${PROJECT_SOURCE_DIR}
        --cpp_out=${PROJECT_BINARY_DIR}
        ${rel}
      DEPENDS ${abs} protobuf::protoc
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
      COMMENT "protoc ${rel}")
    list(APPEND srcs ${out}.pb.cc)
  endforeach()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_BINARY_DIR})
  target_link_libraries(${name} PUBLIC protobuf::libprotobuf ${ARG_DEPS})
endfunction()
