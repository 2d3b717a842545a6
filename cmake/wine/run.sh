#!/bin/bash
# Runs 32-bit and 64-bit Windows programs on this x86-64 Linux machine, whose
# kernel executes no 32-bit code: 32-bit Wine runs under qemu-i386 user-mode
# emulation, inside a win64 prefix (64-bit Wine with its 32-bit half). Both
# Windows presets name this script as their emulator, so that ctest runs the
# DLLs' tests, all in one prefix whose Wine session is started once.
#
#   run.sh --setup          install what is missing and make the prefix (root,
#                           once per machine; not safe to run twice at once)
#   run.sh PROGRAM.exe ARGS run a program; its exit code and output pass through
#   run.sh --stop           stop this prefix's wineserver
#
# Wine's own messages are off (WINEDEBUG=-all, unless set): when a program
# cannot start (exit 53), this says which DLL it lacks or which has the
# other bitness. State lives in $QSS_WINE_HOME (default ~/.cache/qss-wine).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
state=${QSS_WINE_HOME:-${XDG_CACHE_HOME:-$HOME/.cache}/qss-wine}
tree=$state/tree                # a private Wine bindir, see build_tree
bindir=$tree/usr/lib/wine
qemu=$state/qemu/qemu-i386
shim=$state/shim
export WINEPREFIX=$state/prefix
export WINEARCH=win64
user_winedebug=${WINEDEBUG:-}
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-"mscoree,mshtml,winemenubuilder.exe="}

say() { echo "wine: $*" >&2; }

install_packages() {
    dpkg --print-foreign-architectures | grep -qx i386 || dpkg --add-architecture i386
    local missing=()
    for pkg in wine64 wine32:i386 gcc-multilib; do
        dpkg -s "$pkg" >/dev/null 2>&1 || missing+=("$pkg")
    done
    if ((${#missing[@]})); then
        say "installing ${missing[*]}"
        apt-get update -qq >/dev/null
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
            "${missing[@]}" >/dev/null
    fi
}

# Debian 12's qemu-user costs about a minute of CPU per Wine process start;
# the backports build starts in seconds. Its static qemu-i386 is fetched from
# the mirror this machine's own sources name, with a private apt state, so the
# system's apt configuration is left as it is.
fetch_qemu() {
    [ -x "$qemu" ] && return
    local apt=$state/apt uri
    mkdir -p "$apt/lists/partial" "$apt/download" "$(dirname "$qemu")"
    uri=$(awk '/^URIs:/ {print $2; exit}' /etc/apt/sources.list.d/debian.sources 2>/dev/null || true)
    [ -n "$uri" ] || uri=$(awk '$1 == "deb" {print $2; exit}' /etc/apt/sources.list 2>/dev/null || true)
    [ -n "$uri" ] || { say "no Debian mirror named in /etc/apt"; exit 1; }
    echo "deb $uri bookworm-backports main" >"$apt/sources.list"
    local options=(-o Dir::Etc::SourceList="$apt/sources.list" -o Dir::Etc::SourceParts=/dev/null
        -o Dir::State::Lists="$apt/lists" -o APT::Sandbox::User=root)
    say "fetching qemu-user from bookworm-backports"
    apt-get "${options[@]}" update -qq >/dev/null
    (cd "$apt/download" && apt-get "${options[@]}" download -qq qemu-user >/dev/null)
    rm -rf "$apt/unpacked"
    dpkg-deb -x "$apt"/download/qemu-user_*.deb "$apt/unpacked"
    cp "$apt/unpacked/usr/bin/qemu-i386" "$qemu"
    rm -rf "$apt/unpacked" "$apt/download"
}

# Wine starts every 32-bit process as "<bindir>/wine-preloader <bindir>/wine
# ARGS", and finds its bindir from the real path of the running executable.
# So: real copies of wine and wine64, links to the libraries and the native
# wineserver, and a wine-preloader that hands the 32-bit loader to qemu.
build_tree() {
    rm -rf "$tree"
    mkdir -p "$bindir" "$tree/usr/share"
    cp /usr/lib/wine/wine /usr/lib/wine/wine64 "$bindir/"
    ln -s /usr/lib/i386-linux-gnu "$tree/usr/lib/i386-linux-gnu"
    ln -s /usr/lib/x86_64-linux-gnu "$tree/usr/lib/x86_64-linux-gnu"
    ln -s /usr/share/wine "$tree/usr/share/wine"
    ln -s /usr/lib/wine/wineserver "$bindir/wineserver"
    cat >"$bindir/wine-preloader" <<PRELOADER
#!/bin/sh
loader="\$1"; shift
exec "$qemu" -L / -E 'LD_PRELOAD=$shim/\$LIB/fixtrap.so' -E WINELOADERNOEXEC=1 "\$loader" "\$@"
PRELOADER
    chmod +x "$bindir/wine-preloader"
}

# The 64-bit children inherit LD_PRELOAD; '$LIB' picks an empty twin for them.
build_shim() {
    mkdir -p "$shim/lib/i386-linux-gnu" "$shim/lib/x86_64-linux-gnu"
    gcc -m32 -O2 -fPIC -shared -fno-stack-protector -o "$shim/lib/i386-linux-gnu/fixtrap.so" \
        "$here/fixtrap.c" -ldl
    echo 'void qss_fixtrap_64(void) {}' | gcc -O2 -fPIC -shared -x c -o \
        "$shim/lib/x86_64-linux-gnu/fixtrap.so" -
}

make_prefix() {
    [ -e "$WINEPREFIX/drive_c/windows/syswow64/kernel32.dll" ] && return
    say "making the Wine prefix (its 32-bit half runs under qemu; takes a minute)"
    "$bindir/wine64" wineboot --init >/dev/null 2>&1 || true
    "$bindir/wineserver" -w
    [ -e "$WINEPREFIX/drive_c/windows/syswow64/kernel32.dll" ] || { say "prefix not made"; exit 1; }
}

setup() {
    install_packages
    fetch_qemu
    if [ ! -x "$bindir/wine-preloader" ] || ! cmp -s /usr/lib/wine/wine "$bindir/wine"; then
        build_tree
    fi
    [ -f "$shim/lib/i386-linux-gnu/fixtrap.so" ] && [ "$shim/lib/i386-linux-gnu/fixtrap.so" -nt "$here/fixtrap.c" ] || build_shim
    make_prefix
}

# The PE header's machine field: 014c for i386, 8664 for x86-64.
machine_of() {
    local offset
    offset=$(od -An -tu4 -j60 -N4 "$1" | tr -d ' ')
    od -An -tx2 -j$((offset + 4)) -N2 "$1" | tr -d ' '
}

bits_of() {
    case "$1" in 014c) echo 32 ;; 8664) echo 64 ;; *) echo "unknown ($1)" ;; esac
}

# objdump -p's import lines, "<tab>DLL Name: Quorlan Streaming Server.dll",
# to one name a line: a DLL's name may hold spaces, so it is all that follows
# the label, never the next word.
dll_names() {
    sed -n 's/^[[:space:]]*DLL Name: \(.*[^[:space:]]\)[[:space:]]*$/\1/p'
}

# Exit 53 is Wine's word for a program it could not start. With its messages
# off, say why from the program's import table: a DLL found neither beside it
# nor among Wine's, or one beside it of the other bitness.
explain_start_failure() {
    local dir machine system dll beside found=0 names
    dir=$(dirname "$program")
    machine=$(machine_of "$program")
    [ "$machine" = 014c ] && system=syswow64 || system=system32
    say "$program did not start (exit 53): Wine could not load it or a DLL it needs"
    if ! names=$(objdump -p "$program" 2>/dev/null | dll_names); then
        say "no objdump to read its imports: run it with WINEDEBUG=err+module to see which"
        return
    fi
    while IFS= read -r dll; do
        [ -n "$dll" ] || continue
        beside=$(find "$dir" -maxdepth 1 -iname "$dll" -print -quit)
        if [ -n "$beside" ]; then
            if [ "$(machine_of "$beside")" != "$machine" ]; then
                say "$dll beside it is $(bits_of "$(machine_of "$beside")")-bit, the program" \
                    "$(bits_of "$machine")-bit: use the DLL of the program's bitness"
                found=1
            fi
            continue
        fi
        [ -n "$(find "$WINEPREFIX/drive_c/windows/$system" -maxdepth 1 -iname "$dll" -print -quit)" ] &&
            continue
        say "$dll is missing: not beside the program, not one of Wine's"
        case "${dll,,}" in
            libgcc_s_*.dll | libstdc++-6.dll | libwinpthread-1.dll)
                say "  a MinGW runtime DLL: link the program with -static, or put it beside the program" ;;
        esac
        found=1
    done <<<"$names"
    ((found)) || say "every DLL it imports is there: run it with WINEDEBUG=err+module to see why"
}

# Sourced (by its tests), it only defines its functions.
[ "${BASH_SOURCE[0]}" = "$0" ] || return 0

case "${1:-}" in
    --setup) setup; say "ready in $state"; exit 0 ;;
    --stop) "$bindir/wineserver" -k 2>/dev/null || true; exit 0 ;;
    "" | -h | --help) sed -n '2,16p' "$0"; exit 2 ;;
esac

if [ ! -x "$bindir/wine-preloader" ] || [ ! -x "$qemu" ] || [ ! -e "$WINEPREFIX/system.reg" ]; then
    say "not set up: run $0 --setup first"
    exit 2
fi
program=$1
shift
[ -f "$program" ] || { say "no such file: $program"; exit 127; }

# The first process of a wineserver session starts Wine's services, which
# inherit its output and would hold a caller's pipe (ctest's) open until the
# server exits: start the session detached from our output, once, and keep the
# server up between test processes.
(
    flock 9
    if ! /usr/lib/wine/wineserver64 -k0 2>/dev/null; then
        /usr/lib/wine/wineserver64 -p60 </dev/null >/dev/null 2>&1 9>&- || true
        "$bindir/wine64" cmd.exe /c exit </dev/null >/dev/null 2>&1 9>&- || true
    fi
) 9>"$state/.session.lock"

status=0
case "$(machine_of "$program")" in
    014c) env WINELOADERNOEXEC=1 "$qemu" -L / -E "LD_PRELOAD=$shim/\$LIB/fixtrap.so" \
        "$bindir/wine" "$program" "$@" || status=$? ;;
    *) "$bindir/wine64" "$program" "$@" || status=$? ;;
esac
if [ "$status" -eq 53 ] && [ -z "$user_winedebug" ]; then
    explain_start_failure
fi
exit "$status"
