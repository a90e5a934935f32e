"""The graph's reading side through the host surface, over one graph built
through the store's persist_ir: trust profiles of its claims, the payload
shapes, the episode rows, provenance edges and facets of a subgraph, and the
statistics against counts taken by hand."""
import hashlib
import sqlite3
import unittest

from vesk_runtime import IRBatch, MIRLRecord, RecordKind, Status
from vesk_runtime import knowledge_graph as kg
from vesk_runtime.storage import SQLiteStore

T0 = "2025-01-01T00:00:00+00:00"
PAST = "2025-02-01T00:00:00+00:00"


def rec(id, kind, attrs=None, **fields):
    fields.setdefault("created_at", T0)
    fields.setdefault("updated_at", T0)
    return MIRLRecord(id=id, kind=kind, attrs=attrs or {}, **fields)


def raw(id, source_ref, content, **attrs):
    return rec(id, RecordKind.RAW, {"content": content, "source_ref": source_ref, "source_type": "user", **attrs})


def claim(id, subject, obj, **fields):
    return rec(id, RecordKind.CLM, {"subject": subject, "predicate": "states", "object": obj}, **fields)


FIXTURE = [
    raw("raw:a", "file://a.txt", "Ada wrote the notes."),
    raw("raw:a2", "file://a.txt", "Ada wrote the notes, again."),
    raw("raw:b", "file://b.txt", "Ada wrote the notes in 1843."),
    raw("raw:m", "chat://t1/assistant", "The assistant thinks so.", model_output=True),
    rec("ent:ada", RecordKind.ENT, {"label": "Ada"}, evidence=["raw:a", "raw:b", "raw:m"]),
    claim("clm:one", "ent:ada", "notes", evidence=["raw:a"]),
    claim("clm:same", "ent:ada", "same source", evidence=["raw:a", "raw:a2"]),
    claim("clm:two", "ent:ada", "two sources", evidence=["raw:a", "raw:b"]),
    claim("clm:model", "ent:ada", "model only", evidence=["raw:m"]),
    claim("clm:hyp", "ent:ada", "a guess", evidence=["raw:a", "raw:b"], status=Status.HYPOTHETICAL),
    claim("clm:old", "ent:ada", "expired", evidence=["raw:a"], t1=PAST),
    claim("clm:disputed", "ent:ada", "disputed", evidence=["raw:a"]),
    claim("clm:critic", "ent:ada", "critic", evidence=["raw:m"], ext={"contradicts": ["clm:disputed"]}),
    claim("clm:refuted", "ent:ada", "refuted", evidence=["raw:a"]),
    claim("clm:refuter", "ent:ada", "refuter", evidence=["raw:b"], ext={"refutes": "clm:refuted"}),
    claim("clm:bare", "ent:ada", "bare"),
    claim("clm:backer", "ent:ada", "backer", evidence=["raw:b"], ext={"supports": ["clm:bare"]}),
    claim("clm:gone", "ent:ada", "gone", evidence=["raw:a"], status=Status.SUPERSEDED),
    claim("clm:agent", "ent:ada", "said by an agent", ext={"agent_id": "bot"}),
]

SUPPORTED = "grounded in at least one independent evidence episode"
VERIFIED = "corroborated by multiple independent evidence paths"
UNVERIFIED = "no independent non-model evidence path"

# node id: (trust state, independent, model output, support edges, dispute edges, reason).
# A record's episodes are also linked to the nodes it references: the
# disputed claim carries the critic's model episode, the refuted one the
# refuter's source, the entity every claim's episodes.
TRUST = {
    "clm:one": ("supported", 1, 0, 0, 0, SUPPORTED),
    "clm:same": ("supported", 1, 0, 0, 0, SUPPORTED),
    "clm:two": ("verified", 2, 0, 0, 0, VERIFIED),
    "clm:model": ("unverified", 0, 1, 0, 0, UNVERIFIED),
    "clm:hyp": ("unverified", 2, 0, 0, 0, "hypothetical claims are never asserted as established knowledge"),
    "clm:old": ("stale", 1, 0, 0, 0, "validity interval ended before the knowledge horizon"),
    "clm:disputed": ("contested", 1, 1, 0, 1, "a contradiction or refutation edge requires resolution"),
    "clm:refuted": ("refuted", 2, 0, 0, 1, "refuted by independently evidenced knowledge"),
    "clm:bare": ("supported", 1, 0, 1, 0, SUPPORTED),
    "clm:gone": ("superseded", 1, 0, 0, 0,
                 "superseded by canonical lifecycle or independently evidenced relation"),
    "clm:agent": ("unverified", 0, 1, 0, 0, UNVERIFIED),
}


class GraphReads(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.store = SQLiteStore(":memory:")
        cls.store.persist_ir(IRBatch(FIXTURE))
        cls.conn = cls.store._connect()

    @classmethod
    def tearDownClass(cls):
        cls.conn.close()
        cls.store.close()

    def node_rows(self, *ids):
        marks = ",".join("?" for _ in ids)
        rows = self.conn.execute(f"select * from knowledge_nodes where id in ({marks})", ids).fetchall()
        order = {node_id: i for i, node_id in enumerate(ids)}
        return sorted(rows, key=lambda row: order[row["id"]])

    def test_trust_table(self):
        profiles = kg._trust_profiles(self.conn, self.node_rows(*TRUST), at=None, include_history=False)
        self.assertEqual(list(profiles), list(TRUST))
        for node_id, (state, independent, model, supports, disputes, reason) in TRUST.items():
            with self.subTest(node_id):
                p = profiles[node_id]
                self.assertEqual(list(p), ["trust_state", "assertable", "epistemic_basis",
                                           "independent_evidence_count", "model_output_evidence_count",
                                           "support_edge_count", "dispute_edge_count", "reasons"])
                self.assertEqual((p["trust_state"], p["independent_evidence_count"],
                                  p["model_output_evidence_count"], p["support_edge_count"],
                                  p["dispute_edge_count"], p["reasons"]),
                                 (state, independent, model, supports, disputes, [reason]))
                self.assertIs(p["assertable"], state in kg.ASSERTABLE_TRUST_STATES)
        self.assertEqual(profiles["clm:hyp"]["epistemic_basis"], "hypothetical")

    def test_other_kinds_and_views(self):
        entity = kg._trust_profiles(self.conn, self.node_rows("ent:ada"), at=None, include_history=False)
        self.assertEqual(entity["ent:ada"], {"trust_state": "not_applicable", "assertable": True,
                                             "epistemic_basis": "explicit", "independent_evidence_count": 2,
                                             "model_output_evidence_count": 2, "reasons": []})
        # As of an instant before everything was recorded nothing counts;
        # the superseded claim is judged as it stood then.
        early = kg._trust_profiles(self.conn, self.node_rows("clm:two", "clm:gone"), at="2024-06-01T00:00:00+00:00",
                                   include_history=True)
        self.assertEqual(early["clm:two"]["trust_state"], "unverified")
        self.assertEqual(early["clm:gone"]["trust_state"], "unverified")
        # Another namespace than the nodes': every node is profiled, no evidence counts.
        other = kg._trust_profiles(self.conn, self.node_rows("clm:two"), at=None, include_history=False,
                                   namespace="elsewhere")
        self.assertEqual(other["clm:two"]["independent_evidence_count"], 0)
        self.assertEqual(kg._trust_profiles(self.conn, [], at=None, include_history=False), {})
        with self.assertRaises(TypeError):
            kg._trust_profiles(self.conn, self.node_rows("clm:two"), include_history=False)  # at has no default

    def test_payload_shapes(self):
        row = self.node_rows("clm:two")[0]
        trust = kg._trust_profiles(self.conn, [row], at=None, include_history=False)["clm:two"]
        node = kg._node_payload(row, [], ["file://a.txt"], trust)
        self.assertEqual(list(node), ["id", "kind", "label", "namespace", "scope", "status", "confidence",
                                      "valid_from", "valid_to", "created_at", "updated_at", "agents", "sources",
                                      "synthetic", "facets", "epistemic_basis", "trust_state", "assertable",
                                      "trust", "properties"])
        self.assertEqual((node["kind"], node["trust_state"], node["assertable"], node["trust"]),
                         ("claim", "verified", True, trust))
        self.assertEqual(node["facets"], node["properties"]["facets"])
        edge_row = self.conn.execute("select * from knowledge_edges where predicate = 'supports'").fetchone()
        edge = kg._edge_payload(edge_row)
        self.assertEqual((edge["source"], edge["target"], edge["semantic_family"], edge["epistemic_basis"]),
                         ("clm:backer", "clm:bare", "epistemic", "explicit"))
        self.assertEqual(list(edge)[-3:], ["semantic_family", "epistemic_basis", "properties"])
        episode_row = self.conn.execute("select * from knowledge_episodes where source_record_id = 'raw:m'").fetchone()
        shown = kg._episode_node_payload(episode_row)
        self.assertEqual((shown["kind"], shown["label"], shown["trust_state"], shown["assertable"]),
                         ("episode", "chat://t1/assistant", "evidence", False))
        flat = kg._episode_payload(episode_row)
        self.assertEqual(list(flat), ["id", "source_record_id", "source_ref", "content_hash", "agent_id",
                                      "namespace", "scope", "status", "valid_at", "recorded_at", "expired_at",
                                      "metadata"])
        self.assertIs(flat["metadata"]["model_output"], True)
        with self.assertRaises(ValueError):
            kg._edge_payload({**dict(edge_row), "properties_json": "{"})

    def test_episodes_provenance_and_facets(self):
        filters = dict(namespace=None, scope=None, agent_id=None, at=None, include_history=False)
        rows = kg._graph_episode_rows(self.conn, {"clm:two"}, set(), set(), limit=50, **filters)
        self.assertEqual(sorted(r["source_record_id"] for r in rows), ["raw:a", "raw:b"])
        seeded = kg._graph_episode_rows(self.conn, {"clm:two"}, set(), {rows[-1]["id"]}, limit=1, **filters)
        self.assertEqual([r["id"] for r in seeded], [rows[-1]["id"]])
        self.assertEqual(kg._graph_episode_rows(self.conn, set(), set(), set(), limit=5, **filters), [])

        edges = kg._episode_provenance_edges(self.conn, rows, {"clm:two", "ent:ada"})
        pairs = [(e["source"], e["target"]) for e in edges]
        self.assertEqual(pairs, sorted(pairs))
        self.assertEqual(len(edges), 4)
        for e in edges:
            digest = hashlib.sha256(f"{e['source']}\x1f{e['predicate']}\x1f{e['target']}".encode()).hexdigest()
            self.assertEqual(e["id"], "kgep:" + digest[:24])
            self.assertEqual((e["predicate"], e["edge_kind"], e["properties"]["independent_evidence"]),
                             ("supports", "provenance", True))
        claim_edge = next(e for e in edges if e["target"] == "clm:two")
        self.assertEqual(claim_edge["properties"]["contributing_record_ids"], ["clm:two"])

        agents, sources = kg._node_episode_facets(self.conn, {"clm:agent", "clm:two", "ent:ada"}, **filters)
        self.assertEqual(agents, {"clm:agent": ["bot"], "ent:ada": ["bot"]})
        self.assertEqual(sources["ent:ada"], ["chat://t1/assistant", "file://a.txt", "file://b.txt",
                                             "mirl://clm:agent"])
        self.assertEqual(sources["clm:agent"], ["mirl://clm:agent"])

    def test_statistics_against_hand_counts(self):
        q = lambda sql: self.conn.execute(sql).fetchone()[0]
        for include_history in (False, True):
            with self.subTest(include_history=include_history):
                stats = kg._graph_stats(self.conn, include_history=include_history)
                self.assertEqual(stats, kg.graph_stats(self.conn, include_history=include_history))
                self.assertEqual(list(stats), ["node_count", "edge_count", "episode_count", "term_count",
                                               "alias_count", "agent_count", "source_count", "node_kinds",
                                               "edge_kinds", "projection_version"])
                self.assertEqual(stats["episode_count"], q("select count(*) from knowledge_episodes"))
                self.assertEqual(stats["term_count"], q(
                    "select count(*) from (select distinct node_id, normalized_term, term_kind, source_record_id "
                    "from knowledge_node_terms)"))
                self.assertEqual(stats["agent_count"], 1)
                self.assertEqual(stats["source_count"], 4)  # a.txt, b.txt, the chat turn, mirl://clm:agent
                self.assertEqual(stats["projection_version"], kg.PROJECTION_VERSION)
                self.assertEqual(sum(stats["node_kinds"].values()), stats["node_count"])
                self.assertEqual(sum(stats["edge_kinds"].values()), stats["edge_count"])
        current = kg._graph_stats(self.conn, False)
        history = kg._graph_stats(self.conn, True)
        # The superseded claim and its expired edges are history only.
        self.assertEqual(history["node_count"], q("select count(*) from knowledge_nodes"))
        self.assertEqual(current["node_count"],
                         q("select count(*) from knowledge_nodes where status not in "
                           "('contradicted','deleted_soft','deprecated','superseded')"))
        self.assertEqual(current["node_kinds"]["claim"], history["node_kinds"]["claim"] - 1)
        self.assertEqual(history["edge_count"], q("select count(*) from knowledge_edges"))
        self.assertEqual(current["edge_count"],
                         q("select count(*) from knowledge_edges where expired_at is null and status not in "
                           "('contradicted','deleted_soft','deprecated','superseded')"))
        self.assertLess(current["edge_count"], history["edge_count"])
        self.assertEqual(current["edge_kinds"]["contradicts"], 1)
        store_stats = self.store.get_stats()
        self.assertEqual(store_stats["knowledge_graph"], current)
        self.assertEqual(store_stats["knowledge_node_count"], current["node_count"])
        self.assertEqual(store_stats["knowledge_edge_count"], current["edge_count"])

    def test_closed_connection(self):
        conn = self.store._connect()
        conn.close()
        with self.assertRaises(sqlite3.ProgrammingError):
            kg._graph_stats(conn, False)
        with self.assertRaises(TypeError):
            kg._graph_stats(object(), False)


if __name__ == "__main__":
    unittest.main()
