import re
import unittest

from vesk_runtime import dsl
from vesk_runtime.dsl import compile_dsl
from vesk_runtime.mirl import IRBatch, MIRLRecord, RecordKind, Status

EXAMPLE = """\
entity service "Billing Gateway" as ent:gw
claim clm:role:
  subject ent:gw
  predicate runs_in
  object "west region"
  confidence 0.9
  evidence [span:1, span:2]
state sta:gw:
  target ent:gw
  field level 3
pack pack:gw:
  include clm:role
  mode exact
"""


class CompileDslTest(unittest.TestCase):
    def test_worked_example(self):
        batch = compile_dsl(EXAMPLE)
        self.assertIsInstance(batch, IRBatch)
        ent, clm, sta, pack = batch.records
        for r in batch.records:
            self.assertIsInstance(r, MIRLRecord)
            self.assertEqual((r.ns, r.scope, r.status), ("local.default", "project", Status.ASSERTED))
            self.assertEqual(r.prov, [])
        self.assertEqual((ent.kind, ent.id), (RecordKind.ENT, "ent:gw"))
        self.assertEqual(list(ent.attrs.items()), [("entity_type", "service"), ("label", "Billing Gateway")])
        self.assertEqual((clm.kind, clm.id, clm.conf), (RecordKind.CLM, "clm:role", 0.9))
        self.assertEqual(clm.attrs, {"subject": "ent:gw", "predicate": "runs_in", "object": "west region"})
        self.assertEqual(clm.evidence, ["span:1", "span:2"])
        self.assertEqual(sta.attrs, {"target": "ent:gw", "fields": {"level": 3}})
        self.assertIs(type(sta.attrs["fields"]["level"]), int)
        self.assertEqual(list(pack.attrs.items()), [
            ("mode", "exact"), ("lens", "general"), ("budget", 512), ("refs", ["clm:role"]), ("payload", {}),
            ("reversible", True), ("token_cost", 0), ("profile", "default")])
        self.assertEqual(len({clm.created_at, sta.created_at, pack.created_at}), 1)
        self.assertEqual(pack.created_at, pack.updated_at)

    def test_signature_defaults(self):
        batch = compile_dsl("claim c:", "acme.ns", scope="user")
        self.assertEqual((batch.records[0].ns, batch.records[0].scope), ("acme.ns", "user"))
        batch = compile_dsl(text="claim c:")
        self.assertEqual((batch.records[0].ns, batch.records[0].scope), ("local.default", "project"))
        self.assertEqual(compile_dsl("").records, [])

    def test_errors(self):
        cases = [
            ("subject x", ValueError, "Unexpected DSL line outside block: subject x"),
            ("claim c:\n subject x  ", ValueError, "Block field must be indented:  subject x"),
            ("claim c:\n  subject\tx", ValueError, "Invalid field line: subject\tx"),
            ("state s:\n  field name", ValueError, "field entries require key and value: field name"),
            ("claim c:\n  status \"Observed\"", ValueError, "'Observed' is not a valid Status"),
            ("claim c:\n  confidence high", ValueError, "could not convert string to float: 'high'"),
            ("span s:\n  start abc", ValueError, "invalid literal for int() with base 10: 'abc'"),
            ("claim c:\n  conf [1]", TypeError, None),
            ("state s:\n  fields 5\n  field a 1", TypeError, "'int' object does not support item assignment"),
        ]
        for text, exc, message in cases:
            with self.subTest(text=text):
                with self.assertRaises(exc) as ctx:
                    compile_dsl(text)
                if message is not None:
                    self.assertEqual(str(ctx.exception), message)
        with self.assertRaises(TypeError):
            compile_dsl(None)


class ReadingStepsTest(unittest.TestCase):
    def test_patterns(self):
        self.assertIsInstance(dsl.ENTITY_RE, re.Pattern)
        self.assertEqual(dsl.ENTITY_RE.pattern, r'^entity\s+(\w+)\s+"([^"]+)"\s+as\s+(\S+)$')
        self.assertEqual(dsl.BLOCK_RE.pattern, r"^(claim|state|pack|retrieve|raw|span|rel|symbol)\s+(\S+):$")

    def test_scalars(self):
        cases = [("42", 42), ("0.9", 0.9), ("-7", -7), ("+7", "+7"), ("1e3", "1e3"), (".5", ".5"),
                 ("OBSERVED", "observed"), ('"42"', "42"), ('"', ""), ("[a, b]", ["a", "b"]), ("[ ]", []),
                 ("[a,,b]", ["a", "", "b"]), ("[[a]]", [["a"]]), ("true", "true")]
        for text, expected in cases:
            with self.subTest(text=text):
                value = dsl._parse_scalar(text)
                self.assertEqual(value, expected)
                self.assertIs(type(value), type(expected))
        self.assertTrue(dsl._is_int_literal("-12"))
        self.assertFalse(dsl._is_float_literal("5."))

    def test_parse_field_and_blocks(self):
        self.assertEqual(dsl._parse_field("field level 3"), ("field", ("level", 3)))
        self.assertEqual(dsl._parse_field("object hello   world"), ("object", "hello   world"))
        blocks = dsl._parse_blocks("pack p:\n  include a\n  include [b]\nstate s:\n  field k 1\n  field k 2")
        self.assertEqual(blocks, [dsl.ParsedBlock("pack", "p", {"include": ["a", ["b"]]}),
                                  dsl.ParsedBlock("state", "s", {"fields": {"k": 2}})])
        self.assertEqual(blocks[0].kind, "pack")

    def test_block_to_record_and_ensure_list(self):
        block = dsl.ParsedBlock("retrieve", "f", {"lens": 5, "op": "drop"})
        record = dsl._block_to_record(block, "n", "s", "2025-01-01T00:00:00+00:00")
        self.assertEqual(record.kind, RecordKind.FLOW)
        self.assertEqual(record.attrs, {"op": "search", "query": None, "lens": 5, "budget": 10})
        self.assertEqual((record.created_at, record.updated_at), ("2025-01-01T00:00:00+00:00",) * 2)
        self.assertEqual(dsl._ensure_list(None), [])
        self.assertEqual(dsl._ensure_list([1, 2.0]), ["1", "2.0"])
        self.assertEqual(dsl._ensure_list("x"), ["x"])


if __name__ == "__main__":
    unittest.main()


class BigIntegerDslTest(unittest.TestCase):
    def test_integer_literals_beyond_64_bits_are_exact_ints(self):
        batch = compile_dsl("pack p:\n  budget 99999999999999999999\nspan s:\n  start -1%s\n" % ("0" * 30))
        self.assertEqual(batch.records[0].attrs["budget"], 99999999999999999999)
        self.assertEqual(batch.records[1].attrs["start"], -10 ** 30)
        self.assertIn('"budget":99999999999999999999', batch.records[0].to_text_line())
