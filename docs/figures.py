"""Draws the figures of the README's method overview into build/figures/, or with --docs
into docs/figures/, the images the README shows.

    PYTHONPATH=build/dev python3 docs/figures.py          (or with pelumbra installed)
    python3 docs/figures.py --methods linear,cubic_spline  (only those)
    python3 docs/figures.py --only bench                   (only the speed chart)
    python3 docs/figures.py --docs                         (replace the README's images)

The peers' last digits differ between SciPy and NumPy versions and machines, and so do the
drawn distances: a plain run leaves the tracked images alone, so that trying the script
does not dirty a checkout.

For each of the nine methods, one PNG of six panels: the interpolant of Runge's function
1/(1 + 25x^2) and of a noisy sine (fixed seed) on the same nodes; below each, on a
logarithmic scale, its distance from the true function and from an independent evaluation
of the same method (SciPy's or NumPy's, where one exists); and at the bottom its first
derivative against the true slope and the independent evaluation's derivative (SciPy's
CubicSpline(x, 1), BarycentricInterpolator.derivative, KroghInterpolator.derivative,
NumPy's chebder and polyder, the same slopes and parabolas written out in NumPy for the
piecewise linear and quadratic models; SciPy's RBFInterpolator has none). Also an overview of all nine on
Runge's function, and a chart of the measured speed ratios read from docs/bench_ratios.json.
Needs numpy, scipy and matplotlib (drawn with the Agg backend, no display).
"""
import argparse
import json
import pathlib
from dataclasses import dataclass
from typing import Callable, Optional

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
from numpy.polynomial import Chebyshev  # noqa: E402
from scipy import interpolate  # noqa: E402

import pelumbra  # noqa: E402

DOCS = pathlib.Path(__file__).resolve().parent
NODE_COUNT = 11
NOISE = 0.15
SEED = 7
LEAST_SQUARES_DEGREE = 5
RBF_KERNEL = "gaussian"
RBF_EPSILON = 4.0
# A distance of exactly zero has no place on a log scale: it is drawn at this floor.
FLOOR = 1e-17
DPI = 80
# PNGs without a timestamp or version text, so that regenerating them with the same
# matplotlib changes no byte.
PNG_METADATA = {"Software": None}

OURS_COLOUR = "#1f5fbf"
TRUE_COLOUR = "#555555"
PEER_COLOUR = "#d9480f"


def runge(x):
    return 1.0 / (1.0 + 25.0 * x * x)


def runge_slope(x):
    return -50.0 * x / (1.0 + 25.0 * x * x) ** 2


def sine(x):
    return np.sin(np.pi * x)


def sine_slope(x):
    return np.pi * np.cos(np.pi * x)


@dataclass
class Case:
    """One function sampled at the nodes: the values (noise included) and true slopes."""
    name: str
    truth: Callable[[np.ndarray], np.ndarray]
    slope: Callable[[np.ndarray], np.ndarray]
    noise: np.ndarray  # added to the value at the k-th smallest node


def cases():
    z = np.random.default_rng(SEED).standard_normal(NODE_COUNT) * NOISE
    return [
        Case("Runge's function 1/(1 + 25x²)", runge, runge_slope, np.zeros(NODE_COUNT)),
        Case(f"sin(πx) + noise (σ = {NOISE}, seed {SEED})", sine, sine_slope, z),
    ]


def values_at(case, nodes):
    """The case's data at nodes in any order: the k-th smallest node gets the k-th noise."""
    rank = np.argsort(np.argsort(nodes))
    return case.truth(nodes) + case.noise[rank]


@dataclass
class Fitted:
    nodes: np.ndarray
    values: np.ndarray
    ours: Callable[[np.ndarray], np.ndarray]
    peer: Optional[Callable[[np.ndarray], np.ndarray]]
    peer_slope: Optional[Callable[[np.ndarray], np.ndarray]] = None


@dataclass
class Method:
    key: str
    cls: str
    title: str
    peer_label: str
    fit: Callable[[Case], Fitted]
    note: str = ""


def equispaced():
    return np.linspace(-1.0, 1.0, NODE_COUNT)


def plain_fit(make, peer, peer_slope=None):
    """Methods fitted from (x, y) on the equispaced nodes; peer_slope(x, y, peer) gives the
    independent first derivative, where there is one."""
    def fit(case):
        x = equispaced()
        y = values_at(case, x)
        f = make()
        f.fit(x, y)
        independent = peer(x, y)
        slope = peer_slope(x, y, independent) if peer_slope is not None else None
        return Fitted(x, y, f, independent, slope)
    return fit


def linear_slope_reference(x, y, _peer):
    """The slope of the interval x_i <= q < x_(i+1), 0 outside the data (constant ends)."""
    slopes = np.diff(y) / np.diff(x)

    def evaluate(q):
        i = np.clip(np.searchsorted(x, q, side="right") - 1, 0, len(x) - 2)
        inside = (q >= x[0]) & (q < x[-1])
        return np.where(inside, slopes[i], 0.0)

    return evaluate


def hermite_fit(case):
    x = equispaced()
    y = values_at(case, x)
    dy = case.slope(x)
    f = pelumbra.HermiteInterpolator()
    f.fit(x, y, dy)
    # Krogh's form takes a node given twice as value, then first derivative.
    krogh = interpolate.KroghInterpolator(np.repeat(x, 2), np.column_stack([y, dy]).ravel())
    return Fitted(x, y, f, krogh, krogh.derivative)


def quadratic_reference(x, y):
    """The same model written out independently: on [x_i, x_(i+1)) the parabola through the
    points i - 1, i, i + 1 (the first interval takes the first triplet, the last the last
    one), in Lagrange form."""
    n = len(x)

    def evaluate(q):
        i = np.clip(np.searchsorted(x, q, side="right") - 1, 0, n - 2)
        s = np.clip(i - 1, 0, n - 3)
        xa, xb, xc = x[s], x[s + 1], x[s + 2]
        ya, yb, yc = y[s], y[s + 1], y[s + 2]
        return (ya * (q - xb) * (q - xc) / ((xa - xb) * (xa - xc))
                + yb * (q - xa) * (q - xc) / ((xb - xa) * (xb - xc))
                + yc * (q - xa) * (q - xb) / ((xc - xa) * (xc - xb)))

    return evaluate


def quadratic_slope_reference(x, y, _peer):
    """The derivative of those parabolas, term by term."""
    n = len(x)

    def evaluate(q):
        i = np.clip(np.searchsorted(x, q, side="right") - 1, 0, n - 2)
        s = np.clip(i - 1, 0, n - 3)
        xa, xb, xc = x[s], x[s + 1], x[s + 2]
        ya, yb, yc = y[s], y[s + 1], y[s + 2]
        return (ya * ((q - xb) + (q - xc)) / ((xa - xb) * (xa - xc))
                + yb * ((q - xa) + (q - xc)) / ((xb - xa) * (xb - xc))
                + yc * ((q - xa) + (q - xb)) / ((xc - xa) * (xc - xb)))

    return evaluate


def chebyshev_fit(case):
    f = pelumbra.ChebyshevInterpolator(NODE_COUNT, -1.0, 1.0)
    nodes = np.array(f.get_nodes())
    y = values_at(case, nodes)
    f.fit(y)
    # NumPy samples the same first-kind nodes (ascending); the noise follows the node.
    peer = Chebyshev.interpolate(lambda t: values_at(case, np.asarray(t)), NODE_COUNT - 1)
    return Fitted(nodes, y, f, peer, peer.deriv())


def barycentric_peer(x, y):
    # SciPy orders the nodes at random to form its weights; a fixed seed keeps the figure
    # the same from run to run.
    return interpolate.BarycentricInterpolator(x, y, random_state=SEED)


def rbf_peer(x, y):
    peer = interpolate.RBFInterpolator(x[:, None], y, kernel=RBF_KERNEL, epsilon=RBF_EPSILON, degree=-1)
    return lambda q: peer(np.asarray(q)[:, None])


METHODS = [
    Method("linear", "LinearInterpolator", "Piecewise linear", "numpy.interp",
           plain_fit(lambda: pelumbra.LinearInterpolator(), lambda x, y: lambda q: np.interp(q, x, y),
                     linear_slope_reference)),
    Method("newton", "NewtonInterpolator", "Newton divided differences (one polynomial)",
           "scipy BarycentricInterpolator",
           plain_fit(lambda: pelumbra.NewtonInterpolator(), barycentric_peer, lambda x, y, p: p.derivative)),
    Method("lagrange", "LagrangeInterpolator", "Barycentric Lagrange (one polynomial)",
           "scipy BarycentricInterpolator",
           plain_fit(lambda: pelumbra.LagrangeInterpolator(), barycentric_peer, lambda x, y, p: p.derivative)),
    Method("hermite", "HermiteInterpolator", "Hermite (values and true slopes, one polynomial)",
           "scipy KroghInterpolator", hermite_fit,
           "the slopes are the noise-free ones"),
    Method("quadratic", "QuadraticInterpolator", "Piecewise quadratic (overlapping parabolas)",
           "the same parabolas in NumPy",
           plain_fit(lambda: pelumbra.QuadraticInterpolator(), quadratic_reference, quadratic_slope_reference),
           "SciPy has no such method: make_interp_spline(k=2) is a smoother, different model"),
    Method("cubic_spline", "CubicSplineInterpolator", "Cubic spline, not-a-knot", "scipy CubicSpline",
           plain_fit(lambda: pelumbra.CubicSplineInterpolator(), interpolate.CubicSpline,
                     lambda x, y, p: lambda q: p(q, 1))),
    Method("chebyshev", "ChebyshevInterpolator", "Chebyshev series on its own nodes",
           "numpy Chebyshev.interpolate", chebyshev_fit,
           "the library places them (Chebyshev points of the first kind)"),
    Method("least_squares", "LeastSquaresInterpolator", f"Least-squares polynomial, degree {LEAST_SQUARES_DEGREE}",
           "numpy.polyfit",
           plain_fit(lambda: pelumbra.LeastSquaresInterpolator(degree=LEAST_SQUARES_DEGREE),
                     lambda x, y: np.poly1d(np.polyfit(x, y, LEAST_SQUARES_DEGREE)),
                     lambda x, y, p: p.deriv()),
           "approximates: it does not pass through the points"),
    Method("rbf", "RBFInterpolator", f"Radial basis functions ({RBF_KERNEL}, ε = {RBF_EPSILON:g})",
           "scipy RBFInterpolator(degree=-1)",
           plain_fit(lambda: pelumbra.RBFInterpolator(RBF_KERNEL, RBF_EPSILON), rbf_peer)),
]


def grid():
    return np.linspace(-1.0, 1.0, 801)


def interpolant_panel(ax, case, fitted, q, ours_q):
    ax.plot(q, case.truth(q), "--", color=TRUE_COLOUR, lw=1.0, label="true function")
    ax.plot(q, ours_q, color=OURS_COLOUR, lw=1.6, label="pelumbra")
    ax.plot(fitted.nodes, fitted.values, "o", color="black", ms=3.5, label="data")
    low = min(case.truth(q).min(), fitted.values.min())
    high = max(case.truth(q).max(), fitted.values.max())
    pad = 0.25 * (high - low)
    # Clipped to the data's neighbourhood: a wild interpolant runs off the panel, and that
    # is what it shows.
    ax.set_ylim(low - pad, high + pad)
    ax.set_xlim(-1.0, 1.0)
    ax.set_title(case.name, fontsize=9)
    ax.tick_params(labelsize=7)


def distance_panel(ax, case, method, fitted, q, ours_q):
    ax.semilogy(q, np.maximum(np.abs(ours_q - case.truth(q)), FLOOR), color=OURS_COLOUR, lw=1.0,
                label="|pelumbra − true function|")
    if fitted.peer is not None:
        gap = np.abs(ours_q - np.asarray(fitted.peer(q), dtype=float))
        # Dots: the gap is rounding noise that jumps between zero and a few ulps, which a
        # line would turn into a solid comb.
        ax.semilogy(q, np.maximum(gap, FLOOR), ".", color=PEER_COLOUR, ms=1.5,
                    label=f"|pelumbra − {method.peer_label}| (0 drawn at {FLOOR:g})")
        largest = "0 (the same bits everywhere)" if gap.max() == 0.0 else f"{gap.max():.1e}"
        ax.text(0.02, 0.93, f"largest gap to {method.peer_label}: {largest}",
                transform=ax.transAxes, fontsize=7, color=PEER_COLOUR, va="top",
                bbox={"facecolor": "white", "edgecolor": "none", "alpha": 0.85, "pad": 1.5})
    ax.set_ylim(FLOOR / 3, 1e3)
    ax.set_xlim(-1.0, 1.0)
    ax.set_yticks([1e-16, 1e-12, 1e-8, 1e-4, 1.0])
    ax.set_ylabel("distance", fontsize=7)
    ax.tick_params(labelsize=7)
    ax.grid(True, which="major", axis="y", lw=0.3, alpha=0.6)


def derivative_panel(ax, case, method, fitted, q):
    truth = case.slope(q)
    ours = np.asarray(fitted.ours.derivative(q), dtype=float)
    ax.plot(q, truth, "--", color=TRUE_COLOUR, lw=1.0, label="true slope")
    ax.plot(q, ours, color=OURS_COLOUR, lw=1.4, label="pelumbra derivative(x)")
    if fitted.peer_slope is not None:
        theirs = np.asarray(fitted.peer_slope(q), dtype=float)
        ax.plot(q[::8], theirs[::8], ".", color=PEER_COLOUR, ms=2.5, label="its derivative (every 8th point)")
        gap = np.abs(ours - theirs)
        scale = max(1.0, float(np.abs(theirs).max()))
        largest = "0 (the same bits everywhere)" if gap.max() == 0.0 else f"{gap.max():.1e}"
        text = f"largest gap to its derivative: {largest}"
        if gap.max() != 0.0:
            text += f" (slopes up to {scale:.2g})"
    else:
        text = f"{method.peer_label} has no derivative: the true slope alone"
    ax.text(0.02, 0.95, text, transform=ax.transAxes, fontsize=7, color=PEER_COLOUR, va="top",
            bbox={"facecolor": "white", "edgecolor": "none", "alpha": 0.85, "pad": 1.5})
    low, high = float(truth.min()), float(truth.max())
    pad = 0.35 * (high - low)
    # As above: a wild derivative runs off the panel rather than squashing the true slope.
    ax.set_ylim(low - pad, high + pad)
    ax.set_xlim(-1.0, 1.0)
    ax.set_ylabel("first derivative", fontsize=7)
    ax.tick_params(labelsize=7)


def method_figure(method, out_dir):
    q = grid()
    fig, axes = plt.subplots(3, 2, figsize=(9.0, 7.6), sharex=True,
                             gridspec_kw={"height_ratios": [3, 2, 2.4]})
    for column, case in enumerate(cases()):
        fitted = method.fit(case)
        ours_q = fitted.ours(q)
        interpolant_panel(axes[0, column], case, fitted, q, ours_q)
        distance_panel(axes[1, column], case, method, fitted, q, ours_q)
        derivative_panel(axes[2, column], case, method, fitted, q)
    axes[2, 0].set_xlabel("x", fontsize=8)
    axes[2, 1].set_xlabel("x", fontsize=8)
    handles, labels = [], []
    for ax in (axes[0, 0], axes[1, 0], axes[2, 0]):
        more_handles, more_labels = ax.get_legend_handles_labels()
        handles += more_handles
        labels += more_labels
    fig.legend(handles, labels, loc="lower center", ncol=4, fontsize=7, frameon=False)
    title = f"{method.cls}: {method.title}, {NODE_COUNT} nodes"
    subtitle = "the same nodes for both functions"
    if method.note:
        subtitle += f"; {method.note}"
    fig.suptitle(title, fontsize=11, y=0.99)
    fig.text(0.5, 0.945, subtitle, ha="center", fontsize=8, color=TRUE_COLOUR)
    fig.tight_layout(rect=(0, 0.06, 1, 0.95))
    path = out_dir / f"{method.key}.png"
    fig.savefig(path, dpi=DPI, metadata=PNG_METADATA)
    plt.close(fig)
    return path


def overview_figure(methods, out_dir):
    q = grid()
    case = cases()[0]
    rows = (len(methods) + 2) // 3
    fig, axes = plt.subplots(rows, 3, figsize=(9.0, 2.3 * rows + 0.6), sharex=True, sharey=True,
                             squeeze=False)
    for ax, method in zip(axes.ravel(), methods):
        fitted = method.fit(case)
        ax.plot(q, case.truth(q), "--", color=TRUE_COLOUR, lw=1.0)
        ax.plot(q, fitted.ours(q), color=OURS_COLOUR, lw=1.5)
        ax.plot(fitted.nodes, fitted.values, "o", color="black", ms=3)
        ax.set_title(method.cls, fontsize=9)
        ax.set_ylim(-0.6, 1.5)
        ax.set_xlim(-1.0, 1.0)
        ax.tick_params(labelsize=7)
    for ax in axes.ravel()[len(methods):]:
        ax.set_visible(False)
    fig.suptitle(f"Runge's function 1/(1 + 25x²) (dashed) and each method's fit (solid), "
                 f"{NODE_COUNT} nodes", fontsize=10)
    fig.tight_layout(rect=(0, 0, 1, 0.97))
    path = out_dir / "overview_runge.png"
    fig.savefig(path, dpi=DPI, metadata=PNG_METADATA)
    plt.close(fig)
    return path


def measured_where(data):
    """When, where and under what load the ratios were measured, from the record itself
    (older records carry only the date and the machine text)."""
    text = f"measured {data['date']}"
    if data.get("cpu"):
        text += f" on {data['cpu']}"
    load = data.get("load")
    if isinstance(load, dict):
        text += f", load average {load['min']:g} to {load['max']:g}"
    if data.get("quick"):
        text += " (quick check, not a measurement)"
    return text


def ratio_figure(ratios_path, out_dir):
    data = json.loads(ratios_path.read_text(encoding="utf-8"))
    groups = data["groups"]
    values = [row["ratio"] for group in groups for row in group["rows"]]
    low = min(0.5, min(values) / 1.5)
    high = max(values) * 4.0
    columns = 2
    rows = (len(groups) + columns - 1) // columns
    # Each panel as tall as its method's longest neighbour needs, so the bars keep one size.
    heights = [max(len(g["rows"]) for g in groups[r * columns:(r + 1) * columns]) + 1.6
               for r in range(rows)]
    fig, axes = plt.subplots(rows, columns, figsize=(10.0, 0.23 * sum(heights) + 1.0), squeeze=False,
                             gridspec_kw={"height_ratios": heights})
    palette = plt.get_cmap("tab10")
    for index, (ax, group) in enumerate(zip(axes.ravel(), groups)):
        count = len(group["rows"])
        where = np.arange(count)[::-1]
        ratios = [row["ratio"] for row in group["rows"]]
        # The Python classes in the ten usual colours, the C face's rows in one dark teal.
        colour = "#264653" if group["method"].startswith("C ") else palette(index % 10)
        ax.barh(where, ratios, color=colour, height=0.65)
        for y, row in zip(where, group["rows"]):
            ax.text(row["ratio"] * 1.08, y, f"{row['ratio']:.3g}", va="center", fontsize=7)
            if row.get("target") is not None:
                ax.plot([row["target"]] * 2, [y - 0.42, y + 0.42], color="black", lw=1.3)
        ax.axvline(1.0, color="black", lw=0.8, ls=":")
        ax.set_xscale("log")
        ax.set_xlim(low, high)
        # Bars from the top down, the spare room of a shorter panel below them.
        span = heights[index // columns] - 1.6
        ax.set_ylim(count - 0.4 - span - 0.2, count - 0.4)
        ax.set_yticks(where)
        ax.set_yticklabels([row["case"] for row in group["rows"]], fontsize=7)
        ax.tick_params(axis="x", labelsize=7)
        # Two lines, so that a long peer's name stays inside its column.
        ax.set_title(f"{group['method']}\nvs {group['peer']}", fontsize=7.5, loc="left")
    for ax in axes.ravel()[len(groups):]:
        ax.set_visible(False)
    fig.suptitle(f"Speed against the usual peers: peer's time / pelumbra's time (log scale)\n"
                 f"{measured_where(data)}", fontsize=10)
    fig.text(0.5, 0.004, "Right of the dotted line pelumbra is faster; black tick: the target.\n"
             + data["machine"], fontsize=6.5, color=TRUE_COLOUR, ha="center")
    fig.tight_layout(rect=(0, 0.03, 1, 0.98))
    path = out_dir / "bench_ratios.png"
    fig.savefig(path, dpi=DPI, metadata=PNG_METADATA)
    plt.close(fig)
    return path


PARTS = ("methods", "overview", "bench")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", type=pathlib.Path, default=None,
                        help="output directory (default build/figures, or docs/figures with --docs)")
    parser.add_argument("--docs", action="store_true",
                        help="write into docs/figures, the images the README shows (tracked by git)")
    parser.add_argument("--ratios", type=pathlib.Path, default=DOCS / "bench_ratios.json",
                        help="measured speed ratios (JSON)")
    parser.add_argument("--methods", default="", help="comma-separated subset of: "
                        + ", ".join(m.key for m in METHODS))
    parser.add_argument("--only", default="", help="comma-separated subset of the figures: " + ", ".join(PARTS)
                        + " (bench: only the speed chart, from --ratios)")
    args = parser.parse_args()
    if args.out is None:
        args.out = DOCS / "figures" if args.docs else DOCS.parent / "build" / "figures"

    chosen = METHODS
    if args.methods:
        wanted = args.methods.split(",")
        unknown = sorted(set(wanted) - {m.key for m in METHODS})
        if unknown:
            parser.error("unknown method(s): " + ", ".join(unknown))
        chosen = [m for m in METHODS if m.key in wanted]
    # --methods alone draws only those methods' figures, as it always did.
    parts = set(args.only.split(",")) if args.only else ({"methods"} if args.methods else set(PARTS))
    unknown = sorted(parts - set(PARTS))
    if unknown:
        parser.error("unknown figure(s): " + ", ".join(unknown))
    args.out.mkdir(parents=True, exist_ok=True)
    if "methods" in parts:
        for method in chosen:
            print(method_figure(method, args.out))
    if "overview" in parts:
        print(overview_figure(METHODS, args.out))
    if "bench" in parts:
        print(ratio_figure(args.ratios, args.out))


if __name__ == "__main__":
    main()
