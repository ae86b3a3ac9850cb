#!/usr/bin/env bash
# Prepares a Debian 12 machine to build and test the enclave. Safe to run again:
# it installs only missing packages and builds mbed TLS only when the cached
# build does not match the enclave's configuration.
#
# mbed TLS 2.28 comes from Debian's source package, built with the enclave's
# own configuration (platform/yv_mbedtls_config.h, which takes AES and GCM
# from the platform: platform/gcm_alt.h is built in): Debian's binary package caps
# pre-shared keys at 32 bytes and brings platform entropy sources of its own.
# Source and build live in the cache folder (.cache/, not version-controlled).
# apt-get source needs a deb-src entry: where apt has none, this adds one as
# /etc/apt/sources.list.d/yv9xx-deb-src.sources (and says so).
set -euo pipefail

# The repository is the one that holds this script's own file (a link to
# it followed), wherever the script was started from.
SELF=$(readlink -f -- "${BASH_SOURCE[0]}")
ROOT=${SELF%/scripts/*}
CACHE=${YV_CACHE_DIR:-$ROOT/.cache}
# A relative folder is taken as the current one's, so that a name with a
# leading dash never reads as an option.
[[ $CACHE == /* ]] || CACHE=$PWD/$CACHE
# CMake takes a backslash in a path for a folder separator and writes a
# double quote into the scripts it generates as it is: nothing builds under
# a path with either, which is said before anything is done.
for place in "$ROOT" "$CACHE"; do
    case $place in
        *[\"\\]*)
            echo "setup: cannot build under $place: CMake takes no path with a double quote or a backslash; move it to a path without them" >&2
            exit 1 ;;
    esac
done
CONFIG=$ROOT/platform/yv_mbedtls_config.h
# The library is built against these: the configuration and the context of
# the GCM it takes from the platform (cmake/YvMbedTls.cmake checks the same).
BUILD_INPUTS=("$CONFIG" "$ROOT/platform/gcm_alt.h")

# libclang-rt-dev holds clang's sanitizer and libFuzzer runtimes, which clang
# only recommends (and recommendations are not installed here); valgrind
# counts the instructions the benchmarks report and, with its memcheck, finds
# any address or branch the enclave's AES paths let a secret select.
PACKAGES=(build-essential cmake ninja-build pkg-config dpkg-dev ca-certificates
          libgtest-dev libgmock-dev libbenchmark-dev libpng-dev clang libclang-rt-dev
          openssl python3 valgrind)

as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"
    elif command -v sudo >/dev/null 2>&1; then sudo "$@"
    else echo "setup: root is needed to run: $*" >&2; exit 1
    fi
}

installed() {
    dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'
}

install_packages() {
    local missing=() p
    for p in "${PACKAGES[@]}"; do installed "$p" || missing+=("$p"); done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "setup: installing ${missing[*]}"
    as_root apt-get update -qq
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# apt-get source needs a deb-src entry for the archive the machine already uses.
ensure_deb_src() {
    local list=/etc/apt/sources.list.d/yv9xx-deb-src.sources
    if grep -rqs '^Types:.*deb-src\|^deb-src ' /etc/apt/sources.list /etc/apt/sources.list.d/; then
        return 0
    fi
    echo "setup: adding a deb-src entry ($list)"
    as_root tee "$list" >/dev/null <<'SOURCES'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SOURCES
    as_root apt-get update -qq
}

fetch_mbedtls() {
    local src=$CACHE/mbedtls-src
    [ -f "$src/include/mbedtls/version.h" ] && return 0
    ensure_deb_src
    local tmp
    tmp=$(mktemp -d "$CACHE/fetch.XXXXXX")
    echo "setup: fetching Debian's mbedtls source package"
    (cd "$tmp" && apt-get source --download-only -qq mbedtls >/dev/null 2>&1 ||
                  apt-get source --download-only mbedtls)
    (cd "$tmp" && dpkg-source -x ./*.dsc src >/dev/null 2>&1)
    if ! grep -q 'MBEDTLS_VERSION_STRING *"2\.28\.' "$tmp/src/include/mbedtls/version.h"; then
        echo "setup: Debian's mbedtls source is not version 2.28" >&2; exit 1
    fi
    rm -rf "$src"
    mv "$tmp/src" "$src"
    rm -rf "$tmp"
}

build_mbedtls() {
    local key prefix build
    # Rebuilt when the configuration, the GCM context or this recipe changes.
    local recipe="2.28 Release PIC no-programs no-tests"
    key=$( (cat "${BUILD_INPUTS[@]}"; echo "$recipe") | sha256sum | cut -c1-12)
    prefix=$CACHE/mbedtls-$key
    if [ ! -f "$prefix/.complete" ]; then
        fetch_mbedtls
        build=$CACHE/mbedtls-build-$key
        rm -rf "$build" "$prefix"
        echo "setup: building mbed TLS with the enclave's configuration"
        # The configuration's folder is given as an include folder, which
        # CMake quotes on every compile line it writes; CMAKE_C_FLAGS goes
        # there as written, where a checkout's path with a space or a quote
        # would fall apart.
        cmake -S "$CACHE/mbedtls-src" -B "$build" -G Ninja \
            -DCMAKE_BUILD_TYPE=Release \
            -DCMAKE_POSITION_INDEPENDENT_CODE=ON \
            -DCMAKE_C_STANDARD_INCLUDE_DIRECTORIES="$ROOT/platform" \
            -DCMAKE_C_FLAGS="-DMBEDTLS_CONFIG_FILE='\"yv_mbedtls_config.h\"'" \
            -DENABLE_PROGRAMS=OFF -DENABLE_TESTING=OFF -DMBEDTLS_FATAL_WARNINGS=OFF \
            -DCMAKE_INSTALL_PREFIX="$prefix" >/dev/null
        cmake --build "$build" >/dev/null
        cmake --install "$build" >/dev/null
        cat "${BUILD_INPUTS[@]}" | sha256sum | cut -d' ' -f1 > "$prefix/config.sha256"
        touch "$prefix/.complete"
        rm -rf "$build"
    fi
    ln -sfn "$(basename "$prefix")" "$CACHE/mbedtls-current"
    # Builds for earlier configurations are of no further use.
    local old
    for old in "$CACHE"/mbedtls-*; do
        [[ "$(basename "$old")" =~ ^mbedtls-[0-9a-f]{12}$ ]] || continue
        [ "$old" = "$prefix" ] || rm -rf "$old"
    done
}

mkdir -p "$CACHE"
install_packages
build_mbedtls
