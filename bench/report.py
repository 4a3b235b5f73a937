#!/usr/bin/env python3
"""Turns the raw figures of bench/run.sh into markdown tables and pictures.

    python3 bench/report.py RESULTS_DIR [--out DIR] [--files-doc NAME]

Reads RESULTS_DIR/results.tsv and RESULTS_DIR/machine.txt and writes into DIR (default
RESULTS_DIR):
  results.md        the machine, the tar's table, one table per kind of file and the
                    table of all single files together, with the pictures linked;
  files.md          (or NAME) one table per corpus file;
  benchmark.png     the tar: ratio against compression speed and against decompression
                    speed, one curve per program over its levels;
  benchmark-KIND.png  the same for each kind of file (text, executables, ...), and
  benchmark-files.png for all single files together.

Sizes are the same in every run (the programs are deterministic); times are medians over
the runs of each program and file. Speeds are MB/s of input (1 MB = 10^6 bytes) in both
directions, from CPU time (user + system) unless the table says wall; on a machine shared
with other work CPU time is the steadier of the two, and every program here runs on one
thread, so the two differ only by waiting. The ratio is input size / output size (higher
is better); peak memory is the largest resident set, in MB (2^20 bytes).
"""
import argparse
import collections
import math
import os
import statistics
import subprocess
import sys

# Program families in the order of the tables and the legend; a program is FAMILY-LEVEL.
FAMILIES = ["morvel", "gzip", "bzip2", "xz", "zstd", "brotli", "lzip", "7z"]
NAMES = {"morvel": "Morvel", "gzip": "gzip", "bzip2": "bzip2", "xz": "xz -T1", "zstd": "zstd --single-thread",
         "brotli": "brotli", "lzip": "lzip", "7z": "7zz -mmt=1"}
LEGEND = {"morvel": "Morvel", "gzip": "gzip", "bzip2": "bzip2", "xz": "xz", "zstd": "zstd", "brotli": "brotli",
          "lzip": "lzip", "7z": "7zz"}
STYLE = {  # colour, point type
    "morvel": ("#d62728", 7), "gzip": ("#7f7f7f", 4), "bzip2": ("#8c564b", 8), "xz": ("#1f77b4", 5),
    "zstd": ("#2ca02c", 9), "brotli": ("#9467bd", 11), "lzip": ("#17becf", 13), "7z": ("#ff7f0e", 6),
}
# Kinds of file, for the per-kind tables and pictures.
KINDS = [
    ("text", "Text", ["kjv.txt", "gcide.dict", "mame-spectrum_cass.xml", "gdb-check-i386.log"]),
    ("code", "Executables", ["gdb-i386", "libLLVM-15.so.1"]),
    ("data", "Source tar and database", ["binutils-2.40-binutils.tar", "proj.db"]),
    ("images", "Images", ["EveningGlow-2560x1600.ppm", "Shell-5120x2880.jpg"]),
    ("audio", "Audio", ["tuxi-44k-stereo.wav", "reno_project-system-8k-mono.wav"]),
]


def family(prog):
    return prog.split("-", 1)[0]


def level_key(prog):
    """Order of a program's levels along its curve."""
    lvl = prog.split("-", 1)[1] if "-" in prog else ""
    if family(prog) == "morvel":
        return {"m0": 0, "m1": 1, "m2": 2, "m3": 3, "mx": 4, "ultra1": 4.3, "ultra2": 4.6, "ultra": 5}.get(lvl, 9)
    digits = "".join(c for c in lvl if c.isdigit())
    return (int(digits) if digits else 0) + (0.5 if not lvl.isdigit() else 0)


def label(prog):
    fam, lvl = prog.split("-", 1)
    if fam == "morvel":
        if lvl.startswith("ultra"):
            return "--ultra" + ("=" + lvl[5:] if lvl[5:] else "")
        return "-" + lvl
    if fam == "zstd" and lvl == "22u":
        return "--ultra -22 --long"
    if fam == "brotli":
        return "-q " + lvl
    if fam == "7z":
        return "-mx=" + lvl
    return "-" + lvl


def short_label(prog):
    """The label drawn beside a point: the level alone."""
    fam, lvl = prog.split("-", 1)
    if fam == "morvel":
        return "u" + lvl[5:] if lvl.startswith("ultra") and lvl[5:] else lvl
    return lvl


def ordered(programs):
    return sorted(programs, key=lambda p: (FAMILIES.index(family(p)) if family(p) in FAMILIES else 99, level_key(p)))


def load(path):
    rows = collections.defaultdict(list)
    with open(path) as f:
        header = f.readline().rstrip("\n").split("\t")
        for line in f:
            r = dict(zip(header, line.rstrip("\n").split("\t")))
            rows[(r["program"], r["file"])].append(r)
    return rows


def cpu(r, direction):
    if ("%s_user_s" % direction) not in r:
        return float(r["%s_s" % direction])
    return float(r["%s_user_s" % direction]) + float(r["%s_sys_s" % direction])


def summarise(runs):
    return {
        "runs": len(runs),
        "input": int(runs[0]["input_bytes"]),
        "output": int(runs[0]["output_bytes"]),
        "sizes_agree": len({r["output_bytes"] for r in runs}) == 1,
        "c": statistics.median(cpu(r, "compress") for r in runs),
        "d": statistics.median(cpu(r, "decompress") for r in runs),
        "cw": statistics.median(float(r["compress_s"]) for r in runs),
        "dw": statistics.median(float(r["decompress_s"]) for r in runs),
        "cmem": statistics.median(int(r["compress_peak_kb"]) for r in runs) / 1024,
        "dmem": statistics.median(int(r["decompress_peak_kb"]) for r in runs) / 1024,
        "ok": all(r["check"] == "ok" for r in runs),
        "load": [float(r["load"]) for r in runs if r.get("load")],
    }


def total(stats_per_file):
    """Several files as one: sums of sizes and times, the largest peak."""
    have = list(stats_per_file)
    return {"runs": min(s["runs"] for s in have), "input": sum(s["input"] for s in have),
            "output": sum(s["output"] for s in have), "c": sum(s["c"] for s in have),
            "d": sum(s["d"] for s in have), "cw": sum(s["cw"] for s in have), "dw": sum(s["dw"] for s in have),
            "cmem": max(s["cmem"] for s in have), "dmem": max(s["dmem"] for s in have),
            "ok": all(s["ok"] for s in have), "sizes_agree": all(s["sizes_agree"] for s in have),
            "load": [x for s in have for x in s["load"]]}


def speed(nbytes, seconds):
    # CPU times come in hundredths: a run shorter than that counts as 5 ms.
    return nbytes / 1e6 / max(seconds, 0.005)


def table(stats, programs):
    out = ["| program | level | size (bytes) | ratio | compress MB/s | (wall) | decompress MB/s | (wall) "
           "| compress peak MB | decompress peak MB | runs |",
           "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for p in programs:
        s = stats.get(p)
        if not s:
            continue
        flag = "" if s["ok"] else " (ROUND TRIP FAILED)"
        out.append("| %s%s | %s | %d | %.3f | %.2f | %.2f | %.1f | %.1f | %.0f | %.0f | %d |" % (
            NAMES.get(family(p), family(p)), flag, label(p), s["output"], s["input"] / s["output"],
            speed(s["input"], s["c"]), speed(s["input"], s["cw"]), speed(s["input"], s["d"]),
            speed(s["input"], s["dw"]), s["cmem"], s["dmem"], s["runs"]))
    return out


# ---- Pictures --------------------------------------------------------------------------
# gnuplot draws the curves; the point labels are placed here, so that none overlaps another
# label or a point: each panel's plot area is fixed in screen coordinates, so the pixel of
# every point is known, and each label takes the first free place of several around its
# point (Morvel's first, then the ends of each curve, then the rest; a label with no free
# place near its point is left out: the levels run in order along their curve).

WIDTH, HEIGHT = 1600, 720
PANELS = [(0.055, 0.485), (0.545, 0.975)]  # x range of each plot area, screen units
BOTTOM, TOP = 0.09, 0.84
CHAR_W, CHAR_H = 7.0, 13.0  # pixels of one character of the label font, generously


def to_screen(v, lo, hi, log):
    if log:
        return (math.log10(v) - math.log10(lo)) / (math.log10(hi) - math.log10(lo))
    return (v - lo) / (hi - lo)


def place_labels(points, x0, x1):
    """points: (prog, xfrac, yfrac, text, priority). Returns (prog, sx, sy, align, text)."""
    boxes = []
    for _, xf, yf, _, _ in points:
        px = (x0 + xf * (x1 - x0)) * WIDTH
        py = (BOTTOM + yf * (TOP - BOTTOM)) * HEIGHT
        boxes.append((px - 6, py - 6, px + 6, py + 6))
    left, right = x0 * WIDTH, x1 * WIDTH
    bottom, top = BOTTOM * HEIGHT, TOP * HEIGHT
    placed = []
    for prog, xf, yf, text, priority in sorted(points, key=lambda p: p[4]):
        px = (x0 + xf * (x1 - x0)) * WIDTH
        py = (BOTTOM + yf * (TOP - BOTTOM)) * HEIGHT
        w, h = CHAR_W * len(text) + 2, CHAR_H
        done = False
        # A label far from its point could be taken for a neighbour's: only Morvel's and the
        # curves' ends may move further out.
        for dist in ((8, 16, 26), (8, 16), (8,))[priority[0]]:
            for dx, dy, align in ((1, 0, "left"), (-1, 0, "right"), (0, 1, "center"), (0, -1, "center"),
                                  (1, 1, "left"), (-1, 1, "right"), (1, -1, "left"), (-1, -1, "right")):
                ax = px + dx * dist
                ay = py + dy * (dist + h / 2 - 4)
                if align == "left":
                    box = (ax, ay - h / 2, ax + w, ay + h / 2)
                elif align == "right":
                    box = (ax - w, ay - h / 2, ax, ay + h / 2)
                else:
                    box = (ax - w / 2, ay - h / 2, ax + w / 2, ay + h / 2)
                if box[0] < left + 2 or box[2] > right - 2 or box[1] < bottom + 2 or box[3] > top - 2:
                    continue
                if any(box[0] < b[2] and b[0] < box[2] and box[1] < b[3] and b[1] < box[3] for b in boxes):
                    continue
                boxes.append(box)
                placed.append((prog, ax / WIDTH, ay / HEIGHT, align, text))
                done = True
                break
            if done:
                break
    return placed


def axis_range(values, log):
    if log:
        lo = 10 ** (math.floor(math.log10(min(values) / 1.25) * 4) / 4)
        hi = 10 ** (math.ceil(math.log10(max(values) * 1.25) * 4) / 4)
        return lo, hi
    lo, hi = min(values), max(values)
    pad = (hi - lo) * 0.06 or 0.05
    return lo - pad, hi + pad


def log_tics(lo, hi):
    """1, 2, 5 times the powers of ten within the range, or every power where that is too many."""
    tics = [m * 10 ** k for k in range(math.floor(math.log10(lo)), math.ceil(math.log10(hi)) + 1) for m in (1, 2, 5)]
    tics = [t for t in tics if lo <= t <= hi]
    return tics if len(tics) <= 12 else [t for t in tics if math.log10(t).is_integer()]


def picture(stats, png, title):
    progs = [p for p in ordered(stats) if family(p) in FAMILIES]
    if not progs:
        return
    pts = {p: (stats[p]["input"] / stats[p]["output"], speed(stats[p]["input"], stats[p]["c"]),
               speed(stats[p]["input"], stats[p]["d"])) for p in progs}
    ylo, yhi = axis_range([v[0] for v in pts.values()], False)
    dat = png + ".dat"
    fams = [f for f in FAMILIES if any(family(p) == f for p in progs)]
    with open(dat, "w") as f:
        for fam in fams:
            for p in progs:
                if family(p) == fam:
                    f.write("%.5f %.5f %.5f\n" % pts[p])
            f.write("\n\n")
    lines = ['set terminal pngcairo size %d,%d font ",11"' % (WIDTH, HEIGHT), "set output '%s'" % png,
             "set multiplot title '%s'" % title.replace("'", "''")]
    for panel, (col, xname) in enumerate(((2, "compression"), (3, "decompression"))):
        x0, x1 = PANELS[panel]
        xlo, xhi = axis_range([v[col - 1] for v in pts.values()], True)
        lines += ["unset label", "set lmargin at screen %.4f" % x0, "set rmargin at screen %.4f" % x1,
                  "set bmargin at screen %.4f" % BOTTOM, "set tmargin at screen %.4f" % TOP,
                  "set logscale x", "set xrange [%g:%g]" % (xlo, xhi), "set yrange [%g:%g]" % (ylo, yhi),
                  "set xtics (%s)" % ", ".join('"%g" %g' % (t, t) for t in log_tics(xlo, xhi)),
                  "set grid", "set xlabel '%s speed, MB/s of input per CPU second (log scale)'" % xname,
                  "set ylabel 'ratio (input / output)'"]
        if panel == 0:
            lines += ["set key at screen 0.5,0.905 center center horizontal maxcols %d maxrows 1 width 1 samplen 2"
                      % len(fams)]
        else:
            lines += ["unset key"]
        points = []
        for p in progs:
            ratio, sc, sd = pts[p]
            v = (sc, sd)[panel]
            fam_progs = [q for q in progs if family(q) == family(p)]
            end = p in (fam_progs[0], fam_progs[-1])
            priority = 0 if family(p) == "morvel" else (1 if end else 2)
            points.append((p, to_screen(v, xlo, xhi, True), to_screen(ratio, ylo, yhi, False), short_label(p),
                           (priority, -ratio)))
        for i, (prog, sx, sy, align, text) in enumerate(place_labels(points, x0, x1)):
            colour = STYLE[family(prog)][0]
            bold = ":Bold" if family(prog) == "morvel" else ""
            lines.append("set label %d '%s' at screen %.5f,%.5f %s textcolor rgb '%s' font '%s,9' front" % (
                i + 1, text, sx, sy, align, colour, bold))
        plots = []
        for idx, fam in enumerate(fams):
            colour, pt = STYLE[fam]
            width = 3 if fam == "morvel" else 1.5
            plots.append("'%s' index %d using %d:1 with linespoints lw %g pt %d ps %g lc rgb '%s' title '%s'" % (
                dat, idx, col, width, pt, 1.6 if fam == "morvel" else 1.1, colour, LEGEND[fam]))
        lines.append("plot " + ", ".join(plots))
    lines.append("unset multiplot")
    try:
        subprocess.run(["gnuplot"], input="\n".join(lines).encode(), check=True)
    except (OSError, subprocess.CalledProcessError) as e:
        print("gnuplot failed (%s); no picture %s" % (e, png), file=sys.stderr)
    finally:
        os.remove(dat)


def load_range(stats):
    loads = [x for s in stats.values() for x in s["load"]]
    return "load %.0f to %.0f" % (min(loads), max(loads)) if loads else ""


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("results")
    ap.add_argument("--out", help="folder for the markdown and the pictures (default RESULTS)")
    ap.add_argument("--files-doc", default="files.md", help="name of the per-file tables (default files.md)")
    ap.add_argument("--picture-prefix", default="benchmark", help="file name prefix of the pictures")
    args = ap.parse_args()
    out = args.out or args.results
    os.makedirs(out, exist_ok=True)
    rows = load(os.path.join(args.results, "results.tsv"))
    by_file = collections.defaultdict(dict)
    for (prog, name), runs in rows.items():
        by_file[name][prog] = summarise(runs)
    prefix = args.picture_prefix

    lines = []
    machine = os.path.join(args.results, "machine.txt")
    if os.path.exists(machine):
        lines += ["Machine and runs, as `bench/run.sh` recorded them:", "", "```"] + \
                 open(machine).read().rstrip().split("\n") + ["```", ""]

    if "all.tar" in by_file:
        tar = by_file["all.tar"]
        png = "%s.png" % prefix
        lines += ["### The corpus as one tar (%d bytes)" % next(iter(tar.values()))["input"], "",
                  "![the tar: ratio against compression and decompression speed](%s)" % png, "",
                  "Measured at %s (one-minute load average at the start of each measurement)." % load_range(tar), ""]
        lines += table(tar, ordered(tar)) + [""]
        picture(tar, os.path.join(out, png), "The corpus as one tar (%.0f MB): one curve per program over its levels"
                % (next(iter(tar.values()))["input"] / 1e6))

    singles = sorted(n for n in by_file if n != "all.tar")
    if singles:
        def group(names, what, slug, heading):
            common = set.intersection(*(set(by_file[n]) for n in names))
            stats = {p: total(by_file[n][p] for n in names) for p in common}
            png = "%s-%s.png" % (prefix, slug)
            size = sum(next(iter(by_file[n].values()))["input"] for n in names)
            picture(stats, os.path.join(out, png), "%s (%.0f MB): one curve per program over its levels" % (what, size / 1e6))
            return ["### %s" % heading, "",
                    "![%s: ratio against compression and decompression speed](%s)" % (what, png), "",
                    "Sums of sizes and times over %s; %s." % (", ".join("`%s`" % n for n in names), load_range(stats)),
                    ""] + table(stats, ordered(stats)) + [""]

        lines += group(singles, "All single files together", "files", "All single files together")
        for slug, what, names in KINDS:
            have = [n for n in names if n in by_file]
            if have:
                lines += group(have, what, slug, what)
        files = []
        for n in singles:
            files += ["### %s (%d bytes)" % (n, next(iter(by_file[n].values()))["input"]), ""]
            files += table(by_file[n], ordered(by_file[n])) + [""]
        with open(os.path.join(out, args.files_doc), "w") as f:
            f.write("\n".join(files))

    with open(os.path.join(out, "results.md"), "w") as f:
        f.write("\n".join(lines))
    print("wrote %s" % out)


if __name__ == "__main__":
    main()
