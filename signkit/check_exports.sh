#!/bin/sh
# Fails when libsignkit.so exports anything besides the account factory,
# user_process_id and the assignment operators of the four factory classes,
# or lacks one of them.
set -eu
lib="$1"
syms=$(nm -DC --defined-only "$lib" | cut -d' ' -f3- | LC_ALL=C sort)
want=$(LC_ALL=C sort <<'NAMES'
cg::client::env::InfoFactory::operator=(cg::client::env::InfoFactory const&)
cg::client::env::InfoFactory::operator=(cg::client::env::InfoFactory&&)
cg::client::report::LumetaReport::operator=(cg::client::report::LumetaReport const&)
cg::client::report::LumetaReport::operator=(cg::client::report::LumetaReport&&)
cg::client::report::ZdReport::operator=(cg::client::report::ZdReport const&)
cg::client::report::ZdReport::operator=(cg::client::report::ZdReport&&)
cg::client::user::UserFactory::instance(cg::client::user::_USER_ACCOUNT_TYPE)
cg::client::user::UserFactory::operator=(cg::client::user::UserFactory const&)
cg::client::user::UserFactory::operator=(cg::client::user::UserFactory&&)
user_process_id
NAMES
)
bad=$(printf '%s\n' "$syms" | grep -v -x -F "$want" || true)
if [ -n "$bad" ]; then
  echo "unexpected exports:"; printf '%s\n' "$bad"; exit 1
fi
missing=$(printf '%s\n' "$want" | grep -v -x -F "$syms" || true)
if [ -n "$missing" ]; then
  echo "missing exports:"; printf '%s\n' "$missing"; exit 1
fi
echo "exports: $(printf '%s\n' "$syms" | wc -l) names, exactly the sign-in library's interface"
