# cmake -DSOURCE_DIR=<tree> -DWORK_DIR=<scratch folder> -P codesign_roots_test.cmake
#
# The release signing check: a table of roots and build types through the
# check in script mode, then the release preset itself and a Release build
# configured by hand, each in a fresh folder without roots, which must stop
# with the reason before anything is built. Prints
# "N passed, N failed" and fails when any case failed.

cmake_policy(VERSION 3.25)
set(module ${SOURCE_DIR}/cmake/MorvaCodesignRoots.cmake)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR}/folder)
file(WRITE ${WORK_DIR}/roots.pem "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n")
file(WRITE ${WORK_DIR}/key.pem "-----BEGIN PRIVATE KEY-----\nMIIB\n-----END PRIVATE KEY-----\n")

set(passed 0)
set(failed 0)

# expect: "ok" for a configure that goes on, else a text the refusal holds.
function(expect what result output expect)
  # CMake wraps its messages; the texts are matched with blanks folded.
  string(REGEX REPLACE "[ \n]+" " " output "${output}")
  if(expect STREQUAL "ok")
    if(result EQUAL 0)
      math(EXPR n "${passed} + 1")
      set(passed ${n} PARENT_SCOPE)
      return()
    endif()
  elseif(NOT result EQUAL 0 AND output MATCHES "${expect}"
         AND output MATCHES "needs the maker's code-signing roots")
    math(EXPR n "${passed} + 1")
    set(passed ${n} PARENT_SCOPE)
    return()
  endif()
  message("FAILED: ${what}: exit ${result}, expected ${expect}:\n${output}")
  math(EXPR n "${failed} + 1")
  set(failed ${n} PARENT_SCOPE)
endfunction()

# release signing | roots | build type | expect
set(cases
  "OFF|<none>|<none>|ok"
  "OFF|<none>|Debug|ok"
  "OFF|<none>|RelWithDebInfo|ok"
  "ON|<none>|<none>|MORVA_CODESIGN_ROOTS is not set"
  "ON|${WORK_DIR}/missing.pem|<none>|names no file: .*missing.pem"
  "ON|${WORK_DIR}/folder|<none>|names no file: .*folder"
  "ON|${WORK_DIR}/key.pem|<none>|holds no PEM certificate: .*key.pem"
  "ON|${WORK_DIR}/roots.pem|<none>|ok"
  "OFF|<none>|Release|A Release build, even without MORVA_RELEASE_SIGNING, .*not set"
  "OFF|<none>|release|A release build, even without MORVA_RELEASE_SIGNING, .*not set"
  "OFF|<none>|MinSizeRel|A MinSizeRel build, even without MORVA_RELEASE_SIGNING, .*not set"
  "OFF|${WORK_DIR}/key.pem|Release|holds no PEM certificate: .*key.pem"
  "OFF|${WORK_DIR}/roots.pem|Release|ok")
foreach(c IN LISTS cases)
  string(REPLACE "|" ";" fields "${c}")
  list(GET fields 0 release)
  list(GET fields 1 roots)
  list(GET fields 2 type)
  list(GET fields 3 expected)
  if(roots STREQUAL "<none>")
    set(roots "")
  endif()
  if(type STREQUAL "<none>")
    set(type "")
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -DMORVA_RELEASE_SIGNING=${release} -DMORVA_CODESIGN_ROOTS=${roots}
      -DCMAKE_BUILD_TYPE=${type} -P ${module}
    RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
  expect("check ${release} '${roots}' '${type}'" "${result}" "${out}" "${expected}")
endforeach()

# Only the release preset asks for release signing; the others keep the
# test CA.
file(READ ${SOURCE_DIR}/CMakePresets.json presets)
string(JSON count LENGTH "${presets}" configurePresets)
math(EXPR last "${count} - 1")
foreach(i RANGE ${last})
  string(JSON name GET "${presets}" configurePresets ${i} name)
  string(JSON signing ERROR_VARIABLE none GET "${presets}" configurePresets ${i} cacheVariables MORVA_RELEASE_SIGNING)
  if(none)
    set(signing OFF)
  endif()
  if(name STREQUAL "release")
    set(want ON)
  else()
    set(want OFF)
  endif()
  if(signing STREQUAL want)
    math(EXPR passed "${passed} + 1")
  else()
    message("FAILED: preset ${name} sets MORVA_RELEASE_SIGNING to '${signing}', expected ${want}")
    math(EXPR failed "${failed} + 1")
  endif()
endforeach()

# The release preset in a fresh folder, no roots given.
execute_process(COMMAND ${CMAKE_COMMAND} --preset release -S ${SOURCE_DIR} -B ${WORK_DIR}/release
  WORKING_DIRECTORY ${SOURCE_DIR}
  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
expect("cmake --preset release without roots" "${result}" "${out}" "MORVA_CODESIGN_ROOTS is not set")
if(EXISTS ${WORK_DIR}/release/platform)
  message("FAILED: the release configure went on past the check")
  math(EXPR failed "${failed} + 1")
endif()

# The real tree configured by hand as a Release build, without the preset
# and without roots: it must stop the same way, and so must one that turns
# release signing off.
foreach(signing IN ITEMS "" "-DMORVA_RELEASE_SIGNING=OFF")
  set(folder ${WORK_DIR}/by-hand${signing})
  execute_process(COMMAND ${CMAKE_COMMAND} -G Ninja -S ${SOURCE_DIR} -B ${folder} -DCMAKE_BUILD_TYPE=Release
      ${signing}
    RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
  expect("cmake -DCMAKE_BUILD_TYPE=Release ${signing} without roots" "${result}" "${out}"
    "MORVA_CODESIGN_ROOTS is not set")
  if(EXISTS ${folder}/platform)
    message("FAILED: the hand-configured Release build ${signing} went on past the check")
    math(EXPR failed "${failed} + 1")
  endif()
endforeach()

file(REMOVE_RECURSE ${WORK_DIR})
message("${passed} passed, ${failed} failed")
if(failed GREATER 0)
  message(FATAL_ERROR "release signing check: ${failed} case(s) failed")
endif()
