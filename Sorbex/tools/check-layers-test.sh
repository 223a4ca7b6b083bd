#!/usr/bin/env bash
# The layer check on copies of the reader's sources: the tree as it stands
# passes, and each include that goes against the layers, put into a copy,
# makes the check fail and name the file.
#   check-layers-test.sh [SORBEX_DIR]
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source_dir="${1:-$(cd "$here/.." && pwd)}"
check="$here/check-layers.sh"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

# The layers' folders and the top files, without the tests and tools.
copy() {
    rm -rf "$scratch/tree"
    mkdir -p "$scratch/tree"
    local layer
    for layer in log records rows history events scripts; do
        cp -r "$source_dir/$layer" "$scratch/tree/"
    done
    cp "$source_dir"/*.h "$source_dir"/*.cpp "$scratch/tree/"
}

failures=0

copy
if ! "$check" "$scratch/tree" >/dev/null 2>"$scratch/out"; then
    echo "FAIL: the tree as it stands is refused:" >&2
    cat "$scratch/out" >&2
    failures=$((failures + 1))
fi

# file to add the include to | the include | what the check must say
cases=(
    "log/vlog.cpp|rows/page.h|log includes rows/page.h of the higher layer rows"
    "rows/page.cpp|history/rowrev.h|rows includes history/rowrev.h of the higher layer history"
    "records/browse.h|events/ddlevent.h|records includes events/ddlevent.h of the higher layer events"
    "events/ddlevent.cpp|scripts/salvage.h|events includes scripts/salvage.h of the higher layer scripts"
    "history/audit.cpp|CSorbex.h|history includes CSorbex.h of the top of the library"
    "scripts/salvage.cpp|Sorbex.h|scripts includes Sorbex.h of the top of the library"
    "rows/column.cpp|vlog.h|rows includes vlog.h without its folder log/"
)
for entry in "${cases[@]}"; do
    IFS='|' read -r file include expected <<<"$entry"
    copy
    printf '#include "%s"\n' "$include" >>"$scratch/tree/$file"
    if "$check" "$scratch/tree" >/dev/null 2>"$scratch/out"; then
        echo "FAIL: $file including $include passed the check" >&2
        failures=$((failures + 1))
    elif ! grep -q "^$file:[0-9]*: $expected\$" "$scratch/out"; then
        echo "FAIL: $file including $include: the check said" >&2
        cat "$scratch/out" >&2
        failures=$((failures + 1))
    fi
done

# A lower layer's include stays allowed, and so does a header outside the
# library.
copy
printf '#include "log/vlog.h"\n#include "rows/column.h"\n#include "ByteIo.h"\n' >>"$scratch/tree/history/rowrev.cpp"
if ! "$check" "$scratch/tree" >/dev/null 2>"$scratch/out"; then
    echo "FAIL: includes of lower layers were refused:" >&2
    cat "$scratch/out" >&2
    failures=$((failures + 1))
fi

if [ "$failures" -ne 0 ]; then
    echo "check-layers-test: $failures failure(s)" >&2
    exit 1
fi
echo "check-layers-test: passed"
