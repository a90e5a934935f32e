"""Lossless (VESK-LX/1) and readable (VESK-RC/1) compression against the
standard command lines.

run(build_dir) writes the corpus of bench/make_compression_corpus.py (logs,
Markdown, source code; about 4 MB), runs bench_lossless on it and, in the same
run, gzip -9, bzip2 -9, xz -9e and zstd -19 (compress and decompress) and
grep -F on the same files. Rows, summed over the corpus (ratio > 1 is better
for vesk):

- size: peer output bytes / machine-text bytes. The machine text is Base85
  ASCII (5 characters per 4 bytes) plus a 96-byte header, so a ratio a little
  below 1 against the same codec is the format's cost, not a weaker codec;
- time of the whole search (17 variants, every codec) and of the one variant
  that uses the peer's own algorithm: peer seconds / our seconds;
- decompression: peer -d seconds / seconds to restore and verify the text;
- readable: source bytes / document bytes (the document repeats each chunk
  with its hash and terms, so it is larger than the source), rebuild time
  against gzip -dc, and query latency against grep -F.
"""

import importlib.util
import json
import os
import shutil
import statistics
import subprocess
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
REPEATS = 3
QUERY = "cache"  # the query bench_lossless asks of every readable document
_UNIT = {"s": 1.0, "ms": 1e-3, "us": 1e-6, "ns": 1e-9}
PEERS = (  # label, command line, decompress command line, our codec of the same algorithm
    ("gzip -9", ["gzip", "-9", "-c"], ["gzip", "-d", "-c"], "zlib"),
    ("bzip2 -9", ["bzip2", "-9", "-c"], ["bzip2", "-d", "-c"], "bz2"),
    ("xz -9e", ["xz", "-9e", "-c", "-T1"], ["xz", "-d", "-c"], "lzma"),
    ("zstd -19", ["zstd", "-19", "-c", "-q"], ["zstd", "-d", "-c", "-q"], None),
)


def _load_corpus_writer():
    path = os.path.join(ROOT, "bench", "make_compression_corpus.py")
    mod_spec = importlib.util.spec_from_file_location("vesk_make_compression_corpus", path)
    module = importlib.util.module_from_spec(mod_spec)
    mod_spec.loader.exec_module(module)
    return module.write_corpus


def _ours(bench, corpus_dir, out_path):
    subprocess.run([bench, f"--corpus={corpus_dir}", f"--benchmark_out={out_path}", "--benchmark_out_format=json",
                    f"--benchmark_repetitions={REPEATS}", "--benchmark_report_aggregates_only=true"],
                   check=True, stdout=subprocess.DEVNULL, cwd=ROOT)
    with open(out_path) as f:
        report = json.load(f)
    rows = {}
    for b in report["benchmarks"]:
        if b.get("error_occurred"):
            raise RuntimeError(f"{b['name']}: {b.get('error_message', 'benchmark failed')}")
        if b.get("aggregate_name", "median") != "median":
            continue
        name = b.get("run_name", b["name"]).split("/iterations:")[0]
        entry = dict(b)
        entry["seconds"] = b["real_time"] * _UNIT[b["time_unit"]]
        rows[name] = entry
    return rows


def _timed(cmd, stdin_path, out_path=None):
    """Median seconds of the command over REPEATS runs; returns (seconds, output bytes)."""
    times, size = [], 0
    for _ in range(REPEATS):
        with open(stdin_path, "rb") as src:
            out = open(out_path, "wb") if out_path else subprocess.DEVNULL
            try:
                start = time.perf_counter()
                subprocess.run(cmd, stdin=src, stdout=out, check=False)
                times.append(time.perf_counter() - start)
            finally:
                if out_path:
                    out.close()
        if out_path:
            size = os.path.getsize(out_path)
    return statistics.median(times), size


def _sum(ours, prefix, files, field="seconds"):
    return sum(ours[f"{prefix}/{name}"][field] for name in files)


def run(build_dir):
    bench = os.path.join(build_dir, "bench", "bench_lossless")
    if not os.path.exists(bench):
        return [("lossless", None, "skipped: bench_lossless not built")]
    rows = []
    with tempfile.TemporaryDirectory(prefix="vesk-bench-lossless-") as tmp:
        corpus_dir = os.path.join(tmp, "corpus")
        paths = _load_corpus_writer()(corpus_dir)
        files = [os.path.basename(p) for p in paths]
        source_bytes = sum(os.path.getsize(p) for p in paths)
        ours = _ours(bench, corpus_dir, os.path.join(tmp, "ours.json"))

        machine_bytes = _sum(ours, "BM_lx_search", files, "output_bytes")
        search_seconds = _sum(ours, "BM_lx_search", files)
        restore_seconds = _sum(ours, "BM_lx_decompress", files)
        winners = ", ".join(ours[f"BM_lx_search/{n}"].get("label", "?") for n in files)
        for label, cmd, dcmd, codec in PEERS:
            if shutil.which(cmd[0]) is None:
                rows.append((f"LX size vs {label}", None, f"skipped: {cmd[0]} not installed"))
                continue
            peer_bytes = peer_seconds = peer_d_seconds = 0.0
            for path in paths:
                packed = os.path.join(tmp, os.path.basename(path) + ".peer")
                seconds, size = _timed(cmd, path, packed)
                d_seconds, _ = _timed(dcmd, packed)
                peer_bytes += size
                peer_seconds += seconds
                peer_d_seconds += d_seconds
            rows.append((f"LX size vs {label}", peer_bytes / machine_bytes,
                         f"{peer_bytes / 1e6:.3f} MB vs {machine_bytes / 1e6:.3f} MB; winners {winners}"))
            rows.append((f"LX search time vs {label}", peer_seconds / search_seconds,
                         f"{peer_seconds:.2f} s vs {search_seconds:.2f} s for the 17-variant search"))
            if codec is not None:
                variant_seconds = _sum(ours, f"BM_lx_variant/{codec}", files)
                rows.append((f"LX {codec} variant time vs {label}", peer_seconds / variant_seconds,
                             f"{peer_seconds:.2f} s vs {variant_seconds:.2f} s, same algorithm with Base85 "
                             f"and hashing"))
            rows.append((f"LX decompress vs {label} -d", peer_d_seconds / restore_seconds,
                         f"{source_bytes / 1e6 / restore_seconds:.1f} MB/s restored and verified; "
                         f"peer {source_bytes / 1e6 / peer_d_seconds:.1f} MB/s"))

        doc_bytes = _sum(ours, "BM_rc_compress", files, "output_bytes")
        rows.append(("RC size vs source", source_bytes / doc_bytes,
                     f"{doc_bytes / 1e6:.2f} MB document for {source_bytes / 1e6:.2f} MB of text; "
                     f"written in {_sum(ours, 'BM_rc_compress', files):.2f} s"))
        rebuild_seconds = _sum(ours, "BM_rc_rebuild", files)
        gunzip_seconds = 0.0
        for path in paths:
            packed = os.path.join(tmp, os.path.basename(path) + ".gz")
            _timed(["gzip", "-9", "-c"], path, packed)
            gunzip_seconds += _timed(["gzip", "-d", "-c"], packed)[0]
        rows.append(("RC rebuild vs gzip -dc", gunzip_seconds / rebuild_seconds,
                     f"{rebuild_seconds:.3f} s vs {gunzip_seconds:.3f} s; parse, join and hash check"))
        query_seconds = _sum(ours, "BM_rc_query", files)
        grep_seconds = sum(_timed(["grep", "-F", QUERY], p)[0] for p in paths)
        rows.append(("RC query vs grep -F", grep_seconds / query_seconds,
                     f"{query_seconds * 1e3:.1f} ms vs {grep_seconds * 1e3:.1f} ms over 3 documents; ours parses "
                     f"and ranks every record"))
    return rows
