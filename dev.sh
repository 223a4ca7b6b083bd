#!/usr/bin/env bash
# Vantrel developer entry point.
#   ./dev.sh test    install what is missing, configure, build, run every test
#   ./dev.sh demo    install what is missing, build the release tree
#                    (build-user/, no sanitizers) and run the demonstration
#   ./dev.sh bench   build the benchmarks (release) and run them
#   ./dev.sh fuzz [TARGET] [SECONDS]
#                    build the fuzz targets with clang and libFuzzer and run
#                    each (or TARGET, a name of fuzz/<TARGET>Fuzz.cpp) for
#                    SECONDS (60) over a scratch copy of its seeds; crash
#                    inputs go to fuzz/found/<TARGET>/
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
BUILD="$ROOT/build"
JOBS="$(nproc 2>/dev/null || echo 2)"

PACKAGES=(cmake ninja-build g++ pkg-config ccache googletest libgtest-dev libgmock-dev libbenchmark-dev libicu-dev unixodbc-dev odbcinst libsqliteodbc sqlite3 libsqlite3-dev unixodbc libssl-dev libcrypt-dev openssl msmtp python3-aiosmtpd lld)
FUZZ_PACKAGES=(clang libclang-rt-14-dev)

ensure_packages() {
    local missing=()
    for p in "${PACKAGES[@]}"; do
        if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
            missing+=("$p")
        fi
    done
    if [ ${#missing[@]} -eq 0 ]; then
        return 0
    fi
    echo "dev.sh: installing ${missing[*]}"
    local sudo=""
    if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
    export DEBIAN_FRONTEND=noninteractive
    $sudo apt-get update -qq
    $sudo apt-get install -y -qq "${missing[@]}"
}

configure() {
    local dir="$1"; shift
    cmake -S "$ROOT" -B "$dir" -G Ninja "$@" >/dev/null
}

# The debug build with its sanitizers and tests takes several gigabytes; say
# how much room there is, so a build that runs out of it is understood.
report_space() {
    local avail
    avail="$(df -Pk "$1" 2>/dev/null | awk 'NR==2 {print int($4/1024)}')"
    if [ -n "$avail" ]; then
        echo "dev.sh: ${avail} MB free for the build in $1"
        if [ "$avail" -lt 6144 ]; then
            echo "dev.sh: warning: the build and its tests need about 6 GB" >&2
        fi
    fi
}

build_main() {
    export CCACHE_DIR="${CCACHE_DIR:-$ROOT/.ccache}"
    # The test programs in unity batches over one precompiled header: a
    # fresh tree builds in a fraction of the time (see VANTREL_UNITY_TESTS
    # and VANTREL_PCH_TESTS in CMakeLists.txt). ccache takes a precompiled
    # header's users only when told that its defines and time macros are
    # the header's own.
    export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros}"
    configure "$BUILD" -DCMAKE_BUILD_TYPE=Debug -DVANTREL_SANITIZE=ON -DVANTREL_TESTS=ON -DVANTREL_UNITY_TESTS=ON -DVANTREL_PCH_TESTS=ON
    cmake --build "$BUILD" -j "$JOBS"
}

# The release tree of the README's own tools, without tests or sanitizers.
USER_BUILD="$ROOT/build-user"
build_user() {
    export CCACHE_DIR="${CCACHE_DIR:-$ROOT/.ccache}"
    configure "$USER_BUILD" -DCMAKE_BUILD_TYPE=Release -DVANTREL_SANITIZE=OFF -DVANTREL_TESTS=OFF
    cmake --build "$USER_BUILD" -j "$JOBS"
}

cmd="${1:-}"
case "$cmd" in
    test)
        ensure_packages
        report_space "$ROOT"
        # The build's and the tests' times, each with the CPU seconds of
        # everything they ran, for the CI's budget.
        TIMEFORMAT="dev.sh: %R s wall, %U s user, %S s system"
        echo "dev.sh: build"
        time build_main
        cd "$BUILD"
        # A fresh tree has no record of how long each entry takes, and CTest
        # would start the longest ones last, where they run on alone; it is
        # given the costs of a full run instead (cmake/ctest-costs.txt).
        if [ ! -f Testing/Temporary/CTestCostData.txt ]; then
            mkdir -p Testing/Temporary
            grep -v '^#' "$ROOT/cmake/ctest-costs.txt" > Testing/Temporary/CTestCostData.txt
        fi
        echo "dev.sh: tests"
        time ctest --output-on-failure -j "$JOBS" --timeout 300
        ;;
    demo)
        # The demonstration and the programs a user runs (isql or pyodbc
        # through the stand-in's driver) come from the release tree without
        # sanitizers; the sanitized tree in build/ is the tests'.
        ensure_packages
        build_user
        "$USER_BUILD/bin/vantrel-demo"
        ;;
    bench)
        ensure_packages
        export CCACHE_DIR="${CCACHE_DIR:-$ROOT/.ccache}"
        configure "$ROOT/build-bench" -DCMAKE_BUILD_TYPE=Release -DVANTREL_TESTS=OFF -DVANTREL_BENCH=ON
        cmake --build "$ROOT/build-bench" -j "$JOBS"
        for b in "$ROOT"/build-bench/bin/*_bench; do
            echo "== $(basename "$b")"
            "$b" --benchmark_min_time=0.2
        done
        ;;
    fuzz)
        PACKAGES+=("${FUZZ_PACKAGES[@]}")
        ensure_packages
        export CCACHE_DIR="${CCACHE_DIR:-$ROOT/.ccache}"
        FUZZ_BUILD="$ROOT/build-fuzz"
        # Every library the targets link is instrumented for coverage; only
        # the targets link libFuzzer's main.
        configure "$FUZZ_BUILD" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
            -DCMAKE_C_FLAGS="-O1 -fsanitize=fuzzer-no-link" -DCMAKE_CXX_FLAGS="-O1 -fsanitize=fuzzer-no-link" \
            -DVANTREL_SANITIZE=ON -DVANTREL_TESTS=OFF -DVANTREL_FUZZ=ON
        if [ -n "${2:-}" ]; then
            targets=("$2")
        else
            targets=()
            for source in "$ROOT"/fuzz/*Fuzz.cpp; do
                name="$(basename "$source" Fuzz.cpp)"
                targets+=("$name")
            done
        fi
        seconds="${3:-60}"
        cmake --build "$FUZZ_BUILD" -j "$JOBS" --target "${targets[@]/%/_fuzz}"
        failed=()
        for name in "${targets[@]}"; do
            echo "== $name: ${seconds}s"
            corpus="$(mktemp -d)"
            cp -r "$ROOT/fuzz/seeds/$name/." "$corpus/"
            mkdir -p "$ROOT/fuzz/found/$name"
            if ! "$FUZZ_BUILD/bin/${name}_fuzz" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 \
                -print_final_stats=1 -artifact_prefix="$ROOT/fuzz/found/$name/" "$corpus"; then
                failed+=("$name")
            fi
            rm -rf "$corpus"
        done
        if [ ${#failed[@]} -ne 0 ]; then
            echo "dev.sh: inputs that fail are in fuzz/found/ for: ${failed[*]}" >&2
            exit 1
        fi
        ;;
    *)
        echo "usage: ./dev.sh test | demo | bench | fuzz [TARGET] [SECONDS]" >&2
        exit 2
        ;;
esac
