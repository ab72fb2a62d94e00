#!/bin/sh
# Fails when a lower folder of the transport includes a higher one: common/
# and base/ are the bottom layers and never reach session/, connection/ or
# netrelay/; fec/ (the erasure code and its decoder) never reaches
# connection/, which uses it. Usage: check_layers.sh <source root>
root=${1:?source root}
status=0
bad=$(grep -rnE '#include "(brisel-sdk/(session|connection)|netrelay)/' \
    "$root/brisel-sdk/common" "$root/brisel-sdk/base")
if [ -n "$bad" ]; then
    echo "reverse include from a bottom layer:"
    echo "$bad"
    status=1
fi
bad=$(grep -rnE '#include "brisel-sdk/connection/' "$root/brisel-sdk/fec")
if [ -n "$bad" ]; then
    echo "reverse include from fec/ into connection/:"
    echo "$bad"
    status=1
fi
if [ "$status" -eq 0 ]; then
    echo "layers: no reverse include from common/, base/ or fec/"
fi
exit $status
