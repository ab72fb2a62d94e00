# Helpers shared by every folder of the tree.
#
# morva_add_test(<name> SOURCES <files...> [LIBS <targets...>] [TIMEOUT <s>] [LABELS <l...>])
#   A GoogleTest executable registered with ctest as one test.
# morva_add_fuzzer(<name> SOURCES <files...> [LIBS <targets...>])
#   A libFuzzer target (LLVMFuzzerTestOneInput). With MORVA_FUZZ it links
#   -fsanitize=fuzzer; otherwise it links a small driver that feeds every file of
#   fuzz/corpus/<name>/ once, and that run is registered with ctest.
# morva_fuzzer_lsan_suppressions(<name> <file>)
#   LeakSanitizer suppressions for a fuzz target: through LSAN_OPTIONS for
#   its seed-corpus test, and built into the libFuzzer binary, which no test
#   environment runs.
# morva_add_subdirs(<dirs...>)
#   add_subdirectory for each listed folder that has a CMakeLists.txt.
# morva_add_all_subdirs([FIRST <dirs...>] [LAST <dirs...>] [SKIP <dirs...>])
#   add_subdirectory for every direct subfolder that has a CMakeLists.txt:
#   the FIRST ones in the order given, then the others in name order, then
#   the LAST ones in the order given. Listed folders that do not exist (yet)
#   are skipped, and so are the SKIP ones (a tree switched off by an option).
# morva_no_undefined(<target>)
#   Links a shared library with --no-undefined, so a missing symbol fails
#   its own link rather than the program that loads it; see below for the
#   one build where that cannot hold.
# morva_build_tool(<target>)
#   A program that runs during the build to make a file the build needs: built
#   without the preset's sanitizers; see below.

function(morva_add_test name)
  if(NOT MORVA_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  # The layer check tells tests from products by this mark.
  set_target_properties(${name} PROPERTIES MORVA_TEST ON)
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest GTest::gtest_main Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  add_test(NAME ${name} COMMAND ${name})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT})
  morva_scale_test_timeouts_here()
  if(T_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}")
  endif()
endfunction()

function(morva_add_fuzzer name)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  set_target_properties(${name} PROPERTIES MORVA_TEST ON)
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  if(MORVA_FUZZ)
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  else()
    target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/fuzz/corpus_driver.cpp)
    if(MORVA_BUILD_TESTS)
      add_test(NAME ${name}_corpus COMMAND ${name} ${PROJECT_SOURCE_DIR}/fuzz/corpus/${name})
      set_tests_properties(${name}_corpus PROPERTIES TIMEOUT 300)
      morva_scale_test_timeouts_here()
    endif()
  endif()
endfunction()

function(morva_fuzzer_lsan_suppressions name file)
  if(TEST ${name}_corpus)
    set_tests_properties(${name}_corpus PROPERTIES ENVIRONMENT "LSAN_OPTIONS=suppressions=${file}")
  endif()
  if(MORVA_FUZZ)
    morva_embed_lsan_suppressions(${name} ${file})
  endif()
endfunction()

function(morva_embed_lsan_suppressions target file)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
  file(READ ${file} text)
  morva_sanitizer_hook(${target} __lsan_default_suppressions "${text}")
endfunction()

# A sanitizer runtime asks the program for these texts at start
# (__lsan_default_suppressions, __asan_default_options): one source per
# hook with the function returning `text`.
function(morva_sanitizer_hook target hook text)
  set(source ${CMAKE_CURRENT_BINARY_DIR}/${target}${hook}.cpp)
  file(CONFIGURE OUTPUT ${source} CONTENT
    "extern \"C\" __attribute__((visibility(\"default\"))) const char* ${hook}() {\n  return R\"hook(${text})hook\";\n}\n"
    @ONLY)
  target_sources(${target} PRIVATE ${source})
endfunction()

function(morva_add_subdirs)
  foreach(dir ${ARGN})
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
      add_subdirectory(${dir})
    endif()
  endforeach()
endfunction()

# add_subdirectory for every direct subfolder that has a CMakeLists.txt, so
# folders such as bench/ and tests/peers/ grow without shared edits. FIRST and
# LAST pin the order where one folder's targets must exist before another's
# CMakeLists.txt runs (libraries before their users).
function(morva_add_all_subdirs)
  cmake_parse_arguments(S "" "" "FIRST;LAST;SKIP" ${ARGN})
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  set(rest)
  foreach(d ${children})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${d} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${d}/CMakeLists.txt)
      if(NOT d IN_LIST S_FIRST AND NOT d IN_LIST S_LAST AND NOT d IN_LIST S_SKIP)
        list(APPEND rest ${d})
      endif()
    endif()
  endforeach()
  set(ordered ${S_FIRST} ${rest} ${S_LAST})
  if(S_SKIP)
    list(REMOVE_ITEM ordered ${S_SKIP})
  endif()
  morva_add_subdirs(${ordered})
endfunction()

# Clang links the sanitizer runtimes statically into executables only: a
# shared library built with -fsanitize=... leaves the runtime's entry points
# (__asan_report_load4, __ubsan_handle_*, ...) for the executable to provide
# at load time, so --no-undefined would refuse every such library. GCC links
# the shared runtime into the library itself, so the check stays on there.
function(morva_no_undefined target)
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang" AND "${CMAKE_CXX_FLAGS} ${CMAKE_SHARED_LINKER_FLAGS}" MATCHES "-fsanitize=")
    return()
  endif()
  target_link_options(${target} PRIVATE -Wl,--no-undefined)
endfunction()

# A build-time tool makes a file from nothing but its arguments, its own code
# on one thread, and is not part of what any preset tests: instrumented, it
# would test only the libraries it links. ThreadSanitizer cannot see the
# locks of an uninstrumented Qt (its QMutex waits on a futex it never
# intercepts), so it reports the image workers of Qt's thread pool and the
# pool's reset at exit as races and the build step fails; AddressSanitizer's
# leak check does the same with what Qt leaves to the process exit. Built
# plain, the tool's output is the same in every preset and no sanitizer
# report on an outside library can stop a build. -fno-sanitize=all comes
# after the preset's flags on both the compile and the link line, so it wins.
function(morva_build_tool target)
  target_compile_options(${target} PRIVATE -fno-sanitize=all)
  target_link_options(${target} PRIVATE -fno-sanitize=all)
endfunction()

# Sanitizer builds run several times slower than the others: the test
# time-outs of a folder that adds tests are multiplied by
# MORVA_TEST_TIMEOUT_SCALE once the folder is read, so that time-outs its own
# lines set (set_tests_properties after the test) are scaled as well.
set(MORVA_TEST_TIMEOUT_SCALE 1 CACHE STRING "Factor on every test's time-out")

function(morva_scale_test_timeouts_here)
  if(MORVA_TEST_TIMEOUT_SCALE EQUAL 1)
    return()
  endif()
  get_property(deferred DIRECTORY PROPERTY MORVA_TIMEOUTS_SCALED)
  if(deferred)
    return()
  endif()
  set_property(DIRECTORY PROPERTY MORVA_TIMEOUTS_SCALED ON)
  cmake_language(DEFER CALL morva_scale_folder_timeouts)
endfunction()

function(morva_scale_folder_timeouts)
  get_property(tests DIRECTORY PROPERTY TESTS)
  foreach(t IN LISTS tests)
    get_test_property(${t} TIMEOUT timeout)
    if(timeout)
      math(EXPR timeout "${timeout} * ${MORVA_TEST_TIMEOUT_SCALE}")
      set_tests_properties(${t} PROPERTIES TIMEOUT ${timeout})
    endif()
  endforeach()
endfunction()
