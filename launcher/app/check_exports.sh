#!/bin/sh
# Fails when MORVA exports a name of its own besides the crash-report
# interface of MORVA.exports, or misses one of it. Its own are its strong
# definitions; the weak and unique ones (template code, type information)
# are exported because the libraries it loads hold the same, and one copy
# must win. Names that carry a version ("name@GLIBC_2.2.5") are a shared
# library's data the program holds a copy of.
set -eu
program="$1"
expected="AddExtraMem
AddExtraMem
AddIgnoreHookCheckModule
AddReleaseMonitorPoint
DoCrashPost
GetCrashPostFlag
GetCrashPostInfo
GetCustomFiltFunc
InitCrashPost
InitCrashPostEx
RaiseSelfFatalException
RecordCallStackIfNeed
SetCrashPostFlag
SetCrashPostPath
SetCrashPostUin
SetCustomFiltFunc
SetExtDisplayText
SetExtInfo
SetExtInfoW
SetExtRptFilePath
SetLogFileMd5Dir
UninitCrashPost
ValidateCrashPost
pfPostCrashPost
pfPreCrashPost"
own=$(nm -D --defined-only "$program" | awk 'NF == 3 && $2 ~ /^[TDBRGS]$/ { print $3 }' | grep -v '@' | c++filt)
other=$(printf '%s\n' "$own" | grep -v '^CrashPost::' | grep -v -x -e '_IO_stdin_used' -e '_edata' -e '_end' \
  -e '__bss_start' -e '_init' -e '_fini' || true)
if [ -n "$other" ]; then
  echo "unexpected exports:"; printf '%s\n' "$other"; exit 1
fi
got=$(printf '%s\n' "$own" | grep '^CrashPost::' | sed -e 's/^CrashPost:://' -e 's/(.*//' | LC_ALL=C sort)
want=$(printf '%s\n' "$expected" | LC_ALL=C sort)
if [ "$got" != "$want" ]; then
  echo "the crash-report interface differs:"
  printf '%s\n' "$want" > "${TMPDIR:-/tmp}/morva_exports_want.$$"
  printf '%s\n' "$got" | diff "${TMPDIR:-/tmp}/morva_exports_want.$$" - || true
  rm -f "${TMPDIR:-/tmp}/morva_exports_want.$$"
  exit 1
fi
echo "exports: $(printf '%s\n' "$got" | wc -l) names, the whole crash-report interface"
