"""The Python surface of vesk_runtime.holographic: constants, the record
types as dataclasses, the container and PNG helpers checked against the
host's own zlib and struct, the surface operations on real files and the
reader object."""

import dataclasses
import hashlib
import json
import os
import pathlib
import struct
import tempfile
import unittest
import zlib

import vesk_runtime.holographic as H
import vesk_runtime.lossless as L


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


class Env:
    """Sets or clears one environment variable for the duration of a block."""

    def __init__(self, name, value):
        self.name, self.value = name, value

    def __enter__(self):
        self.old = os.environ.get(self.name)
        if self.value is None:
            os.environ.pop(self.name, None)
        else:
            os.environ[self.name] = self.value

    def __exit__(self, *exc):
        if self.old is None:
            os.environ.pop(self.name, None)
        else:
            os.environ[self.name] = self.old


class SurfaceTestCase(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = pathlib.Path(self.tmp.name)
        self.env = Env("VESK_SURFACE_MAX_PAYLOAD_BYTES", None)
        self.env.__enter__()

    def tearDown(self):
        self.env.__exit__()
        self.tmp.cleanup()


class ConstantsAndRecords(unittest.TestCase):
    def test_constants(self):
        self.assertEqual(H.SURFACE_MAGIC, "VESK-HS/1")
        self.assertEqual(H.SURFACE_MAGIC_BYTES, b"VESK-HS/1\n")
        self.assertEqual(list(H.SURFACE_MODES), ["bw1", "rgb", "rgb24", "rgba32", "rgba64"])
        self.assertEqual(list(H.SURFACE_PAYLOAD_FORMATS), ["auto", "MIRL", "VESK-RC/1", "VESK-LX/1", "bytes"])
        self.assertEqual(H.PNG_SIGNATURE, b"\x89PNG\r\n\x1a\n")
        self.assertEqual(H.DEFAULT_MAX_SURFACE_PAYLOAD_BYTES, 67108864)
        self.assertEqual(H.MAX_SURFACE_DIMENSION, 8192)

    def test_records_are_dataclasses_with_dictionary_forms(self):
        for cls in (H.SurfaceArtifact, H.SurfacePayload, H.SurfaceVerification, H.SurfaceQueryResult):
            self.assertTrue(dataclasses.is_dataclass(cls))
        a = H.SurfaceArtifact("p.png", "rgb24", "bytes", 1, "0" * 64, 100, 1, 1, 3, 2)
        self.assertEqual(a.source_ref, "")
        self.assertEqual(a.capacity_used_ratio, 1 / 3)
        self.assertEqual(a.to_dict()["capacity_used_ratio"], 0.333333)
        self.assertEqual(list(a.to_dict())[0], "format")
        a.capacity_bytes = 0
        self.assertEqual(a.capacity_used_ratio, 0.0)

        v1, v2 = H.SurfaceVerification(False, "x"), H.SurfaceVerification(False, "y")
        v1.errors.append("e")
        self.assertEqual(v2.errors, [])
        self.assertEqual(v1.to_dict(), {"format": "VESK-HS/1", "status": "FAIL", "path": "x", "mode": None,
                                        "payload_format": None, "payload_bytes": None, "payload_sha256": None,
                                        "actual_sha256": None, "errors": ["e"]})
        q = H.SurfaceQueryResult("q", "p", "MIRL", [{"a": 1}])
        d = q.to_dict()
        d["hits"].append({})
        self.assertEqual(len(q.hits), 1)
        self.assertIsNone(d["context"])

        p = H.SurfacePayload(b"\xff\xfe", {"k": 1}, "rgb24", "bytes", "s", 2, 1, 1, "p")
        with self.assertRaises(UnicodeDecodeError):
            p.text
        self.assertEqual(len(p.to_dict()), 9)
        full = p.to_dict(include_payload=True)
        self.assertEqual((full["payload_text"], full["payload_hex"]), (None, "fffe"))
        p.payload = "café".encode()
        full = p.to_dict(include_payload=True)
        self.assertEqual((full["payload_text"], full["payload_hex"]), ("café", None))
        full["metadata"]["k"] = 2
        self.assertEqual(p.metadata, {"k": 1})


class ContainerAndFormats(unittest.TestCase):
    def test_detection_and_modes(self):
        self.assertEqual(H._normalize_surface_mode("rgb"), "rgb24")
        self.assertEqual(H._normalize_surface_mode("RGB"), "RGB")
        cases = {b"": "bytes", b"VESK-RC/1x": "VESK-RC/1", b"VESK-LX/1": "VESK-LX/1", b"CLM|a|{}\n\nMETA|": "MIRL",
                 b"CLM": "MIRL", b"clm|a": "bytes", b" CLM|a": "bytes", b"\n\n": "bytes", b"\xff": "bytes",
                 "CLM|a\u2028ENT|b".encode(): "MIRL"}
        for payload, expected in cases.items():
            self.assertEqual(H._detect_payload_format(payload), expected, payload)
        self.assertTrue(H._looks_like_mirl(bytearray(b"SPAN|x")))
        self.assertTrue(H._is_utf8(b""))
        self.assertFalse(H._is_utf8(b"\xff\xfe"))
        with self.assertRaises(TypeError):
            H._detect_payload_format("text is not bytes")

    def test_limit_setting(self):
        for raw, expected in [(None, 67108864), ("", 67108864), ("  ", 67108864), ("0", 0), (" 100 ", 100)]:
            with Env("VESK_SURFACE_MAX_PAYLOAD_BYTES", raw):
                self.assertEqual(H._max_surface_payload_bytes(), expected)
        for raw, message in [("-1", "must be non-negative"), ("64MiB", "must be an integer")]:
            with Env("VESK_SURFACE_MAX_PAYLOAD_BYTES", raw):
                with self.assertRaisesRegex(ValueError, "^VESK_SURFACE_MAX_PAYLOAD_BYTES " + message + "$"):
                    H._max_surface_payload_bytes()

    def test_parse_container(self):
        header = json.dumps({"format": "VESK-HS/1", "payload_bytes": 3}).encode()
        container = H.SURFACE_MAGIC_BYTES + struct.pack(">I", len(header)) + header + b"abc" + b"\0" * 9
        meta, payload = H._parse_container(container)
        self.assertEqual((meta, payload), ({"format": "VESK-HS/1", "payload_bytes": 3}, b"abc"))
        with self.assertRaisesRegex(ValueError, "^PNG does not contain a VESK-HS/1 surface$"):
            H._parse_container(b"\x89PNG....")
        with self.assertRaisesRegex(ValueError, "^VESK-HS/1 surface header is truncated$"):
            H._parse_container(H.SURFACE_MAGIC_BYTES + b"abc")
        with self.assertRaises(json.JSONDecodeError):
            H._parse_container(H.SURFACE_MAGIC_BYTES + b"\0\0\0\0")
        with self.assertRaisesRegex(ValueError, "^VESK-HS/1 metadata format mismatch$"):
            H._parse_container(H.SURFACE_MAGIC_BYTES + b"\0\0\0\x02{}")
        with self.assertRaises(KeyError) as caught:
            H._parse_container(H.SURFACE_MAGIC_BYTES + b"\0\0\0\x16" + b'{"format":"VESK-HS/1"}')
        self.assertEqual(caught.exception.args, ("payload_bytes",))
        with self.assertRaisesRegex(ValueError, "^VESK-HS/1 payload is truncated$"):
            H._parse_container(container[: 14 + len(header) + 2])

    def test_pixels(self):
        width, height, pixels, color_type, bit_depth, capacity = H._container_to_pixels(b"x" * 236, "rgba64")
        self.assertEqual((width, height, color_type, bit_depth, capacity), (6, 5, 6, 16, 240))
        self.assertEqual(pixels, b"x" * 236 + b"\0" * 4)
        self.assertEqual(H._container_to_pixels(b"\x80", "bw1")[2][:8], b"\xff" + b"\0" * 7)
        self.assertEqual(H._bits_to_bytes(bytes([200, 0, 0, 0, 0, 0, 0, 128])), b"\x81")
        self.assertEqual(H._bits_to_bytes(bytes([128, 127])), b"")
        self.assertEqual(H._capacity_bytes(3, 3, "bw1"), 1)
        self.assertEqual(H._capacity_bytes(9, 9, "rgb"), 243)
        self.assertEqual(H._capacity_bytes(9, 9, "other"), 0)


class PngCodec(SurfaceTestCase):
    def test_writer_layout_matches_host_zlib(self):
        path = self.dir / "img.png"
        pixels = bytes(range(24))
        H._write_png(path, width=4, height=2, color_type=2, bit_depth=8, pixel_bytes=pixels)
        data = path.read_bytes()
        raw = b"\0" + pixels[:12] + b"\0" + pixels[12:]
        stream = zlib.compress(raw, 9)
        expected = (H.PNG_SIGNATURE + chunk(b"IHDR", struct.pack(">IIBBBBB", 4, 2, 8, 2, 0, 0, 0))
                    + chunk(b"IDAT", stream) + chunk(b"IEND", b""))
        self.assertEqual(data, expected)
        self.assertEqual(len(data), 57 + len(stream))
        self.assertEqual(H._png_chunk(b"IEND", b""), b"\0\0\0\0IEND\xae\x42\x60\x82")
        self.assertEqual(H._read_png(str(path)), (4, 2, 2, 8, pixels))
        with self.assertRaisesRegex(ValueError, "^Pixel payload has 23 bytes, expected 24$"):
            H._write_png(self.dir / "short.png", width=4, height=2, color_type=2, bit_depth=8, pixel_bytes=pixels[:-1])
        self.assertFalse((self.dir / "short.png").exists())
        with self.assertRaisesRegex(ValueError, "^Pixel payload has 0 bytes, expected -3$"):
            H._write_png(self.dir / "neg.png", width=-1, height=1, color_type=2, bit_depth=8, pixel_bytes=b"")
        with self.assertRaisesRegex(ValueError, "expected 18446744073709551616$"):
            H._write_png(self.dir / "huge.png", width=2**62, height=2, color_type=0, bit_depth=16, pixel_bytes=b"")
        with self.assertRaises(struct.error):
            H._write_png(self.dir / "ct.png", width=1, height=1, color_type=300, bit_depth=8, pixel_bytes=b"x")

    def test_reader_refusals_and_error_kinds(self):
        ihdr = chunk(b"IHDR", struct.pack(">IIBBBBB", 1, 1, 8, 0, 0, 0, 0))
        idat = chunk(b"IDAT", zlib.compress(b"\0\x42"))
        end = chunk(b"IEND", b"")
        good = H.PNG_SIGNATURE + ihdr + idat + end
        (self.dir / "good.png").write_bytes(good)
        self.assertEqual(H._read_png(self.dir / "good.png"), (1, 1, 0, 8, b"\x42"))
        bad_crc = bytearray(chunk(b"tEXt", b"k\0v"))
        bad_crc[-1] ^= 1
        cases = [
            (b"GIF89a", ValueError, "VESK-HS/1 only supports lossless PNG surfaces"),
            (H.PNG_SIGNATURE + ihdr + bytes(bad_crc) + idat + end, ValueError, "PNG chunk CRC mismatch: tEXt"),
            (H.PNG_SIGNATURE + end + ihdr, ValueError, "PNG is missing IHDR metadata"),
            (H.PNG_SIGNATURE + ihdr + chunk(b"IDAT", zlib.compress(b"\0\x42\x43")) + end, ValueError,
             "PNG IDAT inflates beyond the declared raster size (possible image bomb)"),
            (H.PNG_SIGNATURE + ihdr + chunk(b"IDAT", zlib.compress(b"\x05\x42")) + end, ValueError,
             "Unsupported PNG filter type: 5"),
            (H.PNG_SIGNATURE + ihdr[:10], struct.error, "unpack requires a buffer of 4 bytes"),
            (H.PNG_SIGNATURE + chunk(b"IHDR", b"short"), struct.error, "unpack requires a buffer of 13 bytes"),
            (H.PNG_SIGNATURE + ihdr + chunk(b"IDAT", b"not zlib") + end, zlib.error, "Error -3 while decompressing"),
        ]
        for i, (data, kind, message) in enumerate(cases):
            path = self.dir / f"bad{i}.png"
            path.write_bytes(data)
            with self.assertRaises(kind) as caught:
                H._read_png(path)
            self.assertTrue(str(caught.exception).startswith(message), (message, str(caught.exception)))
        with self.assertRaises(FileNotFoundError):
            H._read_png(self.dir / "missing.png")

    def test_helpers(self):
        self.assertEqual(H._bounded_inflate(zlib.compress(b"abc"), 3), b"abc")
        with self.assertRaisesRegex(ValueError, "possible image bomb"):
            H._bounded_inflate(zlib.compress(b"abcd"), 3)
        self.assertEqual(H._paeth(1, 2, 1), 2)
        self.assertEqual(H._paeth(10, 10, 10), 10)
        self.assertEqual(H._unfilter_png(b"\x01\x01\x01", 2, 1, 1, 2), b"\x01\x02")


class SurfaceOperations(SurfaceTestCase):
    def test_golden_encode_and_round_trip(self):
        artifact = H.encode_surface(b"hello", self.dir / "five.png")
        self.assertIsInstance(artifact, H.SurfaceArtifact)
        self.assertEqual((artifact.width, artifact.height, artifact.capacity_bytes), (9, 9, 243))
        self.assertEqual(artifact.overhead_bytes, 14 + 222)
        self.assertEqual(artifact.to_dict()["capacity_used_ratio"], 0.020576)
        self.assertEqual(artifact.payload_sha256, hashlib.sha256(b"hello").hexdigest())
        self.assertEqual(artifact.surface_bytes, (self.dir / "five.png").stat().st_size)
        decoded = H.decode_surface(str(self.dir / "five.png"))
        self.assertEqual(decoded.payload, b"hello")
        self.assertEqual(decoded.text, "hello")
        self.assertEqual(decoded.metadata["contract"], "direct_read_visual_container")
        self.assertEqual(list(decoded.metadata), ["contract", "format", "mode", "payload_bytes", "payload_format",
                                                  "payload_sha256", "source_ref"])

    def test_every_mode_and_source_ref(self):
        payload = bytes(range(256)) * 3
        for mode in H.SURFACE_MODES:
            path = self.dir / f"{mode}.png"
            artifact = H.encode_surface(payload, path, mode=mode, source_ref="sé/ref")
            self.assertEqual(artifact.mode, "rgb24" if mode == "rgb" else mode)
            self.assertEqual(artifact.source_ref, "sé/ref")
            self.assertIn(b'"source_ref":"s\\u00e9/ref"', self._header_bytes(path))
            decoded = H.decode_surface(path)
            self.assertEqual(decoded.payload, payload)
            self.assertEqual(decoded.metadata["source_ref"], "sé/ref")
            self.assertEqual(H.verify_surface(path).ok, True)

    def _header_bytes(self, path):
        width, height, color_type, bit_depth, pixels = H._read_png(path)
        container = H._bits_to_bytes(pixels) if color_type == 0 else pixels
        (length,) = struct.unpack(">I", container[10:14])
        return container[14:14 + length]

    def test_admission_errors_write_nothing(self):
        path = self.dir / "refused.png"
        with self.assertRaisesRegex(ValueError, "^Unsupported holographic surface mode: RGB24$"):
            H.encode_surface(b"x", path, mode="RGB24")
        with self.assertRaisesRegex(ValueError, "^Unsupported holographic payload format: mirl$"):
            H.encode_surface(b"x", path, payload_format="mirl")
        with Env("VESK_SURFACE_MAX_PAYLOAD_BYTES", "10"):
            H.encode_surface(b"x" * 10, self.dir / "ten.png")
            with self.assertRaisesRegex(ValueError, "^Holographic surface payload exceeds configured limit: "
                                                    "11 bytes > 10 bytes$"):
                H.encode_surface(b"x" * 11, path)
        self.assertFalse(path.exists())
        self.assertEqual(H.encode_surface(b"\xff", path, payload_format="MIRL").payload_format, "MIRL")

    def test_paths_directories_jpeg_and_replacement(self):
        messy = str(self.dir) + "//new/./dir/s.png"
        artifact = H.encode_surface(b"one", messy)
        self.assertEqual(artifact.path, str(self.dir / "new" / "dir" / "s.png"))
        H.encode_surface(b"two", pathlib.Path(messy))
        self.assertEqual(H.decode_surface(messy).payload, b"two")
        self.assertEqual(sorted(os.listdir(self.dir / "new" / "dir")), ["s.png"])
        for name in ("x.JPG", "x.jpeg"):
            with self.assertRaisesRegex(ValueError, "^VESK-HS/1 refuses lossy JPEG surfaces for exact memory$"):
                H.decode_surface(self.dir / name)

    def test_verify_and_inspect(self):
        missing = str(self.dir) + "//missing.png"
        result = H.verify_surface(missing)
        self.assertFalse(result.ok)
        self.assertEqual(result.path, missing)
        self.assertEqual(result.errors, [f"[Errno 2] No such file or directory: '{self.dir / 'missing.png'}'"])
        self.assertEqual(result.to_dict()["status"], "FAIL")

        path = self.dir / "ok.png"
        H.encode_surface(b"CLM|c1|{}", path, source_ref="doc")
        info = H.inspect_surface(path)
        self.assertEqual(list(info), ["format", "path", "mode", "payload_format", "payload_bytes", "payload_sha256",
                                      "surface_sha256", "surface_bytes", "width", "height", "capacity_bytes",
                                      "overhead_bytes", "capacity_used_ratio", "source_ref", "metadata"])
        self.assertEqual(info["payload_format"], "MIRL")
        self.assertIsNone(info["overhead_bytes"])
        self.assertEqual(info["surface_sha256"], hashlib.sha256(path.read_bytes()).hexdigest())
        self.assertEqual(info["source_ref"], "doc")
        ok = H.verify_surface(path)
        self.assertEqual(ok.to_dict()["status"], "PASS")
        self.assertEqual(ok.actual_sha256, ok.payload_sha256)

        # A tampered digest: the payload is refused everywhere but verify.
        header = json.dumps({"format": "VESK-HS/1", "mode": "rgb24", "payload_bytes": 3, "payload_format": "bytes",
                             "payload_sha256": "0" * 64}).encode()
        container = H.SURFACE_MAGIC_BYTES + struct.pack(">I", len(header)) + header + b"abc"
        w, h, pixels, ct, bd, _ = H._container_to_pixels(container, "rgb24")
        H._write_png(self.dir / "bad.png", w, h, ct, bd, pixels)
        message = f"Holographic surface hash mismatch: expected {'0' * 64}, got {hashlib.sha256(b'abc').hexdigest()}"
        with self.assertRaises(ValueError) as caught:
            H.decode_surface(self.dir / "bad.png")
        self.assertEqual(str(caught.exception), message)
        self.assertEqual(H.verify_surface(self.dir / "bad.png").errors, [message])
        with self.assertRaises(ValueError):
            H.inspect_surface(self.dir / "bad.png")


class QueryAndReader(SurfaceTestCase):
    def test_readable_document_query_context_and_reader(self):
        text = "The cache keeps hot records.\n\nCache eviction runs hourly.   \n\nUnrelated words here.\n"
        doc = L.compress_text_readable(text, source_ref="local://doc")
        path = str(self.dir) + "//doc.png"
        H.encode_surface(doc.machine_text.encode(), path)
        result = H.query_surface(path, "cache", limit=2)
        self.assertEqual(result.source_path, path)
        self.assertEqual(result.payload_format, "VESK-RC/1")
        self.assertEqual(result.hits, L.query_readable_compressed(doc.machine_text, "cache", limit=2).to_dict()["hits"])
        context = H.context_surface(path, "cache", budget=600)
        self.assertEqual(list(context), ["format", "source_path", "payload_format", "query", "context"])
        self.assertEqual(list(context["context"]), ["mode", "lens", "budget", "snippets", "token_cost"])
        self.assertEqual(context["context"]["budget"], 600)
        snippets = context["context"]["snippets"]
        self.assertEqual(snippets, [s.rstrip() for s in snippets])
        self.assertEqual(context["context"]["token_cost"], sum(max(1, len(s) // 4) for s in snippets))

        reader = H.HolographicReader(path)
        self.assertEqual(reader.path, pathlib.Path(path))
        self.assertEqual(reader.query("cache", limit=2).source_path, str(self.dir / "doc.png"))
        self.assertEqual(reader.read().payload, doc.machine_text.encode())
        self.assertTrue(reader.verify().ok)
        self.assertEqual(reader.context("cache")["context"]["budget"], 1200)

        missing = H.HolographicReader(self.dir / "missing.png")
        self.assertFalse(missing.verify().ok)
        with self.assertRaises(FileNotFoundError):
            missing.read()

    def test_mirl_records_query_and_context(self):
        import vesk_runtime.mirl as M
        import vesk_runtime.pack as P
        import vesk_runtime.retrieval as R

        stamp = '"created_at":"2025-01-01T00:00:00+00:00","updated_at":"2025-01-01T00:00:00+00:00"'
        text = ('CLM|clm:cache|{"attrs":{"object":"every hour, caf\\u00e9 included","predicate":"evicts",'
                '"subject":"cache"},' + stamp + '}\n\n'
                'CLM|clm:db|{"attrs":{"object":"records","predicate":"stores","subject":"database"},' + stamp + '}\n')
        path = str(self.dir) + "//records.png"
        self.assertEqual(H.encode_surface(text.encode(), path).payload_format, "MIRL")
        expected = R.search_batch(M.IRBatch.from_text(text), query="cache eviction", limit=3).to_dict()
        result = H.query_surface(path, "cache eviction", limit=3)
        self.assertEqual(result.source_path, path)
        self.assertEqual(result.payload_format, "MIRL")
        self.assertEqual(result.hits, [
            {"record_id": c["record"]["id"], "record_type": c["record"]["kind"], "score": c["score"],
             "text": json.dumps(c["record"], sort_keys=True), "reasons": c["reasons"] or []}
            for c in expected["candidates"]])
        self.assertEqual(result.hits[0]["record_id"], "clm:cache")
        self.assertIn("caf\\u00e9", result.hits[0]["text"])

        context = H.HolographicReader(path).context("cache eviction", budget=600)
        self.assertEqual(context["source_path"], str(self.dir / "records.png"))
        records = [M.MIRLRecord.from_dict(c["record"]) for c in expected["candidates"]]
        pack = P.pack_records(records, lens="holographic", budget=600, mode="context").to_dict()
        got = dict(context["context"])
        got.pop("created_at")
        pack.pop("created_at")
        self.assertEqual(got, pack)

    def test_other_formats_cannot_be_queried(self):
        path = self.dir / "lx.png"
        H.encode_surface(b"VESK-LX/1 data", path)
        for call in (lambda: H.query_surface(path, "q"), lambda: H.context_surface(path, "q")):
            with self.assertRaisesRegex(ValueError, "^Surface query requires MIRL or VESK-RC/1 payloads, got VESK-LX/1$"):
                call()


if __name__ == "__main__":
    unittest.main()
