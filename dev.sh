#!/usr/bin/env bash
# Vantrel developer entry point.
#   ./dev.sh test    install what is missing, configure, build, run every test
#   ./dev.sh demo    the same set-up, then run the demonstration
#   ./dev.sh bench   build the benchmarks (release) and run them
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
BUILD="$ROOT/build"
JOBS="$(nproc 2>/dev/null || echo 2)"

PACKAGES=(cmake ninja-build g++ pkg-config ccache googletest libgtest-dev libgmock-dev libbenchmark-dev libicu-dev unixodbc-dev odbcinst libsqliteodbc sqlite3 libsqlite3-dev unixodbc libssl-dev openssl)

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

build_main() {
    export CCACHE_DIR="${CCACHE_DIR:-$ROOT/.ccache}"
    configure "$BUILD" -DCMAKE_BUILD_TYPE=Debug -DVANTREL_SANITIZE=ON -DVANTREL_TESTS=ON
    cmake --build "$BUILD" -j "$JOBS"
}

cmd="${1:-}"
case "$cmd" in
    test)
        ensure_packages
        build_main
        cd "$BUILD"
        ctest --output-on-failure -j "$JOBS" --timeout 300
        ;;
    demo)
        ensure_packages
        build_main
        "$BUILD/bin/vantrel-demo"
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
    *)
        echo "usage: ./dev.sh test | demo | bench" >&2
        exit 2
        ;;
esac
