#!/usr/bin/env python3
"""Bad input to report.py and plot.py: each case ends with its exit code and
one line on stderr saying what was wrong, never a traceback, and a --json
that cannot be written is refused before any benchmark runs. report.py's
progress lines go to stderr, one before each benchmark, and keep count. The
pipeline ratios print with their medians and ranges, and a run of some
benchmarks alone (--filter) reads back but is no plot's input."""
import json
import os
import io
import re
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import report  # noqa: E402
SHAPES = ("1/16", "8/1024")


def valid_results():
    """The smallest file report.py --json could have written."""
    rows = {}
    for series in ("BM_Intake", "BM_IntakeFloor", "BM_IntakeMemcpy", "BM_Read", "BM_ReadFloor"):
        for shape in SHAPES:
            row = {"real_time": 100.0, "time_unit": "ns", "bytes_per_second": 1e9}
            if series.startswith("BM_Read"):
                row["items_per_second"] = 2.5e8
            rows[f"{series}/{shape}"] = row
    rows["BM_CallbackLatency/reader:0"] = {"real_time": 1.0, "time_unit": "ns", "p50_ns": 100,
                                           "p99_ns": 200, "p99.9_ns": 300, "max_ns": 400}
    return {"date": "today", "machine": "test", "runs": 1, "binary": "qss-bench",
            "baseline": None, "results": {"ours": rows}}


def with_row(name, **fields):
    data = valid_results()
    data["results"]["ours"][name] = fields
    return data


def without(name):
    data = valid_results()
    del data["results"]["ours"][name]
    return data


def renamed(old, new):
    data = valid_results()
    rows = data["results"]["ours"]
    rows[new] = rows.pop(old)
    return data


# A stand-in for qss-bench: lists one benchmark, logs every run, and then
# behaves as BEHAVIOUR says.
FAKE_BENCH = """#!/bin/sh
echo "$@" >> "$0.log"
if [ "$1" = --benchmark_list_tests ]; then echo BM_Intake/1/16; exit 0; fi
case "{behaviour}" in
  crash) kill -SEGV $$ ;;
  fail) exit 3 ;;
  garbage) echo "not json"; exit 0 ;;
esac
"""

# A stand-in for qss-bench that measures: lists the shaped benchmarks and
# gives each a row of the figures the report reads.
GOOD_BENCH = """#!/bin/sh
if [ "$1" = --benchmark_list_tests ]; then
  for s in BM_Intake BM_IntakeFloor BM_IntakeMemcpy BM_Read BM_ReadFloor; do
    echo $s/1/16; echo $s/8/1024
  done
  exit 0
fi
name=${1#--benchmark_filter=^}; name=${name%$}
echo '{"benchmarks": [{"name": "'$name'", "real_time": 100, "time_unit": "ns",'
echo '  "bytes_per_second": 1e9, "items_per_second": 2.5e8}]}'
"""
PROGRESS = re.compile(r"^\[\d+/\d+\] ")

# A stand-in for qss-bench with the pipeline benchmarks beside one shaped
# one: each pipeline benchmark's n-th run reports the n-th of three sets of
# figures, so that the report's medians and ranges over runs can be checked.
PIPELINE_BENCH = r"""#!/bin/sh
echo "$@" >> "$0.log"
flat=BM_PipelineFlatOut/blocks:1/samples:16/producers:2/iterations:1/real_time
paced=BM_PipelinePaced/blocks:4/samples:256/producers:1/iterations:1/real_time
if [ "$1" = --benchmark_list_tests ]; then echo BM_Intake/1/16; echo $paced; echo $flat; exit 0; fi
name=${1#--benchmark_filter=^}; name=${name%$}
case "$name" in BM_PipelineFlatOut*) kind=flat ;; *) kind=paced ;; esac
n=$(($(cat "$0.$kind" 2>/dev/null || echo 0) + 1)); echo $n > "$0.$kind"
if [ $kind = flat ]; then
  set -- $(echo "80 0.8 0.7 1.1|120 1.2 0.5 1.5|100 1.0 0.9 1.3" | cut -d'|' -f$n)
  echo '{"benchmarks": [{"name": "'$name'", "ours_ns": '$1', "peer_ns": 100, "ratio": '$2','
  echo '  "ratio_min": '$3', "ratio_max": '$4'}]}'
else
  set -- $(echo "2.0 1.5 3.5|3.0 1.8 4.0|2.5 2.2 3.0" | cut -d'|' -f$n)
  row='"packets_per_s": 50000'
  for q in p50 p99 p99.9; do
    row="$row, \"ours_${q}_ns\": 250, \"peer_${q}_ns\": 100, \"ratio_$q\": $1"
    row="$row, \"ratio_${q}_min\": $2, \"ratio_${q}_max\": $3"
  done
  echo '{"benchmarks": [{"name": "'$name'", '"$row"'}]}'
fi
"""

try:
    import matplotlib  # noqa: F401
    HAVE_MATPLOTLIB = True
except ImportError:
    HAVE_MATPLOTLIB = False


class BadInputTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="qss-bench-scripts-")
        self.addCleanup(subprocess.run, ["rm", "-rf", self.dir])

    def path(self, name):
        return os.path.join(self.dir, name)

    def write(self, name, content):
        with open(self.path(name), "w") as f:
            f.write(content if isinstance(content, str) else json.dumps(content))
        return self.path(name)

    def fake_bench(self, behaviour):
        path = self.write(f"bench-{behaviour}", FAKE_BENCH.replace("{behaviour}", behaviour))
        os.chmod(path, 0o755)
        return path

    def run_script(self, script, args):
        return subprocess.run([sys.executable, os.path.join(HERE, script)] + args,
                              capture_output=True, text=True, timeout=120)

    def check(self, script, args, code, message):
        run = self.run_script(script, args)
        self.assertEqual(run.returncode, code, run.stderr)
        # report.py's progress lines ("[1/3] ours, run 1/3: BM_...") aside, one line.
        lines = [line for line in run.stderr.splitlines() if not PROGRESS.match(line)]
        self.assertEqual(len(lines), 1, run.stderr)
        self.assertRegex(lines[0], f"^{script}: .*{message}")

    def test_plot_refuses_bad_input(self):
        good = self.write("good.json", valid_results())
        cases = [  # (name, results file, output, exit code, message)
            ("no arguments", None, None, 2, "the following arguments are required"),
            ("text output", good, self.path("plot.txt"), 2, r"\.png, \.svg or \.pdf"),
            ("output in a missing folder", good, "/nonexistent-dir/plot.png", 2,
             "no directory /nonexistent-dir"),
            ("output under a file", good, os.path.join(good, "plot.png"), 2, "no directory"),
            ("output is a folder", good, self.path("folder.png"), 2, "is a directory"),
            ("missing results", self.path("absent.json"), self.path("p.png"), 1, "cannot read"),
            ("not JSON", self.write("bad.json", "{"), self.path("p.png"), 1, "bad.json"),
            ("a JSON list", self.write("list.json", [1, 2]), self.path("p.png"), 1,
             "found a JSON list"),
            ("a series missing", self.write("m.json", {**valid_results(), "results": {
                "ours": {k: v for k, v in valid_results()["results"]["ours"].items()
                         if not k.startswith("BM_IntakeMemcpy/")}}}),
             self.path("p.png"), 1, "no BM_IntakeMemcpy series"),
            ("a floor missing at one shape", self.write("f.json", without("BM_ReadFloor/8/1024")),
             self.path("p.png"), 1, "no BM_ReadFloor/8/1024"),
            ("an unparsable name", self.write("n.json", renamed("BM_Intake/1/16", "BM_Intake/one/16")),
             self.path("p.png"), 1, "'BM_Intake/one/16' is not BM_Intake/BLOCKS/SAMPLES"),
        ]
        os.mkdir(self.path("folder.png"))
        for name, results, out, code, message in cases:
            with self.subTest(name):
                args = [a for a in (results, out) if a is not None]
                self.check("plot.py", args, code, message)
        if HAVE_MATPLOTLIB:
            run = self.run_script("plot.py", [good, self.path("plot.svg")])
            self.assertEqual((run.returncode, run.stderr), (0, ""))
            self.assertTrue(os.path.getsize(self.path("plot.svg")) > 0)

    def test_plot_without_matplotlib_says_what_to_install(self):
        # matplotlib made unimportable, whether or not this machine has it.
        run = subprocess.run(
            [sys.executable, "-c", "import runpy, sys; sys.modules['matplotlib'] = None; "
             "sys.argv = sys.argv[1:]; sys.path.insert(0, sys.argv[0].rpartition('/')[0]); "
             "runpy.run_path(sys.argv[0], run_name='__main__')",
             os.path.join(HERE, "plot.py"), self.write("good.json", valid_results()),
             self.path("plot.png")], capture_output=True, text=True, timeout=120)
        self.assertEqual(run.returncode, 3, run.stderr)
        self.assertRegex(run.stderr, r"^plot.py: matplotlib is missing \(Debian: .*python3-matplotlib\)\n$")

    def test_report_refuses_bad_input(self):
        cases = [  # (name, arguments, exit code, message)
            ("nothing to do", [], 2, "give a qss-bench binary"),
            ("--from a JSON list", ["--from", self.write("list.json", [])], 1, "found a JSON list"),
            ("--from a floor missing", ["--from", self.write("m.json", without("BM_IntakeFloor/1/16"))],
             1, "no BM_IntakeFloor/1/16"),
            ("--from a missing file", ["--from", self.path("absent.json")], 1, "cannot read"),
            ("--from a bad unit", ["--from", self.write("u.json", {**valid_results(), "results": {
                "ours": {**valid_results()["results"]["ours"],
                         "BM_Read/1/16": {"real_time": 1, "time_unit": "parsec",
                                          "bytes_per_second": 1, "items_per_second": 1}}}})],
             1, "time_unit 'parsec'"),
            ("--from a whole run without a series", ["--from", self.write("s.json", {
                **valid_results(), "results": {"ours": {
                    k: v for k, v in valid_results()["results"]["ours"].items()
                    if not k.startswith("BM_Read")}}})], 1, "no BM_Read series"),
            ("--from a flat-out pipeline row without its ratio", ["--from", self.write(
                "p.json", with_row("BM_PipelineFlatOut/blocks:1/samples:16/producers:1",
                                   ours_ns=1.0, peer_ns=2.0))], 1, "has no ratio"),
            ("--from a paced pipeline ratio of 0", ["--from", self.write(
                "q.json", with_row("BM_PipelinePaced/blocks:1/samples:16/producers:1", **{
                    f"{side}_{q}_ns": 1.0 for side in ("ours", "peer", "ratio")
                    for q in ("p50", "p99", "p99.9")}, ratio_p50=1.0, ratio_p99=0,
                    **{"ratio_p99.9": 1.0}))], 1, "has ratio_p99 0"),
            ("no benchmark binary", [self.path("absent-bench")], 1, "no benchmark binary"),
            ("a --filter that is no regular expression", [self.fake_bench("ok"), "--filter", "("],
             2, r"--filter \(: missing \)"),
            ("a --filter that matches nothing", [self.fake_bench("ok"), "--filter", "^BM_Nothing"],
             2, r"--filter \^BM_Nothing matches no benchmark"),
            ("zero runs", [self.fake_bench("ok"), "--runs", "0"], 2, "--runs must be at least 1"),
            ("a benchmark that crashes", [self.fake_bench("crash"), "--runs", "1"], 1,
             r"crashed in BM_Intake/1/16 \(signal 11\)"),
            ("a benchmark that fails", [self.fake_bench("fail"), "--runs", "1"], 1,
             r"failed in BM_Intake/1/16 \(exit 3\)"),
            ("a benchmark that prints no JSON", [self.fake_bench("garbage"), "--runs", "1"], 1,
             "gave no benchmark results for BM_Intake/1/16"),
        ]
        for name, args, code, message in cases:
            with self.subTest(name):
                self.check("report.py", args, code, message)

    def test_report_refuses_an_unwritable_json_before_running_anything(self):
        for out, message in (("/nonexistent-dir/out.json", "no directory /nonexistent-dir"),
                             (self.dir, "is a directory")):
            with self.subTest(out):
                bench = self.fake_bench("crash")
                self.check("report.py", [bench, "--json", out], 2, message)
                self.assertFalse(os.path.exists(bench + ".log"), "a benchmark ran first")

    def good_bench(self):
        path = self.write("bench-good", GOOD_BENCH)
        os.chmod(path, 0o755)
        return path

    def test_report_shows_progress_on_stderr_and_only_tables_on_stdout(self):
        bench = self.good_bench()
        run = self.run_script("report.py", [bench, "--runs", "2", "--baseline", bench])
        self.assertEqual(run.returncode, 0, run.stderr)
        lines = run.stderr.splitlines()
        # Ten benchmarks, two binaries, two runs: one line before each, then the total.
        self.assertEqual(len(lines), 41, run.stderr)
        for i, line in enumerate(lines[:-1]):
            self.assertRegex(line, rf"^\[{i + 1}/40\] (ours|baseline), run [12]/2: BM_\w+/\d+/\d+; "
                             rf"{39 - i} left, \d+m\d\ds so far$")
        self.assertRegex(lines[0], r"^\[1/40\] ours, run 1/2: BM_Intake/1/16; 39 left, 0m0\ds so far$")
        self.assertRegex(lines[10], r"^\[11/40\] baseline, run 1/2: BM_Intake/1/16; ")
        self.assertRegex(lines[20], r"^\[21/40\] ours, run 2/2: BM_Intake/1/16; ")
        self.assertRegex(lines[-1], r"^\[40/40\] done in \d+m\d\ds$")
        self.assertIn("Intake: ns per packet", run.stdout)
        self.assertNotRegex(run.stdout, r"so far|\[\d+/40\]")

    def test_report_counts_the_time_so_far_on_the_clock_it_is_given(self):
        now = [0.0]

        def clock():  # each look at the clock finds 61.5 s more gone by
            now[0] += 61.5
            return now[0]

        out = io.StringIO()
        report.measure({"ours": self.good_bench()}, 1, clock=clock, progress=out)
        lines = out.getvalue().splitlines()
        self.assertEqual(len(lines), 11, out.getvalue())
        self.assertRegex(lines[0], r"^\[1/10\] ours, run 1/1: BM_Intake/1/16; 9 left, 1m01s so far$")
        self.assertRegex(lines[2], r"; 7 left, 3m04s so far$")
        self.assertEqual(lines[-1], "[10/10] done in 11m16s")

    def test_the_baseline_patch_still_applies_to_the_first_release(self):
        repo = os.path.dirname(HERE)
        have = subprocess.run(["git", "-C", repo, "cat-file", "-e", "e1228cc^{commit}"],
                              capture_output=True)
        if have.returncode != 0:
            self.skipTest("no e1228cc in this clone's history")
        run = subprocess.run([os.path.join(HERE, "build-baseline.sh"), "--check"],
                             capture_output=True, text=True, timeout=120)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertRegex(run.stdout, r"baseline-e1228cc.patch applies to e1228cc\n$")

    def test_the_windows_burst_program_still_compiles(self):
        # Hand-run, built by no CMake file: this is what keeps it from rotting.
        if subprocess.run(["sh", "-c", "command -v i686-w64-mingw32-g++-posix"],
                          capture_output=True).returncode != 0:
            self.skipTest("no MinGW-w64 i686 compiler")
        run = subprocess.run([os.path.join(HERE, "windows-burst-memory.sh"), "--check"],
                             capture_output=True, text=True, timeout=120)
        self.assertEqual((run.returncode, run.stderr), (0, ""))

    def test_report_prints_the_pipeline_ratios_with_their_spread(self):
        bench = self.write("bench-pipeline", PIPELINE_BENCH)
        os.chmod(bench, 0o755)
        saved = self.path("pipeline.json")
        run = self.run_script("report.py", [bench, "--runs", "3", "--filter", "^BM_Pipeline",
                                            "--json", saved])
        self.assertEqual(run.returncode, 0, run.stderr)
        with open(bench + ".log") as f:
            ran = [line for line in f.read().splitlines() if "list_tests" not in line]
        self.assertEqual(len(ran), 6, ran)
        self.assertFalse([line for line in ran if "BM_Intake" in line], ran)
        # Medians over the three runs, the runs' lowest and highest ratio, and
        # the lowest and highest of any pair of rounds in any run.
        flat = r"1 x 16\s+2\s+100\s+100\s+1\.00x\s+0\.80-1\.20x\s+0\.50-1\.50x"
        for out in (run.stdout, self.run_script("report.py", ["--from", saved]).stdout):
            self.assertRegex(out, r"flat out: ns end to end per packet")
            self.assertRegex(out, flat)
            for q in ("p50", "p99", r"p99\.9"):
                self.assertRegex(out, rf"4 x 256\s+1\s+50,000\s+{q}\s+250\s+100\s+2\.50x"
                                      rf"\s+2\.00-3\.00x\s+1\.50-4\.00x")
            self.assertNotIn("Intake: ns per packet", out)
        # A run of some benchmarks reads back, but is not enough for the plot.
        self.check("plot.py", [saved, self.path("p.png")], 1, "no BM_Intake series")

    def test_report_prints_a_saved_file(self):
        run = self.run_script("report.py", ["--from", self.write("good.json", valid_results())])
        self.assertEqual((run.returncode, run.stderr), (0, ""))
        self.assertIn("Intake: ns per packet", run.stdout)


if __name__ == "__main__":
    unittest.main()
