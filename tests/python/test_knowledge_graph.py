"""The knowledge graph through the host surface: its vocabulary, the pure
helpers with host values, the lifecycle functions on a host sqlite3
connection inside the caller's transaction, and the store's projection."""
import sqlite3
import unittest

from vesk_runtime import IRBatch, MIRLRecord, RecordKind, Status
from vesk_runtime import knowledge_graph as kg
from vesk_runtime.identity_resolution import apply_identity_merges
from vesk_runtime.storage import SQLiteStore

T0 = "2025-01-01T00:00:00+00:00"


def rec(id, kind, attrs=None, **fields):
    return MIRLRecord(id=id, kind=kind, attrs=attrs or {}, created_at=T0, updated_at=T0, **fields)


class Vocabulary(unittest.TestCase):
    def test_constants(self):
        self.assertEqual(kg.PROJECTION_VERSION, "knowledge-graph/5")
        self.assertEqual(sorted(kg.CURRENT_EXCLUDED_STATUSES),
                         ["contradicted", "deleted_soft", "deprecated", "superseded"])
        self.assertEqual(kg.TRUST_STATES[0], "verified")
        self.assertEqual(kg.TRUST_STATES[-1], "superseded")
        self.assertEqual(len(kg.TRUST_STATES), 7)
        self.assertLessEqual(kg.ASSERTABLE_TRUST_STATES, set(kg.TRUST_STATES))
        self.assertEqual(kg._KIND_NAMES[RecordKind.CLM], "claim")
        self.assertEqual(kg._KIND_NAMES["CLM"], "claim")
        self.assertEqual(len(kg._KIND_NAMES), 12)
        self.assertEqual(kg._PREFIX_KINDS["agent"], "agent")
        self.assertNotIn("concept", kg._PREFIX_KINDS)
        self.assertEqual(list(kg._FACET_PREDICATES), ["who", "what", "when", "where", "why", "how", "then"])
        self.assertEqual(kg._GRAPH_TERM_TOKEN_RE.findall("clm:abc-12 x--y a: 10:30"), ["clm:abc-12", "x", "y", "a", "10:30"])
        self.assertTrue(kg.EPISTEMIC_PREDICATES.isdisjoint(kg.TEMPORAL_PREDICATES))

    def test_terms_match_the_host_pattern(self):
        # The hand-written scanner gives what the host's regular expression finds.
        for text in ["New York-City", "e-mail x1.5", ":a: b-", "a:-b", "café-bar state_of_art",
                     "agent://input/u1", "\u0928\u092e\u0938\u094d\u0924\u0947", "x\u00b2 \u2160", "a--b--c"]:
            normalized = kg.normalize_graph_term(text)
            want = list(dict.fromkeys(kg._GRAPH_TERM_TOKEN_RE.findall(normalized)))
            self.assertEqual(kg.tokenize_graph_term(text), want, text)
        self.assertEqual(kg.normalize_graph_term(" \uff26\uff4f\uff4f\tBAR "), "foo bar")
        self.assertEqual(kg.normalize_graph_term(0), "")
        self.assertEqual(kg.predicate_family(" Supports "), "epistemic")
        self.assertEqual(kg.predicate_family("located_in", "grounding"), "grounding")

    def test_helpers_with_host_values(self):
        self.assertEqual(kg._join_label("Sky", None, "", "holds", 3), "Sky holds 3")
        self.assertEqual(kg._join_label(0, False, " "), "0 False")
        self.assertEqual(kg._term_values(["a", " ", 3, None, 2.0, True]), ["a", "3", "None", "2.0", "True"])
        self.assertEqual(kg._reference_values({"a": "b"}), ["{'a': 'b'}"])
        # Text forms are the host's str() of each value.
        values = [1e-05, 1e16, 1e15, -3, 0.1, False, None, ["it's", "a\nb"], {"k": None, "n": 2.5}, "é"]
        self.assertEqual(kg._term_values(values), [str(v) for v in values])
        self.assertEqual(kg._json({"b": "café", "a": 1.0}), '{"a":1.0,"b":"café"}')
        self.assertEqual(kg._agent_node_id(None), kg._agent_node_id("unknown"))
        self.assertTrue(kg._edge_id("clm:1", "a", "p", "b", "semantic").startswith("kge:"))
        self.assertEqual(len(kg._value_node_id("n", "s", "x")), len("value:") + 20)
        claim = rec("clm:1", RecordKind.CLM, {"subject": "ent:a", "predicate": "Located_In", "object": "Paris"})
        self.assertEqual(kg._record_label(claim, {}), "ent:a Located_In Paris")
        self.assertEqual(kg._record_facets(claim), {"who": "ent:a", "what": "Paris", "where": "Paris"})
        self.assertEqual(kg._epistemic_basis(rec("c", RecordKind.CLM, status=Status.INFERRED)), "inferred")
        self.assertEqual(kg._record_graph_terms(rec("ent:n", RecordKind.ENT, {"alias": "Iteru"}), "Nile"),
                         [("Nile", "canonical"), ("Iteru", "alias")])
        with self.assertRaises(TypeError):
            kg._edge_id("clm:1", None, "p", "b", "semantic")


class HostConnection(unittest.TestCase):
    def test_lifecycle_in_the_callers_transaction(self):
        with SQLiteStore(":memory:") as store:
            conn = store._connect()
            try:
                claim = rec("clm:1", RecordKind.CLM, {"subject": "ent:sky", "predicate": "is", "object": "blue"},
                            ext={"agent_id": "bot"})
                kg.project_records(conn, [claim])
                self.assertTrue(conn.in_transaction)
                conn.rollback()
                self.assertEqual(conn.execute("select count(*) from knowledge_nodes").fetchone()[0], 0)
                kg.project_records(conn, [claim])
                conn.commit()
                stats = kg.graph_stats(conn)
                self.assertEqual(list(stats), ["node_count", "edge_count", "episode_count", "term_count",
                                               "alias_count", "agent_count", "source_count", "node_kinds",
                                               "edge_kinds", "projection_version"])
                self.assertEqual(stats["edge_kinds"]["is"], 1)
                self.assertEqual(stats["agent_count"], 1)
                conn.execute("insert into identity_merges (id, canonical_node_id, alias_node_id, ns, scope, status, "
                             "created_at, updated_at) values ('m', 'ent:sky', 'ent:gone', 'n', 's', 'accepted', ?, ?)",
                             (T0, T0))
                self.assertEqual(apply_identity_merges(conn), 1)
                kg.supersede_source(conn, source_ref="mirl://clm:1", except_document_id="doc:x", superseded_at=T0)
                self.assertEqual(kg.graph_stats(conn)["episode_count"], 0)
                self.assertEqual(kg.graph_stats(conn, include_history=True)["episode_count"], 1)
                kg.remove_records(conn, ["clm:1"])
                conn.commit()
                self.assertEqual(conn.execute("select count(*) from knowledge_nodes").fetchone()[0], 0)
                kg.init_knowledge_graph(conn)  # current version: nothing changes
            finally:
                conn.close()
            with self.assertRaises(sqlite3.ProgrammingError):
                kg.graph_stats(conn)
            with self.assertRaises(TypeError):
                kg.graph_stats(object())

    def test_store_projects_persists_and_deletes(self):
        with SQLiteStore(":memory:") as store:
            store.persist_ir(IRBatch([rec("ent:ada", RecordKind.ENT, {"label": "Ada"}),
                                      rec("clm:1", RecordKind.CLM, {"subject": "ent:ada", "predicate": "wrote",
                                                                    "object": "notes"})]))
            stats = store.get_stats()
            self.assertEqual(stats["knowledge_node_count"], stats["knowledge_graph"]["node_count"])
            self.assertEqual(stats["knowledge_graph"]["node_kinds"]["entity"], 1)
            # "Ada" canonical and as the claim's reference, and the value "notes"
            self.assertEqual(stats["knowledge_graph"]["term_count"], 3)
            store.delete_ir(["clm:1", "ent:ada"])
            self.assertEqual(store.get_stats()["knowledge_node_count"], 0)


if __name__ == "__main__":
    unittest.main()
