# The check that a release build pins the maker's code-signing roots.
#
# morva_check_codesign_roots(<release_signing> <roots>)
#   With <release_signing> true, stops the configure unless <roots> names an
#   existing file that holds a PEM certificate. Builds that do not sign for
#   release pass whatever <roots> is (empty: they pin a throw-away test CA).
#
# A release build that fell back on the test CA would pin a root whose
# signing key lies in its own build tree, and accept any package signed with
# it; that must never happen silently.
#
# In script mode the module checks one pair itself, for the tests:
#   cmake -DMORVA_RELEASE_SIGNING=ON -DMORVA_CODESIGN_ROOTS=<pem> -P MorvaCodesignRoots.cmake

function(morva_check_codesign_roots release_signing roots)
  if(NOT release_signing)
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
    message(FATAL_ERROR "Release signing (MORVA_RELEASE_SIGNING) needs the maker's code-signing roots: "
      "${why}. Pass -DMORVA_CODESIGN_ROOTS=<PEM file of the release roots>; "
      "test builds (dev, asan, tsan, fuzz) pin a throw-away test CA instead.")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  morva_check_codesign_roots("${MORVA_RELEASE_SIGNING}" "${MORVA_CODESIGN_ROOTS}")
endif()
