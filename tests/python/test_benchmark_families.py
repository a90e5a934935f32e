"""The built-in benchmark families through the host surface: the lossless
family's built-in cases and the demo input file, the readable family's
built-in cases, query checks and expected answers, and both families run by
the suite runner into a bundle that verifies."""
import os
import pathlib
import tempfile
import unittest

from vesk_runtime import benchmarks as b
from vesk_runtime.runtime import VeskRuntime

REPO = pathlib.Path(__file__).resolve().parents[2]
DEMO = REPO / "tools" / "lossless_demo_input.txt"
LINE = "VESK preserves exact context while compressing token usage for lossless recovery."


class Families(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.runtime = VeskRuntime(os.path.join(self.dir.name, "bench.db"), allow_pgvector_env=False)

    def tearDown(self):
        self.runtime.close()
        self.dir.cleanup()

    def fixture(self, cases):
        import json
        path = pathlib.Path(self.dir.name) / "cases.json"
        path.write_text(json.dumps(cases), encoding="utf-8")
        return path

    def test_builtin_families_are_registered(self):
        self.assertEqual(b.registered_benchmark_families(), ["lossless", "readable", "persistence"])

    def test_lossless_builtin_cases(self):
        demo, repeat = b._default_lossless_cases()
        self.assertEqual(list(demo), ["name", "source_file", "min_token_savings"])
        self.assertEqual((demo["name"], demo["min_token_savings"]), ("lossless_demo_input", 0.75))
        self.assertEqual(demo["source_file"], str(b.LOSSLESS_DEMO_PATH))
        self.assertEqual((repeat["name"], repeat["min_token_savings"]), ("operator_memory_repeat", 0.3))
        self.assertEqual(len(repeat["text"]), 2623)
        self.assertEqual(repeat["text"], "\n".join([LINE] * 32))
        self.assertIsNot(b._default_lossless_cases()[1], repeat)

    def test_demo_input_reaches_its_target_exactly(self):
        path = self.fixture([{"name": "demo", "source_file": str(DEMO), "min_token_savings": 0.75}])
        report = b._run_lossless_family(self.runtime, tokenizer="auto", min_token_savings=0.3, persist=False,
                                        include_machine_text=False, fixture_path=path)
        case = report["cases"][0]
        self.assertEqual(case["status"], "PASS", case["debug_flags"])
        self.assertTrue(case["metrics"]["roundtrip_match"])
        self.assertGreaterEqual(case["metrics"]["token_savings_ratio"], 0.75)
        self.assertEqual(b._resolve_lossless_text({"source_file": str(DEMO)}), DEMO.read_text(encoding="utf-8"))

    def test_lossless_family_from_the_host(self):
        path = self.fixture([{"name": "rep", "text": "\n".join([LINE] * 32), "min_token_savings": "0.3"},
                             {"name": "short", "text": "tiny", "min_token_savings": 5}])
        report = b._run_lossless_family(self.runtime, "auto", 0.3, True, False, path)
        self.assertEqual(list(report), ["family", "summary", "cases", "improvement_loop"])
        rep, short = report["cases"]
        self.assertEqual(rep["status"], "PASS")
        self.assertEqual(short["status"], "FAIL")
        self.assertIn("short: add stronger reversible transforms or codec ordering because token savings target "
                      "was missed.", report["improvement_loop"])
        self.assertEqual(report["summary"]["case_count"], 2)
        self.assertEqual(report["summary"]["pass_rate"], 0.5)
        self.assertEqual(report["summary"]["worst_case_savings"],
                         min(c["metrics"]["token_savings_ratio"] for c in report["cases"]))
        stored = self.runtime.store.read_machine_artifact(rep["artifact_id"])
        self.assertIn("machine_text", stored["artifact"])
        with self.assertRaisesRegex(ValueError, "^Required benchmark fixture is missing: "):
            b._run_lossless_family(self.runtime, "auto", 0.3, False, False, pathlib.Path(self.dir.name) / "no.json",
                                   require_fixture=True)

    def test_readable_builtin_cases_pass(self):
        path = pathlib.Path(self.dir.name) / "absent.json"
        report = self.runtime.run_benchmark_suite(suite="readable")
        family = report["families"]["readable"]
        names = [c["case_id"] for c in family["cases"]]
        self.assertEqual(names, ["rc1_recipe_exact_direct_read", "rc1_exact_quote_table_number",
                                 "rc1_repeated_direct_read_contract"])
        self.assertEqual(family["summary"]["case_count"], 3)
        self.assertEqual(family["summary"]["pass_rate"], 1.0)
        recipe = family["cases"][0]
        self.assertEqual(len(recipe["trace"]["direct_read_text"]), 318)
        self.assertIsNone(family["cases"][1]["trace"]["direct_read_text"])
        checks = {c["query"]: c for c in recipe["trace"]["query_checks"]}
        self.assertEqual(checks["Recipe Lemon Rice"]["expected"], "Recipe Lemon Rice")
        self.assertEqual(checks['"Serve immediately while warm."']["expected"], '"Serve immediately while warm."')
        self.assertTrue(all(c["ok"] for c in recipe["trace"]["query_checks"]))
        self.assertEqual(b.verify_benchmark_bundle(report)["status"], "PASS")
        self.assertFalse(path.exists())

    def test_readable_builtin_texts_and_queries(self):
        cases = b._default_readable_cases()
        self.assertEqual([(c["name"], len(c["text"])) for c in cases],
                         [("rc1_recipe_exact_direct_read", 318), ("rc1_exact_quote_table_number", 238),
                          ("rc1_repeated_direct_read_contract", 157)])
        self.assertEqual(cases[0]["queries"], ["Recipe Lemon Rice", "1 tablespoon lemon juice", "1/4 teaspoon salt",
                                               "Warm the olive oil in a pan for 30 seconds",
                                               '"Serve immediately while warm."'])
        self.assertEqual([c.get("include_direct_text_trace") for c in cases], [True, None, None])
        self.assertEqual(cases[2]["text"], 'Rule: "Compressed VESK language is read directly." Exact source details '
                                           'remain in machine-language chunks. Rule: "Compressed VESK language is read '
                                           'directly."')
        cases[0]["name"] = "changed"
        self.assertEqual(b._default_readable_cases()[0]["name"], "rc1_recipe_exact_direct_read")

    def test_expected_answers(self):
        quotes = [{"text": '"Serve immediately while warm."', "value": "Serve immediately while warm."}]
        self.assertEqual(b._expected_query_text("serve IMMEDIATELY", quotes), '"Serve immediately while warm."')
        self.assertEqual(b._expected_query_text("other", quotes), "other")
        self.assertTrue(b._hit_satisfies_expected({"text": "Recipe: Lemon Rice"}, "Recipe Lemon Rice"))
        self.assertTrue(b._hit_satisfies_expected({"text": "| rc1_tokens | 96 |"}, "rc1_tokens 96"))
        self.assertFalse(b._hit_satisfies_expected({"text": "lots of words"}, "?!"))
        self.assertEqual(b._benchmark_terms("Alpha-Beta: 42 --"), ["alpha-beta:", "alpha-beta", "42", "--"])
        self.assertEqual(b._benchmark_terms("Caf\u00e9 No\u00ebl"), ["caf", "no", "l"])

    def test_persistence_family_leaves_the_callers_store_alone(self):
        family = b._run_persistence_family(self.runtime, "auto")
        self.assertEqual(family["summary"], {"case_count": 4, "pass_rate": 1.0, "durability_rate": 1.0})
        self.assertEqual([c["case_id"] for c in family["cases"]],
                         ["persist_reload_search", "machine_artifact_roundtrip", "projection_index_roundtrip",
                          "benchmark_run_roundtrip"])
        run = family["cases"][3]
        self.assertEqual(run["trace"]["manifest"], {"run_id": "bench:persistence-sample", "version": "VESK-BENCH/1"})
        self.assertEqual(run["metrics"], {"loaded": True, "status": "PASS"})
        self.assertEqual(len(family["cases"][2]["trace"][0]["projection_text"]), 70)
        self.assertEqual(self.runtime.list_benchmark_runs(), [])

    def test_persistence_runs_in_the_suite(self):
        report = self.runtime.run_benchmark_suite(suite="persistence")
        self.assertEqual(list(report["families"]), ["persistence"])
        for suite in ("lossless", "readable", "persistence"):
            self.assertIn(suite, b.registered_benchmark_families())
        self.assertEqual(b.verify_benchmark_bundle(report)["status"], "PASS")


if __name__ == "__main__":
    unittest.main()
