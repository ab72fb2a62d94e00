# cmake -DSOURCE_DIR=<tree> -DWORK_DIR=<scratch folder> -P codesign_roots_test.cmake
#
# The release signing check: a table of roots through the check in script
# mode, then the release preset itself configured in a fresh folder without
# roots, which must stop with the reason before anything is built. Prints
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

# release signing | roots | expect
set(cases
  "OFF|<none>|ok"
  "ON|<none>|MORVA_CODESIGN_ROOTS is not set"
  "ON|${WORK_DIR}/missing.pem|names no file: .*missing.pem"
  "ON|${WORK_DIR}/folder|names no file: .*folder"
  "ON|${WORK_DIR}/key.pem|holds no PEM certificate: .*key.pem"
  "ON|${WORK_DIR}/roots.pem|ok")
foreach(c IN LISTS cases)
  string(REPLACE "|" ";" fields "${c}")
  list(GET fields 0 release)
  list(GET fields 1 roots)
  list(GET fields 2 expected)
  if(roots STREQUAL "<none>")
    set(roots "")
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -DMORVA_RELEASE_SIGNING=${release} -DMORVA_CODESIGN_ROOTS=${roots}
      -P ${module}
    RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
  expect("check ${release} '${roots}'" "${result}" "${out}" "${expected}")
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

file(REMOVE_RECURSE ${WORK_DIR})
message("${passed} passed, ${failed} failed")
if(failed GREATER 0)
  message(FATAL_ERROR "release signing check: ${failed} case(s) failed")
endif()
