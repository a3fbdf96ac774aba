# quillon_module(NAME DEPS dep...): one static library per module, built from every
# source file in src/<name> (sub-folders included).
# Folders listed in EXCLUDE belong to another module. PCH_FROM names a module compiled with the
# same flags whose precompiled header this one uses: each such header is 100-200 MB on disk and
# takes a while to build, so modules share them rather than each writing its own.
# PACK_FOLDERS batches the files of all the module's sub-folders together (see
# _quillon_unity_by_folder): for a module of many small folders.
function(quillon_module name)
  cmake_parse_arguments(ARG "PACK_FOLDERS" "PCH_FROM" "DEPS;PCH;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  foreach(ex ${ARG_EXCLUDE})
    list(FILTER sources EXCLUDE REGEX "^${CMAKE_CURRENT_SOURCE_DIR}/${ex}/")
  endforeach()
  if(NOT sources)
    # A module whose first sources have not been written yet.
    add_library(quillon_${name} INTERFACE)
    target_include_directories(quillon_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(quillon_${name} INTERFACE ${ARG_DEPS})
    return()
  endif()
  add_library(quillon_${name} STATIC ${sources})
  if(QUILLON_UNITY_LIBS)
    _quillon_unity_by_folder(quillon_${name} "${sources}" ${ARG_PACK_FOLDERS})
  endif()
  target_include_directories(quillon_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(quillon_${name} PUBLIC ${ARG_DEPS})
  if(ARG_PCH_FROM)
    target_precompile_headers(quillon_${name} REUSE_FROM ${ARG_PCH_FROM})
  else()
    target_precompile_headers(quillon_${name} PRIVATE ${PROJECT_SOURCE_DIR}/src/pch.hpp ${ARG_PCH})
  endif()
endfunction()

# A library's files compiled together, folder by folder, at most QUILLON_UNITY_LIB_BATCH to an
# object: the headers and templates a folder's files share (Asio's coroutines, the request layer,
# JSON) are parsed, instantiated and generated once per batch rather than once per file. The
# files of one folder then form one translation unit: their file-local names (anonymous
# namespaces, statics) must differ from those of the other files in the folder. A file whose own
# macros must come before its includes is kept out (SKIP_UNITY_BUILD_INCLUSION in its module's
# list).
# With PACK set, the files of every sub-folder below the module's own are taken as one folder, in
# path order: a module of many small folders (the cloud services, one to five files each) would
# otherwise compile most of its batches with one or two files. Where each of those folders opens a
# namespace of its own (the cloud services), only the files of one namespace (a folder and its
# sub-folders) must keep their file-local names apart; where they share one (the window), every
# file of the module must.
function(_quillon_unity_by_folder target sources pack)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  # Included into a batch, a file counts as a header to GCC (see _quillon_test_binary).
  target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  list(SORT sources)
  foreach(src ${sources})
    get_filename_component(dir ${src} DIRECTORY)
    if(pack AND NOT dir STREQUAL CMAKE_CURRENT_SOURCE_DIR)
      set(dir ${CMAKE_CURRENT_SOURCE_DIR}/sub_folders)
    endif()
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${dir})
    string(MAKE_C_IDENTIFIER "${rel}" folder)
    if(NOT DEFINED _files_in_${folder})
      set(_files_in_${folder} 0)
    endif()
    math(EXPR batch "${_files_in_${folder}} / ${QUILLON_UNITY_LIB_BATCH}")
    math(EXPR _files_in_${folder} "${_files_in_${folder}} + 1")
    set_source_files_properties(${src} PROPERTIES UNITY_GROUP ${folder}_${batch})
  endforeach()
endfunction()

# A test file's own code needs no optimisation: what it checks runs in the libraries, built with
# -O2. The fakes and peers, whose listings of thousands of entries took ten times as long at -O0,
# are compiled at -Og, which halves the optimiser's part of -O2's compile time. At -Og, GCC 12
# warns of std::function members "maybe uninitialized" inside <regex> itself.
set(QUILLON_TEST_CODE_OPTIONS $<$<CONFIG:Release>:-Og -Wno-maybe-uninitialized>)
# Code whose speed nothing needs is not optimised at all: the test files, the fuzz targets' own
# files, and the benchmark programs when make test only checks that they build. The test
# batches once compiled at -Og (all but the window's) took a sixth less CPU at -O0 (408 s against
# 487), the window's half (47 s against 91). What the test files themselves compute in bulk (the
# bytes of a file of 100 MiB) comes from the test support, compiled at -Og.
set(QUILLON_UNOPTIMISED_OPTIONS $<$<CONFIG:Release>:-O0>)

# quillon_test_pch(NAME OPTIONS...): an OBJECT library that only makes the tests' precompiled
# header (the standard headers, fmt, GoogleTest, Asio and JSON, which every fake and a third of the
# test files use). A precompiled header serves only a file compiled with every macro it was made
# with (__OPTIMIZE__ among them), so it is made with no more than each test binary has: fmt,
# Asio's definitions and -pthread, which quillon_test_support passes on to every test; and with
# the optimisation options of the code that uses it.
function(quillon_test_pch name)
  add_library(${name} OBJECT ${PROJECT_SOURCE_DIR}/tests/support/pch_anchor.cpp)
  target_link_libraries(${name} PRIVATE quillon_asio fmt::fmt GTest::gtest GTest::gmock)
  target_compile_options(${name} PRIVATE -pthread ${ARGN})
  target_precompile_headers(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src/pch.hpp
                            <gtest/gtest.h> <gmock/gmock.h> <boost/asio.hpp>
                            <boost/asio/experimental/awaitable_operators.hpp> <nlohmann/json.hpp>)
endfunction()

function(_quillon_test_binary target module labels sources deps whole)
  add_executable(${target} ${sources})
  target_link_libraries(${target} PRIVATE quillon_${module} quillon_test_support ${deps}
                        GTest::gtest GTest::gmock GTest::gtest_main)
  # The tests' unoptimised precompiled header (tests/support).
  target_precompile_headers(${target} REUSE_FROM quillon_test_pch_o0)
  target_compile_options(${target} PRIVATE ${QUILLON_UNOPTIMISED_OPTIONS})
  # Test files compiled several to an object: the templates they share (Asio's coroutines,
  # GoogleTest's matchers, fmt, the fakes' headers) are instantiated and generated once per
  # batch rather than once per file. A test file's file-local names must then differ from
  # those of the files beside it. The files are shared out evenly over as few batches as
  # QUILLON_UNITY_TEST_FILES allows: a last batch of two files still takes about ten seconds
  # for the headers alone.
  if(QUILLON_UNITY_TESTS)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON)
    # Counted once the folder's list has added whatever files it adds to the binary.
    cmake_language(EVAL CODE "cmake_language(DEFER CALL _quillon_even_test_batches ${target})")
    # Included into a batch, a test file counts as a header to GCC, which then warns of every
    # header template instantiated with one of the file's lambdas (a coroutine frame holding it).
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
  # The suites that run whole (quillon_module_tests) are left out of the tests found one by one.
  set(filter "")
  if(whole)
    list(TRANSFORM whole APPEND ".*" OUTPUT_VARIABLE patterns)
    list(JOIN patterns ":" patterns)
    set(filter TEST_FILTER "-${patterns}")
  endif()
  gtest_discover_tests(${target}
    DISCOVERY_TIMEOUT 60
    TEST_LIST ${target}_TESTS
    WORKING_DIRECTORY ${PROJECT_BINARY_DIR}
    ${filter})
  # A suite run whole starts early, as a long test does, and has the time of all its cases.
  # A case that skips marks the whole as skipped, as it would mark itself.
  foreach(suite ${whole})
    add_test(NAME ${suite}.* COMMAND ${target} --gtest_filter=${suite}.*
             WORKING_DIRECTORY ${PROJECT_BINARY_DIR})
    set_tests_properties(${suite}.* PROPERTIES LABELS "${labels}" COST 1000 TIMEOUT 1800
                         SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
  endforeach()
  # gtest_discover_tests flattens list-valued properties, so the labels are set by a file
  # that ctest reads after the discovered tests.
  set(label_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake)
  file(WRITE ${label_file}
       "if(${target}_TESTS)\n  set_tests_properties(\${${target}_TESTS} PROPERTIES LABELS \"${labels}\")\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${label_file})
endfunction()

function(_quillon_even_test_batches target)
  get_target_property(sources ${target} SOURCES)
  list(LENGTH sources count)
  math(EXPR batches "(${count} + ${QUILLON_UNITY_TEST_FILES} - 1) / ${QUILLON_UNITY_TEST_FILES}")
  math(EXPR batch_size "(${count} + ${batches} - 1) / ${batches}")
  set_target_properties(${target} PROPERTIES UNITY_BUILD_BATCH_SIZE ${batch_size})
endfunction()

# quillon_module_tests(NAME DEPS dep... WHOLE_SUITES suite...): the GoogleTest binaries of a
# module, built from the test files in tests/<name>. Files
# named *_peer_test.cpp start real servers: they form a second binary whose tests carry the label
# "peer" as well as the module's. Every case runs in a process of its own, except the cases of a
# suite named in WHOLE_SUITES, which run as one test in one process: for a suite whose cases share
# what its SetUpTestSuite makes at a high cost (servers, keys), each written not to see what the
# others leave there.
function(quillon_module_tests name)
  cmake_parse_arguments(ARG "" "" "DEPS;WHOLE_SUITES" ${ARGN})
  file(GLOB_RECURSE all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(unit "")
  set(peer "")
  foreach(f ${all})
    if(f MATCHES "_peer_test\\.cpp$")
      list(APPEND peer ${f})
    else()
      list(APPEND unit ${f})
    endif()
  endforeach()
  set(unit_whole "")
  set(peer_whole "")
  foreach(suite ${ARG_WHOLE_SUITES})
    set(found "")
    foreach(f ${all})
      file(STRINGS ${f} cases REGEX "^TEST(_F|_P)?\\(${suite},")
      if(cases)
        set(found ${f})
        break()
      endif()
    endforeach()
    if(NOT found)
      message(FATAL_ERROR "WHOLE_SUITES: no file in tests/${name} has a case of ${suite}")
    elseif(found MATCHES "_peer_test\\.cpp$")
      list(APPEND peer_whole ${suite})
    else()
      list(APPEND unit_whole ${suite})
    endif()
  endforeach()
  if(unit)
    _quillon_test_binary(test_${name} ${name} "${name}" "${unit}" "${ARG_DEPS}"
                         "${unit_whole}")
  endif()
  if(peer)
    _quillon_test_binary(test_${name}_peer ${name} "${name};peer" "${peer}" "${ARG_DEPS}"
                         "${peer_whole}")
  endif()
endfunction()
