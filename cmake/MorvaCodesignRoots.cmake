# The check that a release build pins the maker's code-signing roots.
#
# morva_check_codesign_roots(<release_signing> <roots> [<build_type>])
#   With <release_signing> true, or a release <build_type> (Release or
#   MinSizeRel, in any case), stops the configure unless <roots> names an
#   existing file that holds a PEM certificate. Test builds that do not sign
#   for release pass whatever <roots> is (empty: they pin a throw-away test
#   CA).
#
# morva_release_build_type(<build_type> <out_var>)
#   Sets <out_var> to ON for a release build type, else OFF.
#
# A release build that fell back on the test CA would pin a root whose
# signing key lies in its own build tree, and accept any package signed with
# it; that must never happen silently.
#
# In script mode the module checks one set itself, for the tests:
#   cmake -DMORVA_RELEASE_SIGNING=ON -DMORVA_CODESIGN_ROOTS=<pem> [-DCMAKE_BUILD_TYPE=<type>]
#         -P MorvaCodesignRoots.cmake

function(morva_release_build_type build_type out_var)
  string(TOUPPER "${build_type}" type)
  if(type STREQUAL "RELEASE" OR type STREQUAL "MINSIZEREL")
    set(${out_var} ON PARENT_SCOPE)
  else()
    set(${out_var} OFF PARENT_SCOPE)
  endif()
endfunction()

function(morva_check_codesign_roots release_signing roots)
  set(build_type "${ARGV2}")
  morva_release_build_type("${build_type}" release_type)
  if(NOT release_signing AND NOT release_type)
    return()
  endif()
  set(asked "Release signing (MORVA_RELEASE_SIGNING)")
  if(NOT release_signing)
    set(asked "A ${build_type} build, even without MORVA_RELEASE_SIGNING,")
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
      "test builds (dev, asan, tsan, fuzz) pin a throw-away test CA instead.")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  morva_check_codesign_roots("${MORVA_RELEASE_SIGNING}" "${MORVA_CODESIGN_ROOTS}" "${CMAKE_BUILD_TYPE}")
endif()
