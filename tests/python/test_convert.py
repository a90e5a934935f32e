"""Values and records crossing the boundary: conversions keep the host's
behaviours (identity of shared maps, copies, the host's own errors), dict
keys that collide as JSON text are refused, wide dicts convert in linear
time, and paths with undecodable bytes reach the file system as the host
encodes them."""
import gc
import json
import os
import tempfile
import unittest

from vesk_runtime import IRBatch, MIRLRecord, RecordKind, Status
from vesk_runtime.mirl import _convert_records
from vesk_runtime.pool import ConnectionPool
from vesk_runtime.storage import SQLiteStore, _prepare_private_database

T = "2025-03-04T05:06:07+00:00"


def rec(id_, kind=RecordKind.CLM, **fields):
    fields.setdefault("created_at", T)
    fields.setdefault("updated_at", T)
    return MIRLRecord(id_, kind, **fields)


class RecordConversionTest(unittest.TestCase):
    def test_round_trip_gives_equal_new_records(self):
        records = [
            rec("clm:1", attrs={"subject": "ent:a", "nested": {"k": [1, 2.5, None, True, "é\ud800"]}},
                prov=["p:1"], evidence=["span:1", "span:2"], ext={"x": {"y": []}}, conf=0.25, t0="a", t1=None),
            rec("ent:1", RecordKind.ENT, ns=None, scope="user", ver=None, status=Status.OBSERVED),
            rec("raw:1", "RAW", status="observed", attrs={"n": -(2 ** 63), "u": 2 ** 64 - 1, "f": float("inf")}),
        ]
        out = _convert_records(records)
        self.assertEqual(out, records)
        for old, new in zip(records, out):
            self.assertIs(type(new), MIRLRecord)
            self.assertIsNot(new.attrs, old.attrs)
            self.assertIsNot(new.prov, old.prov)
            self.assertIs(new.kind, RecordKind(old.kind))
            # The new record behaves as one built by its constructor.
            self.assertIs(new.to_dict()["attrs"], new.attrs)
            self.assertIs(new.to_dict()["ext"], new.ext)
            self.assertIsNot(new.to_dict()["prov"], new.prov)
            self.assertEqual(vars(new), vars(MIRLRecord(**vars(new))))
        self.assertIsInstance(out[2].status, Status)
        self.assertIs(out[2].kind, RecordKind.RAW)

    def test_records_of_any_shape_convert_through_attributes(self):
        class Subclass(MIRLRecord):
            @property
            def ns(self):
                return "computed.ns"

            @ns.setter
            def ns(self, value):
                pass

        class Plain:
            pass

        plain = Plain()
        for key, value in vars(rec("clm:p", attrs={"a": 1})).items():
            setattr(plain, key, value)
        sub = Subclass("clm:s", RecordKind.CLM, created_at=T, updated_at=T)
        out = _convert_records([sub, plain])
        self.assertEqual(out[0].ns, "computed.ns")
        self.assertEqual(out[1].attrs, {"a": 1})
        deleted = rec("clm:d")
        del deleted.scope  # the class default shows through, as attribute lookup finds it
        self.assertEqual(_convert_records([deleted])[0].scope, "project")

    def test_conversion_errors_are_the_hosts(self):
        cases = [
            (rec("clm:x", attrs={"k": object()}), TypeError, "Object of type object is not JSON serializable"),
            (rec("clm:x", attrs={(1, 2): 1}), TypeError, "keys must be str, int, float, bool or None, not tuple"),
            (rec(7), TypeError, "id must be a string, not int"),
            (rec("clm:x", kind="NOPE"), ValueError, "'NOPE' is not a valid RecordKind"),
            (rec("clm:x", conf="high"), ValueError, None),
            (rec("clm:x", prov=[1]), TypeError, "prov must hold strings, not int"),
        ]
        for record, error, message in cases:
            with self.subTest(record=record):
                with self.assertRaises(error) as caught:
                    _convert_records([record])
                if message:
                    self.assertEqual(str(caught.exception), message)
        # Integers beyond 64 bits are carried exactly, as the host carries them.
        self.assertEqual(_convert_records([rec("clm:x", attrs={"k": 2 ** 70})])[0].attrs, {"k": 2 ** 70})
        loop = {}
        loop["self"] = loop
        with self.assertRaisesRegex(ValueError, "Circular reference detected"):
            _convert_records([rec("clm:x", attrs=loop)])

    def test_shared_but_not_circular_values_convert(self):
        shared = {"k": [1, 2]}
        out = _convert_records([rec("clm:x", attrs={"a": shared, "b": shared, "c": [shared, shared]})])
        self.assertEqual(out[0].attrs, {"a": shared, "b": shared, "c": [shared, shared]})


class DictKeyTest(unittest.TestCase):
    def test_keys_written_as_json_does(self):
        record = rec("clm:k", attrs={3: "i", 2.5: "f", True: "t", None: "n", float("nan"): "x", "s": "s"})
        payload = json.loads(record.to_text_line().split("|", 2)[2])
        self.assertEqual(payload["attrs"], {"3": "i", "2.5": "f", "true": "t", "null": "n", "NaN": "x", "s": "s"})

    def test_keys_colliding_as_text_raise_the_sorted_writers_type_error(self):
        # The host's sorted JSON writer fails on such a dict with exactly this
        # error; writing one of the two values only would lose data.
        cases = [({1: "a", "1": "b"}, "'<' not supported between instances of 'str' and 'int'"),
                 ({"1": "b", 1: "a"}, "'<' not supported between instances of 'int' and 'str'"),
                 ({None: 1, "null": 2}, "'<' not supported between instances of 'str' and 'NoneType'"),
                 ({"x": 0, 2.5: 1, "2.5": 2}, "'<' not supported between instances of 'str' and 'float'"),
                 ({False: 1, "false": 2}, "'<' not supported between instances of 'str' and 'bool'")]
        for attrs, message in cases:
            with self.subTest(attrs=attrs):
                for write in (lambda: rec("clm:k", attrs=attrs).to_text_line(),
                              lambda: IRBatch([rec("clm:k", ext={"deep": [attrs]})]).to_text(),
                              lambda: _convert_records([rec("clm:k", attrs=attrs)])):
                    with self.assertRaises(TypeError) as caught:
                        write()
                    self.assertEqual(str(caught.exception), message)
                if len(attrs) == 2:
                    with self.assertRaises(TypeError) as host:
                        json.dumps(attrs, sort_keys=True)
                    self.assertEqual(str(host.exception), message)

    def test_wide_dict_keeps_its_order_and_every_key(self):
        wide = {f"k{i}": i for i in range(50_000, 0, -1)}
        wide[7] = "seven"
        out = _convert_records([rec("clm:w", attrs=wide)])[0].attrs
        self.assertEqual(list(out), [str(k) for k in wide])
        line = rec("clm:w", attrs={f"k{i}": i for i in range(100_000)}).to_text_line()
        self.assertEqual(len(json.loads(line.split("|", 2)[2])["attrs"]), 100_000)


class IntegerArgumentTest(unittest.TestCase):
    def test_out_of_range_integers_raise_overflow_error(self):
        line = rec("clm:1").to_text_line()
        calls = [lambda: MIRLRecord.from_text_line(line, 2 ** 70),
                 lambda: SQLiteStore(":memory:", 2 ** 70),
                 lambda: ConnectionPool(lambda: None, 2 ** 70)]
        for call in calls:
            with self.assertRaises(OverflowError):
                call()
        with SQLiteStore(":memory:") as store:
            for call in (lambda: store.load_ir(limit=2 ** 70), lambda: store.load_ir(offset=-(2 ** 70)),
                         lambda: store.list_namespaces(limit=2 ** 64)):
                with self.assertRaises(OverflowError):
                    call()
            with self.assertRaisesRegex(OverflowError, "Python int too large to convert to SQLite INTEGER"):
                store.list_namespaces(limit=2 ** 64)
        self.assertEqual(MIRLRecord.from_text_line(line, 2 ** 62).id, "clm:1")


class PathTest(unittest.TestCase):
    def test_surrogate_escaped_paths_name_the_hosts_bytes(self):
        with tempfile.TemporaryDirectory() as tmp:
            name = os.path.join(tmp, "store-\udcff.db")
            with SQLiteStore(name) as store:
                self.assertEqual(store.path, name)
                report = store.persist_ir(IRBatch([rec("clm:1")]))
                self.assertEqual(report.store_path, name)
                self.assertEqual(store.load_ir().records[0].id, "clm:1")
            self.assertIn(os.fsencode("store-\udcff.db"), os.listdir(os.fsencode(tmp)))
            other = os.path.join(tmp, "other-\udcfe.db")
            _prepare_private_database(other)
            self.assertTrue(os.path.isfile(os.fsencode(other)))
            with self.assertRaises(ValueError):
                SQLiteStore(os.path.join(tmp, "nul\0.db"))


if __name__ == "__main__":
    unittest.main()
