# What a build may carry of the test tooling, and the check that any other
# build pins the maker's code-signing roots.
#
# Only a test build, asked for by name (MORVA_TEST_BUILD, which the dev,
# asan, tsan and fuzz presets and CI set), may pin the throw-away test CA
# and compile in the test faults and the debug checks. Every other build,
# whatever its generator, configurations or build type, must name the
# maker's roots, and has neither the faults nor the checks.
#
# morva_check_codesign_roots(<test_build> <release_signing> <roots> [<build_type>...])
#   Stops the configure unless <roots> names an existing file that holds a
#   PEM certificate, when <test_build> is false, when <release_signing> is
#   true, or when a <build_type> (the build type, or each configuration of
#   a multi-config generator) is a release one (Release or MinSizeRel, in
#   any case), also in a test build. A test build that needs none of them
#   passes whatever <roots> is (empty: it pins a throw-away test CA).
#
# morva_check_test_tooling(<test_build> <dchecks> <test_faults>)
#   Stops the configure when the debug checks or the test faults are asked
#   for outside a test build.
#
# morva_release_build_type(<build_type> <out_var>)
#   Sets <out_var> to ON for a release build type, else OFF.
#
# A build that fell back on the test CA would pin a root whose signing key
# lies in its own build tree, and accept any package signed with it; that
# must never happen silently. Nor may a shipped program be told to crash.
#
# In script mode the module checks one set itself, for the tests:
#   cmake -DMORVA_TEST_BUILD=ON -DMORVA_RELEASE_SIGNING=ON -DMORVA_CODESIGN_ROOTS=<pem>
#         [-DCMAKE_BUILD_TYPE=<type or ;-list>] [-DMORVA_DCHECKS=ON] [-DMORVA_TEST_FAULTS=ON]
#         -P MorvaCodesignRoots.cmake

function(morva_release_build_type build_type out_var)
  string(TOUPPER "${build_type}" type)
  if(type STREQUAL "RELEASE" OR type STREQUAL "MINSIZEREL")
    set(${out_var} ON PARENT_SCOPE)
  else()
    set(${out_var} OFF PARENT_SCOPE)
  endif()
endfunction()

function(morva_check_codesign_roots test_build release_signing roots)
  set(release_type "")
  foreach(build_type IN LISTS ARGN)
    morva_release_build_type("${build_type}" release)
    if(release AND release_type STREQUAL "")
      set(release_type "${build_type}")
    endif()
  endforeach()
  if(release_signing)
    set(asked "Release signing (MORVA_RELEASE_SIGNING)")
  elseif(NOT release_type STREQUAL "")
    set(asked "A ${release_type} build, even without MORVA_RELEASE_SIGNING,")
  elseif(NOT test_build)
    set(asked "A build that is no test build (MORVA_TEST_BUILD is off)")
  else()
    return()
  endif()
  set(why "")
  if(roots STREQUAL "")
    set(why "MORVA_CODESIGN_ROOTS is not set")
  elseif(NOT EXISTS "${roots}" OR IS_DIRECTORY "${roots}")
    set(why "MORVA_CODESIGN_ROOTS names no file: ${roots}")
  else()
    file(STRINGS "${roots}" certificates REGEX "^-----BEGIN CERTIFICATE-----" LIMIT_COUNT 1)
    if(NOT certificates)
      set(why "MORVA_CODESIGN_ROOTS holds no PEM certificate: ${roots}")
    endif()
  endif()
  if(NOT why STREQUAL "")
    message(FATAL_ERROR "${asked} needs the maker's code-signing roots: "
      "${why}. Pass -DMORVA_CODESIGN_ROOTS=<PEM file of the release roots>; "
      "test builds (the dev, asan, tsan and fuzz presets, or -DMORVA_TEST_BUILD=ON with a build type "
      "other than Release and MinSizeRel) pin a throw-away test CA instead.")
  endif()
endfunction()

function(morva_check_test_tooling test_build dchecks test_faults)
  if(test_build)
    return()
  endif()
  set(asked "")
  if(test_faults)
    list(APPEND asked "the test faults (MORVA_TEST_FAULTS)")
  endif()
  if(dchecks)
    list(APPEND asked "the debug checks (MORVA_DCHECKS)")
  endif()
  if(asked)
    list(JOIN asked " and " asked)
    message(FATAL_ERROR "Only a test build compiles in ${asked}: turn them off, or ask for a test build "
      "with -DMORVA_TEST_BUILD=ON (the dev, asan, tsan and fuzz presets do).")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  morva_check_codesign_roots("${MORVA_TEST_BUILD}" "${MORVA_RELEASE_SIGNING}" "${MORVA_CODESIGN_ROOTS}"
    ${CMAKE_BUILD_TYPE})
  morva_check_test_tooling("${MORVA_TEST_BUILD}" "${MORVA_DCHECKS}" "${MORVA_TEST_FAULTS}")
endif()
