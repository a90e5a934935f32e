"""Writes the deterministic text corpus of the compression benchmarks.

    scripts/python bench/make_compression_corpus.py OUT_DIR [--scale N]

Three files of about 1.3 MB each at scale 1: service logs (timestamps, levels,
repeated message templates with varying ids), Markdown documentation
(headings, tables, quoted phrases, reference lines, paragraphs) and source
code (functions and classes built from a small grammar). The same seed gives
the same bytes on every run and machine, so sizes and ratios are comparable
between runs. write_corpus(out_dir, scale) is the importable entry point.
"""

import argparse
import os
import random

SEED = 20240601
TARGET_BYTES = 1_300_000

WORDS = ("memory context agent record claim source window budget retrieval ranking summary evidence token "
         "policy graph vector index cache planner merge session queue worker shard replica lease commit "
         "snapshot checkpoint latency throughput request response tenant region cluster").split()
NON_ASCII = ("caf\u00e9", "na\u00efve", "\u65e5\u672c\u8a9e", "\u041f\u0440\u0438\u0432\u0435\u0442",
             "\u00fcber", "Stra\u00dfe", "\u03b1\u03b2\u03b3", "\u2014")
SERVICES = ("api-gateway", "indexer", "planner", "store", "auth", "scheduler")
LEVELS = ("INFO", "INFO", "INFO", "DEBUG", "WARN", "ERROR")
TEMPLATES = (
    "request {rid} completed in {ms} ms status={status} route=/v1/{word}",
    "connection reset by peer host=10.{a}.{b}.{c} port={port} retry={retry}",
    "cache miss key={word}:{rid} size={size} evicted={evicted}",
    "lease renewed shard={shard} owner=worker-{worker} term={term}",
    "slow query took {ms} ms table={word}_{shard} rows={size}",
    "user {user} opened session {rid} from region eu-{region}",
)


def _sentence(rng, n):
    words = []
    for i in range(n):
        w = rng.choice(NON_ASCII) if rng.random() < 0.04 else rng.choice(WORDS)
        words.append(w.capitalize() if i == 0 else w)
    return " ".join(words) + rng.choice((".", ".", ".", "?", "!"))


def logs(rng, target):
    out, size = [], 0
    t = 1_700_000_000
    while size < target:
        t += rng.randint(0, 3)
        hh, mm, ss = (t // 3600) % 24, (t // 60) % 60, t % 60
        line = "2024-06-01T%02d:%02d:%02d.%03dZ %-5s [%s] %s\n" % (
            hh, mm, ss, rng.randint(0, 999), rng.choice(LEVELS), rng.choice(SERVICES),
            rng.choice(TEMPLATES).format(
                rid="%08x" % rng.getrandbits(32), ms=rng.randint(1, 900), status=rng.choice((200, 200, 404, 500)),
                word=rng.choice(WORDS), a=rng.randint(0, 255), b=rng.randint(0, 255), c=rng.randint(0, 255),
                port=rng.randint(1024, 65535), retry=rng.randint(0, 5), size=rng.randint(10, 100000),
                evicted=rng.choice(("true", "false")), shard=rng.randint(0, 63), worker=rng.randint(1, 24),
                term=rng.randint(1, 9999), user="u%05d" % rng.randint(0, 20000), region=rng.randint(1, 4)))
        out.append(line)
        size += len(line.encode("utf-8"))
    return "".join(out)


def markdown(rng, target):
    out, size, section = [], 0, 0
    while size < target:
        section += 1
        block = ["# %s %d\n\n" % (rng.choice(WORDS).capitalize(), section)]
        for _ in range(rng.randint(2, 4)):
            block.append("## %s %s\n\n" % (rng.choice(WORDS).capitalize(), rng.choice(WORDS)))
            para = " ".join(_sentence(rng, rng.randint(6, 18)) for _ in range(rng.randint(2, 6)))
            if rng.random() < 0.5:
                para += ' As the notes say, "%s %s".' % (rng.choice(WORDS), rng.choice(WORDS))
            if rng.random() < 0.4:
                para += " See [R%d]." % rng.randint(1, 40)
            block.append(para + "\n\n")
            if rng.random() < 0.35:
                block.append("| %s | value |\n|---|---:|\n" % rng.choice(WORDS))
                for _ in range(rng.randint(2, 6)):
                    block.append("| %s | %d |\n" % (rng.choice(WORDS), rng.randint(1, 5000)))
                block.append("\n")
        if rng.random() < 0.5:
            for r in range(rng.randint(1, 3)):
                block.append("[R%d] %s %s\n" % (rng.randint(1, 40), _sentence(rng, 6), _sentence(rng, 4)))
            block.append("\n")
        text = "".join(block)
        out.append(text)
        size += len(text.encode("utf-8"))
    return "".join(out)


def source(rng, target):
    out, size, n = [], 0, 0
    types = ("int", "size_t", "std::string", "double", "bool")
    while size < target:
        n += 1
        name = "%s_%s_%d" % (rng.choice(WORDS), rng.choice(WORDS), n)
        args = ", ".join("%s %s" % (rng.choice(types), w) for w in rng.sample(WORDS, rng.randint(0, 3)))
        body = ["// %s\n" % _sentence(rng, rng.randint(5, 12)),
                "%s %s(%s) {\n" % (rng.choice(types), name, args)]
        for _ in range(rng.randint(2, 10)):
            kind = rng.random()
            var = rng.choice(WORDS)
            if kind < 0.3:
                body.append("  if (%s > %d) {\n    return %s;\n  }\n" % (var, rng.randint(0, 100), var))
            elif kind < 0.55:
                body.append("  for (size_t i = 0; i < %s.size(); ++i) %s += %s[i];\n" % (var, var, var))
            elif kind < 0.8:
                body.append('  log("%s %s", %s);\n' % (rng.choice(WORDS), rng.choice(WORDS), var))
            else:
                body.append("  auto %s_%d = %s(%s);\n" % (var, rng.randint(0, 9), rng.choice(WORDS), var))
        body.append("  return {};\n}\n\n")
        text = "".join(body)
        out.append(text)
        size += len(text.encode("utf-8"))
    return "".join(out)


def write_corpus(out_dir, scale=1.0):
    """Writes logs.txt, docs.md and source.cpp into out_dir; returns their paths."""
    os.makedirs(out_dir, exist_ok=True)
    target = int(TARGET_BYTES * scale)
    paths = []
    for name, make, salt in (("logs.txt", logs, 1), ("docs.md", markdown, 2), ("source.cpp", source, 3)):
        path = os.path.join(out_dir, name)
        with open(path, "w", encoding="utf-8", newline="") as f:
            f.write(make(random.Random(SEED * 10 + salt), target))
        paths.append(path)
    return paths


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("out_dir")
    parser.add_argument("--scale", type=float, default=1.0, help="size factor (1.0: about 1.3 MB per file)")
    args = parser.parse_args()
    for path in write_corpus(args.out_dir, args.scale):
        print(path, os.path.getsize(path))


if __name__ == "__main__":
    main()
