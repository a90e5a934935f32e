"""The built-in benchmark families through the host surface: the lossless
family's built-in cases and the demo input file, the readable family's
built-in cases, query checks and expected answers, the surface, retrieval,
embedding, long-context and agent-task families, the retrieval evaluation of
vesk_runtime.evals, and the public suite run through the runtime into a
bundle that verifies and passes the default gate."""
import dataclasses
import json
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
        self.assertEqual(b.registered_benchmark_families(), list(b.BENCHMARK_SUITES))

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

    def test_lossless_actions(self):
        from vesk_runtime import lossless
        missed = lossless.benchmark_text_lossless("tiny", min_token_savings=5.0)
        self.assertTrue(missed.roundtrip_match)
        actions = b._lossless_actions(missed, "c")
        self.assertEqual(actions[0], "c: add stronger reversible transforms or codec ordering because token savings "
                                     "target was missed.")
        rounds = any(f.startswith("iteration_") for f in missed.flags)
        self.assertEqual(len(actions), 2 if rounds else 1)
        if rounds:
            self.assertEqual(actions[1], "c: review fluctuation log and promote stable reversible rules from the best "
                                         "candidate search.")
        met = lossless.benchmark_text_lossless("\n".join([LINE] * 32), min_token_savings=0.3)
        self.assertEqual([a for a in b._lossless_actions(met, "c") if "target was missed" in a], [])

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

    def test_readable_read_back_and_quote_records(self):
        chunks = [{"id": "c:1", "text": "ab"}, {"id": "c:2", "text": "cd"}]
        self.assertEqual(b._read_rc1_text_direct({"chunks": chunks, "order": [{"id": "c:2"}, {"id": "c:1"}, {"id": "c:2"}]}),
                         "cdabcd")
        self.assertEqual(b._read_rc1_text_direct({"chunks": [{"id": "c:1", "text": "x"}, {"id": "c:1", "text": "y"}],
                                                  "order": [{"id": "c:1"}]}), "y")
        self.assertEqual(b._read_rc1_text_direct({"chunks": [{"id": "7", "text": "z"}], "order": [{"id": 7}]}), "z")
        self.assertEqual(b._read_rc1_text_direct({"chunks": chunks}), "")
        with self.assertRaises(KeyError):
            b._read_rc1_text_direct({"chunks": chunks, "order": [{"id": "c:9"}]})
        self.assertEqual(b._compressed_quote_records({"quotes": [{"text": '"q"', "start": "3", "end": 7}]}),
                         [{"text": '"q"', "value": "", "start": 3, "end": 7}])
        self.assertEqual(b._quote_span_records("no quotable span here"), [])
        quotes = b._quote_span_records('Note: "Serve immediately while warm."')
        self.assertEqual(list(quotes[0]), ["text", "value", "start", "end"])
        self.assertIn('"Serve immediately while warm."', [q["text"] for q in quotes])

    def test_readable_query_checks_flags_and_actions(self):
        from vesk_runtime import lossless
        text = 'Alpha line.\nBeta line.\nGamma "quoted words" end.'
        machine = lossless.compress_text_readable(text).machine_text
        quotes = [{"text": "Beta line.", "value": "Beta line."}, {"text": "Gamma", "value": "Gamma"},
                  {"text": "Gamma", "value": "Gamma"}]
        checks = b._readable_query_checks(machine, {"queries": ["Alpha", "Beta line."]}, quotes)
        self.assertEqual([c["query"] for c in checks], ["Alpha", "Beta line.", "Gamma"])
        self.assertEqual(list(checks[0]), ["query", "expected", "ok", "top_hits"])
        self.assertTrue(all(c["ok"] for c in checks))
        self.assertEqual(b._readable_query_checks(machine, {}, []), [])
        self.assertEqual(b._readable_flags(False, False, False, False, False),
                         ["rc1_direct_text_mismatch", "rc1_rebuild_mismatch", "rc1_quote_mismatch",
                          "rc1_direct_query_miss", "rc1_term_coverage_gap"])
        self.assertEqual(b._readable_flags(True, True, True, True, True), [])
        self.assertEqual(b._readable_actions("x", True, True, True, False, False),
                         ["x: improve readable-query matching because compressed-language reads missed expected "
                          "source facts.",
                          "x: inspect INDEX generation because source terms are not all represented in RC/1 postings."])

    def test_readable_family_from_the_host(self):
        empty = self.fixture([])
        report = b._run_readable_family(self.runtime, "auto", False, False, empty)
        self.assertEqual(report["summary"], {"case_count": 0, "pass_rate": 0.0, "exactness_rate": 0.0,
                                             "direct_text_exact_rate": 0.0, "direct_read_equivalence_rate": 0.0,
                                             "direct_query_exactness_rate": 0.0, "quote_match_rate": 0.0,
                                             "avg_token_savings": 0.0, "avg_gain": 0.0})
        self.assertEqual((report["cases"], report["improvement_loop"]), ([], []))
        path = self.fixture([{"name": "note", "text": 'Decision: "Keep it exact."', "queries": ["Keep it exact"]}])
        report = b._run_readable_family(self.runtime, tokenizer="auto", persist=True, include_machine_text=False,
                                        fixture_path=path)
        case = report["cases"][0]
        self.assertEqual(case["status"], "PASS", case["debug_flags"])
        self.assertEqual(list(case)[-2:], ["artifact_id", "case_hash"])
        self.assertNotIn("machine_text", case["trace"]["artifact"])
        stored = self.runtime.store.read_machine_artifact(case["artifact_id"])
        self.assertIn("machine_text", stored["artifact"])
        with self.assertRaisesRegex(ValueError, "^Required benchmark fixture is missing: "):
            b._run_readable_family(self.runtime, "auto", False, False, pathlib.Path(self.dir.name) / "no.json", True)

    def test_context_family_options_are_required(self):
        for run in (b._run_long_context_family, b._run_agent_task_family):
            with self.assertRaises(TypeError):
                run(self.runtime)
            with self.assertRaises(TypeError):
                run(self.runtime, "auto")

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


    def test_public_suite_passes_the_default_gate(self):
        bundle = pathlib.Path(self.dir.name) / "run.json"
        report = self.runtime.run_benchmark_suite(bundle_path=bundle)
        self.assertEqual(report["manifest"]["executed_suites"], list(b.BENCHMARK_SUITES))
        self.assertEqual(self.runtime.verify_benchmark_bundle(bundle)["status"], "PASS")
        gate = self.runtime.evaluate_benchmark_gate(bundle)
        self.assertEqual(gate["status"], "PASS", b.render_benchmark_gate_pretty(gate))
        self.assertGreaterEqual(report["summary"]["case_count"], 19)
        hashed = {entry["path"] for entry in report["manifest"]["dataset_hashes"]}
        self.assertIn(str(b.RETRIEVAL_FIXTURE_PATH), hashed)
        self.assertEqual(self.runtime.list_benchmark_runs(), [])

    def test_two_runs_of_unchanged_code_compare_equal(self):
        # The records the families compile for themselves carry a fixed time
        # stamp: the measured payloads, and so every metric, repeat exactly.
        first = self.runtime.run_benchmark_suite()
        second = self.runtime.run_benchmark_suite()
        diff = self.runtime.diff_benchmark_runs(first, second)
        summary = diff["summary"]
        self.assertEqual((summary["status_regressions"], summary["metric_regressions"], summary["removed_cases"]),
                         (0, 0, 0), b.render_benchmark_diff_pretty(diff))
        self.assertNotEqual(summary["status"], "REGRESSED")
        moved = [(row["family"], row["case_id"], d["metric"]) for row in diff["cases"]
                 for d in row["metric_deltas"] if d["delta"] != 0]
        self.assertEqual(moved, [])
        # The context families' cases keep their records and views in the
        # trace: the same code gives the very same case records.
        for family in ("long_context", "agent_tasks"):
            self.assertEqual([c["case_hash"] for c in first["families"][family]["cases"]],
                             [c["case_hash"] for c in second["families"][family]["cases"]], family)
        gate = self.runtime.evaluate_benchmark_gate(second, baseline=first)
        self.assertEqual(gate["status"], "PASS", b.render_benchmark_gate_pretty(gate))
        self.assertEqual(gate["summary"]["checks"], 49)
        # The run's own stamps still read the clock.
        self.assertNotEqual(first["manifest"]["run_id"], second["manifest"]["run_id"])
        self.assertNotEqual(first["manifest"]["created_at"][:4], "2025")

    def test_file_error_of_a_case_keeps_the_host_text(self):
        missing = pathlib.Path(self.dir.name) / "gone.txt"
        path = self.fixture([{"name": "gone", "source_file": str(missing)}])
        report = b._run_lossless_family(self.runtime, "auto", 0.3, False, False, path)
        (case,) = report["cases"]
        self.assertEqual(case["status"], "FAIL")
        self.assertEqual(case["trace"]["error"], f"FileNotFoundError: [Errno 2] No such file or directory: '{missing}'")

    def test_empty_holdout_gold_fixtures_are_an_error(self):
        holdout = pathlib.Path(b.HOLDOUT_FIXTURE_ROOT)
        gold = holdout / "retrieval_gold_fixtures.json"
        if gold.exists():
            self.skipTest("this build has holdout gold fixtures of its own")
        missing, folder = [], holdout
        while not folder.exists():
            missing.insert(0, folder)
            folder = folder.parent
        made = []
        try:
            for folder in missing:
                folder.mkdir()
                made.append(folder)
            gold.write_text("[]", encoding="utf-8")
            for suite in ("retrieval", "embedding"):
                with self.assertRaises(ValueError) as cm:
                    self.runtime.run_benchmark_suite(suite=suite, holdout=True)
                self.assertEqual(str(cm.exception), f"Benchmark fixture holds no cases: {gold}")
            # A public file of no fixtures still falls back, as before.
            public = self.fixture([])
            report = b._run_retrieval_family(self.runtime, fixture_path=public)
            self.assertGreater(report["summary"]["case_count"], 0)
        finally:
            gold.unlink(missing_ok=True)
            for folder in reversed(made):
                folder.rmdir()

    def test_surface_family_from_the_host(self):
        self.assertEqual([c["mode"] for c in b._default_surface_cases()], ["rgb24", "bw1", "rgba32", "rgba64"])
        self.assertEqual(b._surface_case_payload({"payload_kind": "raw", "payload": 12}), (b"12", "bytes"))
        path = self.fixture([{"name": "../out", "text": "x"}, {"name": "ok", "text": "Plain words."}])
        report = b._run_surface_family(self.runtime, persist=True, include_payload=True, fixture_path=path)
        refused, ok = report["cases"]
        self.assertEqual(refused["status"], "FAIL")
        self.assertIn("path separator", refused["trace"]["error"])
        self.assertEqual(ok["status"], "PASS", ok["debug_flags"])
        self.assertEqual(ok["trace"]["payload"]["payload_text"][:9], "VESK-RC/1")
        self.assertTrue(ok["artifact_id"].startswith("mx:"))
        from vesk_runtime import holographic
        surface = pathlib.Path(self.dir.name) / "s.vesk.png"
        holographic.encode_surface(b"VESK", surface, payload_format="bytes")
        self.assertEqual(b._surface_query_checks(surface, {"queries": []}), [])
        with self.assertRaisesRegex(ValueError, "^Surface query requires MIRL or VESK-RC/1 payloads, got bytes$"):
            b._surface_query_checks(surface, {"queries": ["x"]}, [])

    def test_surface_stored_copy_and_repair(self):
        import hashlib
        from vesk_runtime import holographic
        from vesk_runtime.storage import SQLiteStore
        payload, fmt = b._surface_case_payload({"name": "s", "text": 'Note: "Kept exact."'})
        surface = pathlib.Path(self.dir.name) / "s.vesk.png"
        artifact = holographic.encode_surface(payload, surface, payload_format=fmt, source_ref="benchmark://surface/s")
        library = SQLiteStore(os.path.join(self.dir.name, "surface-library.db"))
        copies = pathlib.Path(self.dir.name) / "stored-surfaces" / "s"
        with self.assertRaises(TypeError):
            b._surface_stored_query_and_repair_checks(library, artifact.to_dict(), surface,
                                                      hashlib.sha256(payload).hexdigest(), {}, copies)
        surface_sha = hashlib.sha256(surface.read_bytes()).hexdigest()
        out = b._surface_stored_query_and_repair_checks(library, artifact.to_dict(), surface,
                                                        source_sha256=hashlib.sha256(payload).hexdigest(),
                                                        config={"queries": ["Kept exact"]}, artifact_dir=copies)
        library.close()
        self.assertEqual(list(out), ["surface_id", "stored_lookup", "original_removed_before_stored_query",
                                     "stored_query_exactness", "repair_ok", "repair_query_exactness", "stored_path",
                                     "stored_row", "redundant_copy", "stored_query_checks", "repair", "repaired_row",
                                     "repair_query_checks"])
        self.assertTrue(all(out[k] for k in ("stored_lookup", "original_removed_before_stored_query",
                                             "stored_query_exactness", "repair_ok", "repair_query_exactness")))
        self.assertEqual(pathlib.Path(out["stored_path"]), copies / (surface_sha + ".vesk.png"))
        self.assertEqual((out["repair"]["action"], out["repair"]["errors"]), ("repaired_from_source", []))
        self.assertNotIn("last_benchmark_repair", out["stored_row"]["metadata"])
        self.assertIn("last_benchmark_repair", out["repaired_row"]["metadata"])
        self.assertEqual(out["repaired_row"]["query_status"], "direct_queryable")
        self.assertTrue(surface.exists())

    def test_context_families_report_ids_as_not_persisted(self):
        absent = pathlib.Path(self.dir.name) / "absent.json"
        lc = b._run_long_context_family(self.runtime, tokenizer="auto", persist=True, fixture_path=absent)
        at = b._run_agent_task_family(self.runtime, "auto", True, absent, False)
        self.assertEqual([c["case_id"] for c in lc["cases"]], ["translator_anchor_early", "projection_anchor_late"])
        self.assertEqual([c["case_id"] for c in at["cases"]], ["translator_context_task", "projection_context_task"])
        for case in lc["cases"]:
            self.assertRegex(case["projection_id"], r"^px:[0-9a-f]{12}$")
            self.assertIs(case["projection_persisted"], False)
        for case in at["cases"]:
            self.assertIs(case["artifact_persisted"], False)
            with self.assertRaises(KeyError):
                self.runtime.store.read_machine_artifact(case["artifact_id"])
        self.assertEqual(self.runtime.store.read_projections(), [])
        self.assertEqual(b._build_long_context_dsl({"target": {"id": "a", "predicate": "p", "object": "o"},
                                                    "filler_count": 0}),
                         'entity project "VESK" as p1\nclaim a:\n  subject p1\n  predicate p\n  object o\n')


class RetrievalEvaluation(unittest.TestCase):
    def test_fixtures_and_evaluation(self):
        from vesk_runtime import evals
        self.assertEqual(evals.FIXTURE_PATH, b.RETRIEVAL_FIXTURE_PATH)
        fixtures = evals.default_retrieval_fixtures()
        self.assertEqual(fixtures, evals.default_retrieval_fixtures(str(evals.FIXTURE_PATH)))
        with self.assertRaises(dataclasses.FrozenInstanceError):
            fixtures[0].name = "changed"
        made = evals.RetrievalFixture("n", "fact", "dsl", "", "q", ["x"])
        self.assertEqual((made.budget, made.pack_budget), (5, 512))
        self.assertEqual(len(evals._compile_fixture_batch(fixtures[0]).records) > 0, True)
        ranked = ["x", "y", "z"]
        report = evals._track_report(ranked, ["z", "q"])
        self.assertIs(report["ranked_ids"], ranked)
        self.assertEqual(report["reciprocal_rank"], 0.333333)
        self.assertEqual(evals._rank_vector_only({"a": 0.5, "b": 0.7, "c": 0.5, "d": 0.7}, limit=3), ["b", "d", "a"])

        with tempfile.TemporaryDirectory() as d:
            runtime = VeskRuntime(os.path.join(d, "r.db"), allow_pgvector_env=False)
            try:
                result = runtime.run_retrieval_benchmark()
            finally:
                runtime.close()
        self.assertEqual(list(result), ["summary", "fixtures"])
        self.assertEqual(result["summary"]["fixture_count"], len(fixtures))
        self.assertTrue(result["summary"]["success_checks"]["exact_packs_reversible"])
        self.assertTrue(result["summary"]["success_checks"]["context_packs_traceable"])

        class Model:
            name = "host-model"
            dimension = 3
            calls = 0

            def embed(self, text):
                Model.calls += 1
                return [1.0, float(len(text) % 3), 0.5]

        host = evals.run_retrieval_benchmark(fixtures=fixtures[:1], embedding_model=Model())
        self.assertEqual(host["summary"]["embedding_model"], "host-model")
        self.assertEqual(host["summary"]["fixture_count"], 1)
        self.assertGreater(Model.calls, 0)
        json.dumps(host)


if __name__ == "__main__":
    unittest.main()
