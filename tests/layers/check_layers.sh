#!/bin/sh
# The layer check of the whole tree. Fails, naming the file and line or the
# targets, when
#   - a deliverable includes a higher one. From the bottom up:
#       platform < outside < brisel-sdk < netrelay < gamelink < signkit
#       < morvacommon < player < launcher < crashpost
#     and above netrelay the transport is reached only through netrelay/ and
#     the transport's public pieces (PUBLIC_TRANSPORT below); a folder that
#     SITS_ABOVE names stands where that list puts it instead;
#   - a deliverable includes one that APART keeps it away from (the sign-in
#     library sits below the player, whose test agent signs in through it,
#     and never reaches the player's trees; the launcher suite is a program
#     suite of its own beside the player's, though they are lower);
#   - a deliverable that ONLY_USES names includes one it does not list
#     (the crash tool stays apart from the programs whose crashes it
#     reports);
#   - a folder reaches one that NEVER_REACH puts above it (the transport's
#     bottom folders and its erasure code below the connections);
#   - two folders of one deliverable use each other, directly or through a
#     circle of folders (a folder is one directory; the files at a
#     deliverable's root, such as an export macro or the shared library's
#     export table, are its face and belong to no folder);
#   - with a target graph (written by the build, see CMakeLists.txt):
#     a product (a shared library or program of a deliverable, and whatever
#     it links) links a target of tests/, bench/ or fuzz/, or builds a file
#     that includes one from there (through its headers too); or targets of
#     the tree link each other in a circle.
# An include counts in either form: a quoted one is looked up in the
# including file's folder first, as the compiler does, so "../../player/x.h"
# counts as the player's; an angle one counts when it names a top folder of
# the tree ("<player/x.h>").
# Usage: check_layers.sh <source root> [<target graph>]
set -u
root=${1:?source root}
graph=${2:-}
root=$(cd "$root" && pwd) || exit 2

DELIVERABLES="platform outside brisel-sdk netrelay gamelink signkit morvacommon player launcher crashpost"
# Header-only pieces of the transport that the layers above take on purpose:
# the system's one queue design, the debug checks it is built on, and the
# ThreadSanitizer hand-off annotations.
PUBLIC_TRANSPORT="brisel-sdk/common/safe_queue.h brisel-sdk/common/checks.h brisel-sdk/common/tsan_annotations.h"
# Pairs "folder lower": outside libraries that sit above a folder of a
# higher deliverable. The first may include the second (and nothing else
# above its own deliverable); the second never includes the first. The
# launcher's platform core hands out the event bus of the launcher's common
# library and registers on it.
SITS_ABOVE="
outside/mvcore launcher/common
"
# Pairs "deliverable other": the first never includes the second.
APART="
signkit morvacommon
signkit player
launcher gamelink
launcher morvacommon
launcher player
"
# Lines "deliverable uses...": the deliverable includes none of the others
# but those named. The crash tool is started by the crash clients of the
# player and the launcher when they fail, so it takes nothing from their
# trees nor from the client core beneath them (player, launcher,
# morvacommon, gamelink), and no more of the rest than it needs: the system
# pieces of platform/.
ONLY_USES="
crashpost platform
"
# Pairs "lower higher" of folders where the circle rule alone is not enough:
# the lower one never includes anything under the higher one.
NEVER_REACH="
brisel-sdk/common brisel-sdk/session
brisel-sdk/common brisel-sdk/connection
brisel-sdk/base brisel-sdk/session
brisel-sdk/base brisel-sdk/connection
brisel-sdk/fec brisel-sdk/connection
"
# Deliverables whose folders are held to the circle rule.
FOLDER_RULE="platform outside brisel-sdk netrelay gamelink signkit morvacommon player launcher crashpost"

work=$(mktemp -d) || exit 2
trap 'rm -rf "$work"' EXIT
status=0

# Every include of the deliverables that names a file of the tree: file,
# line, included path from the source root. A quoted include is looked up
# the way the compiler does, in the including file's folder first, so
# "../../player/x.h" and "sub/x.h" count as what they reach; an angle
# include counts when it names a top folder of the tree.
for d in $DELIVERABLES; do
    [ -d "$root/$d" ] || continue
    find "$root/$d" -type f \( -name '*.h' -o -name '*.hpp' -o -name '*.c' -o -name '*.cc' -o -name '*.cpp' \)
done >"$work/files"
xargs -r -d '\n' grep -nHE '^[[:space:]]*#[[:space:]]*include[[:space:]]*["<]' <"$work/files" | awk \
    -v root="$root/" -v tops="$DELIVERABLES tests bench fuzz" -v filelist="$work/files" '
    BEGIN {
        while ((getline f < filelist) > 0) exists[substr(f, length(root) + 1)] = 1
        n = split(tops, t, " ")
        for (i = 1; i <= n; i++) top[t[i]] = 1
    }
    # A path with "." and ".." steps folded; "" when it climbs out of the tree.
    function fold(path,   parts, n, i, out, depth, kept) {
        n = split(path, parts, "/")
        depth = 0
        for (i = 1; i <= n; i++) {
            if (parts[i] == "" || parts[i] == ".") continue
            if (parts[i] == "..") { if (depth == 0) return ""; depth--; continue }
            kept[++depth] = parts[i]
        }
        out = ""
        for (i = 1; i <= depth; i++) out = out (i > 1 ? "/" : "") kept[i]
        return out
    }
    {
        path = substr($0, length(root) + 1)
        i = index(path, ":"); file = substr(path, 1, i - 1); rest = substr(path, i + 1)
        j = index(rest, ":"); line = substr(rest, 1, j - 1); text = rest
        sub(/^[^"<]*/, "", text)
        quoted = substr(text, 1, 1) == "\""
        text = substr(text, 2)
        sub(quoted ? "\".*$" : ">.*$", "", text)
        if (quoted) {
            folder = file; sub(/\/[^\/]*$/, "", folder)
            beside = fold(folder "/" text)
            if (text ~ /^\.\.?\//) {
                if (beside == "") next
                text = beside
            } else if (beside in exists) {
                text = beside
            }
        } else {
            first = text; sub(/\/.*/, "", first)
            if (!(first in top)) next
            text = fold(text)
        }
        print file "\t" line "\t" text
    }' | LC_ALL=C sort >"$work/includes"

# 1. Deliverables point down.
echo "$SITS_ABOVE" | awk -F '\t' -v order="$DELIVERABLES" -v public="$PUBLIC_TRANSPORT" '
    BEGIN {
        n = split(order, names, " ")
        for (i = 1; i <= n; i++) rank[names[i]] = i
        split(public, p, " ")
        for (k in p) open[p[k]] = 1
    }
    FNR == NR { if (NF == 0) next; split($0, p, " "); m++; upper[m] = p[1] "/"; lower[m] = p[2] "/"; next }
    {
        for (i = 1; i <= m; i++) {
            if (index($1, upper[i]) == 1 && index($3, lower[i]) == 1) next
            if (index($1, lower[i]) == 1 && index($3, upper[i]) == 1) {
                print $1 ":" $2 ": " substr(lower[i], 1, length(lower[i]) - 1) " includes " \
                    substr(upper[i], 1, length(upper[i]) - 1) ", which sits above it: " $3
                next
            }
        }
        from = $1; sub(/\/.*/, "", from)
        to = $3; sub(/\/.*/, "", to)
        if (!(to in rank) || to == from) next
        if (rank[to] > rank[from]) {
            print $1 ":" $2 ": " from " includes the higher " to ": " $3
        } else if (to == "brisel-sdk" && rank[from] > rank["netrelay"] && !($3 in open)) {
            print $1 ":" $2 ": " from " reaches inside the transport (netrelay/ is its face): " $3
        }
    }' - "$work/includes" >"$work/upward"
echo "$APART" | awk -F '\t' '
    FNR == NR { if (NF == 0) next; split($0, p, " "); apart[p[1] " " p[2]] = 1; next }
    {
        from = $1; sub(/\/.*/, "", from)
        to = $3; sub(/\/.*/, "", to)
        if ((from " " to) in apart) print $1 ":" $2 ": " from " stays apart from " to ": " $3
    }' - "$work/includes" >>"$work/upward"
echo "$ONLY_USES" | awk -F '\t' -v order="$DELIVERABLES" '
    BEGIN { n = split(order, names, " "); for (i = 1; i <= n; i++) deliverable[names[i]] = 1 }
    FNR == NR {
        if (NF == 0) next
        m = split($0, p, " ")
        held[p[1]] = 1; for (k = 2; k <= m; k++) uses[p[1] " " p[k]] = 1; uses_list[p[1]] = substr($0, length(p[1]) + 2)
        next
    }
    {
        from = $1; sub(/\/.*/, "", from)
        to = $3; sub(/\/.*/, "", to)
        if (!(from in held) || to == from || !(to in deliverable) || ((from " " to) in uses)) next
        print $1 ":" $2 ": " from " stays apart from " to " (it uses " uses_list[from] " only): " $3
    }' - "$work/includes" >>"$work/upward"
if [ -s "$work/upward" ]; then
    echo "layers: includes that point up:"
    cat "$work/upward"
    status=1
fi

# 2. Folders point down inside a deliverable.
echo "$NEVER_REACH" | awk -F '\t' '
    FNR == NR { if (NF == 0) next; split($0, p, " "); n++; low[n] = p[1] "/"; high[n] = p[2] "/"; next }
    {
        for (i = 1; i <= n; i++)
            if (index($1, low[i]) == 1 && index($3, high[i]) == 1)
                print $1 ":" $2 ": " substr(low[i], 1, length(low[i]) - 1) " reaches the higher " $3
    }' - "$work/includes" >"$work/reach"
if [ -s "$work/reach" ]; then
    echo "layers: folders that reach a higher one:"
    cat "$work/reach"
    status=1
fi
awk -F '\t' -v held="$FOLDER_RULE" '
    BEGIN { n = split(held, h, " "); for (i = 1; i <= n; i++) rule[h[i]] = 1 }
    function folder(path,   f) {
        f = path
        if (sub(/\/[^\/]*$/, "", f) == 0) return ""
        return f
    }
    {
        top = $1; sub(/\/.*/, "", top)
        to = $3; sub(/\/.*/, "", to)
        if (to != top || !(top in rule)) next
        a = folder($1); b = folder($3)
        if (a == top || b == top || a == b || a == "" || b == "") next
        print a "\t" b "\t" $1 ":" $2 " -> " $3
    }' "$work/includes" >"$work/folder_edges"
cut -f 1,2 "$work/folder_edges" | tr '\t' ' ' | LC_ALL=C sort -u | tsort >/dev/null 2>"$work/folder_loops"
if grep -q 'loop' "$work/folder_loops"; then
    echo "layers: folders that use each other (each circle, then the includes that close it):"
    awk -F '\t' '
        FNR == NR {
            if ($0 ~ /input contains a loop/) { loop++; next }
            m = $0; sub(/^tsort: /, "", m); member[loop, m] = 1; members[loop] = members[loop] " " m
            next
        }
        { edge[FNR] = $0 }
        END {
            for (l = 1; l <= loop; l++) {
                print "circle:" members[l]
                for (e in edge) {
                    split(edge[e], x, "\t")
                    if (((l, x[1]) in member) && ((l, x[2]) in member)) print "  " x[3]
                }
            }
        }' "$work/folder_loops" "$work/folder_edges"
    status=1
fi

# 3. Products never reach tests/, bench/ or fuzz/, and targets link no circle.
if [ -n "$graph" ]; then
    if [ ! -r "$graph" ]; then
        echo "layers: no target graph at $graph"
        exit 2
    fi
    awk -F '\t' -v order="$DELIVERABLES" -v incfile="$work/includes" '
        BEGIN {
            n = split(order, names, " ")
            for (i = 1; i <= n; i++) deliverable[names[i]] = 1
            helper["tests"] = helper["bench"] = helper["fuzz"] = 1
        }
        $1 == "T" { type[$2] = $3; dir[$2] = $4; test[$2] = $5; next }
        $1 == "L" { links[$2] = links[$2] " " $3; next }
        $1 == "S" { sources[$2] = sources[$2] " " $3; next }
        function top(path,   t) { t = path; sub(/\/.*/, "", t); return t }
        function reach(t,   k, m, x) {
            if (t in product) return
            product[t] = 1
            m = split(links[t], x, " ")
            for (k = 1; k <= m; k++) if (x[k] in type) reach(x[k])
        }
        END {
            for (t in type)
                if ((top(dir[t]) in deliverable) && test[t] != "test" &&
                    (type[t] == "SHARED_LIBRARY" || type[t] == "MODULE_LIBRARY" || type[t] == "EXECUTABLE"))
                    reach(t)
            for (t in product) {
                if (top(dir[t]) in helper) print "target " t " (" dir[t] ") is linked into a product"
                m = split(sources[t], x, " ")
                for (k = 1; k <= m; k++) built[x[k]] = t
            }
            # The files a product builds, and the headers they reach.
            while ((getline line < incfile) > 0) {
                split(line, f, "\t")
                edges++; from[edges] = f[1]; at[edges] = f[2]; to[edges] = f[3]
            }
            for (e = 1; e <= edges; e++) if (from[e] in built) inproduct[from[e]] = built[from[e]]
            grown = 1
            while (grown) {
                grown = 0
                for (e = 1; e <= edges; e++)
                    if ((from[e] in inproduct) && !(to[e] in inproduct) && !(top(to[e]) in helper)) {
                        inproduct[to[e]] = inproduct[from[e]]; grown = 1
                    }
            }
            for (e = 1; e <= edges; e++)
                if ((from[e] in inproduct) && (top(to[e]) in helper))
                    print from[e] ":" at[e] ": built into " inproduct[from[e]] ", includes " to[e]
        }' "$graph" >"$work/products"
    if [ -s "$work/products" ]; then
        echo "layers: products that reach tests/, bench/ or fuzz/:"
        LC_ALL=C sort "$work/products"
        status=1
    fi
    awk -F '\t' 'FNR == NR { if ($1 == "T") known[$2] = 1; next } $1 == "L" && ($3 in known) { print $2, $3 }' \
        "$graph" "$graph" | LC_ALL=C sort -u | tsort >/dev/null 2>"$work/link_loops"
    if grep -q 'loop' "$work/link_loops"; then
        echo "layers: targets that link each other in a circle:"
        sed -e 's/^tsort: -: input contains a loop:/circle:/' -e 's/^tsort: /  /' "$work/link_loops"
        status=1
    fi
fi

if [ "$status" -eq 0 ]; then
    echo "layers: every include and link points down"
fi
exit $status
