#!/usr/bin/env python3
"""Turns the raw figures of bench/run.sh into a markdown report and a picture.

    python3 bench/report.py RESULTS_DIR [--doc OUT.md] [--picture OUT.png]

Reads RESULTS_DIR/results.tsv and RESULTS_DIR/machine.txt. Times are medians over the runs
of each program and file; sizes are the same in every run (the programs are deterministic).
Speeds are in MB/s of input (1 MB = 10^6 bytes), for compression and for decompression
alike; the ratio is input size / output size (higher is better); peak memory is the largest
resident set of the process, in MB (2^20 bytes), median over the runs.
"""
import argparse
import collections
import os
import statistics
import subprocess
import sys

ORDER = ["morvel-m0", "morvel-m1", "morvel-m3", "morvel-mx", "gzip-9", "bzip2-9", "xz-6", "xz-9",
         "zstd-3", "zstd-19", "brotli-11"]
LABELS = {
    "morvel-m0": "Morvel -m0", "morvel-m1": "Morvel -m1", "morvel-m3": "Morvel -m3", "morvel-mx": "Morvel -mx",
    "gzip-9": "gzip -9", "bzip2-9": "bzip2 -9", "xz-6": "xz -6 -T1", "xz-9": "xz -9 -T1",
    "zstd-3": "zstd -3 --single-thread", "zstd-19": "zstd -19 --single-thread", "brotli-11": "brotli -q 11",
}


def load(path):
    rows = collections.defaultdict(list)
    with open(path) as f:
        header = f.readline().rstrip("\n").split("\t")
        for line in f:
            r = dict(zip(header, line.rstrip("\n").split("\t")))
            rows[(r["program"], r["file"])].append(r)
    return rows


def summarise(runs):
    return {
        "runs": len(runs),
        "input": int(runs[0]["input_bytes"]),
        "output": int(runs[0]["output_bytes"]),
        "sizes_agree": len({r["output_bytes"] for r in runs}) == 1,
        "c": statistics.median(float(r["compress_s"]) for r in runs),
        "d": statistics.median(float(r["decompress_s"]) for r in runs),
        "cmem": statistics.median(int(r["compress_peak_kb"]) for r in runs) / 1024,
        "dmem": statistics.median(int(r["decompress_peak_kb"]) for r in runs) / 1024,
        "ok": all(r["check"] == "ok" for r in runs),
    }


def speed(nbytes, seconds):
    return nbytes / 1e6 / max(seconds, 1e-3)


def table(stats, programs):
    out = ["| program | size (bytes) | ratio | compress MB/s | decompress MB/s | compress peak MB | decompress peak MB | runs |",
           "|---|---:|---:|---:|---:|---:|---:|---:|"]
    for p in programs:
        s = stats.get(p)
        if not s:
            continue
        flag = "" if s["ok"] else " (ROUND TRIP FAILED)"
        out.append("| %s%s | %d | %.3f | %.2f | %.1f | %.0f | %.0f | %d |" % (
            LABELS.get(p, p), flag, s["output"], s["input"] / s["output"], speed(s["input"], s["c"]),
            speed(s["input"], s["d"]), s["cmem"], s["dmem"], s["runs"]))
    return out


def picture(stats, programs, png, title):
    # Morvel's points in one colour with labels to the right, the peers' in another with
    # labels to the left, so that neighbouring points of the two keep readable labels.
    dat = png + ".dat"
    with open(dat, "w") as f:
        for family in ("morvel", "peer"):
            for p in programs:
                s = stats.get(p)
                if s and (p.startswith("morvel")) == (family == "morvel"):
                    f.write('"%s" %.4f %.4f %.4f\n' % (LABELS.get(p, p).replace(" --single-thread", ""),
                            s["input"] / s["output"], speed(s["input"], s["c"]), speed(s["input"], s["d"])))
            f.write("\n\n")
    script = """
set terminal pngcairo size 1400,600 font ",11"
set output '%(png)s'
set multiplot layout 1,2 title '%(title)s'
set logscale x
set grid
set key off
set ylabel 'ratio (input / output)'
set xlabel 'compression speed, MB/s (log scale)'
plot '%(dat)s' index 0 using 3:2 with points pt 7 ps 1.5 lc rgb '#d62728', \\
     '' index 0 using 3:2:1 with labels offset char 1,0.6 left font ',9', \\
     '' index 1 using 3:2 with points pt 5 ps 1.3 lc rgb '#1f77b4', \\
     '' index 1 using 3:2:1 with labels offset char -1,0.6 right font ',9'
set xlabel 'decompression speed, MB/s (log scale)'
plot '%(dat)s' index 0 using 4:2 with points pt 7 ps 1.5 lc rgb '#d62728', \\
     '' index 0 using 4:2:1 with labels offset char 1,0.6 left font ',9', \\
     '' index 1 using 4:2 with points pt 5 ps 1.3 lc rgb '#1f77b4', \\
     '' index 1 using 4:2:1 with labels offset char -1,0.6 right font ',9'
unset multiplot
""" % {"png": png, "dat": dat, "title": title}
    try:
        subprocess.run(["gnuplot"], input=script.encode(), check=True)
    except (OSError, subprocess.CalledProcessError) as e:
        print("gnuplot failed (%s); no picture" % e, file=sys.stderr)
    finally:
        os.remove(dat)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("results")
    ap.add_argument("--doc", help="markdown file to write (default RESULTS/benchmark.md)")
    ap.add_argument("--picture", help="PNG to draw (default RESULTS/benchmark.png)")
    args = ap.parse_args()
    rows = load(os.path.join(args.results, "results.tsv"))
    doc = args.doc or os.path.join(args.results, "benchmark.md")
    png = args.picture or os.path.join(args.results, "benchmark.png")

    by_file = collections.defaultdict(dict)
    for (prog, name), runs in rows.items():
        by_file[name][prog] = summarise(runs)
    programs = [p for p in ORDER if any(p in v for v in by_file.values())]
    programs += sorted({p for v in by_file.values() for p in v} - set(programs))

    lines = []
    machine = os.path.join(args.results, "machine.txt")
    if os.path.exists(machine):
        lines += ["Machine and run:", "", "```"] + open(machine).read().rstrip().split("\n") + ["```", ""]

    if "all.tar" in by_file:
        tar = by_file["all.tar"]
        lines += ["### The corpus as one tar (%d bytes)" % next(iter(tar.values()))["input"], ""]
        lines += table(tar, programs) + [""]
        lines += ["![ratio against speed](%s)" % os.path.basename(png), ""]
        picture(tar, programs, png, "Corpus as one tar: ratio against speed, one point per program and level (red: Morvel, blue: peers)")
        pairs = [("morvel-m1", "xz-6", "compression -m1 against xz -6", "c"),
                 ("morvel-mx", "xz-9", "compression -mx against xz -9", "c"),
                 ("morvel-m1", "xz-6", "decompression of the -m1 output against xz -d of the xz -6 output", "d"),
                 ("morvel-mx", "xz-9", "decompression of the -mx output against xz -d of the xz -9 output", "d")]
        tl = []
        for a, b, what, key in pairs:
            if a in tar and b in tar:
                tl.append("| %s | %.2f s | %.2f s | %.3f |" % (what, tar[a][key], tar[b][key], tar[a][key] / tar[b][key]))
        if tl:
            lines += ["Time against xz on the tar (median seconds; a ratio below 1 means Morvel is faster):", "",
                      "| comparison | Morvel | xz | Morvel / xz |", "|---|---:|---:|---:|"] + tl + [""]

    singles = sorted(n for n in by_file if n != "all.tar")
    if singles:
        totals = {}
        for p in programs:
            have = [by_file[n][p] for n in singles if p in by_file[n]]
            if len(have) == len(singles):
                totals[p] = {"runs": min(s["runs"] for s in have), "input": sum(s["input"] for s in have),
                             "output": sum(s["output"] for s in have), "c": sum(s["c"] for s in have),
                             "d": sum(s["d"] for s in have), "cmem": max(s["cmem"] for s in have),
                             "dmem": max(s["dmem"] for s in have), "ok": all(s["ok"] for s in have)}
        if totals:
            lines += ["### All single files together (sums of sizes and times, largest peak)", ""]
            lines += table(totals, programs) + [""]
        for n in singles:
            lines += ["### %s (%d bytes)" % (n, next(iter(by_file[n].values()))["input"]), ""]
            lines += table(by_file[n], programs) + [""]

    with open(doc, "w") as f:
        f.write("\n".join(lines))
    print("wrote %s and %s" % (doc, png))


if __name__ == "__main__":
    main()
