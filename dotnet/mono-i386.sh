#!/bin/bash
# Runs a .NET program in a 32-bit process on this x86-64 machine, whose kernel
# executes no 32-bit code: Debian's i386 Mono runtime under qemu-i386, with
# the class libraries of the installed (64-bit) Mono, which are the same for
# both. The linux-x86 preset runs the .NET client's tests with it, against the
# 32-bit module, where the packet layout has its 20- and 44-byte sizes.
#
#   mono-i386.sh --setup        fetch the i386 runtime (root, once per machine)
#   mono-i386.sh PROGRAM.exe .. run a program; exit code and output pass through
#
# The i386 runtime cannot be installed beside the 64-bit one (both are
# /usr/bin/mono-sgen), so its package is unpacked into $QSS_MONO_I386_HOME
# (default ~/.cache/qss-mono-i386). Without it, a run prints "skipped: " and
# the reason, and exits 0.
set -euo pipefail

state=${QSS_MONO_I386_HOME:-${XDG_CACHE_HOME:-$HOME/.cache}/qss-mono-i386}
runtime=$state/root/usr/bin/mono-sgen

setup() {
    local version
    version=$(dpkg-query -W -f='${Version}' mono-runtime-sgen 2>/dev/null) || {
        echo "mono-i386: install mono-runtime first (the i386 runtime uses its class libraries)" >&2
        exit 1
    }
    dpkg --print-foreign-architectures | grep -qx i386 || dpkg --add-architecture i386
    # What the i386 helper library links to, besides the C library.
    if ! dpkg -s libgssapi-krb5-2:i386 >/dev/null 2>&1; then
        apt-get update -qq >/dev/null
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
            libgssapi-krb5-2:i386 >/dev/null
    fi
    if [ -x "$runtime" ] && [ -f "$state/config" ] &&
        [ "$(cat "$state/version" 2>/dev/null)" = "$version" ]; then
        return
    fi
    if ! apt-cache show "mono-runtime-sgen:i386=$version" >/dev/null 2>&1; then
        apt-get update -qq >/dev/null
    fi
    local download=$state/download
    rm -rf "$download" "$state/root"
    mkdir -p "$download"
    # The runtime, and the native helper its class libraries call for files,
    # sockets and the like (libmono-native).
    (cd "$download" && apt-get -o APT::Sandbox::User=root download -qq \
        "mono-runtime-sgen:i386=$version" "mono-runtime-common:i386=$version")
    for deb in "$download"/*_i386.deb; do dpkg-deb -x "$deb" "$state/root"; done
    rm -rf "$download"
    # The installed configuration, with the helper the i386 one.
    sed "s|\$mono_libdir/libmono-native.so|$state/root/usr/lib/libmono-native.so|g" \
        /etc/mono/config >"$state/config"
    echo "$version" >"$state/version"
    echo "mono-i386: $runtime ($version)"
}

if [ "${1:-}" = "--setup" ]; then
    setup
    exit 0
fi
if ! command -v qemu-i386 >/dev/null; then
    echo "skipped: qemu-i386 not found (Debian package qemu-user)"
    exit 0
fi
if [ ! -x "$runtime" ] || [ ! -f "$state/config" ]; then
    echo "skipped: 32-bit Mono not set up (run dotnet/mono-i386.sh --setup as root)"
    exit 0
fi
# The runtime stops threads for its collector with signals by default; under
# qemu-i386 that aborted 2 runs in 5 of the tests ("Cannot exit GC safe region
# on a different thread", in a thread join or a runtime lock), and 3 in 5 with
# the hybrid mode. Threads that stop themselves at safe points need no
# signals: 40 runs in 40 ran without an abort.
export MONO_THREADS_SUSPEND=${MONO_THREADS_SUSPEND:-coop}
export MONO_CONFIG=$state/config
exec qemu-i386 -L / "$runtime" "$@"
