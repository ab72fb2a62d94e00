#!/bin/sh
# Fails when libNetRelay.so exports anything besides NetRelay::NetRelayApi
# and ProxyProtoHelper (or is missing one of them).
set -eu
lib="$1"
syms=$(nm -DC --defined-only "$lib" | cut -d' ' -f3-)
bad=$(printf '%s\n' "$syms" | grep -v -e '^NetRelay::NetRelayApi::' -e '^ProxyProtoHelper::' || true)
if [ -n "$bad" ]; then
  echo "unexpected exports:"; printf '%s\n' "$bad"; exit 1
fi
printf '%s\n' "$syms" | grep -q '^NetRelay::NetRelayApi::queryProxyAbility' || { echo "NetRelayApi missing"; exit 1; }
printf '%s\n' "$syms" | grep -q '^ProxyProtoHelper::getAuthReq' || { echo "ProxyProtoHelper missing"; exit 1; }
echo "exports: $(printf '%s\n' "$syms" | wc -l) names, all of NetRelayApi and ProxyProtoHelper"
