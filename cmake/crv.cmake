# crv_library(NAME SRCS a.cc b.cc DEPS other_target ...)
# One library per folder; headers are included by their path below src/.
function(crv_library name)
  cmake_parse_arguments(ARG "" "" "SRCS;DEPS" ${ARGN})
  if(ARG_SRCS)
    add_library(${name} STATIC ${ARG_SRCS})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/src)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/src)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# crv_test(NAME SRCS a_test.cc DEPS lib ...): a GoogleTest program registered with CTest.
function(crv_test name)
  if(NOT CRV_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SRCS;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SRCS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "CRV_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
endfunction()

# crv_bench(NAME SRCS a_bench.cc DEPS lib ...): a Google Benchmark program.
function(crv_bench name)
  cmake_parse_arguments(ARG "" "" "SRCS;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SRCS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()

# crv_folder(NAME DEPS lib ... [TEST_DEPS lib ...]): the folder's library from every .cc file in it
# that is not a test, and one test program NAME_test from its *_test.cc files.
function(crv_folder name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  if(tests)
    list(REMOVE_ITEM srcs ${tests})
  endif()
  crv_library(${name} SRCS ${srcs} DEPS ${ARG_DEPS})
  if(tests)
    crv_test(${name}_test SRCS ${tests} DEPS ${name} ${ARG_TEST_DEPS})
  endif()
endfunction()
