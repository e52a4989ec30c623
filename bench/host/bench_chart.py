"""The chart: per payload shape, a bar per program for the whole run (median), split into its
phases where they are known. The launcher's phases come from the launcher around the entry DLL
alone (start-up) and the differences to it (unpacking, removal); the reference unpacker's
(mapped) from its --phases run, the rest of its whole run being its process start and exit.
Every bar is as high as the program's median whole run.
matplotlib is imported only here, when the chart is drawn."""

from bench_common import log
from bench_report import launcher_split, med, phase_sums

COLOURS = {"start-up": "#9e9e9e", "unpacking": "#1f77b4", "removal": "#ff7f0e",
           "whole run (phases not timed)": "#2ca02c", "warm start (--cache, a hit)": "#9467bd",
           "bare process start": "#8c564b"}
LEGEND = {"start-up": "start-up (launcher: entry DLL alone; reference: the rest of its run)"}


def bars(summary):
    """[(label, {phase: ms})] of one shape, in the order they are drawn."""
    r = summary["results"]
    out = []
    for name, alone, label in (("launcher", "launcher_min", "launcher"),
                               ("launcher_baseline", "launcher_min_baseline", "launcher\n(baseline)")):
        if name not in r:
            continue
        if alone in r:
            startup, unpack, removal = launcher_split(r, name, alone)
            out.append((label, {"start-up": startup, "unpacking": unpack, "removal": removal}))
        else:
            out.append((label, {"whole run (phases not timed)": med(r[name].wall)}))
    if "launcher_hit" in r:
        out.append(("launcher\nwarm", {"warm start (--cache, a hit)": med(r["launcher_hit"].wall)}))
    out.append(("bare\nstart", {"bare process start": med(summary["bare"].wall)}))
    out.append(("reference\nreading", {"whole run (phases not timed)": med(r["reference_read"].wall)}))
    # The phases come from a run of their own: where they add up to more than the median whole
    # run, they are scaled down to it, so that the bar is the whole run and they are its shares.
    unpack, removal = phase_sums(summary["phases"])
    whole = med(r["reference"].wall)
    if unpack + removal > whole:
        unpack, removal = unpack * whole / (unpack + removal), removal * whole / (unpack + removal)
    out.append(("reference\nmapped", {"start-up": whole - unpack - removal,
                                      "unpacking": unpack, "removal": removal}))
    if "nsis_peer" in r:
        out.append(("NSIS peer", {"whole run (phases not timed)": med(r["nsis_peer"].wall)}))
    return out


def draw(summaries, path, reps):
    """Writes the SVG to `path`; False, with a message, when matplotlib is missing. The SVG is
    the same for the same figures: fixed hash salt, no date."""
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        log("no chart: python3-matplotlib is missing (scripts/setup.sh installs it; "
            "scripts/bench.sh runs Debian's /usr/bin/python3, which sees it)")
        return False
    matplotlib.rcParams["svg.hashsalt"] = "tarvex-bench"
    matplotlib.rcParams["svg.fonttype"] = "none"  # text stays text: smaller, and searchable
    fig, axes = plt.subplots(1, len(summaries), figsize=(max(4.6 * len(summaries), 8.0), 5.2), squeeze=False)
    for ax, summary in zip(axes[0], summaries):
        shape_bars = bars(summary)
        for x, (label, parts) in enumerate(shape_bars):
            bottom = 0.0
            for phase, ms in parts.items():
                height = max(ms, 0.0)
                legend = LEGEND.get(phase, phase)
                ax.bar(x, height, bottom=bottom, color=COLOURS[phase], width=0.7,
                       label=legend if legend not in ax.get_legend_handles_labels()[1] else None)
                bottom += height
            ax.annotate(f"{sum(parts.values()):.0f}", (x, bottom), ha="center", va="bottom", fontsize=8,
                        xytext=(0, 2), textcoords="offset points")
        ax.set_xticks(range(len(shape_bars)), [label for label, _ in shape_bars], fontsize=8)
        ax.set_title(f"{summary['shape']}: {summary['files']:,} files", fontsize=10)
        ax.set_ylabel("ms (median)")
        ax.margins(y=0.12)
        ax.grid(axis="y", alpha=0.3)
        ax.set_axisbelow(True)
    handles, labels = {}, []
    for ax in axes[0]:
        for handle, label in zip(*ax.get_legend_handles_labels()):
            if label not in handles:
                handles[label] = handle
                labels.append(label)
    fig.legend([handles[label] for label in labels], labels, loc="lower center", ncol=2,
               fontsize=8, frameon=False)
    fig.suptitle(f"Whole run under Wine, by program and phase (median of {reps} round{'s' if reps != 1 else ''})", fontsize=11)
    fig.tight_layout(rect=(0, 0.08, 1, 0.95))
    fig.savefig(path, format="svg", metadata={"Date": None})
    plt.close(fig)
    log(f"chart written to {path}")
    return True
