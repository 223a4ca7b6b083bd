#!/usr/bin/env bash
# Checks that the log reader's files include only their own layer and the
# layers below it. The layers, lowest first:
#   log/      reading the log
#   records/  browsing the records
#   rows/     values of rows
#   history/  the audit path and row history
#   events/   schema and security events
#   scripts/  undo and redo scripts, salvage, extracts
# and on top the files in the library's folder itself (the handle, Sorbex.h
# and the exports), which may include any layer. A header of the library is
# included by its path below the library's folder ("rows/column.h"); a bare
# name is one of the top files or a header outside the library.
#
#   check-layers.sh [SORBEX_DIR]   (default: the folder above this script)
# Prints each include that goes up, or a bare include of a layer's header,
# and exits 1 when there is any.
set -euo pipefail

dir="${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}"
layers=(log records rows history events scripts)

declare -A rank=()
for i in "${!layers[@]}"; do
    rank["${layers[$i]}"]="$i"
done

# Every header of a layer, by its bare name, so that an include which names
# one without its folder is caught as well.
declare -A header_layer=()
for layer in "${layers[@]}"; do
    [ -d "$dir/$layer" ] || continue
    while IFS= read -r -d '' header; do
        header_layer["$(basename "$header")"]="$layer"
    done < <(find "$dir/$layer" -maxdepth 1 -name '*.h' -print0)
done

failures=0
for layer in "${layers[@]}"; do
    [ -d "$dir/$layer" ] || continue
    own="${rank[$layer]}"
    # Each quoted include of the layer's files as FILE:LINE:TEXT.
    while IFS= read -r hit; do
        file="${hit%%:*}"
        rest="${hit#*:}"
        line_number="${rest%%:*}"
        line="${rest#*:}"
        [[ "$line" =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*\"([^\"]+)\" ]] || continue
        included="${BASH_REMATCH[1]}"
        where="${file#"$dir"/}:$line_number"
        if [[ "$included" == */* ]]; then
            target="${included%%/*}"
            [ -n "${rank[$target]:-}" ] || continue
            if [ "${rank[$target]}" -gt "$own" ]; then
                echo "$where: $layer includes $included of the higher layer $target" >&2
                failures=$((failures + 1))
            fi
        elif [ -f "$dir/$included" ]; then
            echo "$where: $layer includes $included of the top of the library" >&2
            failures=$((failures + 1))
        elif [ -n "${header_layer[$included]:-}" ]; then
            echo "$where: $layer includes $included without its folder ${header_layer[$included]}/" >&2
            failures=$((failures + 1))
        fi
    done < <(find "$dir/$layer" -type f \( -name '*.h' -o -name '*.cpp' \) -exec grep -Hn '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' {} +)
done

if [ "$failures" -ne 0 ]; then
    echo "check-layers: $failures include(s) against the layers of $dir" >&2
    exit 1
fi
echo "check-layers: every include of $dir keeps to its layer"
