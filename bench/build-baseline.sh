#!/bin/sh
# Builds the first release's design, e1228cc, beside this one, for
# side-by-side runs: its module, for stream-demo --module, and its qss-bench,
# for report.py --baseline. e1228cc's benchmarks lack the callback-latency
# cases that this tree measures (a reader of one record per call, a warm-up
# before timing); baseline-e1228cc.patch adds them to its lock_bench.cpp, so
# that both builds time the same thing.
#
#   bench/build-baseline.sh DIR     a worktree of e1228cc in DIR, patched,
#                                   built in DIR/build (Release)
#   bench/build-baseline.sh --check only check that the patch still applies
#
# Exit status: 0 when done; 1 when a step failed (DIR already exists
# included); 2 for a usage error.
set -eu

repo=$(git -C "$(dirname "$0")" rev-parse --show-toplevel)
patch="$repo/bench/baseline-e1228cc.patch"
commit=e1228cc

case "${1-}" in
  ""|-h|--help)
    sed -n '2,14s/^# \{0,1\}//p' "$0"
    [ "${1-}" = "" ] && exit 2 || exit 0 ;;
  --check)
    # e1228cc's files alone, outside any repository, where git apply works
    # as patch does.
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
    git -C "$repo" archive "$commit" bench | tar -x -C "$work"
    if ! (cd "$work" && git apply --check "$patch"); then
      echo "build-baseline.sh: $patch no longer applies to $commit" >&2
      exit 1
    fi
    echo "build-baseline.sh: $patch applies to $commit"
    exit 0 ;;
esac

dir=$1
if [ -e "$dir" ]; then
  echo "build-baseline.sh: $dir already exists" >&2
  exit 1
fi
git -C "$repo" worktree add --detach "$dir" "$commit"
git -C "$dir" apply "$patch"
cmake -S "$dir" -B "$dir/build" -DCMAKE_BUILD_TYPE=Release -DQSS_BUILD_TESTS=OFF
cmake --build "$dir/build" -j2 --target quorlan_streaming_server qss-bench
echo "build-baseline.sh: $commit in $dir/build: bench/qss-bench and its module"
