#!/bin/sh
# Fails when a lower folder of the transport includes a higher one: common/
# and base/ are the bottom layers and never reach session/, connection/ or
# netrelay/. Usage: check_layers.sh <source root>
root=${1:?source root}
bad=$(grep -rnE '#include "(brisel-sdk/(session|connection)|netrelay)/' \
    "$root/brisel-sdk/common" "$root/brisel-sdk/base")
if [ -n "$bad" ]; then
    echo "reverse include from a bottom layer:"
    echo "$bad"
    exit 1
fi
echo "layers: no reverse include from common/ or base/"
