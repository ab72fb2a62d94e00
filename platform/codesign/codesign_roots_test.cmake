# cmake -DSOURCE_DIR=<tree> -DWORK_DIR=<scratch folder> -P codesign_roots_test.cmake
#
# What a build may carry of the test tooling: a table of test-build flags,
# roots and build types through the checks in script mode; the presets'
# flags; then configure-only runs of the real tree, each in a fresh folder.
# Those without the maker's roots that are no test build (by hand or by the
# release preset, any build type, a multi-config generator with each
# configuration) must stop with the reason before anything is generated;
# those with roots must generate builds that embed those roots and compile
# in neither the test faults nor the debug checks, in every configuration;
# and a test build asked for by name must pin the test CA and compile in
# the faults, so the looks below find what they look for. Prints
# "N passed, N failed" and fails when any case failed.

cmake_policy(VERSION 3.25)
set(module ${SOURCE_DIR}/cmake/MorvaCodesignRoots.cmake)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR}/folder)
file(WRITE ${WORK_DIR}/roots.pem "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n")
file(WRITE ${WORK_DIR}/key.pem "-----BEGIN PRIVATE KEY-----\nMIIB\n-----END PRIVATE KEY-----\n")

set_property(GLOBAL PROPERTY passed 0)
set_property(GLOBAL PROPERTY failed 0)
# Counts a case as passed when `ok` is true, else prints `text` and counts
# it as failed.
function(count ok text)
  if(${ok})
    set(name passed)
  else()
    set(name failed)
    message("FAILED: ${text}")
  endif()
  get_property(n GLOBAL PROPERTY ${name})
  math(EXPR n "${n} + 1")
  set_property(GLOBAL PROPERTY ${name} ${n})
endfunction()

# expect: "ok" for a configure that goes on, else a regular expression that
# the refusal matches.
function(expect what result output expect)
  # CMake wraps its messages; the texts are matched with blanks folded.
  string(REGEX REPLACE "[ \n]+" " " output "${output}")
  set(ok OFF)
  if(expect STREQUAL "ok")
    if(result EQUAL 0)
      set(ok ON)
    endif()
  elseif(NOT result EQUAL 0 AND output MATCHES "${expect}")
    set(ok ON)
  endif()
  count(${ok} "${what}: exit ${result}, expected ${expect}:\n${output}")
endfunction()

set(roots_refused "needs the maker's code-signing roots: ")
set(no_test_build "A build that is no test build \\(MORVA_TEST_BUILD is off\\) ${roots_refused}")
# test build | release signing | roots | build types (a ;-list: the
# configurations of a multi-config generator) | expect
set(cases
  "ON|OFF|<none>|<none>|ok"
  "ON|OFF|<none>|Debug|ok"
  "ON|OFF|<none>|RelWithDebInfo|ok"
  "ON|OFF|<none>|Debug,RelWithDebInfo|ok"
  "ON|ON|<none>|<none>|Release signing \\(MORVA_RELEASE_SIGNING\\) ${roots_refused}MORVA_CODESIGN_ROOTS is not set"
  "ON|ON|${WORK_DIR}/missing.pem|<none>|${roots_refused}MORVA_CODESIGN_ROOTS names no file: .*missing.pem"
  "ON|ON|${WORK_DIR}/folder|<none>|${roots_refused}MORVA_CODESIGN_ROOTS names no file: .*folder"
  "ON|ON|${WORK_DIR}/key.pem|<none>|${roots_refused}MORVA_CODESIGN_ROOTS holds no PEM certificate: .*key.pem"
  "ON|ON|${WORK_DIR}/roots.pem|<none>|ok"
  "ON|OFF|<none>|Release|A Release build, even without MORVA_RELEASE_SIGNING, ${roots_refused}.*not set"
  "ON|OFF|<none>|release|A release build, even without MORVA_RELEASE_SIGNING, ${roots_refused}.*not set"
  "ON|OFF|<none>|MinSizeRel|A MinSizeRel build, even without MORVA_RELEASE_SIGNING, ${roots_refused}"
  "ON|OFF|<none>|Debug,Release,RelWithDebInfo|A Release build, even without MORVA_RELEASE_SIGNING, ${roots_refused}"
  "ON|OFF|${WORK_DIR}/key.pem|Release|${roots_refused}MORVA_CODESIGN_ROOTS holds no PEM certificate: .*key.pem"
  "ON|OFF|${WORK_DIR}/roots.pem|Release|ok"
  "OFF|OFF|<none>|<none>|${no_test_build}MORVA_CODESIGN_ROOTS is not set"
  "OFF|OFF|<none>|Debug|${no_test_build}MORVA_CODESIGN_ROOTS is not set"
  "OFF|OFF|<none>|RelWithDebInfo|${no_test_build}MORVA_CODESIGN_ROOTS is not set"
  "OFF|OFF|<none>|None|${no_test_build}MORVA_CODESIGN_ROOTS is not set"
  "OFF|OFF|<none>|Debug,RelWithDebInfo|${no_test_build}MORVA_CODESIGN_ROOTS is not set"
  "OFF|OFF|${WORK_DIR}/key.pem|RelWithDebInfo|${no_test_build}MORVA_CODESIGN_ROOTS holds no PEM certificate"
  "OFF|OFF|${WORK_DIR}/roots.pem|RelWithDebInfo|ok"
  "OFF|OFF|${WORK_DIR}/roots.pem|Debug,Release|ok")
foreach(c IN LISTS cases)
  string(REPLACE "|" ";" fields "${c}")
  list(GET fields 0 test_build)
  list(GET fields 1 release)
  list(GET fields 2 roots)
  list(GET fields 3 types)
  list(GET fields 4 expected)
  if(roots STREQUAL "<none>")
    set(roots "")
  endif()
  if(types STREQUAL "<none>")
    set(types "")
  endif()
  string(REPLACE "," ";" types "${types}")
  execute_process(COMMAND ${CMAKE_COMMAND} -DMORVA_TEST_BUILD=${test_build} -DMORVA_RELEASE_SIGNING=${release}
      -DMORVA_CODESIGN_ROOTS=${roots} "-DCMAKE_BUILD_TYPE=${types}" -P ${module}
    RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
  expect("check ${test_build} ${release} '${roots}' '${types}'" "${result}" "${out}" "${expected}")
endforeach()

# The test faults and the debug checks outside a test build.
set(only_test_build "Only a test build compiles in ")
# test build | debug checks | test faults | expect
set(cases
  "ON|ON|ON|ok"
  "OFF|OFF|OFF|ok"
  "OFF|OFF|ON|${only_test_build}the test faults \\(MORVA_TEST_FAULTS\\):"
  "OFF|ON|OFF|${only_test_build}the debug checks \\(MORVA_DCHECKS\\):"
  "OFF|ON|ON|${only_test_build}the test faults \\(MORVA_TEST_FAULTS\\) and the debug checks")
foreach(c IN LISTS cases)
  string(REPLACE "|" ";" fields "${c}")
  list(GET fields 0 test_build)
  list(GET fields 1 dchecks)
  list(GET fields 2 faults)
  list(GET fields 3 expected)
  execute_process(COMMAND ${CMAKE_COMMAND} -DMORVA_TEST_BUILD=${test_build} -DMORVA_DCHECKS=${dchecks}
      -DMORVA_TEST_FAULTS=${faults} -DMORVA_CODESIGN_ROOTS=${WORK_DIR}/roots.pem -P ${module}
    RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
  expect("tooling ${test_build} ${dchecks} ${faults}" "${result}" "${out}" "${expected}")
endforeach()

# Every preset but release asks for a test build; only release asks for
# release signing.
file(READ ${SOURCE_DIR}/CMakePresets.json presets)
string(JSON count LENGTH "${presets}" configurePresets)
math(EXPR last "${count} - 1")
foreach(i RANGE ${last})
  string(JSON name GET "${presets}" configurePresets ${i} name)
  string(JSON hidden ERROR_VARIABLE none GET "${presets}" configurePresets ${i} hidden)
  if(hidden)
    continue()
  endif()
  foreach(variable IN ITEMS MORVA_TEST_BUILD MORVA_RELEASE_SIGNING)
    string(JSON value ERROR_VARIABLE none GET "${presets}" configurePresets ${i} cacheVariables ${variable})
    if(none)
      set(value OFF)
    endif()
    set(want OFF)
    if(name STREQUAL "release" AND variable STREQUAL "MORVA_RELEASE_SIGNING")
      set(want ON)
    elseif(NOT name STREQUAL "release" AND variable STREQUAL "MORVA_TEST_BUILD")
      set(want ON)
    endif()
    set(ok OFF)
    if(value STREQUAL want)
      set(ok ON)
    endif()
    count(${ok} "preset ${name} sets ${variable} to '${value}', expected ${want}")
  endforeach()
endforeach()

# A configure of the real tree in a fresh folder that must stop at the
# check: the reason is given, and nothing was generated.
function(configure_stops what folder expected)
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/${folder} ${ARGN}
    WORKING_DIRECTORY ${SOURCE_DIR}
    RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
  expect("${what}" "${result}" "${out}" "${expected}")
  set(ok ON)
  if(EXISTS ${WORK_DIR}/${folder}/platform)
    set(ok OFF)
  endif()
  count(${ok} "${what} went on past the check")
endfunction()

# The ninja files that hold configuration `config`'s rules and flags.
function(ninja_files folder config out_var)
  if(config STREQUAL "-")
    set(${out_var} ${folder}/build.ninja PARENT_SCOPE)
  else()
    set(${out_var} ${folder}/CMakeFiles/impl-${config}.ninja PARENT_SCOPE)
  endif()
endfunction()

# A configure of the real tree in a fresh folder that must go on. For each
# of `configs` ("-" for a single-config generator), `embeds` is
# the roots file its programs pin, and `faults` 1 when it compiles in the
# test faults and the debug checks, else 0.
function(configure_generates what folder configs embeds faults)
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/${folder} ${ARGN}
    WORKING_DIRECTORY ${SOURCE_DIR}
    RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
  expect("${what}" "${result}" "${out}" "ok")
  if(NOT result EQUAL 0)
    return()
  endif()
  if(faults)
    set(other 0)
  else()
    set(other 1)
  endif()
  foreach(config IN LISTS configs)
    ninja_files(${WORK_DIR}/${folder} "${config}" files)
    set(ok ON)
    if(NOT EXISTS ${files})
      set(ok OFF)
    endif()
    count(${ok} "${what}: no ${files}")
    if(NOT ok)
      continue()
    endif()
    file(STRINGS ${files} roots REGEX "-DROOTS=")
    string(REGEX MATCHALL "-DROOTS=[^ ]+" roots "${roots}")
    list(REMOVE_DUPLICATES roots)
    set(ok OFF)
    if(roots STREQUAL "-DROOTS=${embeds}")
      set(ok ON)
    endif()
    count(${ok} "${what} [${config}] embeds '${roots}', expected ${embeds}")
    file(STRINGS ${files} wanted REGEX "MORVA_TEST_FAULTS=${faults}" LIMIT_COUNT 1)
    file(STRINGS ${files} unwanted REGEX "MORVA_TEST_FAULTS=${other}|BRISEL_DCHECK_IS_ON=${other}"
      LIMIT_COUNT 1)
    set(ok OFF)
    if(wanted AND NOT unwanted)
      set(ok ON)
    endif()
    count(${ok} "${what} [${config}] compiles MORVA_TEST_FAULTS=${faults} '${wanted}', also: '${unwanted}'")
  endforeach()
endfunction()

set(roots_arg -DMORVA_CODESIGN_ROOTS=${WORK_DIR}/roots.pem)
set(not_set "MORVA_CODESIGN_ROOTS is not set")

configure_stops("cmake --preset release without roots" release "${roots_refused}${not_set}" --preset release)
# By hand, as a Release build: with or without release signing.
configure_stops("Release by hand without roots" by-hand-release "${roots_refused}${not_set}"
  -G Ninja -DCMAKE_BUILD_TYPE=Release)
configure_stops("Release by hand, release signing off, without roots" by-hand-release-unsigned
  "A Release build, even without MORVA_RELEASE_SIGNING, ${roots_refused}${not_set}"
  -G Ninja -DCMAKE_BUILD_TYPE=Release -DMORVA_RELEASE_SIGNING=OFF)
# Other build types, as packagers pass them (None) or none at all.
foreach(type IN ITEMS RelWithDebInfo None Debug "")
  configure_stops("'${type}' by hand without roots" by-hand-${type}x "${no_test_build}${not_set}"
    -G Ninja -DCMAKE_BUILD_TYPE=${type})
endforeach()
# A multi-config generator: its default configurations, and each one alone.
configure_stops("Ninja Multi-Config without roots" multi "${roots_refused}${not_set}" -G "Ninja Multi-Config")
foreach(config IN ITEMS Debug Release RelWithDebInfo MinSizeRel)
  configure_stops("Ninja Multi-Config '${config}' without roots" multi-${config} "${roots_refused}${not_set}"
    -G "Ninja Multi-Config" -DCMAKE_CONFIGURATION_TYPES=${config})
endforeach()
# Roots given, but the test faults asked for outside a test build.
configure_stops("RelWithDebInfo with roots and the test faults" faults
  "${only_test_build}the test faults \\(MORVA_TEST_FAULTS\\):"
  -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo ${roots_arg} -DMORVA_TEST_FAULTS=ON)

# With the maker's roots: the release preset, a Release build by hand and
# a multi-config generator pin them, with neither faults nor checks.
configure_generates("cmake --preset release with roots" release-roots - ${WORK_DIR}/roots.pem 0
  --preset release ${roots_arg})
configure_generates("Release by hand with roots" by-hand-release-roots - ${WORK_DIR}/roots.pem 0
  -G Ninja -DCMAKE_BUILD_TYPE=Release ${roots_arg})
configure_generates("Ninja Multi-Config with roots" multi-roots "Debug;Release;RelWithDebInfo"
  ${WORK_DIR}/roots.pem 0 -G "Ninja Multi-Config" ${roots_arg})
# A test build asked for by name pins the test CA and has the faults.
configure_generates("a test build by hand" test-build -
  ${WORK_DIR}/test-build/platform/codesign/test_ca/test_root.pem 1
  -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMORVA_TEST_BUILD=ON)

file(REMOVE_RECURSE ${WORK_DIR})
get_property(passed GLOBAL PROPERTY passed)
get_property(failed GLOBAL PROPERTY failed)
message("${passed} passed, ${failed} failed")
if(failed GREATER 0)
  message(FATAL_ERROR "release signing check: ${failed} case(s) failed")
endif()
