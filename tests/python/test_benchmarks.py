"""The benchmark harness through the host surface: statistics and hash
goldens, fixtures, stamps, advice, the suite summary, gate checks and the
default gate, the run diff, the renderers, the suite runner with families
registered by the test, stored runs, holdout bundle files, and the
runtime's benchmark operations."""
import hashlib
import json
import os
import pathlib
import sys
import tempfile
import types
import unittest

from vesk_runtime import benchmarks as b
from vesk_runtime.runtime import VeskRuntime


def stamped(case_id, status="PASS", **metrics):
    return b._stamp_case_hash(
        {
            "case_id": case_id,
            "status": status,
            "metrics": metrics,
            "trace": {},
            "debug_flags": [],
            "improvement_loop": [],
        }
    )


def family(name, cases, **summary):
    return {"family": name, "summary": summary, "cases": cases, "improvement_loop": []}


# Family summaries that meet every threshold of the default gate.
PASSING_SUMMARIES = {
    "lossless": {"pass_rate": 1.0, "exactness_rate": 1.0, "worst_case_savings": 0.4},
    "readable": {
        "pass_rate": 1.0,
        "exactness_rate": 1.0,
        "direct_text_exact_rate": 1.0,
        "direct_read_equivalence_rate": 1.0,
        "direct_query_exactness_rate": 1.0,
    },
    "surface": {
        k: 1.0
        for k in (
            "pass_rate",
            "surface_exact_rate",
            "payload_hash_match_rate",
            "direct_query_exactness_rate",
            "stored_lookup_rate",
            "stored_query_exactness_rate",
            "repair_success_rate",
            "repair_query_exactness_rate",
        )
    },
    "retrieval": {
        "pass_rate": 1.0,
        "hybrid_recall_at_k": 1.0,
        "machine_hybrid_recall_at_k": 1.0,
        "exact_pack_reversible_rate": 1.0,
    },
    "embedding": {"pass_rate": 1.0, "top1_rate": 1.0, "min_margin": 0.2},
    "long_context": {
        "pass_rate": 1.0,
        "hit_rate": 1.0,
        "prompt_contains_rate": 1.0,
        "avg_prompt_token_savings_vs_records": 0.5,
    },
    "persistence": {"pass_rate": 1.0, "durability_rate": 1.0},
    "agent_tasks": {"pass_rate": 1.0, "task_success_rate": 1.0, "avg_prompt_token_savings_vs_records": 0.5},
}


def sealed(report):
    report = dict(report)
    report["bundle_hash"] = b._hash_payload(report, "bundle_hash")
    return report


def full_report(cases_per_family=3):
    families = {}
    for name in b.BENCHMARK_SUITES:
        cases = [stamped(f"{name}-{i}", roundtrip_match=True) for i in range(cases_per_family)]
        families[name] = family(name, cases, **PASSING_SUMMARIES[name])
    return sealed(
        {
            "manifest": {"run_id": "bench:000000000001", "executed_suites": list(families)},
            "summary": b._build_suite_summary(families),
            "families": families,
            "improvement_loop": b._aggregate_family_actions(families),
        }
    )


class Statistics(unittest.TestCase):
    def test_figures(self):
        table = [
            (b._ratio(1, 3), 0.333333),
            (b._ratio(2, 3), 0.666667),
            (b._ratio(3, 0), 0.0),
            (b._ratio(5, -1), 0.0),
            (b._average([]), 0.0),
            (b._average(["x", None]), 0.0),
            (b._average([True, False, 1]), 0.666667),
            (b._average(x for x in [1, "2", 3]), 2.0),
            (b._percentile([], 0.5), 0.0),
            (b._percentile([0.8, 0.2], 0.5), 0.2),
            (b._percentile([4, 1, 3, 2], 0.5), 3.0),
            (b._percentile([1, 2, 3, 4, 5, 6], 0.5), 3.0),
            (b._percentile([0.5], 0.95), 0.5),
            (b._percentile(["a", 0.3, None], 0.5), 0.3),
            (b._percentile([0.12345678], 0.5), 0.123457),
            (b._percentile(list(range(10)), 0.95), 9.0),
            (b._savings_ratio(0, 5), 0.0),
            (b._savings_ratio(100, 25), 0.75),
            (b._savings_ratio(100, 150), -0.5),
            (b._log2(2), 1.0),
            (b._log2(1), 0.0),
        ]
        for got, want in table:
            self.assertEqual(got, want)
            self.assertIs(type(got), float)
        self.assertEqual(b._numeric_metric(True), 1.0)
        self.assertEqual(b._numeric_metric(3), 3.0)
        self.assertIsNone(b._numeric_metric("0.9"))
        self.assertIsNone(b._numeric_metric(None))
        with self.assertRaises(ValueError):
            b._log2(0)
        with self.assertRaises(IndexError):
            b._percentile([1, 2], 1.5)

    def test_ndcg(self):
        table = [
            (["a"], ["a"], 1.0),
            (["b", "a"], ["a"], 0.63093),
            (["b", "a"], ["a", "b"], 1.0),
            (["x", "a", "b"], ["a", "b"], 0.693426),
            (["x", "y", "a"], ["a"], 0.5),
            (["a", "x", "y", "z"], ["a"], 1.0),
            (["a"], ["a", "b", "c"], 1.0),
            (["a", "a"], ["a"], 1.63093),
            (["a", "b"], ["a", "a"], 0.613147),
            (["x"], ["a"], 0.0),
            ([], ["a"], 0.0),
            (["a"], [], 0.0),
        ]
        for ranked, expected, want in table:
            self.assertEqual(b._ndcg_at_k(ranked, expected), want, (ranked, expected))


class Hashing(unittest.TestCase):
    def test_golden_text(self):
        payload = {"status": "PASS", "metrics": {"b": 1.0, "a": 1e-05}, "flags": [True, None], "case_hash": "x"}
        text = '{"flags":[true,null],"metrics":{"a":1e-05,"b":1.0},"status":"PASS"}'
        self.assertEqual(b._hash_payload(payload, "case_hash"), hashlib.sha256(text.encode()).hexdigest())
        # An ignore key the payload lacks hashes the whole payload.
        whole = '{"case_hash":"x","flags":[true,null],"metrics":{"a":1e-05,"b":1.0},"status":"PASS"}'
        self.assertEqual(b._hash_payload(payload, "nothing"), hashlib.sha256(whole.encode()).hexdigest())

    def test_escapes_and_key_order(self):
        for value, text in [
            ("\u00e9", '{"t":"\\u00e9"}'),
            ("\U0001f600", '{"t":"\\ud83d\\ude00"}'),
            ("a/b\x7f\t", '{"t":"a/b\\u007f\\t"}'),
        ]:
            self.assertEqual(b._hash_payload({"t": value}, "x"), hashlib.sha256(text.encode()).hexdigest())
        order = '{"Z":1,"_":2,"a":3,"\\u00c9":4}'
        self.assertEqual(
            b._hash_payload({"\u00c9": 4, "a": 3, "_": 2, "Z": 1}, "x"), hashlib.sha256(order.encode()).hexdigest()
        )
        # 1 and 1.0 hash differently; nested keys of the ignored name stay.
        self.assertNotEqual(b._hash_payload({"v": 1}, "x"), b._hash_payload({"v": 1.0}, "x"))
        self.assertNotEqual(b._hash_payload({"n": {"case_hash": 1}}, "case_hash"), b._hash_payload({"n": {}}, "case_hash"))
        with self.assertRaises(TypeError):
            b._hash_payload({"v": b"bytes"}, "x")

    def test_stamping(self):
        case = {"case_id": "c1", "status": "PASS", "metrics": {"m": 1}}
        s = b._stamp_case_hash(case)
        self.assertNotIn("case_hash", case)
        self.assertEqual(list(s), ["case_id", "status", "metrics", "case_hash"])
        self.assertEqual(b._stamp_case_hash(s), s)
        reordered = {"metrics": {"m": 1}, "case_hash": "old", "status": "PASS", "case_id": "c1"}
        again = b._stamp_case_hash(reordered)
        self.assertEqual(again["case_hash"], s["case_hash"])
        self.assertEqual(list(again)[1], "case_hash")  # replaced in place

    def test_references(self):
        self.assertEqual(
            b._run_ref({}),
            {"run_id": None, "created_at": None, "fixture_scope": "public", "executed_suites": [], "bundle_hash": None},
        )
        self.assertEqual(b._run_ref({"manifest": {"fixture_scope": None}})["fixture_scope"], None)
        self.assertEqual(
            b._case_ref({"case_id": "c1"}), {"family": None, "case_id": "c1", "case_hash": None, "status": None}
        )


class Fixtures(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.root = pathlib.Path(self.dir.name)

    def tearDown(self):
        self.dir.cleanup()

    def test_layout(self):
        root = b.BENCHMARK_ROOT.parent
        self.assertTrue(b.BENCHMARK_ROOT.is_absolute())
        self.assertEqual(b.FIXTURE_ROOT, root / "benchmarks" / "fixtures")
        self.assertEqual(b.HOLDOUT_FIXTURE_ROOT, b.FIXTURE_ROOT / "holdout")
        self.assertEqual(b.HOLDOUT_RUN_ROOT, root / "benchmarks" / "runs" / "holdout")
        self.assertEqual(b.RETRIEVAL_FIXTURE_PATH, root / "docs" / "retrieval_gold_fixtures.json")
        self.assertEqual(b.LOSSLESS_DEMO_PATH, root / "tools" / "lossless_demo_input.txt")
        self.assertEqual(b._holdout_fixture_path(b.RETRIEVAL_FIXTURE_PATH), b.HOLDOUT_FIXTURE_ROOT / "retrieval_gold_fixtures.json")
        self.assertEqual(b._fixture_for_family("embedding", holdout=False), b._fixture_for_family("retrieval", holdout=False))
        self.assertEqual(b._fixture_for_family("agent_tasks", holdout=True), b.HOLDOUT_FIXTURE_ROOT / "agent_tasks.json")
        with self.assertRaises(KeyError):
            b._fixture_for_family("persistence", holdout=False)
        self.assertEqual(b._validate_suite_name("persistence"), "persistence")
        for bad in ("all", "Lossless", " lossless"):
            with self.assertRaisesRegex(ValueError, "^Unsupported benchmark suite: "):
                b._validate_suite_name(bad)
        self.assertNotIn("persistence", b.HOLDOUT_BENCHMARK_SUITES)
        self.assertEqual(len(b.BENCHMARK_SUITES), 8)

    def test_load_fixture(self):
        fallback = [{"name": "builtin"}]
        missing = self.root / "missing.json"
        self.assertIs(b._load_json_fixture(missing, fallback), fallback)
        with self.assertRaises(ValueError) as cm:
            b._load_json_fixture(missing, fallback, require_exists=True)
        self.assertEqual(str(cm.exception), f"Required benchmark fixture is missing: {missing}")
        bom = self.root / "bom.json"
        bom.write_bytes(b"\xef\xbb\xbf" + json.dumps({"k": "\u00e9"}).encode())
        self.assertEqual(b._load_json_fixture(bom, fallback), {"k": "\u00e9"})
        with self.assertRaises(ValueError):
            b._load_benchmark_payload(bom)  # a bundle file gets no byte-order mark handling
        bad = self.root / "bad.json"
        bad.write_bytes(b"\xff[]")
        with self.assertRaises(ValueError):
            b._load_json_fixture(bad, fallback)

    def test_fixture_cases(self):
        # A case list must be a list of named objects; a holdout list must hold cases.
        empty = self.root / "empty.json"
        empty.write_text("[]")
        self.assertEqual(b._load_fixture_cases(empty, [{"name": "x"}], require_exists=False), [])
        with self.assertRaisesRegex(ValueError, "^Benchmark fixture holds no cases: "):
            b._load_fixture_cases(empty, [{"name": "x"}], require_exists=True)
        for content in ('{"name": "x"}', '[{"text": "no name"}]', "[1]"):
            empty.write_text(content)
            with self.assertRaises(ValueError):
                b._load_fixture_cases(empty, [], require_exists=False)

    def test_load_payload(self):
        report = {"manifest": {"run_id": "r"}}
        copy = b._load_benchmark_payload(report)
        self.assertEqual(copy, report)
        copy["extra"] = 1
        self.assertNotIn("extra", report)
        self.assertIs(copy["manifest"], report["manifest"])
        with self.assertRaises(ValueError) as cm:
            b._load_benchmark_payload("no/such/bundle.json")
        self.assertEqual(str(cm.exception), "Benchmark bundle not found: no/such/bundle.json")


class Stamps(unittest.TestCase):
    def test_utc_now(self):
        stamp = b._utc_now()
        self.assertRegex(stamp, r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")

    def test_git_sha_outside_a_work_tree(self):
        with tempfile.TemporaryDirectory() as d:
            here = os.getcwd()
            os.chdir(d)
            try:
                self.assertIsNone(b._git_sha())
            finally:
                os.chdir(here)

    def test_cleanup_temp_db(self):
        with tempfile.TemporaryDirectory() as d:
            base = os.path.join(d, "x.db")
            for name in ("x.db-wal", "x-wal", "x.db.keep"):
                open(os.path.join(d, name), "w").close()
            b._cleanup_temp_db(base)
            self.assertEqual(sorted(os.listdir(d)), ["x-wal", "x.db.keep"])
            b._cleanup_temp_db(os.path.join(d, "nothing.db"))


class Advice(unittest.TestCase):
    def test_unique_actions(self):
        self.assertEqual(b._unique_actions([["a", "b"], ["b", "", "c"], [None, "a"]]), ["a", "b", "c"])
        self.assertEqual(b._unique_actions(iter([["A"], ["a", " a"]])), ["A", "a", " a"])

    def test_release_gate_first(self):
        families = {
            "lossless": {"cases": [stamped("c", roundtrip_match=False)], "improvement_loop": ["fix c"]},
            "readable": {"cases": [], "improvement_loop": ["fix c", "fix d"]},
        }
        self.assertEqual(
            b._aggregate_family_actions(families),
            ["Lossless and exact reconstruction gates must stay at 100% before release.", "fix c", "fix d"],
        )
        self.assertEqual(b._aggregate_family_actions({"x": {"cases": [stamped("c")]}}), [])


class SuiteSummary(unittest.TestCase):
    def test_summary(self):
        self.assertEqual(
            b._build_suite_summary({}),
            {
                "status": "FAIL",
                "family_count": 0,
                "case_count": 0,
                "passed_cases": 0,
                "exactness_rate": 1.0,
                "token_savings_p50": 0.0,
                "token_savings_p95": 0.0,
                "token_savings_min": 0.0,
            },
        )
        families = {
            "lossless": {
                "cases": [
                    {"status": "PASS", "metrics": {"roundtrip_match": True, "token_savings_ratio": 0.3}},
                    {"status": "PASS", "metrics": {"roundtrip_match": True, "token_savings_ratio": 0.1}},
                    {"status": "PASS", "metrics": {"roundtrip_match": False, "token_savings_ratio": 0.4}},
                ]
            },
            "retrieval": {"cases": [{"status": "PASS", "metrics": {"exact_pack_reversible": True, "token_savings_ratio": 0.2}}]},
            "empty": {},
        }
        s = b._build_suite_summary(families)
        self.assertEqual(s["exactness_rate"], 0.75)
        self.assertEqual((s["token_savings_p50"], s["token_savings_p95"], s["token_savings_min"]), (0.3, 0.4, 0.1))
        self.assertEqual((s["status"], s["family_count"], s["case_count"]), ("PASS", 3, 4))
        both = {"f": {"cases": [{"status": "PASS", "metrics": {"roundtrip_match": False, "exact_pack_reversible": True}}]}}
        self.assertEqual(b._build_suite_summary(both)["exactness_rate"], 0.0)
        lower = {"f": {"cases": [{"status": "pass", "metrics": {}}]}}
        self.assertEqual(b._build_suite_summary(lower)["status"], "FAIL")
        with self.assertRaises(KeyError):
            b._build_suite_summary({"f": {"cases": [{"metrics": {}}]}})

    def test_boolean_token_savings_count_as_numbers(self):
        # Booleans are integers to the statistics: true is 1.0, false 0.0.
        families = {"f": {"cases": [{"status": "PASS", "metrics": {"token_savings_ratio": True}},
                                    {"status": "PASS", "metrics": {"token_savings_ratio": 0.5}},
                                    {"status": "PASS", "metrics": {"token_savings_ratio": False}},
                                    {"status": "PASS", "metrics": {"token_savings_ratio": "0.1"}}]}}
        s = b._build_suite_summary(families)
        self.assertEqual((s["token_savings_p50"], s["token_savings_p95"]), (0.5, 1.0))
        self.assertIs(s["token_savings_min"], False)
        s = b._build_suite_summary({"f": {"cases": [{"status": "PASS", "metrics": {"token_savings_ratio": 0.5}},
                                                   {"status": "PASS", "metrics": {"token_savings_ratio": True}}]}})
        self.assertEqual(s["token_savings_min"], 0.5)

    def test_prompt_roundtrip_counts_as_exactness(self):
        families = {"agent_tasks": {"cases": [{"status": "PASS", "metrics": {"prompt_roundtrip_match": False}}]}}
        self.assertEqual(b._build_suite_summary(families)["exactness_rate"], 0.0)


class GateChecks(unittest.TestCase):
    def test_rules(self):
        table = [
            ({"equals": "PASS"}, "FAIL", "FAIL", "expected 'PASS'"),
            ({"minimum": 19}, 12, "FAIL", "expected >= 19"),
            ({"minimum": 1.0}, 0.5, "FAIL", "expected >= 1.0"),
            ({"maximum": 0}, 0, "PASS", ""),
            ({"between": [1, 2]}, 5, "FAIL", "unsupported gate rule: {'between': [1, 2]}"),
            ({"minimum": 1.0}, True, "PASS", ""),
            ({"maximum": 0}, False, "PASS", ""),
            ({"equals": 1}, True, "PASS", ""),
            ({"equals": 1}, 1.0, "PASS", ""),
            ({"equals": 1}, "1", "FAIL", "expected 1"),
            ({"equals": "1"}, 1, "FAIL", "expected '1'"),
            ({"minimum": 19}, None, "FAIL", "expected >= 19"),
            ({"equals": None}, None, "PASS", ""),
            ({"minimum": "19"}, 20, "FAIL", "expected >= '19'"),
            ({"minimum": 0.3, "maximum": 0.5}, 0.9, "PASS", ""),
            ({"equals": 2, "minimum": 5}, 2, "PASS", ""),
            ({}, 1, "FAIL", "unsupported gate rule: {}"),
            ({"minimum": 0}, float("nan"), "FAIL", "expected >= 0"),
            ({"maximum": 0}, float("nan"), "FAIL", "expected <= 0"),
            ({"minimum": 1e-05}, 0, "FAIL", "expected >= 1e-05"),
        ]
        for rule, actual, status, message in table:
            row = b._gate_check("summary", "m", actual, rule)
            self.assertEqual((row["status"], row["message"]), (status, message), (rule, actual))
            self.assertEqual(list(row), ["status", "scope", "metric", "actual", "rule", "message"])

    def test_messages_and_copies(self):
        rule = {"equals": "PASS"}
        row = b._gate_check("bundle", "integrity", "FAIL", rule, message="must verify")
        self.assertEqual(row["message"], "must verify")
        self.assertEqual(b._gate_check("bundle", "integrity", "PASS", rule, message="must verify")["message"], "")
        self.assertEqual(b._gate_check("b", "i", "FAIL", rule, message="")["message"], "expected 'PASS'")
        rule["equals"] = "changed"
        self.assertEqual(row["rule"], {"equals": "PASS"})


class Gate(unittest.TestCase):
    def test_default_policy_counts(self):
        report = full_report()
        gate = b.evaluate_benchmark_gate(report)
        self.assertEqual(gate["status"], "PASS", b.render_benchmark_gate_pretty(gate))
        self.assertEqual(gate["summary"], {"checks": 45, "passed": 45, "failed": 0})
        self.assertIsNone(gate["baseline_diff"])
        self.assertEqual(list(gate), ["version", "status", "run", "policy", "verification", "baseline_diff", "summary", "checks"])
        with_baseline = b.evaluate_benchmark_gate(report, baseline=report)
        self.assertEqual(with_baseline["summary"], {"checks": 49, "passed": 49, "failed": 0})
        self.assertEqual(with_baseline["checks"][-4]["scope"], "baseline")

    def test_failures(self):
        report = full_report()
        tampered = dict(report, bundle_hash="0" * 64)
        gate = b.evaluate_benchmark_gate(tampered)
        first = gate["checks"][0]
        self.assertEqual((first["status"], first["actual"], first["message"]),
                         ("FAIL", "FAIL", "bundle hash and case hashes must verify"))
        self.assertEqual(gate["summary"]["checks"], 45)
        baseline_gate = b.evaluate_benchmark_gate(report, baseline=tampered)
        integrity = [c for c in baseline_gate["checks"] if c["scope"] == "baseline"]
        self.assertEqual(len(integrity), 4)
        self.assertEqual((integrity[0]["actual"], integrity[0]["status"]), (False, "FAIL"))
        # A holdout-shaped report of seven families.
        families = {k: v for k, v in report["families"].items() if k != "persistence"}
        holdout = sealed(dict(report, families=families, summary=b._build_suite_summary(families)))
        rows = {(c["scope"], c["metric"]): c for c in b.evaluate_benchmark_gate(holdout)["checks"]}
        self.assertEqual(rows[("summary", "family_count")]["message"], "expected >= 8")
        self.assertEqual(rows[("family.persistence", "present")]["message"], "required benchmark family is missing: persistence")
        self.assertNotIn(("family.persistence", "pass_rate"), rows)
        self.assertEqual(len(b.evaluate_benchmark_gate(report, policy={})["checks"]), 1)
        self.assertEqual(len(b.evaluate_benchmark_gate(report, baseline=report, policy={})["checks"]), 2)
        # A rule that is no mapping never passes.
        odd = b.evaluate_benchmark_gate(report, policy={"summary": {"case_count": 5}, "families": {"lossless": 3}})
        self.assertEqual([c["status"] for c in odd["checks"][1:]], ["FAIL", "FAIL"])
        small = b.evaluate_benchmark_gate(report, policy={"summary": {"case_count": {"minimum": 1}}})
        self.assertEqual((small["status"], small["summary"]["checks"]), ("PASS", 2))

    def test_malformed_policy_members_fail(self):
        # A member of the wrong kind would apply none of its rules: it is one
        # failing check naming the member, never a PASS of the bundle alone.
        report = full_report()
        table = [
            ({"summary": [1]}, ("policy", "summary"), 'gate policy member "summary" must be a mapping of metric rules, not list'),
            ({"summary": None}, ("policy", "summary"), 'gate policy member "summary" must be a mapping of metric rules, not NoneType'),
            ({"required_families": "lossless"}, ("policy", "required_families"),
             'gate policy member "required_families" must be a list of family names, not str'),
            ({"families": ["lossless"]}, ("policy", "families"),
             'gate policy member "families" must be a mapping of family rule tables, not list'),
            ({"families": {"nope": 3}}, ("family.nope", "rules"),
             "gate policy member \"families\" entry 'nope' must be a mapping of metric rules, not int"),
        ]
        for policy, (scope, metric), message in table:
            gate = b.evaluate_benchmark_gate(report, policy=policy)
            self.assertEqual(gate["status"], "FAIL", policy)
            self.assertEqual(gate["summary"], {"checks": 2, "passed": 1, "failed": 1}, policy)
            row = gate["checks"][1]
            self.assertEqual((row["status"], row["scope"], row["metric"], row["message"]),
                             ("FAIL", scope, metric, message), policy)
            self.assertEqual(row["rule"], {})
        # The baseline member is applied with a baseline only.
        self.assertEqual(b.evaluate_benchmark_gate(report, policy={"baseline": 0})["status"], "PASS")
        gate = b.evaluate_benchmark_gate(report, baseline=report, policy={"baseline": 0})
        self.assertEqual([(c["status"], c["scope"], c["metric"]) for c in gate["checks"]],
                         [("PASS", "bundle", "integrity"), ("PASS", "baseline", "integrity"),
                          ("FAIL", "policy", "baseline")])
        self.assertIn("family.nope::rules", b.render_benchmark_gate_pretty(
            b.evaluate_benchmark_gate(report, policy={"families": {"nope": 3}})))

    def test_a_policy_that_is_no_mapping_fails(self):
        # Such a policy has no members to apply: one failing check, from a
        # policy file and from a policy value alike, never a PASS of the
        # bundle check alone.
        report = full_report()
        table = [(None, "NoneType"), ([1], "list"), ("x", "str"), (5, "int"), ([], "list"), (True, "bool")]
        with tempfile.TemporaryDirectory() as tmp:
            for policy, kind in table:
                path = os.path.join(tmp, "policy.json")
                with open(path, "w") as f:
                    json.dump(policy, f)
                sources = [path] + ([] if policy is None or isinstance(policy, str) else [policy])
                for source in sources:
                    for baseline in (None, report):
                        with self.subTest(policy=policy, source=type(source).__name__, baseline=baseline is not None):
                            gate = b.evaluate_benchmark_gate(report, baseline=baseline, policy=source)
                            self.assertEqual(gate["status"], "FAIL")
                            rows = [(c["status"], c["scope"], c["metric"]) for c in gate["checks"]]
                            self.assertEqual(rows[:2], [("PASS", "bundle", "integrity"), ("FAIL", "policy", "members")])
                            self.assertEqual(gate["summary"]["failed"], 1)
                            row = gate["checks"][1]
                            self.assertEqual(row["message"], "gate policy must be a mapping of members, not " + kind)
                            self.assertEqual((row["actual"], row["rule"]), (policy, {}))
                            self.assertEqual(gate["policy"], policy)

    def test_a_rule_that_is_no_mapping_is_quoted(self):
        rules = {"a": 5, "b": "x", "c": [1, 2], "d": None, "e": True, "f": "it's", "g": 0.5}
        gate = b.evaluate_benchmark_gate(full_report(), policy={"summary": rules})
        got = [(c["metric"], c["status"], c["rule"], c["message"]) for c in gate["checks"][1:]]
        self.assertEqual(got, [
            ("a", "FAIL", 5, "unsupported gate rule: 5"),
            ("b", "FAIL", "x", "unsupported gate rule: 'x'"),
            ("c", "FAIL", [1, 2], "unsupported gate rule: [1, 2]"),
            ("d", "FAIL", None, "unsupported gate rule: None"),
            ("e", "FAIL", True, "unsupported gate rule: True"),
            ("f", "FAIL", "it's", 'unsupported gate rule: "it\'s"'),
            ("g", "FAIL", 0.5, "unsupported gate rule: 0.5"),
        ])
        family = b.evaluate_benchmark_gate(full_report(), policy={"families": {"lossless": {"pass_rate": [1.0]}}})
        self.assertEqual(family["checks"][1]["message"], "unsupported gate rule: [1.0]")

    def test_policy_copies_and_errors(self):
        policy = {"summary": {"case_count": {"minimum": 1}}}
        gate = b.evaluate_benchmark_gate(full_report(), policy=policy)
        gate["policy"]["summary"]["case_count"]["minimum"] = 99
        self.assertEqual(policy["summary"]["case_count"]["minimum"], 1)
        default = b.evaluate_benchmark_gate(full_report())["policy"]
        default["summary"].clear()
        self.assertEqual(len(b.evaluate_benchmark_gate(full_report())["checks"]), 45)
        self.assertEqual(b.DEFAULT_BENCHMARK_GATE_POLICY["summary"]["family_count"], {"minimum": 8})
        with self.assertRaises(ValueError) as cm:
            b.evaluate_benchmark_gate("no/such.json", policy="no/policy.json")
        self.assertEqual(str(cm.exception), "Benchmark bundle not found: no/such.json")
        with self.assertRaises(ValueError) as cm:
            b.evaluate_benchmark_gate(full_report(), policy="no/policy.json")
        self.assertEqual(str(cm.exception), "Benchmark gate policy not found: no/policy.json")


class RunDiff(unittest.TestCase):
    def test_status_and_metrics(self):
        for left, right, word in [
            ("PASS", "FAIL", "regressed"),
            ("FAIL", "PASS", "improved"),
            ("FAIL", "FAIL", "unchanged"),
            ("PASS", None, "regressed"),
            (None, "PASS", "improved"),
            ("FAIL", None, "changed"),
            (None, None, "unchanged"),
            ("pass", "PASS", "improved"),
        ]:
            self.assertEqual(b._status_delta(left, right), word)
        for name in ("machine_tokens", "payload_bytes", "Error_count", "latency_ms"):
            self.assertTrue(b._lower_is_better(name), name)
        for name in ("token_savings_ratio", "byte_savings_ratio", "pass_rate", ""):
            self.assertFalse(b._lower_is_better(name), name)
        self.assertEqual(b._metric_delta("machine_tokens", 100, 80),
                         {"metric": "machine_tokens", "a": 100, "b": 80, "delta": -20.0, "indicator": "green"})
        self.assertEqual(b._metric_delta("pass_rate", 1.0, 0.5)["indicator"], "red")
        self.assertEqual(b._metric_delta("ok", True, False)["delta"], -1.0)
        tiny = b._metric_delta("pass_rate", 0.1, 0.1 + 1e-9)
        self.assertEqual((tiny["delta"], tiny["indicator"]), (0.0, "green"))
        self.assertIsNone(b._metric_delta("m", "1", 2))

    def test_diff_case(self):
        left = {"case_hash": "h1", "status": "PASS", "metrics": {"token_savings_ratio": 0.5, "machine_tokens": 10, "only_a": 1}}
        right = {"family": "f", "case_id": "c", "case_hash": None, "status": "PASS",
                 "metrics": {"machine_tokens": 12, "byte_savings_ratio": 0.1, "token_savings_ratio": "x"}}
        row = b._diff_case(left, right, join_key="f::c", join_type="case_id")
        self.assertEqual(list(row), ["family", "case_id", "join_key", "join_type", "case_hash_a", "case_hash_b",
                                     "case_hash_changed", "status_a", "status_b", "status_delta", "metric_deltas"])
        self.assertEqual([d["metric"] for d in row["metric_deltas"]], ["machine_tokens"])
        self.assertTrue(row["case_hash_changed"])

    def test_diff_runs(self):
        report = full_report(2)
        same = b.diff_benchmark_runs(report, report)
        s = same["summary"]
        self.assertEqual(s["status"], "UNCHANGED")
        self.assertEqual((s["exact_case_hash_matches"], s["cases_compared"], s["changed_case_matches"]), (16, 16, 0))
        families = json.loads(json.dumps(report["families"]))
        changed = families["lossless"]["cases"][0]
        changed["metrics"]["roundtrip_match"] = False
        families["lossless"]["cases"][0] = b._stamp_case_hash(changed)
        families["readable"]["cases"][0]["metrics"]["extra"] = 1  # no longer verifies
        del families["surface"]["cases"][1]
        families["surface"]["cases"].append(stamped("new-case"))
        run_b = sealed(dict(report, families=families))
        diff = b.diff_benchmark_runs(report, run_b)
        s = diff["summary"]
        self.assertEqual(s["status"], "REGRESSED")
        self.assertEqual((s["metric_regressions"], s["added_cases"], s["removed_cases"]), (1, 1, 1))
        self.assertEqual((s["bundle_hash_ok_a"], s["bundle_hash_ok_b"]), (True, False))
        rows = [r for r in diff["cases"] if r["join_type"] == "case_id"]
        # The edited readable case still carries its old hash, so it pairs on that hash.
        self.assertEqual([r["join_key"] for r in rows], ["lossless::lossless-0"])
        self.assertTrue(rows[0]["case_hash_changed"])
        self.assertEqual(diff["added_cases"][0]["case_id"], "new-case")
        self.assertEqual(list(diff), ["version", "run_a", "run_b", "summary", "cases", "added_cases", "removed_cases", "verification"])
        with self.assertRaisesRegex(ValueError, "^Benchmark bundle not found: missing-a$"):
            b.diff_benchmark_runs("missing-a", "missing-b")


class Renderers(unittest.TestCase):
    def test_diff_text(self):
        self.assertEqual(len(b.render_benchmark_diff_pretty({}).split("\n")), 10)
        delta = {"metric": "pass_rate", "a": 0.5, "b": 0.75, "delta": 0.25, "indicator": "green"}
        rows = [{"status_delta": "improved", "family": "f", "case_id": f"c{i}", "status_a": "FAIL", "status_b": "PASS",
                 "join_type": "case_id", "metric_deltas": [delta] * 8} for i in range(25)]
        text = b.render_benchmark_diff_pretty({"cases": rows}).split("\n")
        self.assertEqual(len(text), 9 + 20 * 7)
        self.assertEqual(text[9], "- [green] f::c0 status=FAIL->PASS join=case_id")
        self.assertEqual(text[10], "  [green] pass_rate: 0.5 -> 0.75 (+0.25)")
        added = b.render_benchmark_diff_pretty({"added_cases": [{"family": "f", "case_id": "c"}], "summary": {"added_cases": None}})
        self.assertTrue(added.endswith("- [green] ADDED f::c"))
        self.assertIn("Added/removed: None/None", added)
        for value, shown in [(0.25, "+0.25"), (-1.0, "-1"), (0.0, "+0"), (12.5, "+12.5"), (1234567.0, "+1.23457e+06"), (0.00001, "+1e-05")]:
            line = b.render_benchmark_diff_pretty({"cases": [{"metric_deltas": [dict(delta, delta=value, a=True, b=False)]}]})
            self.assertTrue(line.endswith(f"  [green] pass_rate: True -> False ({shown})"), line)
        self.assertEqual(b._status_marker("changed"), "[yellow]")
        self.assertEqual(b._status_marker("odd"), "[gray]")
        self.assertEqual(b._status_marker(None), "[gray]")
        with self.assertRaises(KeyError):
            b.render_benchmark_diff_pretty({"cases": [{"metric_deltas": [{"metric": "m", "a": 1, "b": 2, "indicator": "red"}]}]})

    def test_key_metrics(self):
        table = [
            ("lossless", {}, "avg_savings=0.0%"),
            ("readable", {"direct_text_exact_rate": 1.0, "direct_read_equivalence_rate": 0.5}, "direct_text=100.0% direct_read=50.0%"),
            ("embedding", {"avg_margin": 0.05}, "avg_margin=0.050"),
            ("embedding", {"avg_margin": -0.0125}, "avg_margin=-0.013"),
            ("persistence", {"durability_rate": 1}, "durability=100.0%"),
            ("surface", {"surface_exact_rate": True}, "surface_exact=100.0% hash=0.0%"),
            ("retrieval", {"hybrid_recall_at_k": 0.1234}, "hybrid_recall=12.3% machine_hybrid_recall=0.0%"),
            ("Lossless", {}, "n/a"),
            ("", {}, "n/a"),
        ]
        for name, summary, text in table:
            self.assertEqual(b._render_key_metrics(name, summary), text)
        with self.assertRaises(TypeError):
            b._render_key_metrics("lossless", {"avg_token_savings": None})
        with self.assertRaises(ValueError):
            b._render_key_metrics("lossless", {"avg_token_savings": "x"})

    def test_report_and_gate_text(self):
        lines = b.render_benchmark_pretty({}).split("\n")
        self.assertEqual(lines, ["VESK benchmark suite: None", "Run id: None", "Suits: ", "Cases: None (None passed)",
                                 "Exactness rate: 0.0%", "Token savings p50: 0.0%", "Git SHA: (unavailable)",
                                 "Bundle hash: None", "", "Families:", "", "Improvement loop:",
                                 "- no immediate regressions detected"])
        payload = {"families": {"lossless": {"summary": {"pass_rate": 1.0, "case_count": 2, "avg_token_savings": 0.632}},
                                "other": {}},
                   "improvement_loop": [f"a{i}" for i in range(11)], "manifest": {"git_sha": ""}}
        text = b.render_benchmark_pretty(payload)
        self.assertIn("- lossless: pass_rate=100.0% cases=2 signals=avg_savings=63.2%", text)
        self.assertIn("- other: pass_rate=0.0% cases=0 signals=n/a", text)
        self.assertIn("Git SHA: (unavailable)", text)
        self.assertTrue(text.endswith("- a7"))
        gate = b.evaluate_benchmark_gate({"families": {}})
        gate_text = b.render_benchmark_gate_pretty(gate)
        self.assertIn("- bundle::integrity actual=FAIL rule={'equals': 'PASS'} message=bundle hash and case hashes must verify", gate_text)
        self.assertIn("- family.lossless::present actual=False rule={'equals': True} message=required benchmark family is missing: lossless", gate_text)
        self.assertFalse(gate_text.endswith("\n"))
        self.assertIn("- none", b.render_benchmark_gate_pretty({"checks": [{"status": "PASS"}]}))
        self.assertNotIn("Baseline diff:", b.render_benchmark_gate_pretty({"baseline_diff": {}}))
        self.assertTrue(b.render_benchmark_gate_pretty({"baseline_diff": {"x": 1}}).endswith("- removed_cases=None"))
        many = {"checks": [{"status": "FAIL", "scope": "s", "metric": f"m{i}"} for i in range(25)]}
        self.assertEqual(len([l for l in b.render_benchmark_gate_pretty(many).split("\n") if l.startswith("- s::")]), 20)

    def test_verification_text(self):
        report = full_report(1)
        checks = b.verify_benchmark_bundle(report)["case_checks"] * 2
        checks[10] = dict(checks[10], ok=False)
        text = b.render_benchmark_verification_pretty({"status": "FAIL", "bundle_hash_ok": True, "case_checks": checks})
        lines = text.split("\n")
        self.assertEqual(lines[:2], ["Benchmark bundle verification: FAIL", "Bundle hash OK: yes"])
        self.assertEqual(len(lines), 12)
        self.assertTrue(all(l.endswith("OK") for l in lines[2:]))


class Verification(unittest.TestCase):
    def test_verify(self):
        report = full_report(1)
        result = b.verify_benchmark_bundle(report)
        self.assertEqual(result["status"], "PASS")
        self.assertEqual(list(result), ["status", "bundle_hash_ok", "expected_bundle_hash", "actual_bundle_hash", "case_checks"])
        edited = json.loads(json.dumps(report))
        edited["families"]["lossless"]["cases"][0]["metrics"]["roundtrip_match"] = False
        result = b.verify_benchmark_bundle(edited)
        self.assertFalse(result["bundle_hash_ok"])
        self.assertEqual([c["ok"] for c in result["case_checks"]].count(False), 1)
        only_hash = dict(report, bundle_hash="f" * 64)
        result = b.verify_benchmark_bundle(only_hash)
        self.assertEqual((result["status"], all(c["ok"] for c in result["case_checks"])), ("FAIL", True))
        without = {k: v for k, v in report.items() if k != "bundle_hash"}
        result = b.verify_benchmark_bundle(without)
        self.assertEqual((result["expected_bundle_hash"], result["status"]), (None, "FAIL"))
        self.assertEqual(b.verify_benchmark_bundle(sealed({}))["status"], "PASS")
        with self.assertRaises(FileNotFoundError):
            b.verify_benchmark_bundle("no/such/file.json")


class Suite(unittest.TestCase):
    """The runner end to end with families that the test registers."""

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.runtime = VeskRuntime(os.path.join(self.dir.name, "bench.db"), allow_pgvector_env=False)
        self.calls = []
        # Only the families this test registers: the built-in ones are set aside.
        for name in b.registered_benchmark_families():
            b.unregister_benchmark_family(name)

        def lossless(runtime, **kwargs):
            self.calls.append(("lossless", runtime, kwargs))

            def good():
                return b._stamp_case_hash({"case_id": "ok", "status": "PASS",
                                           "metrics": {"roundtrip_match": True, "token_savings_ratio": 0.5},
                                           "trace": {"text": "\u00e9"}, "debug_flags": [], "improvement_loop": []})

            def broken():
                raise KeyError("ORDER-9")

            cases = [b._run_case("ok", good), b._run_case("broken", broken)]
            return b._family_report("lossless", {"pass_rate": 0.5, "case_count": 2, "avg_token_savings": 0.5}, cases)

        def persistence(runtime, **kwargs):
            self.calls.append(("persistence", runtime, kwargs))
            return b._family_report("persistence", {"pass_rate": 1.0, "case_count": 1, "durability_rate": 1.0},
                                    [stamped("durable", token_savings_ratio=0.2)])

        b.register_benchmark_family("lossless", lossless)
        b.register_benchmark_family("persistence", persistence)

    def tearDown(self):
        # The built-in families come back for the suites that follow.
        for name in b.registered_benchmark_families():
            b.unregister_benchmark_family(name)
        b._register_builtin_benchmark_families()
        self.runtime.close()
        self.dir.cleanup()

    def test_end_to_end(self):
        bundle_path = os.path.join(self.dir.name, "bundle.json")
        report = self.runtime.run_benchmark_suite(persist=True, bundle_path=bundle_path)
        manifest = report["manifest"]
        self.assertEqual(list(report), ["manifest", "summary", "families", "improvement_loop", "bundle_hash"])
        self.assertEqual(list(manifest), ["version", "run_id", "requested_suite", "executed_suites", "fixture_scope",
                                          "publish_only", "created_at", "git_sha", "python", "platform", "db_path",
                                          "tokenizer", "min_token_savings", "dependencies", "dataset_hashes"])
        self.assertRegex(manifest["run_id"], r"^bench:[0-9a-f]{12}$")
        self.assertEqual(manifest["executed_suites"], ["lossless", "persistence"])
        self.assertEqual(manifest["python"], "3.12.13")
        self.assertEqual(manifest["db_path"], self.runtime.store.path)
        self.assertEqual(list(manifest["dependencies"]), ["rich", "chromadb", "tiktoken"])
        # The case that raised is a FAIL record and the run went on.
        broken = report["families"]["lossless"]["cases"][1]
        self.assertEqual((broken["case_id"], broken["status"]), ("broken", "FAIL"))
        self.assertEqual(broken["trace"]["error"], "KeyError: 'ORDER-9'")
        self.assertEqual(report["summary"]["case_count"], 3)
        self.assertEqual(report["improvement_loop"][0], broken["improvement_loop"][0])
        # The options reach each family as the family table routes them.
        lossless_call = dict(self.calls[0][2])
        self.assertEqual(set(lossless_call), {"tokenizer", "min_token_savings", "persist", "include_machine_text",
                                              "fixture_path", "require_fixture"})
        self.assertEqual(lossless_call["fixture_path"], b.LOSSLESS_FIXTURE_PATH)
        self.assertEqual(self.calls[1][2], {"tokenizer": "auto"})
        self.assertIs(self.calls[0][1], self.runtime)
        # Verified, stored, gated, written.
        self.assertEqual(self.runtime.verify_benchmark_bundle(report)["status"], "PASS")
        self.assertEqual(self.runtime.verify_benchmark_bundle(bundle_path)["status"], "PASS")
        with open(bundle_path, "rb") as f:
            raw = f.read()
        self.assertEqual(raw, json.dumps(report, indent=2).encode())
        self.assertIn(b"\\u00e9", raw)
        self.assertEqual(self.runtime.read_benchmark_run(manifest["run_id"]), report)
        listed = self.runtime.list_benchmark_runs()
        self.assertEqual(listed[0]["run_id"], manifest["run_id"])
        gate = self.runtime.evaluate_benchmark_gate(bundle_path, baseline=report)
        self.assertEqual(gate["status"], "FAIL")
        failed = {(c["scope"], c["metric"]) for c in gate["checks"] if c["status"] != "PASS"}
        self.assertIn(("family.readable", "present"), failed)
        self.assertIn(("family.lossless", "pass_rate"), failed)
        self.assertNotIn(("bundle", "integrity"), failed)
        self.assertNotIn(("baseline", "integrity"), failed)
        diff = self.runtime.diff_benchmark_runs(report, bundle_path)
        self.assertEqual(diff["summary"]["status"], "UNCHANGED")
        self.assertIn("- lossless: pass_rate=50.0% cases=2 signals=avg_savings=50.0%", b.render_benchmark_pretty(report))

    def test_selection(self):
        with self.assertRaisesRegex(ValueError, "^Unsupported benchmark suite: ALL$"):
            self.runtime.run_benchmark_suite(suite="ALL")
        with self.assertRaisesRegex(ValueError, "^Benchmark suite does not have holdout fixtures: persistence$"):
            self.runtime.run_benchmark_suite(suite="persistence", holdout=True)
        path = b.HOLDOUT_FIXTURE_ROOT / "lossless_cases.json"
        if not path.exists():
            with self.assertRaises(ValueError) as cm:
                b._selected_suites("lossless", True)
            self.assertEqual(str(cm.exception), f"Holdout fixture not found for lossless: {path}")
        with self.assertRaisesRegex(ValueError, "^Benchmark family is not available: readable$"):
            self.runtime.run_benchmark_suite(suite="readable")
        report = self.runtime.run_benchmark_suite("persistence", min_token_savings=0.1234567)
        self.assertEqual(list(report["families"]), ["persistence"])
        self.assertEqual(report["manifest"]["min_token_savings"], 0.123457)
        self.assertEqual(self.runtime.list_benchmark_runs(), [])
        self.assertEqual(b._selected_suites("all", False), list(b.BENCHMARK_SUITES))

    def test_failing_family_stores_nothing(self):
        def boom(runtime, **kwargs):
            raise RuntimeError("family down")

        b.register_benchmark_family("persistence", boom)
        bundle_path = os.path.join(self.dir.name, "never.json")
        with self.assertRaisesRegex(RuntimeError, "family down"):
            self.runtime.run_benchmark_suite(persist=True, bundle_path=bundle_path)
        self.assertEqual(self.runtime.list_benchmark_runs(), [])
        self.assertFalse(os.path.exists(bundle_path))
        with self.assertRaises(ValueError):
            b.register_benchmark_family("unknown", boom)

    def test_bad_run_argument_ends_the_run_before_any_family(self):
        for tokenizer in ("nope", "", "CL100K_BASE"):
            self.calls.clear()
            with self.assertRaises(ValueError) as cm:
                self.runtime.run_benchmark_suite(tokenizer=tokenizer, persist=True)
            self.assertEqual(str(cm.exception), "Unsupported tokenizer: " + tokenizer)
            self.assertEqual(self.calls, [])
        self.assertEqual(self.runtime.list_benchmark_runs(), [])
        report = self.runtime.run_benchmark_suite("persistence", tokenizer="char4_approx")
        self.assertEqual(report["manifest"]["tokenizer"], "char4_approx")

    def test_family_that_returns_no_report_is_refused(self):
        good = b._family_report("persistence", {"pass_rate": 1.0}, [])
        answers = [
            (None, "got NoneType"),
            ([good], "got list"),
            ({"family": "persistence", "cases": []}, '"summary" must be a mapping'),
            (dict(good, cases={"a": 1}), '"cases" must be a list'),
            (dict(good, cases=[["not", "a", "case"]]), "a case record is list, not a mapping"),
            (dict(good, improvement_loop="fix it"), '"improvement_loop" must be a list'),
        ]
        for answer, why in answers:
            b.register_benchmark_family("persistence", lambda runtime, answer=answer, **kwargs: answer)
            with self.assertRaises(TypeError) as cm:
                self.runtime.run_benchmark_suite(persist=True)
            self.assertEqual(str(cm.exception),
                             "Benchmark family persistence did not return a family report: " + why)
        self.assertEqual(self.runtime.list_benchmark_runs(), [])

    def test_runtime_writes_benchmark_runs(self):
        report = self.runtime.run_benchmark_suite("persistence")
        self.assertEqual(self.runtime.write_benchmark_run(report), report["manifest"]["run_id"])
        self.assertEqual(self.runtime.read_benchmark_run(report["manifest"]["run_id"]), report)
        self.assertEqual([r["run_id"] for r in self.runtime.list_benchmark_runs()], [report["manifest"]["run_id"]])

    def test_missing_bundle_directory(self):
        with self.assertRaises(FileNotFoundError):
            self.runtime.run_benchmark_suite(bundle_path=os.path.join(self.dir.name, "no", "dir", "b.json"))


class SuiteTearDown(unittest.TestCase):
    def test_restores_the_builtin_families(self):
        case = Suite("test_selection")
        case.setUp()
        self.assertEqual(b.registered_benchmark_families(), ["lossless", "persistence"])
        case.tearDown()
        self.assertEqual(b.registered_benchmark_families(), list(b.BENCHMARK_SUITES))


class Holdout(unittest.TestCase):
    def test_file_name(self):
        with tempfile.TemporaryDirectory() as d:
            payload = {"manifest": {"fixture_scope": "holdout", "created_at": "2026-12-14T10:43:29Z",
                                    "run_id": "bench-holdout:0123456789ab"}}
            path = b.write_holdout_benchmark_bundle(payload, os.path.join(d, "out"))
            self.assertEqual(path, pathlib.Path(d) / "out" / "20261214T104329Z_bench-holdout_0123456789ab.json")
            self.assertEqual(path.read_bytes(), json.dumps(payload, indent=2).encode())
            self.assertEqual(b.write_holdout_benchmark_bundle(payload, os.path.join(d, "out")), path)
            for bad in ({"manifest": {"fixture_scope": "public"}}, {}):
                with self.assertRaisesRegex(ValueError, "^write_holdout_benchmark_bundle only accepts holdout benchmark payloads$"):
                    b.write_holdout_benchmark_bundle(bad, d)


class RuntimeOperations(unittest.TestCase):
    def test_retrieval_forwarding_and_temporary_runtime(self):
        with tempfile.TemporaryDirectory() as d:
            runtime = VeskRuntime(os.path.join(d, "r.db"), allow_pgvector_env=False)
            try:
                fake = types.ModuleType("vesk_runtime.evals")
                seen = {}
                fake.run_retrieval_benchmark = lambda **kw: seen.update(kw) or {"summary": {}}
                saved = sys.modules.get("vesk_runtime.evals")
                sys.modules["vesk_runtime.evals"] = fake
                try:
                    self.assertEqual(runtime.run_retrieval_benchmark(), {"summary": {}})
                finally:
                    if saved is None:
                        del sys.modules["vesk_runtime.evals"]
                    else:
                        sys.modules["vesk_runtime.evals"] = saved
                self.assertIs(seen["embedding_model"], runtime.embedding_model)
                with self.assertRaises(KeyError):
                    runtime.read_benchmark_run("bench:missing")
            finally:
                runtime.close()
            # A temporary benchmark runtime takes nothing from the environment.
            saved_env = {k: os.environ.get(k) for k in ("VESK_PGVECTOR_DSN",)}
            os.environ["VESK_PGVECTOR_DSN"] = "postgresql://user@127.0.0.1:9/none"
            try:
                temp = b._temporary_runtime(os.path.join(d, "t.db"))
                try:
                    self.assertEqual(temp.vector_adapter.name, "sqlite-vector")
                    self.assertEqual(type(temp.embedding_model).__name__, "HashEmbeddingModel")
                finally:
                    temp.close()
            finally:
                for k, v in saved_env.items():
                    if v is None:
                        os.environ.pop(k, None)
                    else:
                        os.environ[k] = v


if __name__ == "__main__":
    unittest.main()
