"""The graph's entry reads through the host surface, over one graph built
through the store's persist_ir: the bounded subgraph in the current, as-of
and history views with the trust of its claims, seeds, clamps, expansion,
order and facets; node and episode pages and their KeyError; the assertable
records; and the store's methods over them, statistics included."""
import os
import re
import sqlite3
import tempfile
import threading
import unittest

from vesk_runtime import IRBatch, MIRLRecord, RecordKind, Status
from vesk_runtime import knowledge_graph as kg
from vesk_runtime.storage import SQLiteStore

T0 = "2025-01-01T00:00:00+00:00"
T2 = "2025-03-01T00:00:00+00:00"
AT = "2025-02-15T00:00:00+00:00"
BEFORE = "2024-06-01T00:00:00+00:00"


def rec(id, kind, attrs=None, created=T0, updated=None, **fields):
    fields.setdefault("ns", "n")
    fields.setdefault("scope", "s")
    return MIRLRecord(id=id, kind=kind, attrs=attrs or {}, created_at=created, updated_at=updated or created,
                      **fields)


def raw(id, source_ref, content, **attrs):
    return rec(id, RecordKind.RAW, {"content": content, "source_ref": source_ref, **attrs})


def claim(id, subject, predicate, obj, **fields):
    return rec(id, RecordKind.CLM, {"subject": subject, "predicate": predicate, "object": obj}, **fields)


FIXTURE = [
    raw("raw:a", "file://a.txt", "Ada wrote the notes"),
    raw("raw:b", "file://b.txt", "Ada wrote more notes"),
    raw("raw:m", "chat://t1/assistant", "the model says so", model_output=True),
    raw("raw:z", "file://z.txt", "an old document"),
    rec("ent:ada", RecordKind.ENT, {"label": "Ada Lovelace"}, prov=["raw:m"]),
    rec("ent:grace", RecordKind.ENT, {"label": "Grace Hopper"}),
    claim("clm:verified", "ent:ada", "wrote", "the notes", prov=["raw:a", "raw:b"]),
    claim("clm:supported", "ent:ada", "knows", "ent:grace", prov=["raw:a"]),
    claim("clm:model", "ent:ada", "likes", "tea", prov=["raw:m"]),
    claim("clm:hypo", "ent:ada", "visited", "Paris", prov=["raw:a", "raw:b"], status=Status.HYPOTHETICAL),
    claim("clm:stale", "ent:ada", "lives_in", "London", prov=["raw:a"], t1="2020-01-01T00:00:00+00:00"),
    claim("clm:old", "ent:ada", "works_at", "the mill", prov=["raw:a"], status=Status.SUPERSEDED, updated=T2),
    claim("clm:future", "ent:grace", "wrote", "COBOL", prov=["raw:b"], created=T2),
    claim("clm:target", "ent:grace", "born_in", "New York", prov=["raw:a"]),
    claim("clm:refuter", "ent:grace", "born_in", "Boston", prov=["raw:m"], ext={"refutes": "clm:target"}),
    claim("clm:agent", "ent:grace", "uses", "compilers", ext={"agent_id": "planner"}),
    claim("clm:z", "ent:grace", "read", "the old document", prov=["raw:z"]),
    rec("ent:elsewhere", RecordKind.ENT, {"label": "Ada elsewhere"}, ns="other"),
    claim("clm:cross", "ent:ada", "met", "ent:elsewhere", prov=["raw:a"]),
]

SUPPORTED = ("supported", "grounded in at least one independent evidence episode")
VERIFIED = ("verified", "corroborated by multiple independent evidence paths")
UNVERIFIED = ("unverified", "no independent non-model evidence path")
HYPOTHETICAL = ("unverified", "hypothetical claims are never asserted as established knowledge")
STALE = ("stale", "validity interval ended before the knowledge horizon")
CONTESTED = ("contested", "a contradiction or refutation edge requires resolution")
SUPERSEDED = ("superseded", "superseded by canonical lifecycle or independently evidenced relation")

# The claims each view shows, with (trust state, reason).
CURRENT = {
    "clm:verified": VERIFIED, "clm:supported": SUPPORTED, "clm:model": UNVERIFIED, "clm:hypo": HYPOTHETICAL,
    "clm:stale": STALE, "clm:future": SUPPORTED, "clm:target": CONTESTED, "clm:refuter": UNVERIFIED,
    "clm:agent": UNVERIFIED, "clm:cross": SUPPORTED,
}
# At AT: the superseded claim is judged as it stood (its update comes later),
# the future claim and the claim whose validity ended are not yet or no
# longer there, and the document superseded at T2 still counts.
AS_OF = {
    "clm:verified": VERIFIED, "clm:supported": SUPPORTED, "clm:model": UNVERIFIED, "clm:hypo": HYPOTHETICAL,
    "clm:old": SUPPORTED, "clm:target": CONTESTED, "clm:refuter": UNVERIFIED, "clm:agent": UNVERIFIED,
    "clm:z": SUPPORTED, "clm:cross": SUPPORTED,
}
HISTORY = dict(CURRENT, **{"clm:old": SUPERSEDED, "clm:z": SUPPORTED})

NODE_KEYS = ["id", "kind", "label", "namespace", "scope", "status", "confidence", "valid_from", "valid_to",
             "created_at", "updated_at", "agents", "sources", "synthetic", "facets", "epistemic_basis",
             "trust_state", "assertable", "trust", "properties", "degree"]


class Graph(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.store = SQLiteStore(":memory:")
        cls.store.persist_ir(IRBatch(FIXTURE))
        cls.conn = cls.store._connect()
        # The document behind raw:z is replaced at T2: its episode is superseded.
        kg.supersede_source(cls.conn, source_ref="file://z.txt", except_document_id="doc:none", superseded_at=T2)
        cls.conn.commit()
        cls.episode = {row[0]: row[1] for row in cls.conn.execute("select source_ref, id from knowledge_episodes")}

    @classmethod
    def tearDownClass(cls):
        cls.conn.close()
        cls.store.close()

    def graph(self, **kwargs):
        return kg.query_graph(self.conn, **kwargs)

    def claims(self, graph):
        return {n["id"]: (n["trust_state"], n["trust"]["reasons"][0]) for n in graph["nodes"] if n["kind"] == "claim"}


class TimeViews(Graph):
    def test_claims_and_trust_per_view(self):
        for view, want in [({}, CURRENT), ({"at": AT}, AS_OF), ({"at": AT, "include_history": True}, AS_OF),
                           ({"include_history": True}, HISTORY), ({"at": "", "include_history": True}, HISTORY),
                           ({"at": ""}, CURRENT)]:
            with self.subTest(view=view):
                self.assertEqual(self.claims(self.graph(kinds=["claim"], **view)), want)

    def test_counts_of_the_trust_profiles(self):
        nodes = {n["id"]: n for n in self.graph(kinds=["claim", "entity", "source"])["nodes"]}
        counts = {i: (nodes[i]["trust"]["independent_evidence_count"], nodes[i]["trust"]["model_output_evidence_count"])
                  for i in ["clm:verified", "clm:supported", "clm:model", "clm:agent", "ent:ada", "raw:a", "raw:m"]}
        # A record's episodes are linked to the nodes it references too: the
        # entity carries every claim's sources, raw:a those of raw:b as well.
        self.assertEqual(counts, {"clm:verified": (2, 0), "clm:supported": (1, 0), "clm:model": (0, 1),
                                  "clm:agent": (0, 1), "ent:ada": (2, 1), "raw:a": (2, 0), "raw:m": (0, 1)})
        self.assertEqual(nodes["clm:target"]["trust"]["dispute_edge_count"], 1)
        self.assertEqual(nodes["clm:target"]["trust"]["support_edge_count"], 0)
        self.assertTrue(nodes["clm:verified"]["assertable"])
        self.assertFalse(nodes["clm:target"]["assertable"])
        self.assertEqual(nodes["ent:grace"]["trust_state"], "not_applicable")
        self.assertNotIn("support_edge_count", nodes["ent:grace"]["trust"])

    def test_views_of_episodes_and_edges(self):
        # The superseded document's episode shows in history and at AT, not now.
        z = self.episode["file://z.txt"]
        for view, shown in [({}, False), ({"at": AT}, True), ({"include_history": True}, True)]:
            with self.subTest(view=view):
                ids = {n["id"] for n in self.graph(query="old document", **view)["nodes"]}
                self.assertEqual(z in ids, shown)
        # Before anything was recorded nothing is visible.
        self.assertEqual(self.graph(query="ada", at=BEFORE)["nodes"], [])


class Query(Graph):
    def test_result_shape_echo_and_clamps(self):
        g = self.graph(query="  Ada ", limit=0, hops=-3)
        self.assertEqual(list(g), ["nodes", "edges", "stats", "facets", "query", "generated_at"])
        self.assertEqual(list(g["facets"]), ["kinds", "agents", "sources", "trust_states"])
        self.assertEqual(g["query"], {"text": "Ada", "root_id": None, "namespace": None, "scope": None,
                                      "agent_id": None, "kinds": [], "at": None, "include_history": False,
                                      "limit": 1, "hops": 0})
        self.assertEqual(list(g["query"]), ["text", "root_id", "namespace", "scope", "agent_id", "kinds", "at",
                                            "include_history", "limit", "hops"])
        self.assertRegex(g["generated_at"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+00:00$")
        self.assertEqual(g["stats"], kg.graph_stats(self.conn))
        self.assertEqual(len([n for n in g["nodes"] if n["kind"] != "episode"]), 1)
        self.assertEqual(list(g["nodes"][0]), NODE_KEYS)
        for limit, hops, want in [(5000, 9, (1000, 5)), (2.9, "3", (2, 3)), (True, 0, (1, 0)), (10**30, -10**30, (1000, 0))]:
            q = self.graph(root_id="nothing", limit=limit, hops=hops)["query"]
            self.assertEqual((q["limit"], q["hops"]), want)
        with self.assertRaises(ValueError):
            self.graph(limit="many")
        with self.assertRaises(TypeError):
            self.graph(hops=None)
        with self.assertRaises(TypeError):
            self.graph(query=5)
        with self.assertRaises(TypeError):
            self.graph(kinds=["claim", 3])
        self.assertEqual(self.graph(include_history=True)["stats"], kg.graph_stats(self.conn, include_history=True))

    def test_empty_results(self):
        for kwargs in [{"root_id": "nothing"}, {"kinds": ["episode"]}, {"query": "zzzz-no-match"},
                       {"root_id": self.episode["file://a.txt"], "kinds": ["claim"]}, {"namespace": "nowhere"},
                       {"query": "grace", "root_id": "clm:verified"}]:
            with self.subTest(kwargs=kwargs):
                g = self.graph(**kwargs)
                self.assertEqual((g["nodes"], g["edges"]), ([], []), kwargs)
                self.assertEqual(g["facets"], {"kinds": {}, "agents": {}, "sources": {}, "trust_states": {}})
                self.assertEqual(g["stats"], kg.graph_stats(self.conn))

    def test_kinds_seeds_and_roots(self):
        g = self.graph(query="wrote", kinds=[" CLAIM ", "", "EPISODE"], hops=0)
        self.assertEqual(g["query"]["kinds"], ["claim", "episode"])
        # Claims whose text says "wrote"; no episode's reference or metadata does.
        self.assertEqual({n["id"] for n in g["nodes"] if n["kind"] != "episode"}, {"clm:verified", "clm:future"})
        # Episodes alone: the nodes linked to the matching episodes.
        g = self.graph(query="b.txt", kinds=["episode"], hops=0)
        b = self.episode["file://b.txt"]
        linked = {r[0] for r in self.conn.execute("select node_id from knowledge_node_episodes where episode_id = ?",
                                                  (b,))}
        ids = {n["id"] for n in g["nodes"]}
        self.assertIn(b, ids)
        stored = ids - set(self.episode.values())
        self.assertEqual(stored, linked)
        self.assertIn("clm:future", stored)
        # An episode root: that episode and its nodes, no node seed.
        g = self.graph(root_id=b, hops=0)
        self.assertEqual({n["id"] for n in g["nodes"]} - set(self.episode.values()), linked)
        self.assertIn(b, {n["id"] for n in g["nodes"]})
        self.assertEqual({e["target"] for e in g["edges"] if e["source"] == b}, linked)
        # A node root with hops 0: the node and its episodes, the provenance edges to it.
        g = self.graph(root_id="clm:verified", hops=0)
        self.assertEqual({n["id"] for n in g["nodes"]},
                         {"clm:verified", self.episode["file://a.txt"], self.episode["file://b.txt"]})
        self.assertEqual({(e["source"], e["predicate"], e["target"]) for e in g["edges"]},
                         {(self.episode["file://a.txt"], "supports", "clm:verified"),
                          (self.episode["file://b.txt"], "supports", "clm:verified")})
        self.assertEqual({n["id"]: n["degree"] for n in g["nodes"]}["clm:verified"], 2)

    def test_filters(self):
        g = self.graph(agent_id="planner", hops=0)
        stored = {n["id"] for n in g["nodes"] if n["kind"] != "episode"}
        # The agent's node, its claim, and the nodes its episode is linked to.
        self.assertEqual(stored, {"clm:agent", kg._agent_node_id("planner"), "ent:grace",
                                  kg._value_node_id("n", "s", "compilers")})
        # Four stored nodes and the episode node carry the agent.
        self.assertEqual(g["facets"]["agents"], {"planner": 5})
        self.assertIn("ent:elsewhere", {n["id"] for n in self.graph(query="elsewhere", hops=0)["nodes"]})
        here = self.graph(query="elsewhere", namespace="n", hops=0)["nodes"]
        self.assertNotIn("ent:elsewhere", {n["id"] for n in here})
        everywhere = {n["id"] for n in self.graph(query="ada", hops=0)["nodes"]}
        here = {n["id"] for n in self.graph(query="ada", namespace="n", scope="s", hops=0)["nodes"]}
        self.assertEqual(everywhere - here, {"ent:elsewhere"})
        # "%", "_" and the escape character match only themselves: no node
        # holds these, so none is found ("%" once matched every node; a
        # lone "_" is in the keys of every node's properties, which this
        # search reads).
        for sign in ("%", "__", "\\", "%_%", "a%a"):
            self.assertEqual(self.graph(query=sign, hops=0, limit=1000)["nodes"], [], sign)

    def test_expansion_order_degree_and_facets(self):
        g = self.graph(root_id="ent:ada", hops=2)
        nodes, edges = g["nodes"], g["edges"]
        ids = {n["id"] for n in nodes}
        self.assertIn("clm:verified", ids)  # one hop
        self.assertIn("ent:grace", ids)  # two hops, over a claim's object edge
        self.assertNotIn("clm:old", ids)
        keys = [(-n["degree"], n["label"].lower(), n["id"]) for n in nodes]
        self.assertEqual(keys, sorted(keys))
        ekeys = [(-e["confidence"], e["predicate"], e["id"]) for e in edges]
        self.assertEqual(ekeys, sorted(ekeys))
        degree = {}
        for e in edges:
            for end in (e["source"], e["target"]):
                degree[end] = degree.get(end, 0) + 1
        self.assertEqual({n["id"]: n["degree"] for n in nodes}, {i: degree.get(i, 0) for i in ids})
        kinds, agents, sources, states = {}, {}, {}, {}
        for n in nodes:
            kinds[n["kind"]] = kinds.get(n["kind"], 0) + 1
            for a in n["agents"]:
                agents[a] = agents.get(a, 0) + 1
            for s in n["sources"]:
                sources[s] = sources.get(s, 0) + 1
            if n["trust_state"] not in (None, "not_applicable", "evidence"):
                states[n["trust_state"]] = states.get(n["trust_state"], 0) + 1
        self.assertEqual(g["facets"], {"kinds": dict(sorted(kinds.items())), "agents": dict(sorted(agents.items())),
                                       "sources": dict(sorted(sources.items())),
                                       "trust_states": dict(sorted(states.items()))})
        self.assertEqual(list(g["facets"]["kinds"]), sorted(kinds))
        self.assertEqual(g["facets"]["kinds"]["episode"], len([n for n in nodes if n["kind"] == "episode"]))

    def test_limit_stops_expansion_and_keeps_the_hops_edges(self):
        g = self.graph(root_id="ent:ada", hops=1, limit=3)
        stored = [n for n in g["nodes"] if n["kind"] != "episode"]
        self.assertEqual(len(stored), 3)
        ids = {n["id"] for n in g["nodes"]}
        far = [e for e in g["edges"] if e["source"] not in ids or e["target"] not in ids]
        self.assertTrue(far)
        for e in far:
            self.assertTrue(e["source"] == "ent:ada" or e["target"] == "ent:ada")
        self.assertEqual({n["id"]: n["degree"] for n in g["nodes"]}["ent:ada"],
                         sum((e["source"] == "ent:ada") + (e["target"] == "ent:ada") for e in g["edges"]))

    def test_a_node_outside_the_namespace_drops_out_while_its_edge_stays(self):
        g = self.graph(root_id="clm:cross", hops=1, namespace="n")
        ids = {n["id"] for n in g["nodes"]}
        self.assertNotIn("ent:elsewhere", ids)
        self.assertIn(("clm:cross", "object", "ent:elsewhere"),
                      {(e["source"], e["predicate"], e["target"]) for e in g["edges"]})
        self.assertIn("ent:elsewhere", {n["id"] for n in self.graph(root_id="clm:cross", hops=1)["nodes"]})

    def test_a_node_outside_the_view_drops_out_with_its_expired_edges(self):
        g = self.graph(root_id="ent:ada", hops=1, include_history=True)
        self.assertIn("clm:old", {n["id"] for n in g["nodes"]})
        g = self.graph(root_id="ent:ada", hops=1)
        self.assertNotIn("clm:old", {n["id"] for n in g["nodes"]})
        # clm:old's edges expired with it, so the current view reads none of them.
        self.assertFalse([e for e in g["edges"] if "clm:old" in (e["source"], e["target"])])


class NodePages(Graph):
    def test_node_page(self):
        page = kg.node_detail(self.conn, "clm:verified")
        # The seven keys in their order, then the counts and paging of the node's links.
        self.assertEqual(list(page), ["node", "record", "episodes", "outgoing", "incoming", "neighbors", "page", "links"])
        self.assertEqual(list(page["links"]), ["total", "counts", "agents", "sources", "offset", "limit", "next_offset"])
        self.assertEqual(page["links"]["total"], len({e["id"] for e in page["outgoing"] + page["incoming"]}))
        self.assertIsNone(page["links"]["next_offset"])
        first = kg.node_detail(self.conn, "clm:verified", links_limit=1)
        self.assertEqual(len({e["id"] for e in first["outgoing"] + first["incoming"]}), 1)
        self.assertEqual(first["links"]["next_offset"], 1)
        self.assertEqual(page["node"]["id"], "clm:verified")
        self.assertEqual(page["record"]["id"], "clm:verified")
        self.assertEqual(page["record"]["attrs"]["predicate"], "wrote")
        self.assertEqual(sorted(e["source_ref"] for e in page["episodes"]), ["file://a.txt", "file://b.txt"])
        self.assertEqual(list(page["episodes"][0])[:3], ["id", "source_record_id", "source_ref"])
        self.assertTrue(page["outgoing"] and all(e["source"] == "clm:verified" for e in page["outgoing"]))
        self.assertTrue(page["incoming"] and all(e["target"] == "clm:verified" for e in page["incoming"]))
        self.assertNotIn("clm:verified", [n["id"] for n in page["neighbors"]])
        p = page["page"]
        self.assertEqual(list(p), ["title", "summary", "facts", "backlinks", "sources", "agents"])
        self.assertEqual(p["title"], "ent:ada wrote the notes")
        self.assertEqual(p["sources"], ["file://a.txt", "file://b.txt"])
        self.assertEqual(p["agents"], [])
        self.assertEqual(p["backlinks"], page["incoming"])
        self.assertEqual(p["facts"], [e for e in page["outgoing"] if e["edge_kind"] == "semantic"
                                      or e["predicate"] == "contributed"])
        self.assertEqual(p["summary"], f"ent:ada wrote the notes has {len(page['outgoing'])} outgoing links and "
                                       f"{len(page['incoming'])} backlinks in the VESK knowledge graph.")
        # The entity names its semantic facts.
        ada = kg.node_detail(self.conn, "ent:ada", include_history=False)["page"]["summary"]
        self.assertRegex(ada, r"^Ada Lovelace has \d+ current outgoing facts \((\w+, ){4}\w+\) and \d+ backlinks\.$")

    def test_episode_page(self):
        a = self.episode["file://a.txt"]
        page = kg.node_detail(self.conn, a, include_history=False)
        self.assertEqual(page["node"]["kind"], "episode")
        self.assertEqual(page["record"]["id"], "raw:a")
        self.assertEqual(page["episodes"][0]["id"], a)
        self.assertEqual(len(page["episodes"]), 1)
        p = page["page"]
        self.assertEqual(p["facts"], page["outgoing"])
        self.assertEqual(p["sources"], ["file://a.txt"])
        self.assertEqual(p["agents"], [])
        self.assertEqual(p["summary"], f"file://a.txt was recorded at {T0} and supports {len(page['outgoing'])} "
                                       "knowledge nodes.")
        self.assertTrue(all(e["predicate"] == "supports" for e in page["outgoing"]))
        agent_episode = self.conn.execute("select id from knowledge_episodes where agent_id = 'planner'").fetchone()[0]
        self.assertEqual(kg.node_detail(self.conn, agent_episode)["page"]["agents"], ["planner"])

    def test_episode_pages_walk_every_link_of_the_graph_query_with_counts(self):
        # The plain path: the one-hop graph query around the episode, whose
        # edges at the episode are all of its links. Paged two at a time,
        # the pages hold each once, and the counts tell them all.
        for source, view in [("file://a.txt", {}), ("file://a.txt", {"include_history": False}),
                             ("file://a.txt", {"at": AT}), ("chat://t1/assistant", {}),
                             ("file://z.txt", {"include_history": True})]:
            with self.subTest(source=source, view=view):
                episode = self.episode[source]
                plain = self.graph(root_id=episode, hops=1, limit=120, **{"include_history": True, **view})
                want = {e["id"]: e for e in plain["edges"] if episode in (e["source"], e["target"])}
                nodes = {n["id"]: n for n in plain["nodes"]}
                seen, offset, pages = [], 0, 0
                while offset is not None:
                    page = kg.node_detail(self.conn, episode, links_offset=offset, links_limit=2, **view)
                    self.assertLessEqual(len(page["outgoing"]) + len(page["incoming"]), 2)
                    seen += page["outgoing"] + page["incoming"]
                    links = page["links"]
                    self.assertEqual(links["total"], len(want))
                    self.assertEqual(page["node"]["degree"], len(want))
                    self.assertEqual(page["page"]["summary"].rsplit(" supports ", 1)[1],
                                     "%d knowledge nodes." % len([e for e in want.values() if e["source"] == episode]))
                    # Each neighbour is an other end of the page's links, shown
                    # without the agents and sources a much-named node holds.
                    ends = {e["target"] if e["source"] == episode else e["source"] for e in page["outgoing"]}
                    self.assertEqual({n["id"] for n in page["neighbors"]}, ends)
                    for n in page["neighbors"]:
                        self.assertEqual((n["agents"], n["sources"], n["label"]),
                                         ([], [], nodes[n["id"]]["label"]))
                    offset, pages = links["next_offset"], pages + 1
                self.assertEqual(len(seen), len(want))
                self.assertEqual({e["id"]: e for e in seen}, want)
                self.assertEqual(pages, max(1, (len(want) + 1) // 2))
                counts = {}
                for e in want.values():
                    side = "outgoing" if e["source"] == episode else "incoming"
                    counts.setdefault(side, {}).setdefault(e["edge_kind"], 0)
                    counts[side][e["edge_kind"]] += 1
                self.assertEqual(links["counts"], {"outgoing": counts.get("outgoing", {}),
                                                   "incoming": counts.get("incoming", {})})

    def test_key_errors(self):
        z = self.episode["file://z.txt"]
        for node_id, kwargs in [("nothing", {}), (" clm:verified", {}), ("clm:old", {"include_history": False}),
                                ("clm:verified", {"at": BEFORE}), (z, {"include_history": False}),
                                ("episode:nothing", {})]:
            with self.subTest(node_id=node_id, kwargs=kwargs):
                with self.assertRaises(KeyError) as caught:
                    kg.node_detail(self.conn, node_id, **kwargs)
                self.assertEqual(caught.exception.args, (node_id,))
        # The same ids in the history view (the default) and as of AT.
        self.assertEqual(kg.node_detail(self.conn, "clm:old")["node"]["trust_state"], "superseded")
        self.assertEqual(kg.node_detail(self.conn, z)["node"]["id"], z)
        self.assertEqual(kg.node_detail(self.conn, z, include_history=False, at=AT)["node"]["id"], z)
        with self.assertRaises(KeyError):
            kg.node_detail(self.conn, "clm:old", at="", include_history=False)

    def test_missing_or_damaged_record(self):
        # A reference node has no record of its own.
        value = next(n for n in kg.query_graph(self.conn, root_id="clm:verified", hops=1)["nodes"]
                     if n["kind"] == "value")
        page = kg.node_detail(self.conn, value["id"])
        self.assertIsNone(page["record"])
        self.assertEqual(page["node"]["id"], value["id"])

    def test_page_summary(self):
        facts = [{"edge_kind": "semantic", "predicate": p} for p in
                 ["works_at", "knows", "knows", "lives_in", "knows", "likes"]]
        self.assertEqual(kg._page_summary({"label": "Main depot"}, facts, [{}, {}]),
                         "Main depot has 6 current outgoing facts (works_at, knows, lives_in) and 2 backlinks.")
        same = [{"edge_kind": "semantic", "predicate": "knows"}] * 7 + [{"edge_kind": "facet", "predicate": "who"}]
        self.assertEqual(kg._page_summary({"label": "X"}, same, []),
                         "X has 7 current outgoing facts (knows) and 0 backlinks.")
        self.assertEqual(kg._page_summary({"label": "X"}, [{"edge_kind": "provenance", "predicate": "contributed"}], []),
                         "X has 1 outgoing links and 0 backlinks in the VESK knowledge graph.")


class Assertable(Graph):
    def ask(self, ids, **kwargs):
        return kg.assertable_record_ids(self.conn, ids, **kwargs)

    def test_current_view(self):
        ids = ["clm:verified", "clm:supported", "clm:model", "clm:hypo", "clm:stale", "clm:target", "clm:agent",
               "clm:old", "clm:future", "clm:z", "ent:ada", "ent:grace", "raw:a", "raw:m", "nothing",
               " clm:verified", "", "  ", "clm:verified"]
        got = self.ask(ids, namespace="n", scope="s")
        self.assertIsInstance(got, set)
        # raw:m's evidence is model output alone.
        self.assertEqual(got, {"clm:verified", "clm:supported", "clm:future", "ent:grace", "ent:ada", "raw:a"})
        self.assertEqual(self.ask(ids), got)
        self.assertEqual(self.ask([]), set())
        self.assertEqual(self.ask(["", " "]), set())
        self.assertEqual(self.ask(ids, namespace="other"), set())

    def test_as_of(self):
        got = self.ask(["clm:verified", "clm:old", "clm:future", "clm:stale", "clm:z"], at=AT)
        self.assertEqual(got, {"clm:verified", "clm:old", "clm:z"})
        self.assertEqual(self.ask(["clm:verified"], at=BEFORE), set())

    def test_an_empty_namespace_lets_no_evidence_count(self):
        got = self.ask(["clm:verified", "ent:grace", "ent:ada", "raw:a", "raw:m"], namespace="")
        self.assertEqual(got, {"ent:grace", "ent:ada", "raw:a", "raw:m"})

    def test_ids_by_text_form_and_the_parameter_limit(self):
        self.assertEqual(self.ask([7]), set())
        limited = self.store._connect()
        try:
            limited.setlimit(sqlite3.SQLITE_LIMIT_VARIABLE_NUMBER, 50)
            self.assertEqual(kg.assertable_record_ids(limited, [f"clm:{i}" for i in range(49)] + ["clm:verified"]),
                             {"clm:verified"})
            with self.assertRaisesRegex(sqlite3.OperationalError, "too many SQL variables"):
                kg.assertable_record_ids(limited, [f"clm:{i}" for i in range(51)])
        finally:
            limited.close()


class StoreMethods(Graph):
    def test_knowledge_graph(self):
        a, b = self.store.knowledge_graph(), kg.query_graph(self.conn)
        a.pop("generated_at"), b.pop("generated_at")
        self.assertEqual(a, b)
        q = self.store.knowledge_graph(limit=5000, hops=9)["query"]
        self.assertEqual((q["limit"], q["hops"]), (1000, 5))
        self.assertEqual(self.claims(self.store.knowledge_graph(kinds=["claim"], at=AT)), AS_OF)
        with self.assertRaises(TypeError):
            self.store.knowledge_graph("positional")

    def test_knowledge_node(self):
        self.assertEqual(self.store.knowledge_node("clm:old")["node"]["id"], "clm:old")
        with self.assertRaises(KeyError) as caught:
            self.store.knowledge_node("clm:old", include_history=False)
        self.assertEqual(caught.exception.args, ("clm:old",))
        with self.assertRaises(KeyError):
            self.store.knowledge_node("nothing")

    def test_assertable_record_ids(self):
        self.assertEqual(self.store.assertable_record_ids(["clm:verified", "clm:model"], namespace="n", scope="s"),
                         {"clm:verified"})
        self.assertEqual(self.store.assertable_record_ids([]), set())
        self.assertEqual(self.store.assertable_record_ids(["clm:old"], at=AT), {"clm:old"})
        # Reads leave nothing behind: the pool's connections are usable and the counts unchanged.
        self.assertEqual(self.store.get_stats()["knowledge_graph"], kg.graph_stats(self.conn))

    def test_statistics_nesting(self):
        stats = self.store.get_stats()
        graph = stats["knowledge_graph"]
        self.assertEqual(graph, kg.graph_stats(self.conn))
        self.assertEqual(stats["knowledge_node_count"], graph["node_count"])
        self.assertEqual(stats["knowledge_edge_count"], graph["edge_count"])
        # Counted by hand: the claims of the current view, the four raw sources
        # less the superseded one, and the episodes still active.
        self.assertEqual(graph["node_kinds"]["claim"], len(CURRENT))
        self.assertEqual(graph["node_kinds"]["source"], 3)
        self.assertEqual(graph["episode_count"], 4)  # a, b, m and the agent's direct episode
        self.assertEqual(graph["agent_count"], 1)


class StatisticsAgainstPlainCounts(Graph):
    """The node and episode counts come from the kept counts: they equal the
    plain count of what is stored, in both views, also after plain SQL
    writes that leave nodes held only by inactive episodes."""

    def plain(self, history):
        excluded = "('contradicted', 'deleted_soft', 'deprecated', 'superseded')"
        node_where = "1=1" if history else (
            "status not in %s and (not exists (select 1 from knowledge_node_episodes ne where ne.node_id = "
            "knowledge_nodes.id) or exists (select 1 from knowledge_node_episodes ne join knowledge_episodes ep on "
            "ep.id = ne.episode_id where ne.node_id = knowledge_nodes.id and ep.status = 'active'))" % excluded)
        kinds = dict(self.conn.execute("select kind, count(*) from knowledge_nodes where %s group by kind" % node_where))
        episodes, agents, sources = self.conn.execute(
            "select count(*), count(distinct agent_id), count(distinct case when source_ref != '' then source_ref "
            "end) from knowledge_episodes" + ("" if history else " where status = 'active'")).fetchone()
        edge_where = "1=1" if history else "status not in %s and expired_at is null" % excluded
        edge_kinds = dict(self.conn.execute(
            "select predicate, count(*) from knowledge_edges where %s group by predicate" % edge_where))
        terms = self.conn.execute("select count(*) from (select distinct node_id, normalized_term, term_kind, "
                                  "source_record_id from knowledge_node_terms)").fetchone()[0]
        aliases = self.conn.execute("select count(*) from (select distinct node_id, normalized_term, "
                                    "source_record_id from knowledge_node_terms where term_kind = 'alias')").fetchone()[0]
        return (kinds, sum(kinds.values()), episodes, agents, sources, edge_kinds, sum(edge_kinds.values()), terms,
                aliases)

    def assert_plain(self):
        for history in (False, True):
            with self.subTest(history=history):
                stats = kg.graph_stats(self.conn, include_history=history)
                self.assertEqual((stats["node_kinds"], stats["node_count"], stats["episode_count"],
                                  stats["agent_count"], stats["source_count"], stats["edge_kinds"],
                                  stats["edge_count"], stats["term_count"], stats["alias_count"]),
                                 self.plain(history))

    def test_counts_equal_the_plain_count(self):
        self.assertEqual(sorted(kg.CURRENT_EXCLUDED_STATUSES), ["contradicted", "deleted_soft", "deprecated",
                                                                "superseded"])
        self.assert_plain()
        try:
            # Every episode of file://a.txt retired by plain SQL: the nodes only it
            # held leave the current view; a node moved to an excluded status, and
            # an entity deleted, leave it too; a kind may empty.
            # Its agent has no other episode, so it leaves the current view's
            # agents; another agent is the empty text.
            self.conn.execute("update knowledge_episodes set agent_id = 'zed' where source_ref = 'file://a.txt'")
            self.conn.execute("update knowledge_episodes set agent_id = '' where source_ref = 'file://b.txt'")
            self.conn.execute("update knowledge_episodes set status = 'superseded' where source_ref = 'file://a.txt'")
            self.conn.execute("update knowledge_nodes set status = 'deprecated' where id = 'clm:verified'")
            self.conn.execute("delete from knowledge_nodes where kind = 'agent'")
            # Edges, terms and sources rewritten by plain SQL: predicates moved,
            # an edge expired, a term's token rows replaced, given another kind
            # or deleted, an episode's source emptied.
            self.conn.execute("update knowledge_edges set predicate = 'moved' where rowid % 3 = 0")
            self.conn.execute("update knowledge_edges set expired_at = '2030' where rowid % 5 = 1")
            self.conn.execute("insert or replace into knowledge_node_terms select * from knowledge_node_terms")
            self.conn.execute("insert into knowledge_node_terms select node_id, term, normalized_term, token || 'x', "
                              "term_kind, ns, scope, source_record_id from knowledge_node_terms where rowid % 2 = 0")
            self.conn.execute("update knowledge_node_terms set term_kind = 'alias' where rowid % 4 = 1")
            self.conn.execute("delete from knowledge_node_terms where rowid % 7 = 3")
            self.conn.execute("update knowledge_episodes set source_ref = '' where rowid % 2 = 0")
            self.assertLess(kg.graph_stats(self.conn)["node_count"],
                            kg.graph_stats(self.conn, include_history=True)["node_count"] - 3)
            self.assert_plain()
        finally:
            self.conn.rollback()
        self.assert_plain()


class StatisticsAfterWrites(unittest.TestCase):
    """The store keeps the whole-graph statistics between answers; every
    answer's statistics still equal a fresh count after each kind of commit."""

    def assert_fresh(self, store, conn):
        for history in (False, True):
            want = kg.graph_stats(conn, include_history=history)
            for _ in range(2):  # the second answer reuses the first's counts
                self.assertEqual(store.knowledge_graph(include_history=history)["stats"], want)
        self.assertEqual(store.get_stats()["knowledge_graph"], kg.graph_stats(conn))
        return kg.graph_stats(conn)

    def test_file_store(self):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "graph.db")
            store = SQLiteStore(path)
            conn = store._connect()
            try:
                store.persist_ir(IRBatch(FIXTURE))
                before = self.assert_fresh(store, conn)
                # A write of the same store.
                store.persist_ir(IRBatch([rec("ent:new", RecordKind.ENT, {"label": "Newcomer"})]))
                after = self.assert_fresh(store, conn)
                self.assertEqual(after["node_count"], before["node_count"] + 1)
                # A write of another store object on the same file.
                other = SQLiteStore(path)
                try:
                    other.persist_ir(IRBatch([claim("clm:other", "ent:new", "wrote", "letters", prov=["raw:a"])]))
                finally:
                    other.close()
                before, after = after, self.assert_fresh(store, conn)
                self.assertEqual(after["node_kinds"]["claim"], before["node_kinds"]["claim"] + 1)
                # Plain SQL on a connection of its own, of another library.
                raw_sql = sqlite3.connect(path)
                try:
                    raw_sql.execute("update knowledge_nodes set kind = 'renamed' where id = 'ent:new'")
                    raw_sql.execute("update knowledge_edges set expired_at = ? where src_id = 'clm:other'", (T2,))
                    raw_sql.commit()
                finally:
                    raw_sql.close()
                before, after = after, self.assert_fresh(store, conn)
                self.assertEqual(after["node_kinds"]["renamed"], 1)
                self.assertLess(after["edge_count"], before["edge_count"])
                # A write left uncommitted is seen by no one; its commit is.
                pending = store._connect()
                pending.execute("delete from knowledge_node_terms")
                self.assert_fresh(store, conn)
                pending.commit()
                pending.close()
                self.assertEqual(self.assert_fresh(store, conn)["term_count"], 0)
            finally:
                conn.close()
                store.close()
            with self.assertRaisesRegex(RuntimeError, "ConnectionPool is closed"):
                store.knowledge_graph()

    def test_memory_store_and_threads(self):
        store = SQLiteStore(":memory:")
        conn = store._connect()
        try:
            store.persist_ir(IRBatch(FIXTURE))
            self.assert_fresh(store, conn)
            conn.execute("update knowledge_episodes set status = 'superseded' where source_ref = 'file://a.txt'")
            conn.commit()
            before = self.assert_fresh(store, conn)
            self.assertEqual(before["episode_count"], 4)  # five episodes, one superseded
            # Readers on several threads while the store writes; afterwards the
            # answers count what is stored.
            failures = []

            def read():
                try:
                    for _ in range(15):
                        store.knowledge_graph(limit=5, hops=0)
                except Exception as error:  # reported below
                    failures.append(error)

            readers = [threading.Thread(target=read) for _ in range(3)]
            for t in readers:
                t.start()
            for i in range(5):
                store.persist_ir(IRBatch([rec(f"ent:t{i}", RecordKind.ENT, {"label": f"Threaded {i}"})]))
            for t in readers:
                t.join()
            self.assertEqual(failures, [])
            self.assertEqual(self.assert_fresh(store, conn)["node_count"], before["node_count"] + 5)
        finally:
            conn.close()
            store.close()


if __name__ == "__main__":
    unittest.main()
