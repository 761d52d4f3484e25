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
  # Tracking variable locations costs a third of a test's compile time and only sharpens what a
  # debugger shows of a variable; line tables and backtraces stay.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${name} PRIVATE -fno-var-tracking -fno-var-tracking-assignments)
  endif()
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

# crv_schema_folder(NAME [DEPS lib ...]): a schema package's folder beside its NAME_proto (and
# NAME_grpc) targets. The library NAME is the folder's helpers; <folder>_test.cc tests only the
# generated code (NAME_schema_test), <folder>_grpc_test.cc the generated service code on loopback
# (NAME_grpc_test), and the other tests the helpers (NAME_test).
function(crv_schema_folder name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  get_filename_component(pkg ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  if(tests)
    list(REMOVE_ITEM srcs ${tests})
  endif()
  crv_library(${name} SRCS ${srcs} DEPS ${name}_proto ${ARG_DEPS})
  set(schema_test ${CMAKE_CURRENT_SOURCE_DIR}/${pkg}_test.cc)
  crv_test(${name}_schema_test SRCS ${schema_test} DEPS ${name}_proto crv_testing_schema)
  list(REMOVE_ITEM tests ${schema_test})
  set(grpc_test ${CMAKE_CURRENT_SOURCE_DIR}/${pkg}_grpc_test.cc)
  if(EXISTS ${grpc_test})
    crv_test(${name}_grpc_test SRCS ${grpc_test}
      DEPS ${name}_grpc crv_testing_rpc crv_rpctest_grpc)
    list(REMOVE_ITEM tests ${grpc_test})
  endif()
  if(tests)
    crv_test(${name}_test SRCS ${tests} DEPS ${name})
  endif()
endfunction()

# crv_proto(NAME PROTOS a.proto ... [DEPS proto_target ...] [OPTIONS opt=value ...]
#           [IMPORT_ROOT dir] [GRPC grpc_target]): runs protoc with
# tools/protoc-gen-crv on the schema files and builds the library NAME from the generated code.
# Imports are rooted at src/ (and IMPORT_ROOT); a file src/<dir>/x.proto generates
# <build>/src/<dir>/x.crv.h and x.crv.cc, again whenever it or a file it imports changes. With
# GRPC, each file that declares a service also generates x.crv.grpc.h and x.crv.grpc.cc, built
# into grpc_target (which links NAME and the service runtime), so that NAME never links gRPC.
function(crv_proto name)
  cmake_parse_arguments(ARG "" "IMPORT_ROOT;GRPC" "PROTOS;DEPS;OPTIONS" ${ARGN})
  set(src_root ${CMAKE_SOURCE_DIR}/src)
  if(NOT ARG_IMPORT_ROOT)
    set(ARG_IMPORT_ROOT ${src_root})
  endif()
  get_filename_component(import_root ${ARG_IMPORT_ROOT} ABSOLUTE)
  if(import_root STREQUAL src_root)
    set(out_root ${CMAKE_BINARY_DIR}/src)
  else()
    file(RELATIVE_PATH rel_root ${CMAKE_SOURCE_DIR} ${import_root})
    set(out_root ${CMAKE_BINARY_DIR}/gen/${rel_root})
  endif()
  set(opt_args)
  if(ARG_GRPC)
    list(APPEND ARG_OPTIONS grpc=true)
  endif()
  if(ARG_OPTIONS)
    list(JOIN ARG_OPTIONS "," opts)
    set(opt_args --crv_opt=${opts})
  endif()
  set(srcs)
  set(grpc_srcs)
  set(link_symbols)
  foreach(proto IN LISTS ARG_PROTOS)
    get_filename_component(abs ${proto} ABSOLUTE)
    file(RELATIVE_PATH rel ${import_root} ${abs})
    string(REGEX REPLACE "\\.proto$" "" base ${rel})
    set(h ${out_root}/${base}.crv.h)
    set(cc ${out_root}/${base}.crv.cc)
    # protoc lists the files it read, imports included, so that changing an import regenerates.
    # Ninja takes the depfile's first target for the command's first output: protoc sorts them.
    set(dep ${out_root}/${base}.crv.d)
    set(outputs ${cc})
    if(ARG_GRPC)
      # Which files have service code is known before the build: the plugin writes it exactly
      # for the files that declare a service, and CMake looks again when the file changes.
      file(STRINGS ${abs} declared REGEX "^[ \t]*service[ \t]")
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${abs})
      if(declared)
        list(APPEND outputs ${out_root}/${base}.crv.grpc.cc ${out_root}/${base}.crv.grpc.h)
        list(APPEND grpc_srcs ${out_root}/${base}.crv.grpc.cc)
      endif()
    endif()
    list(APPEND outputs ${h})
    add_custom_command(OUTPUT ${outputs}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${out_root}
      COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0
        $<TARGET_FILE:protobuf::protoc> --plugin=protoc-gen-crv=$<TARGET_FILE:protoc-gen-crv>
        --crv_out=${out_root} ${opt_args} --dependency_out=${dep}
        -I ${import_root} -I ${src_root} ${abs}
      DEPENDS ${abs} protoc-gen-crv
      DEPFILE ${dep}
      COMMENT "Generating schema code for ${rel}"
      VERBATIM)
    list(APPEND srcs ${cc})
    string(MAKE_C_IDENTIFIER "${rel}" sym)
    list(APPEND link_symbols "LINKER:--undefined=crv_schema_${sym}")
  endforeach()
  crv_library(${name} SRCS ${srcs} DEPS crv_api_runtime crv_core_types ${ARG_DEPS})
  target_include_directories(${name} PUBLIC ${out_root})
  # Each generated file registers its types while the process starts, but a static library's
  # object is linked only when something names it: every program linking the library asks the
  # linker for each file's symbol, so every file is linked and registered, used or not.
  target_link_options(${name} INTERFACE ${link_symbols})
  if(ARG_GRPC)
    if(NOT grpc_srcs)
      message(FATAL_ERROR "crv_proto(${name} GRPC ${ARG_GRPC}): no file declares a service")
    endif()
    crv_library(${ARG_GRPC} SRCS ${grpc_srcs} DEPS ${name} crv_grpc_server)
    target_include_directories(${ARG_GRPC} PUBLIC ${out_root})
  endif()
endfunction()
