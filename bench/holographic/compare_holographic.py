"""Image surfaces beside libpng.

run(build_dir) runs bench_holographic (our PNG codec and whole-surface
encode/decode per pixel mode and payload size, with libpng writing and
reading the same rasters at zlib level 9 in the same process) and turns its
summary table into rows: libpng's time over ours for encoding and decoding,
with the surface's payload MB/s and PNG size over payload size as the note.
The first encode of a new process is timed apart (once per codec, each in a
child process of its own) and given its own row; the steady cases start warm.
Set VESK_SURFACE_BENCH_FILTER to a Google Benchmark filter to run fewer sizes
(the 16 MiB cases take most of the time).
"""

import os
import re
import subprocess


def run(build_dir):
    exe = os.path.join(build_dir, "bench", "bench_holographic")
    if not os.path.exists(exe):
        return [("surfaces vs libpng", None, "bench_holographic not built")]
    args = [exe]
    pattern = os.environ.get("VESK_SURFACE_BENCH_FILTER")
    if pattern:
        args.append(f"--benchmark_filter={pattern}")
    out = subprocess.run(args, check=True, capture_output=True, text=True).stdout
    rows = []
    in_table = False
    for line in out.splitlines():
        parts = line.split()
        if parts[:2] == ["mode", "payload"]:
            in_table = True
            continue
        if not in_table or len(parts) != 7 or not parts[1].isdigit():
            continue
        mode, size, enc, dec, enc_mbs, dec_mbs, ratio = parts
        note = f"surface {enc_mbs} MB/s, png/payload {ratio}"
        rows.append((f"surface encode {mode} {size} B (libpng/vesk)", float(enc.rstrip("x")), note))
        note = f"surface {dec_mbs} MB/s"
        rows.append((f"surface decode {mode} {size} B (libpng/vesk)", float(dec.rstrip("x")), note))
    first = re.search(r"first encode of a new process, (\S+) (\d+) B.*?\n\s+(vesk ([\d.]+) ms, libpng ([\d.]+) ms.*)",
                      out)
    if first:
        rows.append((f"surface first encode in a new process {first.group(1)} {first.group(2)} B (libpng/vesk)",
                     float(first.group(5)) / float(first.group(4)), first.group(3)))
    return rows
