#!/bin/bash
# The Wine runner's account of a program that could not start (exit 53),
# from an import table as objdump -p prints it, with no Wine involved: each
# DLL is named whole, spaces and all, and only the ones that are missing or of
# the other bitness are named.
#
#   wine_runner_names_test.sh <cmake/wine/run.sh>
set -euo pipefail
runner=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A file whose PE header says MACHINE (014c for i386, 8664 for x86-64).
pe_file() {
    local machine=$2
    {
        head -c 60 /dev/zero
        printf '\x40\x00\x00\x00PE\x00\x00'
        printf "\\x${machine:2:2}\\x${machine:0:2}"
    } >"$1"
}

# objdump, as far as the runner reads it: the import table's head, then one
# block for each DLL named in the arguments.
mkdir -p "$work/bin"
cat >"$work/bin/objdump" <<'OBJDUMP'
#!/bin/bash
[ "$1" = -p ] || exit 2
printf 'The Import Tables (interpreted .idata section contents)\n'
printf ' vma:            Hint    Time      Forward  DLL       First\n'
printf '                 Table   Stamp     Chain    Name      Thunk\n'
printf ' 0006f000\t0006f03c 00000000 00000000 0006fcd4 0006f230\n\n'
while IFS= read -r dll; do
    printf '\tDLL Name: %s\n\tvma:  Hint/Ord Member-Name Bound-To\n' "$dll"
    printf '\t6f424\t   21  StartServer\n\n'
done <"$QSS_TEST_IMPORTS"
OBJDUMP
chmod +x "$work/bin/objdump"

failures=0
# check NAME IMPORTS EXPECTED: IMPORTS and EXPECTED are "|"-separated lists;
# EXPECTED is every line the runner prints after its first, in order.
check() {
    local name=$1 imports=$2 expected=$3 got
    tr '|' '\n' <<<"$imports" >"$work/imports"
    got=$(QSS_WINE_HOME="$work/state" QSS_TEST_IMPORTS="$work/imports" PATH="$work/bin:$PATH" \
        bash -c 'source "$1"; program=$2; explain_start_failure' _ "$runner" "$work/app/host.exe" 2>&1 |
        tail -n +2)
    if [ "$got" != "$(tr '|' '\n' <<<"$expected")" ]; then
        echo "FAIL $name: got"
        echo "$got"
        echo "expected"
        tr '|' '\n' <<<"$expected"
        failures=$((failures + 1))
    fi
}

mkdir -p "$work/app" "$work/state/prefix/drive_c/windows/syswow64"
pe_file "$work/app/host.exe" 014c
pe_file "$work/app/Other Bits Server.dll" 8664
pe_file "$work/app/Beside It.dll" 014c
: >"$work/state/prefix/drive_c/windows/syswow64/kernel32.dll"
: >"$work/state/prefix/drive_c/windows/syswow64/msvcrt.dll"

check "a missing DLL whose name has spaces" \
    "KERNEL32.dll|Quorlan Streaming Server.dll|msvcrt.dll" \
    "wine: Quorlan Streaming Server.dll is missing: not beside the program, not one of Wine's"
check "one beside it of the other bitness, spaces in its name" \
    "Other Bits Server.dll|KERNEL32.dll" \
    "wine: Other Bits Server.dll beside it is 64-bit, the program 32-bit: use the DLL of the program's bitness"
check "a MinGW runtime and a spaced name, both missing" \
    "libgcc_s_dw2-1.dll|Quorlan Streaming Server.dll" \
    "wine: libgcc_s_dw2-1.dll is missing: not beside the program, not one of Wine's|wine:   a MinGW runtime DLL: link the program with -static, or put it beside the program|wine: Quorlan Streaming Server.dll is missing: not beside the program, not one of Wine's"
check "all there: one beside it, the rest Wine's" \
    "Beside It.dll|KERNEL32.dll|msvcrt.dll" \
    "wine: every DLL it imports is there: run it with WINEDEBUG=err+module to see why"

if ((failures)); then
    echo "$failures case(s) failed"
    exit 1
fi
echo "4 cases passed"
