"""Runs every benchmark of bench/, writes docs/bench_ratios.json and redraws the speed chart.

    python3 bench/run_all.py                  the whole run (about 10 minutes on 2 cores)
    python3 bench/run_all.py --quick          small sizes, one repetition: checks that all
                                              of it runs; writes build/bench-quick/ only
    python3 bench/run_all.py --gsl yes --solver build
                                              also the C face against GSL (installs Debian's
                                              libgsl-dev when missing) and the native solver

Each Python script runs in its own process against the installed pelumbra module (or the
one PYTHONPATH points at) and hands its groups back as JSON; the C face's figures come from
bench/bench_gsl.sh. The file records the date, the machine, the versions and the load
average during each group; measure on a quiet machine, for the load is in the record.
"""
import argparse
import json
import os
import platform
import re
import shutil
import subprocess
import sys
import tempfile
import time
from datetime import datetime, timezone
from pathlib import Path

BENCH = Path(__file__).resolve().parent
ROOT = BENCH.parent
SCRIPTS = (
    "bench_linear.py",
    "bench_newton_hermite.py",
    "bench_lagrange.py",
    "bench_quadratic.py",
    "bench_cubic_spline.py",
    "bench_chebyshev.py",
    "bench_least_squares.py",
    "bench_rbf.py",
    "bench_many_knots.py",
    "bench_all_cores.py",
    "bench_small_arrays.py",
    "bench_derivatives.py",
    "bench_pickle.py",
)
GSL_ROW = re.compile(r"^(linear|spline) (.+?)\s+(\d+\.\d+)\s+(\d+\.\d+)\s+(\d+\.\d+)"
                     r"(?:\s+>= (\S+)\s+(?:met|MISSED))?\s+\((.+)\)\s*$")


def load_average():
    return round(os.getloadavg()[0], 2)


def command_output(command):
    try:
        return subprocess.run(command, capture_output=True, text=True, check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return ""


def cpu_model():
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                return " ".join(line.split(":", 1)[1].split())
    except OSError:
        pass
    return platform.processor() or platform.machine()


def os_name():
    try:
        for line in Path("/etc/os-release").read_text().splitlines():
            if line.startswith("PRETTY_NAME="):
                return line.split("=", 1)[1].strip('"')
    except OSError:
        pass
    return platform.platform()


def gsl_available():
    return Path("/usr/include/gsl/gsl_interp.h").exists() or bool(command_output(["pkg-config", "--modversion", "gsl"]))


def run_python(script, args, python):
    """Runs one script, its output shown as it comes; returns its JSON record or None."""
    with tempfile.NamedTemporaryFile(suffix=".json", delete=False) as handle:
        out = Path(handle.name)
    command = [python, str(BENCH / script), "--json", str(out)]
    if args.quick:
        command.append("--quick")
    if args.repeat is not None:
        command += ["--repeat", str(args.repeat)]
    print(f"\n==== {script}", flush=True)
    try:
        done = subprocess.run(command, cwd=tempfile.gettempdir())
        if done.returncode != 0:
            return None
        return json.loads(out.read_text(encoding="utf-8"))
    finally:
        out.unlink(missing_ok=True)


def run_gsl(args):
    """Runs bench_gsl.sh and turns its table into two groups (the linear and the spline
    families), in the order the program prints them."""
    repetitions = str(args.repeat or (1 if args.quick else 7))
    print("\n==== bench_gsl.sh", flush=True)
    load_start = load_average()
    done = subprocess.run(["bash", str(BENCH / "bench_gsl.sh"), repetitions], capture_output=True, text=True)
    sys.stdout.write(done.stdout)
    sys.stderr.write(done.stderr)
    if done.returncode != 0:
        return None
    version = re.search(r"vs GSL (\S+?),", done.stdout)
    version = version.group(1) if version else "?"
    measured = datetime.now(timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
    load = max(load_start, load_average())
    groups = {
        "linear": {"method": "C linear", "peer": f"GSL {version} linear"},
        "spline": {"method": "C cubic_spline", "peer": f"GSL {version} cspline (natural)"},
    }
    for group in groups.values():
        group.update(source="bench/bench_gsl.sh", measured=measured, load=load, rows=[])
    for line in done.stdout.splitlines():
        match = GSL_ROW.match(line)
        if not match:
            continue
        family, case, ours, theirs, _ratio, target, unit = match.groups()
        groups[family]["rows"].append({
            "case": case,
            "ratio": round(float(theirs) / float(ours), 2),
            "target": float(target) if target else None,
            "pelumbra": ours,
            "peer": theirs,
            "columns": f"pelumbra | GSL ({unit})",
        })
    return {"gsl": version, "groups": [g for g in groups.values() if g["rows"]]}


def build_solver_bench():
    """Builds the native solver benchmark (Release) where bench_least_squares.py looks for it."""
    build = ROOT / "build" / "bench-native"
    generator = ["-G", "Ninja"] if shutil.which("ninja") else []
    subprocess.run(["cmake", "-S", str(ROOT), "-B", str(build), *generator, "-DCMAKE_BUILD_TYPE=Release",
                    "-DPELUMBRA_BUILD_BENCH=ON", "-DPELUMBRA_BUILD_PYTHON=OFF", "-DPELUMBRA_BUILD_TESTS=OFF"],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", str(build), "--target", "bench_solver", "-j", "2"], check=True,
                   stdout=subprocess.DEVNULL)


def machine_text(versions, loads, gsl):
    compiler = command_output(["cc", "-dumpfullversion"])
    parts = [f"{cpu_model()}, {os.cpu_count()} CPUs", os_name()]
    if compiler:
        parts.append(f"GCC {compiler}")
    parts.append(", ".join(f"{k} {v}" for k, v in versions.items()
                           if k in ("python", "numpy", "scipy", "pelumbra")))
    if gsl:
        parts.append(f"GSL {gsl}")
    parts.append(f"load average {min(loads):g} to {max(loads):g} during the runs")
    return "; ".join(parts)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter,
                                     epilog="\n".join(__doc__.splitlines()[1:]))
    parser.add_argument("--quick", action="store_true",
                        help="small sizes, one repetition; writes under build/bench-quick/ unless --out is given")
    parser.add_argument("--repeat", type=int, help="repetitions per measurement for every script")
    parser.add_argument("--only", default="", help="comma-separated subset of the scripts, e.g. bench_linear,gsl")
    parser.add_argument("--gsl", choices=("auto", "yes", "no"), default="auto",
                        help="the C face against GSL: auto runs it when GSL's headers are present, "
                             "yes runs it anyway (bench_gsl.sh installs libgsl-dev), no skips it")
    parser.add_argument("--solver", choices=("auto", "build", "no"), default="auto",
                        help="the native solver benchmark: auto uses a built build/*/bench_solver, "
                             "build builds it first, no skips it")
    parser.add_argument("--out", type=Path, help="the JSON written (default docs/bench_ratios.json)")
    parser.add_argument("--no-figure", action="store_true", help="do not redraw the chart")
    parser.add_argument("--python", default=sys.executable, help="the interpreter the scripts run under")
    args = parser.parse_args()

    quick_dir = ROOT / "build" / "bench-quick"
    out = args.out or (quick_dir / "bench_ratios.json" if args.quick else ROOT / "docs" / "bench_ratios.json")
    figure_dir = quick_dir if args.quick and args.out is None else out.parent / "figures"
    wanted = {name.strip().removesuffix(".py") for name in args.only.split(",") if name.strip()}

    if args.solver == "build" and (not wanted or "bench_least_squares" in wanted):
        build_solver_bench()

    started = time.monotonic()
    loads = [load_average()]
    groups, failed, versions, gsl_version = [], [], {}, None
    for script in SCRIPTS:
        if wanted and script.removesuffix(".py") not in wanted:
            continue
        if args.solver == "no" and script == "bench_least_squares.py":
            os.environ["PELUMBRA_NO_SOLVER_BENCH"] = "1"
        record = run_python(script, args, args.python)
        loads.append(load_average())
        if record is None:
            failed.append(script)
            continue
        versions = versions or record["versions"]
        groups += record["groups"]
    if args.gsl != "no" and (not wanted or "gsl" in wanted or "bench_gsl" in wanted):
        if args.gsl == "yes" or gsl_available():
            record = run_gsl(args)
            loads.append(load_average())
            if record is None:
                failed.append("bench_gsl.sh")
            else:
                gsl_version = record["gsl"]
                groups += record["groups"]
        else:
            print("\n==== bench_gsl.sh skipped: GSL's headers are not installed (--gsl yes installs them)")
    loads += [g["load"] for g in groups if g.get("load") is not None]

    if not versions:
        sys.path.insert(0, str(BENCH))
        import harness
        versions = harness.versions()
    versions = {k: v for k, v in versions.items() if k != "pelumbra module"}
    if gsl_version:
        versions["gsl"] = gsl_version
    repeat = args.repeat if args.repeat is not None else ("1" if args.quick else "the script's default")
    result = {
        "date": datetime.now(timezone.utc).strftime("%Y-%m-%d"),
        "machine": machine_text(versions, loads, gsl_version),
        "how": (f"python3 bench/run_all.py{' --quick' if args.quick else ''}: every benchmark script of bench/ "
                f"against the installed module, repetitions {repeat}; Python scripts on the wall clock, "
                "bench_gsl.sh on the thread's CPU time; best of the repetitions, ours and the peer's alternating; "
                "ratio = peer's time / pelumbra's time (one CPU / all CPUs for the batches on every core)"),
        "cpu": f"{cpu_model()}, {os.cpu_count()} CPUs",
        "load": {"min": min(loads), "max": max(loads)},
        "versions": versions,
        "quick": args.quick,
        "groups": groups,
    }
    if failed:
        out = out.with_name(out.stem + ".partial.json")
        result["failed"] = failed
    out.parent.mkdir(parents=True, exist_ok=True)
    out.write_text(json.dumps(result, indent=1) + "\n", encoding="utf-8")
    print(f"\nwrote {out} ({len(groups)} groups, {time.monotonic() - started:.0f} s, load {min(loads)} to {max(loads)})")

    if not args.no_figure and not failed and groups:
        figure_dir.mkdir(parents=True, exist_ok=True)
        subprocess.run([args.python, str(ROOT / "docs" / "figures.py"), "--only", "bench", "--ratios", str(out),
                        "--out", str(figure_dir)], check=True)
    if failed:
        print("failed: " + ", ".join(failed), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
