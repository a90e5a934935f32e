"""The Python surface of vesk_runtime.lossless: records as dataclasses, the
byte layouts checked against the host's own zlib, bz2, lzma, base64, json and
re modules, error classes, tokenizer labels and the readable document."""

import base64
import bz2
import dataclasses
import hashlib
import json
import lzma
import random
import re
import unittest
import zlib

import vesk_runtime.lossless as L

TRICKY = [
    "",
    "a\nb\na\n",
    "x\r\ny\rz\x0bw\x0cv\x1cu\x1dt\x1es\x85r\u2028q\u2029p",
    "p1\n\np2\n\n\np1\n \t\n\u3000\n end",
    'quote " backslash \\ tab \t ctrl \x01\x1f del \x7f caf\u00e9 \U0001F600',
    "\n\n\n",
]


def sha(text):
    return hashlib.sha256(text.encode("utf-8")).hexdigest()


def random_texts(seed, count):
    rng = random.Random(seed)
    alphabet = ["a", "b", " ", "\t", "\n", "\r", "\x0b", "\x1c", "\x85", "\u2028", "\u2029",
                "\xa0", "\u00e9", '"', "\\", "#", "|", "[", "]", ".", "1", "-", ":", "K", "\u212a"]
    for _ in range(count):
        yield "".join(rng.choice(alphabet) for _ in range(rng.randint(0, 40)))


class SurfaceTest(unittest.TestCase):
    def test_constants(self):
        self.assertEqual(L.LOSSLESS_MAGIC, "VESK-LX/1")
        self.assertEqual(L.READABLE_MAGIC, "VESK-RC/1")
        self.assertEqual(tuple(L.LOSSLESS_CODECS), ("zlib", "bz2", "lzma"))
        self.assertEqual(tuple(L.LOSSLESS_TRANSFORMS), ("identity", "line_table", "paragraph_table"))
        self.assertEqual(tuple(L.READABLE_GRANULARITIES), ("auto", "line", "paragraph", "chunk"))
        self.assertEqual(L.TOKEN_ESTIMATOR, "char4_approx")
        self.assertEqual(tuple(L.TOKENIZER_CHOICES), ("auto", "char4_approx", "cl100k_base", "o200k_base"))
        self.assertEqual(sorted(L._COMPRESSORS), sorted(L.LOSSLESS_CODECS))
        self.assertEqual(sorted(L._DECOMPRESSORS), sorted(L.LOSSLESS_CODECS))

    def test_parameters_may_be_given_by_name(self):
        a = L.compress_text_lossless(text="abc", codec="zlib", transform="identity", max_rounds=2,
                                     tokenizer="char4_approx")
        self.assertEqual((a.codec, a.transform), ("zlib", "identity"))
        r = L.benchmark_text_lossless(text="abc", codec="bz2", transform="line_table", min_token_savings=-100.0,
                                      max_rounds=1, tokenizer="char4_approx")
        self.assertTrue(r.passed)
        doc = L.compress_text_readable(text="a\n", source_ref="s", granularity="line", tokenizer="char4_approx")
        self.assertEqual(L.decompress_text_readable(machine_text=doc.machine_text), "a\n")
        self.assertEqual(L.query_readable_compressed(machine_text=doc.machine_text, query="a", limit=1).hits[0].text,
                         "a\n")
        self.assertEqual(L._split_fixed_readable_chunks(text="x" * 10, target_chars=4), ["xxxx", "xxxx", "xx"])

    def test_non_text_arguments_raise_type_error(self):
        with self.assertRaises(TypeError):
            L.compress_text_lossless(b"bytes")
        with self.assertRaises(TypeError):
            L.parse_readable_machine_text(None)


class RecordsTest(unittest.TestCase):
    def test_artifact_is_a_mutable_dataclass_with_computed_ratios(self):
        names = [f.name for f in dataclasses.fields(L.LosslessArtifact)]
        self.assertEqual(names, ["codec", "transform", "machine_text", "sha256", "original_bytes",
                                 "transformed_bytes", "compressed_bytes", "machine_bytes", "original_tokens",
                                 "machine_tokens", "token_estimator"])
        a = L.LosslessArtifact("zlib", "identity", "m", "h", 10, 10, 5, 15, 3, 1)
        self.assertEqual(a.token_estimator, "char4_approx")
        self.assertEqual(a.token_savings_ratio, 1.0 - 1 / 3)
        self.assertEqual(a.intelligence_per_token_gain, 3.0)
        self.assertEqual(a.byte_savings_ratio, -0.5)
        d = a.to_dict()
        self.assertEqual(list(d)[:3], ["codec", "transform", "sha256"])
        self.assertEqual(list(d)[-1], "machine_text")
        self.assertEqual(d["token_savings_ratio"], 0.666667)
        self.assertEqual(len(a.to_dict(False)), 13)
        a.machine_tokens = 6
        self.assertLess(a.token_savings_ratio, 0)
        self.assertEqual(a.to_dict(include_machine_text=False)["machine_tokens"], 6)
        self.assertEqual(a, L.LosslessArtifact("zlib", "identity", "m", "h", 10, 10, 5, 15, 3, 6))
        self.assertIn("LosslessArtifact(codec='zlib'", repr(a))

    def test_list_fields_are_the_records_own_lists(self):
        x = L.LosslessAttempt(1, "identity", "zlib", 1, 1, 1, 1, 0.5, 0.5, 0.0, 0.0, "improved")
        y = L.LosslessAttempt(1, "identity", "zlib", 1, 1, 1, 1, 0.5, 0.5, 0.0, 0.0, "improved")
        x.flags.append("compression_regressed")
        self.assertEqual(y.flags, [])
        d = x.to_dict()
        self.assertEqual(d["flags"], ["compression_regressed"])
        d["flags"].append("other")
        self.assertEqual(x.flags, ["compression_regressed"])
        self.assertEqual(list(d), ["iteration", "transform", "codec", "transformed_bytes", "compressed_bytes",
                                   "machine_bytes", "machine_tokens", "token_savings_ratio", "byte_savings_ratio",
                                   "delta_vs_best", "delta_vs_previous", "status", "flags"])
        hit = L.ReadableQueryHit("c:1", "CHUNK", "t", 2 / 3)
        self.assertIsNone(hit.start)
        self.assertEqual(hit.reasons, [])
        self.assertEqual(hit.to_dict(), {"record_id": "c:1", "record_type": "CHUNK", "text": "t", "score": 0.666667,
                                         "start": None, "end": None, "reasons": []})

    def test_benchmark_result_properties_follow_its_fields(self):
        art = L.LosslessArtifact("zlib", "identity", "m", "h", 1, 1, 1, 1, 20000000, 14000001)
        r = L.LosslessBenchmarkResult(art, "x", True, 0.3)
        self.assertEqual((r.search_log, r.flags, r.stop_reason), ([], [], ""))
        self.assertFalse(r.meets_target)
        self.assertFalse(r.passed)
        self.assertEqual(r.to_dict()["target_token_savings"], 0.3)
        self.assertEqual(r.to_dict()["artifact"]["token_savings_ratio"], 0.3)
        r.artifact.machine_tokens = 14000000
        self.assertTrue(r.meets_target)
        self.assertTrue(r.passed)
        r.roundtrip_match = False
        self.assertFalse(r.passed)
        self.assertEqual(list(r.to_dict(True, True))[-1], "roundtrip_text")


class CodecPeerTest(unittest.TestCase):
    """The compressed bytes, and so the variant a search keeps, equal the host's modules."""

    def test_compressors_write_the_host_modules_bytes(self):
        samples = [t.encode("utf-8") for t in TRICKY] + [bytes(range(256)) * 40, b"x" * 100000]
        for data in samples:
            self.assertEqual(L._COMPRESSORS["zlib"](data), zlib.compress(data, 9))
            self.assertEqual(L._COMPRESSORS["bz2"](data), bz2.compress(data, 9))
            self.assertEqual(L._COMPRESSORS["lzma"](data), lzma.compress(data, preset=9 | lzma.PRESET_EXTREME))

    def test_variants_carry_the_host_modules_bytes_in_base85(self):
        text = "line one\nline two\nline one\n\nline three " * 20
        compressors = {"zlib": lambda b: zlib.compress(b, 9), "bz2": lambda b: bz2.compress(b, 9),
                       "lzma": lambda b: lzma.compress(b, format=lzma.FORMAT_XZ, check=lzma.CHECK_CRC64,
                                                       preset=9 | lzma.PRESET_EXTREME)}
        for transform in L.LOSSLESS_TRANSFORMS:
            transformed = L._apply_transform(text, transform)
            for codec, compress in compressors.items():
                a = L._compress_variant(text, transform, codec, "char4_approx")
                codec_name, transform_name, digest, payload = L.parse_lossless_machine_text(a.machine_text)
                self.assertEqual((codec_name, transform_name, digest), (codec, transform, sha(text)))
                self.assertEqual(payload, base64.b85encode(compress(transformed)).decode("ascii"))
                self.assertEqual(a.compressed_bytes, len(compress(transformed)))

    def test_decompressors_read_every_stream_the_host_writes(self):
        data = b"some data " * 100
        self.assertEqual(L._DECOMPRESSORS["zlib"](zlib.compress(data, 1) + b"tail"), data)
        self.assertEqual(L._DECOMPRESSORS["bz2"](bz2.compress(data, 1) + bz2.compress(data)), data * 2)
        self.assertEqual(L._DECOMPRESSORS["lzma"](lzma.compress(data, format=lzma.FORMAT_ALONE)), data)
        self.assertEqual(L._DECOMPRESSORS["lzma"](lzma.compress(data, check=lzma.CHECK_NONE) + lzma.compress(data)),
                         data * 2)
        self.assertEqual(L._DECOMPRESSORS["zlib"](bytearray(zlib.compress(data))), data)

    def test_codec_errors_are_the_host_modules_classes(self):
        with self.assertRaises(zlib.error):
            L._DECOMPRESSORS["zlib"](b"not zlib")
        with self.assertRaises(lzma.LZMAError):
            L._DECOMPRESSORS["lzma"](b"not xz at all, really")
        with self.assertRaises(OSError):
            L._DECOMPRESSORS["bz2"](b"not bzip2")
        with self.assertRaisesRegex(ValueError, "Compressed data ended"):
            L._DECOMPRESSORS["bz2"](bz2.compress(b"abc")[:-4])
        machine = "VESK-LX/1\nc=lzma\nt=identity\nh=%s\np=%s" % (
            sha("x"), base64.b85encode(zlib.compress(b"x")).decode())
        with self.assertRaises(lzma.LZMAError):
            L.decompress_text_lossless(machine)

    def test_base85_errors_are_value_errors(self):
        for payload in ["~~~~~", "ab\x7f", "caf\u00e9"]:
            with self.assertRaises(ValueError):
                L.decompress_text_lossless("VESK-LX/1\nc=zlib\nh=x\np=" + payload)


class TransformPeerTest(unittest.TestCase):
    def test_table_payloads_are_compact_unescaped_json_of_lines_and_paragraphs(self):
        def table(parts):
            index, chunks, order = {}, [], []
            for p in parts:
                if p not in index:
                    index[p] = len(chunks)
                    chunks.append(p)
                order.append(index[p])
            return json.dumps({"chunks": chunks, "order": order}, ensure_ascii=False,
                              separators=(",", ":")).encode("utf-8")

        for text in TRICKY + list(random_texts(11, 400)):
            self.assertEqual(L._apply_transform(text, "line_table"), table(text.splitlines(True)), repr(text))
            paragraphs = [p for p in re.split(r"(\n\s*\n)", text) if p]
            self.assertEqual(L._split_paragraph_blocks(text), paragraphs, repr(text))
            self.assertEqual(L._apply_transform(text, "paragraph_table"), table(paragraphs), repr(text))
            for transform in L.LOSSLESS_TRANSFORMS:
                self.assertEqual(L._restore_transform(transform, L._apply_transform(text, transform)), text)
        self.assertEqual(L._build_table_payload(["p1", "\n\n", "p2", "\n\n", "p1"]),
                         {"chunks": ["p1", "\n\n", "p2"], "order": [0, 1, 2, 1, 0]})

    def test_lone_surrogates_cannot_be_encoded(self):
        for call in (lambda: L._apply_transform("a\ud800", "line_table"),
                     lambda: L.compress_text_lossless("\udfff"),
                     lambda: L.compress_text_readable("x\ud800")):
            with self.assertRaises(UnicodeEncodeError):
                call()

    def test_restore_errors(self):
        with self.assertRaises(UnicodeDecodeError):
            L._restore_transform("identity", b"\xff")
        with self.assertRaises(json.JSONDecodeError):
            L._restore_transform("line_table", b"{nope")
        with self.assertRaises(IndexError):
            L._restore_transform("line_table", b'{"chunks":[],"order":[0]}')
        self.assertEqual(L._restore_transform("paragraph_table", b'{"chunks":["a"]}'), "")


class MachineTextTest(unittest.TestCase):
    def test_round_trip_and_errors(self):
        text = "caf\u00e9 \u2028 line\r\n" * 30
        a = L.compress_text_lossless(text, tokenizer="char4_approx")
        self.assertEqual(L.decompress_text_lossless(a.machine_text), text)
        self.assertEqual(L.decompress_text_lossless(a.machine_text.replace("\n", "\r\n") + "\n\n"), text)
        with self.assertRaisesRegex(ValueError, "^Expected VESK-LX/1 header$"):
            L.parse_lossless_machine_text(" VESK-LX/1\nc=zlib")
        with self.assertRaisesRegex(ValueError, "^Unsupported or missing lossless codec: None$"):
            L.parse_lossless_machine_text("VESK-LX/1")
        upper = a.machine_text.replace(a.sha256, a.sha256.upper())
        with self.assertRaisesRegex(ValueError, "^Lossless payload hash mismatch: expected %s, got %s$"
                                    % (a.sha256.upper(), a.sha256)):
            L.decompress_text_lossless(upper)

    def test_hostile_payloads_stop_at_the_output_limit(self):
        one = bz2.compress(bytes(1 << 20))
        machine = "VESK-LX/1\nc=bz2\nh=%s\np=%s" % ("0" * 64, base64.b85encode(one * 40).decode())
        with self.assertRaisesRegex(ValueError, r"exceeds the output limit of 1048576 bytes "
                                    r"\(pass a larger max_output_bytes to restore it\)$"):
            L.decompress_text_lossless(machine, max_output_bytes=1 << 20)
        # 40 MiB lie under the default limit of 256 MiB: the payload decodes and fails its hash.
        with self.assertRaisesRegex(ValueError, "hash mismatch"):
            L.decompress_text_lossless(machine)

    def test_search_and_benchmark(self):
        text = "alpha beta\n" * 40
        best, log, flags, stop = L._run_lossless_search(text, tokenizer="char4_approx")
        self.assertEqual(len(log), 17)
        self.assertEqual(stop, "no further improvement across known lossless rules")
        self.assertEqual([a.status for a in log[:9]], ["improved"] * 9)
        self.assertEqual(L._artifact_key(best), min(
            (x.machine_tokens, x.machine_bytes, x.compressed_bytes, x.transform, x.codec) for x in log[:9]))
        self.assertEqual(L._collect_round_flags(log, 1), flags)
        self.assertEqual(L._collect_round_flags(log, 9), [])
        with self.assertRaisesRegex(ValueError, "^Unsupported lossless codec: gzip$"):
            L.compress_text_lossless(text, "gzip", "rot13")
        with self.assertRaisesRegex(ValueError, "^Lossless search did not produce any artifact$"):
            L.compress_text_lossless(text, max_rounds=0)

        payload = json.loads(L.lossless_benchmark_json(text, tokenizer="char4_approx"))
        result = L.benchmark_text_lossless(text, tokenizer="char4_approx")
        self.assertEqual(payload, result.to_dict())
        self.assertEqual(L.lossless_benchmark_json(text, tokenizer="char4_approx", include_machine_text=True),
                         json.dumps(result.to_dict(include_machine_text=True), indent=2))
        self.assertNotIn("roundtrip_text", L.lossless_benchmark_json(text, tokenizer="char4_approx",
                                                                      include_machine_text=True))
        report = L.render_lossless_benchmark_pretty(payload)
        self.assertTrue(report.startswith("Benchmark: PASS\nLossless roundtrip: PASS\n"))
        self.assertIn("\nToken savings: %.1f%%\n" % (payload["artifact"]["token_savings_ratio"] * 100), report)
        self.assertIn("\nSearch log:\n- iter=1 transform=identity codec=zlib tokens=", report)
        self.assertEqual(len(L.render_lossless_benchmark_pretty({}).split("\n")), 14)


class TokenCountingTest(unittest.TestCase):
    def test_choices_and_labels(self):
        self.assertEqual(L.count_prompt_tokens("", "char4_approx"), (0, "char4_approx"))
        self.assertEqual(L.count_prompt_tokens("\u00e9\u00e9\u00e9", "char4_approx"), (2, "char4_approx"))
        self.assertEqual(L.estimate_prompt_tokens("123456789", "char4_approx"), 3)
        self.assertEqual(L._approximate_prompt_tokens("12345"), 2)
        for bad in ["AUTO", " auto", "", "p50k_base"]:
            with self.assertRaisesRegex(ValueError, "^Unsupported tokenizer: %s$" % re.escape(bad)):
                L.count_prompt_tokens("x", bad)
        counter, label = L._resolve_token_counter("char4_approx")
        self.assertEqual((counter("abcde"), label), (2, "char4_approx"))
        count, label = L.count_prompt_tokens("hello world", "auto")
        self.assertIn(label, ("tiktoken:cl100k_base", "char4_approx"))
        if label == "tiktoken:cl100k_base":
            self.assertEqual(L.count_prompt_tokens("hello world", "cl100k_base"), (count, label))
            self.assertEqual(L.count_prompt_tokens("hello world", "o200k_base")[1], "tiktoken:o200k_base")
            self.assertEqual(L._load_tiktoken_encoding("o200k_base").name, "o200k_base")

    def test_estimator_label_travels_with_the_artifacts(self):
        a = L.compress_text_lossless("text text text", tokenizer="char4_approx")
        self.assertEqual(a.token_estimator, "char4_approx")
        doc = L.compress_text_readable("text", tokenizer="char4_approx")
        self.assertEqual(doc.token_estimator, "char4_approx")
        with self.assertRaisesRegex(ValueError, "^Unsupported tokenizer: x$"):
            L.compress_text_readable("text", tokenizer="x")


class ReadableTest(unittest.TestCase):
    def test_document_records_are_sorted_compact_unescaped_json(self):
        for text in TRICKY + list(random_texts(5, 150)):
            for granularity in L.READABLE_GRANULARITIES:
                doc = L.compress_text_readable(text, "src://\u00e9", granularity, "char4_approx")
                lines = doc.machine_text.split("\n")
                self.assertEqual(lines[0], "VESK-RC/1")
                for line in lines[1:]:
                    kind, _, payload = line.partition("|")
                    self.assertIn(kind, ("META", "CHUNK", "ORDER", "QUOTE", "INDEX"))
                    value = json.loads(payload)
                    self.assertEqual(payload, json.dumps(value, sort_keys=True, separators=(",", ":"),
                                                         ensure_ascii=False))
                self.assertEqual(L.decompress_text_readable(doc.machine_text), text, repr(text))
                parsed = L.parse_readable_machine_text(doc.machine_text)
                by_id = {c["id"]: c["text"] for c in parsed["chunks"]}
                self.assertEqual("".join(by_id[i["id"]] for i in parsed["order"]), text)
                self.assertEqual(parsed["meta"]["sha256"], sha(text))
                self.assertEqual(parsed["quotes"], L._extract_readable_quotes(text, parsed["order"], by_id))

    def test_line_and_paragraph_separators_do_not_end_document_lines(self):
        text = "a\u2028b\u2029c\x85d\n\ne"
        doc = L.compress_text_readable(text, granularity="paragraph", tokenizer="char4_approx")
        self.assertIn("\u2028", doc.machine_text)
        # str.splitlines would cut inside a record here.
        self.assertGreater(len(doc.machine_text.splitlines()), len(doc.machine_text.split("\n")))
        self.assertEqual(L.decompress_text_readable(doc.machine_text), text)

    def test_structural_quotes_follow_the_hosts_regular_expressions(self):
        def strip_spans(text):
            spans = []
            for m in re.finditer(r'"([^"]*)"', text):
                spans.append({"text": m.group(0), "value": m.group(1), "start": m.start(), "end": m.end()})
            for m in re.finditer(r"(?m)^(#{1,6})[ \t]+(.+?)[ \t]*$", text):
                title = m.group(2).strip()
                spans.append({"text": "heading:" + title, "value": title, "start": m.start(), "end": m.end()})
            for m in re.finditer(r"(?m)^\|([^|\n]+)\|([^|\n]+)\|[ \t]*$", text):
                a, b = m.group(1).strip(), m.group(2).strip()
                if a and b and not re.fullmatch(r"[\s\-:]+", a) and not re.fullmatch(r"[\s\-:]+", b):
                    spans.append({"text": "cell:" + a + "=" + b, "value": a + "=" + b,
                                  "start": m.start(), "end": m.end()})
            for m in re.finditer(r"\[([A-Za-z][A-Za-z0-9_]*\d+[A-Za-z0-9_]*)\]", text):
                spans.append({"text": "citation:" + m.group(0), "value": m.group(1),
                              "start": m.start(), "end": m.end()})
            for m in re.finditer(r"(?m)^\[([^\]\n]+)\][ \t]+(.+?)[ \t]*$", text):
                cursor = m.start(2)
                for piece in re.split(r"(\. )", m.group(2)):
                    if not piece:
                        continue
                    if piece == ". ":
                        cursor += 2
                        continue
                    phrase = piece.strip().rstrip(".").strip()
                    if phrase:
                        spans.append({"text": "ref:" + phrase, "value": phrase,
                                      "start": cursor, "end": cursor + len(piece)})
                    cursor += len(piece)
            return spans

        rng = random.Random(19)
        pieces = ["#", "# ", "## ", "|", " | ", "a", "B", "7", "\u0663", "[", "]", "[x1]", ". ", ".", '"', "\n",
                  "\r", "\t", " ", "\u00e9", "\u2028", "-", ":", "\xa0"]
        texts = ["# Title  \n| a | b |\n|--|--|\n[r1] One. Two.\n", '"multi\nline" #x\n']
        texts += ["".join(rng.choice(pieces) for _ in range(rng.randint(0, 30))) for _ in range(1500)]
        for text in texts:
            self.assertEqual(L._structural_quote_spans(text), strip_spans(text), repr(text))
        self.assertEqual(L._quoted_phrases('"" "w"'), [" "])
        self.assertEqual(L._quoted_phrases('a "b c" d "e"'), ["b c", "e"])

    def test_terms_index_and_lookup(self):
        self.assertEqual(L._readable_terms("Budget: 1,200 EUR"), ["budget:", "budget", "1", "200", "eur"])
        self.assertEqual(L._readable_terms("\u0130stanbul \u212aelvin"), ["i", "stanbul", "kelvin"])
        self.assertEqual(L._build_readable_term_index([{"id": "c:1", "terms": ["a", "a"]}, {"id": "c:2"},
                                                       {"id": "c:3", "terms": ["a", "b"]}]),
                         {"a": ["c:1", "c:3"], "b": ["c:3"]})
        order = [{"id": "c:1", "start": 0, "end": 2}, {"id": "c:2", "start": 2, "end": 4},
                 {"id": "c:1", "start": 4, "end": 6}]
        self.assertEqual(L._chunk_occurrence_lookup(order), {"c:1": [order[0], order[2]], "c:2": [order[1]]})
        self.assertEqual(L._chunk_id_for_span(3, order), "c:2")
        self.assertIsNone(L._chunk_id_for_span(6, order))
        self.assertEqual(L._resolved_readable_granularity("a\n\nb", "auto"), "paragraph")
        self.assertEqual(L._split_readable_parts("", "auto"), [""])
        score, reasons = L._readable_match_score("Budget table", {"budget", "table"}, ["budget table"], prefix="chunk")
        self.assertEqual((score, reasons), (2.0, ["chunk_exact_phrase", "chunk_term_overlap=2"]))

    def test_reader_errors_and_query(self):
        with self.assertRaisesRegex(ValueError, "^Expected VESK-RC/1 header$"):
            L.parse_readable_machine_text("\ufeffVESK-RC/1")
        with self.assertRaisesRegex(ValueError, "^Readable machine text is missing META$"):
            L.decompress_text_readable("VESK-RC/1\n\n")
        doc = L.compress_text_readable("# Budget\n\nThe budget table lists costs.\n\nOnly budget here.\n",
                                       "doc://b", tokenizer="char4_approx")
        bad = doc.machine_text.replace('"id":"c:3","occurrence":3', '"id":"c:9","occurrence":3')
        with self.assertRaisesRegex(ValueError, "^Readable payload is corrupt: order references unknown chunk id 'c:9'$"):
            L.decompress_text_readable(bad)
        result = L.query_readable_compressed(doc.machine_text, "budget", 10)
        self.assertIsInstance(result, L.ReadableQueryResult)
        self.assertEqual([h.record_id for h in result.hits], ["c:1", "c:3", "c:4", "q:1"])
        self.assertEqual(result.hits[3], L.ReadableQueryHit("q:1", "QUOTE", "heading:Budget", 1.25, 0, 8,
                                                            ["quote_exact_phrase"]))
        d = result.to_dict()
        self.assertEqual(list(d), ["query", "source_ref", "sha256", "hits"])
        self.assertEqual(d["source_ref"], "doc://b")
        self.assertEqual(d["hits"][0]["reasons"], ["chunk_exact_phrase", "chunk_term_overlap=1"])
        self.assertEqual(json.loads(json.dumps(d)), d)


if __name__ == "__main__":
    unittest.main()
