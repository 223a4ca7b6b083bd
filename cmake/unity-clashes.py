#!/usr/bin/env python3
"""Which sources of a target cannot share a unity batch.

    cmake -S . -B /tmp/unity-probe -G Ninja -DCMAKE_BUILD_TYPE=Debug \
          -DVANTREL_SANITIZE=ON -DVANTREL_TESTS=ON -DCMAKE_UNITY_BUILD=ON
    cmake/unity-clashes.py /tmp/unity-probe 'SorbexTests|CvCommonTests'

For each target whose name matches the pattern (its unity sources as the
configured tree wrote them), the sources are put in batches of eight as
CMake does, each batch is compiled with -fsyntax-only, and a source that
holds an error is taken out and the batches are formed again, until every
batch compiles. Prints, per target, the sources to mark
SKIP_UNITY_BUILD_INCLUSION (or whose file-local names to rename).
"""
import concurrent.futures
import glob
import json
import os
import re
import shlex
import subprocess
import sys
import tempfile

BATCH = 8


def unity_targets(build, pattern):
    commands = json.load(open(os.path.join(build, "compile_commands.json")))
    targets = {}
    for entry in commands:
        m = re.search(r"CMakeFiles/([^/]+)\.dir/Unity/unity_\d+_cxx\.cxx$", entry["file"])
        if m and re.fullmatch(pattern, m.group(1)):
            targets.setdefault(m.group(1), entry)
    return targets


def sources_of(entry):
    folder = os.path.dirname(entry["file"])
    batches = sorted(glob.glob(os.path.join(folder, "unity_*_cxx.cxx")),
                     key=lambda f: int(re.search(r"unity_(\d+)_", f).group(1)))
    sources = []
    for batch in batches:
        sources += re.findall(r'#include "([^"]+)"', open(batch).read())
    return sources


def failing_sources(entry, batch, scratch):
    """The batch's sources that hold errors, first error first."""
    path = os.path.join(scratch, "batch.cxx")
    with open(path, "w") as out:
        out.write("".join(f'#include "{s}"\n' for s in batch))
    args = shlex.split(entry["command"])
    at = args.index("-o")
    del args[at:at + 2]
    args[args.index("-c") + 1] = path
    run = subprocess.run(args + ["-fsyntax-only"], cwd=entry["directory"], capture_output=True, text=True)
    bad, current = [], None
    for line in run.stderr.splitlines():
        m = re.match(r"In file included from " + re.escape(path) + r":(\d+)", line)
        if m:
            current = batch[int(m.group(1)) - 1]
        elif " error: " in line:
            source = next((s for s in batch if line.startswith(s + ":")), current)
            if source and source not in bad:
                bad.append(source)
    if run.returncode != 0 and not bad:
        raise RuntimeError(run.stderr[-2000:])
    return bad


def clashes(name, entry):
    sources, skip, clean = sources_of(entry), [], set()
    with tempfile.TemporaryDirectory() as scratch:
        while True:
            kept = [s for s in sources if s not in skip]
            found = []
            for i in range(0, len(kept), BATCH):
                batch = kept[i:i + BATCH]
                if len(batch) < 2 or tuple(batch) in clean:
                    continue
                bad = failing_sources(entry, batch, scratch)
                if bad:
                    found.append(bad[0])
                else:
                    clean.add(tuple(batch))
            if not found:
                return name, len(sources), skip
            skip += found


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    targets = unity_targets(sys.argv[1], sys.argv[2])
    with concurrent.futures.ThreadPoolExecutor(2) as pool:
        for name, count, skip in pool.map(lambda t: clashes(t, targets[t]), sorted(targets)):
            print(f"{name}: {count} sources; keep out: {' '.join(skip) if skip else 'none'}", flush=True)


if __name__ == "__main__":
    main()
