"""The graph leg of the retrieval orchestrator over a small graph projected
through persist_ir: visible nodes under the three time views, seeds and hop
expansion, paths with their episodes, hit scores, and the orchestrator's
fused search with all three legs."""

import concurrent.futures
import os
import shutil
import sqlite3
import tempfile
import unittest

import vesk_runtime.retrieval_orchestrator as ro
from vesk_runtime.mirl import IRBatch, MIRLRecord, RecordKind
from vesk_runtime.retrieval_orchestrator import adapters, planner
from vesk_runtime.retrieval_orchestrator.types import GraphPathHop, LegHit
from vesk_runtime.storage import SQLiteStore

T = "2025-01-01T00:00:00+00:00"


def rec(rid, kind, attrs, **fields):
    return MIRLRecord(rid, kind, attrs=attrs, created_at=T, updated_at=T, **fields)


def graph_plan(query="", hops=2, **options):
    return planner.build_plan(query, mode="graph", graph_hops=hops, **options)


class GraphFixture(unittest.TestCase):
    """Ada designed the engine (a claim with a raw source and its span),
    Babbage built it (a claim without a source)."""

    def setUp(self):
        self.store = SQLiteStore(":memory:")
        self.store.persist_ir(IRBatch([
            rec("raw:doc", RecordKind.RAW, {"content": "Ada designed the engine", "source_ref": "file://doc"}),
            rec("span:1", RecordKind.SPAN, {"raw_id": "raw:doc"}),
            rec("ent:ada", RecordKind.ENT, {"label": "Ada Lovelace"}),
            rec("ent:engine", RecordKind.ENT, {"label": "Analytical Engine"}),
            rec("ent:babbage", RecordKind.ENT, {"label": "Charles Babbage"}),
            rec("clm:design", RecordKind.CLM, {"subject": "ent:ada", "predicate": "designed",
                                               "object": "ent:engine"}, evidence=["raw:doc"]),
            rec("clm:built", RecordKind.CLM, {"subject": "ent:babbage", "predicate": "built",
                                              "object": "ent:engine"}),
        ]))
        self.conn = self.store._connect()
        self.addCleanup(self.conn.close)
        self.episode = self.one("select id from knowledge_episodes where source_record_id = 'raw:doc'")

    def one(self, sql, *params):
        return self.conn.execute(sql, params).fetchone()[0]

    def sql(self, sql, *params):
        self.conn.execute(sql, params)
        self.conn.commit()

    def edge(self, src, dst, *predicates):
        """The smallest id among the edges src -> dst with one of the predicates."""
        marks = ",".join("?" * len(predicates))
        return self.one(f"select min(id) from knowledge_edges where src_id = ? and dst_id = ? "
                        f"and predicate in ({marks})", src, dst, *predicates)


class VisibleNodesTest(GraphFixture):
    ALL = {"raw:doc", "span:1", "ent:ada", "ent:engine", "ent:babbage", "clm:design", "clm:built"}

    def visible(self, ids=ALL, **options):
        return adapters._visible_graph_node_ids(self.store, list(ids) + ["nope"], graph_plan(**options))

    def test_current_view(self):
        self.assertEqual(self.visible(), self.ALL)
        self.assertEqual(adapters._visible_graph_node_ids(self.store, [], graph_plan()), set())
        self.sql("update knowledge_nodes set status = 'superseded' where id = 'ent:babbage'")
        # The raw source's episode is no longer active: every node whose only
        # episodes are that one drops out; nodes without episodes stay.
        self.sql("update knowledge_episodes set status = 'superseded', expired_at = '2025-03-01' where id = ?",
                 self.episode)
        self.assertEqual(self.visible(), {"clm:built"})
        self.assertEqual(self.visible(graph_include_history=True), self.ALL)

    def test_as_of_view(self):
        self.sql("update knowledge_nodes set status = 'superseded', updated_at = '2025-05-01' where id = 'ent:babbage'")
        self.sql("update knowledge_episodes set status = 'superseded', expired_at = '2025-03-01' where id = ?",
                 self.episode)
        cases = [
            ("2024-12-31", set()),  # nothing had been created yet
            ("2025-02-01", self.ALL),  # the episode still counts, babbage not yet superseded
            ("2025-04-01", {"ent:babbage", "clm:built"}),
            ("2025-06-01", {"clm:built"}),
        ]
        for at, expected in cases:
            for history in (False, True):  # the history switch has no effect with a time
                self.assertEqual(self.visible(graph_at=at, graph_include_history=history), expected, at)

    def test_boundary(self):
        self.store.persist_ir(IRBatch([MIRLRecord("ent:other", RecordKind.ENT, ns="team.b", scope="lab",
                                                  attrs={"label": "Other"}, created_at=T, updated_at=T)]))
        ids = self.ALL | {"ent:other"}
        self.assertEqual(self.visible(ids), ids)
        self.assertEqual(self.visible(ids, namespace="team.b"), {"ent:other"})
        self.assertEqual(self.visible(ids, scope="project"), self.ALL)
        self.assertEqual(self.visible(ids, scope="lab", namespace="local.default"), set())
        self.assertEqual(self.visible(ids, namespace="", scope=""), ids)


class GraphSearchTest(GraphFixture):
    def search(self, query="lovelace", limit=10, hops=2, seeds=(), **options):
        leg = adapters.SQLiteGraphAdapter(self.store)
        return leg.search(graph_plan(query, hops, **options), limit, seed_record_ids=list(seeds))

    def test_surface(self):
        leg = adapters.SQLiteGraphAdapter(self.store)
        self.assertIs(leg.store, self.store)
        self.assertIs(ro.SQLiteGraphAdapter, adapters.SQLiteGraphAdapter)
        with self.assertRaises(TypeError):
            leg.search(graph_plan("x"), 5, ["ent:ada"])  # the seeds go by name only
        self.assertEqual(leg.search(graph_plan("  "), 5), [])

    def test_two_hops_from_a_lexical_seed(self):
        # "lovelace" is only in Ada's record: Ada is the one seed. Hop 1 reaches
        # the claim about her and the engine; hop 2 the raw source, the other
        # claim and Babbage. The span hangs off the raw source, a third hop away.
        hits = self.search()
        got = [(h.record.id, h.score, h.reasons) for h in hits]
        self.assertEqual(got, [
            ("ent:ada", 1.0 + 0.2 + 0.5, ["graph_neighbors=2", "graph_hop=0", "lexical=1.00"]),
            # a claim counts itself: it is the source record of its own edges
            ("clm:design", 0.1 * 4, ["graph_neighbors=4", "graph_hop=1", "lexical=0.00"]),
            ("ent:engine", 0.1 * 4, ["graph_neighbors=4", "graph_hop=1", "lexical=0.00"]),
            ("clm:built", 0.1 * 3, ["graph_neighbors=3", "graph_hop=2", "lexical=0.00"]),
            ("ent:babbage", 0.1 * 2, ["graph_neighbors=2", "graph_hop=2", "lexical=0.00"]),
            ("raw:doc", 0.1, ["graph_neighbors=1", "graph_hop=2", "lexical=0.00"]),
        ])
        self.assertTrue(all(h.leg == "graph" for h in hits))
        self.assertEqual(hits[0].path, ())
        by_id = {h.record.id: h for h in hits}
        about = self.edge("clm:design", "ent:ada", "about", "who")
        designed = self.edge("ent:ada", "ent:engine", "designed")
        self.assertEqual(by_id["clm:design"].path, (
            GraphPathHop(about, self.one("select predicate from knowledge_edges where id = ?", about),
                         "clm:design", "ent:ada", "clm:design", (self.episode,)),))
        # Two hops, the first leaving the seed; stored directions are kept.
        raw_path = by_id["raw:doc"].path
        self.assertEqual([(p.src_id, p.dst_id) for p in raw_path], [("clm:design", "ent:ada"),
                                                                    ("clm:design", "raw:doc")])
        self.assertEqual(raw_path[1].predicate, "evidence")
        built_path = by_id["clm:built"].path
        self.assertEqual(built_path[0], GraphPathHop(designed, "designed", "ent:ada", "ent:engine", "clm:design",
                                                     (self.episode,)))
        self.assertEqual(built_path[1].edge_id, self.edge("clm:built", "ent:engine", "object", "what"))
        self.assertEqual(built_path[1].episode_ids, ())  # the claim has no source
        self.assertEqual(built_path[1].source_record_id, "clm:built")
        # The limit cuts the sorted hits.
        self.assertEqual([h.record.id for h in self.search(limit=2)], ["ent:ada", "clm:design"])
        # One hop: nothing of hop 2, and Ada's neighbours are the same.
        self.assertEqual([h.record.id for h in self.search(hops=1)], ["ent:ada", "clm:design", "ent:engine"])
        # No hop: the seed alone, with an empty path.
        zero = self.search(hops=0)
        self.assertEqual([(h.record.id, h.reasons, h.path) for h in zero],
                         [("ent:ada", ["graph_neighbors=0", "graph_hop=0", "lexical=1.00"], ())])
        self.assertEqual(zero[0].score, 1.5)

    def test_three_hops_walk_through_the_span(self):
        hits = self.search(hops=3)
        ids = [h.record.id for h in hits]
        self.assertNotIn("span:1", ids)  # a SPAN is walked but never returned
        raw = next(h for h in hits if h.record.id == "raw:doc")
        self.assertEqual(raw.reasons[0], "graph_neighbors=2")  # clm:design and span:1

    def test_semantic_seeds(self):
        # No tokens, no filter: the seeds carry the search. A semantic seed
        # with neighbours scores 0.25 on top; the lexical score is 0 without tokens.
        hits = self.search("", hops=1, seeds=["ent:babbage", "ent:babbage", "missing"])
        got = {h.record.id: (h.score, h.reasons) for h in hits}
        self.assertEqual(got["ent:babbage"], (0.1 * 2 + 0.25, ["graph_neighbors=2", "graph_hop=0", "lexical=0.00",
                                                               "semantic_seed=true"]))
        self.assertEqual(set(got), {"ent:babbage", "clm:built", "ent:engine"})
        # A lone semantic seed with no neighbours is no hit.
        self.assertEqual(self.search("", hops=0, seeds=["ent:babbage"]), [])
        # Both a lexical and a semantic seed: all the bonuses.
        both = self.search(hops=0, seeds=["ent:ada"])
        self.assertEqual([(h.score, h.reasons[-1]) for h in both], [(1.75, "semantic_seed=true")])
        # Seeds outside the boundary are dropped before the walk.
        self.assertEqual(self.search("", seeds=["ent:babbage"], namespace="team.b"), [])

    def test_filters_and_kinds(self):
        # The raw source is walked through but filtered out of the hits.
        hits = self.search("lovelace kind:ent,clm")
        self.assertEqual([h.record.id for h in hits], ["ent:ada", "clm:design", "ent:engine", "clm:built",
                                                       "ent:babbage"])
        # The kind filter also bounds the lexical seeds: no claim holds the token.
        self.assertEqual(self.search("lovelace kind:clm"), [])

    def test_episodes_by_time_view(self):
        designed = self.edge("ent:ada", "ent:engine", "designed")
        self.sql("insert into knowledge_episodes (id, source_record_id, ns, scope, status, recorded_at, "
                 "metadata_json) values ('episode:late', 'raw:late', 'local.default', 'project', 'active', "
                 "'2025-09-01', '{}')")
        self.sql("insert into knowledge_episodes (id, source_record_id, ns, scope, status, recorded_at, "
                 "expired_at, metadata_json) values ('episode:gone', 'raw:gone', 'local.default', 'project', "
                 "'superseded', '2025-01-01', '2025-02-01', '{}')")
        self.sql("insert into knowledge_episodes (id, source_record_id, ns, scope, status, recorded_at, "
                 "metadata_json) values ('episode:elsewhere', 'raw:else', 'team.b', 'project', 'active', "
                 "'2025-01-01', '{}')")
        for episode in ("episode:late", "episode:gone", "episode:elsewhere"):
            self.sql("insert into knowledge_edge_episodes (edge_id, episode_id) values (?, ?)", designed, episode)

        def episodes(**options):
            hit = next(h for h in self.search(hops=1, **options) if h.record.id == "ent:engine")
            return hit.path[0].episode_ids

        self.assertEqual(episodes(), tuple(sorted([self.episode, "episode:elsewhere", "episode:late"])))
        self.assertEqual(episodes(namespace="local.default"), tuple(sorted([self.episode, "episode:late"])))
        self.assertEqual(episodes(graph_include_history=True, scope="project", namespace="local.default"),
                         tuple(sorted([self.episode, "episode:gone", "episode:late"])))
        self.assertEqual(episodes(graph_at="2025-06-01", namespace="local.default"), (self.episode,))
        self.assertEqual(episodes(graph_at="2025-01-15", namespace="local.default"),
                         tuple(sorted([self.episode, "episode:gone"])))

    def test_database_errors_pass_through(self):
        self.sql("drop table knowledge_edge_episodes")
        with self.assertRaises(sqlite3.OperationalError):
            self.search()


class Runtime:
    def __init__(self, store):
        self.store = store


class FakeVectorLeg:
    def __init__(self, ids):
        self.ids = ids

    def search(self, plan, limit):
        return [LegHit("vector", MIRLRecord(rid, RecordKind.ENT, created_at=T, updated_at=T), 0.9 - i / 10,
                       ["semantic=0.90"]) for i, rid in enumerate(self.ids)]


class OrchestratedGraphTest(GraphFixture):
    def test_fused_search_with_three_legs(self):
        orch = ro.RetrievalOrchestrator(Runtime(self.store), semantic_adapter=FakeVectorLeg(["ent:babbage"]))
        self.assertIsInstance(orch.graph_adapter, ro.SQLiteGraphAdapter)
        self.assertIs(orch.graph_adapter.store, self.store)
        result = orch.search("designed", None, 3, True, mode="mix", graph_hops=1, semantic_graph_seeding=True)
        trace = result.trace
        self.assertEqual(list(trace["legs"]), ["sql", "vector", "graph"])
        self.assertEqual(list(trace["latency_ms"]["legs"]), ["sql", "vector", "graph"])
        # The claim and the raw source are lexical seeds; the vector hit seeds Babbage.
        graph = [(h["record"]["id"], h["score"], h["reasons"][0]) for h in trace["legs"]["graph"]]
        self.assertEqual(graph, [("clm:design", 1.9, "graph_neighbors=4"), ("raw:doc", 1.7, "graph_neighbors=2"),
                                 ("ent:babbage", 0.45, "graph_neighbors=2"), ("ent:engine", 0.4, "graph_neighbors=4"),
                                 ("clm:built", 0.3, "graph_neighbors=3"), ("ent:ada", 0.2, "graph_neighbors=2")])
        self.assertEqual(trace["legs"]["graph"][2]["reasons"][-1], "semantic_seed=true")
        self.assertEqual([h["record"]["id"] for h in trace["legs"]["sql"]], ["clm:design"])
        # Fused: the claim is first in the SQL and the graph legs, Babbage first
        # in the vector leg and third in the graph leg.
        got = [(c.record.id, c.score, dict(c.source_ranks)) for c in result.candidates]
        self.assertEqual([g[0] for g in got], ["clm:design", "ent:babbage", "raw:doc"])
        self.assertEqual(got[0][1], 1 / 61 + 1 / 61)
        self.assertAlmostEqual(got[1][1], 1 / 61 + 1 / 63, places=15)
        self.assertEqual(got[2][1], 1 / 62)
        self.assertEqual([g[2] for g in got], [{"sql": 1, "graph": 1}, {"vector": 1, "graph": 3}, {"graph": 2}])
        self.assertEqual(trace["fusion"]["total_candidates"], 6)
        # The candidate keeps the path of its graph hit: from the claim, over
        # the smallest id among the claim's edges that reach the engine.
        engine = next(c for c in orch.search("designed", None, 20, mode="mix").candidates
                      if c.record.id == "ent:engine")
        first = self.one("select min(id) from knowledge_edges where source_record_id = 'clm:design' "
                         "and dst_id = 'ent:engine'")
        self.assertEqual([p.edge_id for p in engine.graph_path], [first])
        # Without seeding the graph leg gets no vector ids.
        plain = orch.search("designed", None, 20, True, mode="mix", graph_hops=1)
        self.assertNotIn("ent:babbage", {h["record"]["id"] for h in plain.trace["legs"]["graph"]})
        decision = orch.decide("lovelace", None, 3, mode="graph")
        self.assertEqual(list(decision.leg_hits), ["graph"])
        self.assertEqual(decision.selected[0].record.id, "ent:ada")


class GraphLegClosesWithItsStoreTest(unittest.TestCase):
    """The graph leg keeps read connections between searches; closing the
    store closes them, and a search after that opens nothing."""

    def open_descriptors(self, path):
        count = 0
        for name in os.listdir("/proc/self/fd"):
            try:
                target = os.readlink(os.path.join("/proc/self/fd", name))
            except OSError:
                continue
            count += target in (path, path + "-wal", path + "-shm")
        return count

    def test_close_releases_the_kept_connections(self):
        work = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, work, True)
        path = os.path.realpath(os.path.join(work, "vesk.db"))
        store = SQLiteStore(path)
        store.persist_ir(IRBatch([rec("ent:ada", RecordKind.ENT, {"label": "Ada Lovelace"})]))
        leg = adapters.SQLiteGraphAdapter(store)
        plan = graph_plan("lovelace")
        # Searches from several threads at once, so several connections are kept.
        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            for hits in pool.map(lambda _: leg.search(plan, 5), range(16)):
                self.assertEqual([h.record.id for h in hits], ["ent:ada"])
        self.assertGreater(self.open_descriptors(path), 0)
        store.close()
        self.assertEqual(self.open_descriptors(path), 0)
        for _ in range(2):
            with self.assertRaisesRegex(RuntimeError, "^ConnectionPool is closed$"):
                leg.search(plan, 5)
        self.assertEqual(self.open_descriptors(path), 0)

    def test_a_closed_memory_store_is_gone(self):
        store = SQLiteStore(":memory:")
        store.persist_ir(IRBatch([rec("ent:ada", RecordKind.ENT, {"label": "Ada Lovelace"})]))
        leg = adapters.SQLiteGraphAdapter(store)
        for _ in range(3):
            self.assertEqual([h.record.id for h in leg.search(graph_plan("lovelace"), 5)], ["ent:ada"])
        store.close()
        with self.assertRaisesRegex(RuntimeError, "^ConnectionPool is closed$"):
            leg.search(graph_plan("lovelace"), 5)
        # No connection keeps the shared in-memory database alive: a new
        # connection to its name finds an empty database (a kept connection
        # would have kept its tables and rows).
        conn = store._connect()
        self.addCleanup(conn.close)
        self.assertEqual(conn.execute("select count(*) from sqlite_master").fetchone()[0], 0)


if __name__ == "__main__":
    unittest.main()
