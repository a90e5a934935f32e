"""The first recall after opening a store built as the memory benchmark builds
its stores (the remember road and the batch road over bench/memory_corpus.py's
texts) answers exactly as the plain read: one statement parsed after its last
row, an index built in one pass, and the parsed records kept (where the cache
otherwise keeps their stored payloads and parses only the records it
returns). Later recalls from the cache answer the same, and so does a recall
after another connection changed the store."""
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench"))

from memory_corpus import memory_texts, persist_batch_road, recall_questions  # noqa: E402

from vesk_runtime import VeskRuntime, mirl, retrieval, storage, vector  # noqa: E402
from vesk_runtime.public_api import recall, remember  # noqa: E402

MEMORIES = 1200


def _plain(on):
    storage._set_overlapped_parsing(on)
    retrieval._set_parallel_indexing(on)
    retrieval._set_postings_pruning(on)
    retrieval._set_compact_records(on)
    # The plain read scores every vector row exactly, and parses each stored
    # vector into a dense list before taking its nonzero coordinates.
    vector._set_single_precision_filter(on)
    vector._set_direct_vector_reads(on)
    # The fast runs filter vectors on several threads from a thousand rows
    # on, so the vector leg's parallel filter serves these stores too, and
    # they read the stored vectors in chunks of 700 rows (the plain read in
    # one).
    vector._set_parallel_scan_rows(1024 if on else 2**64 - 1)
    vector._set_load_chunk_rows(700 if on else 2**64 - 1)


def _candidates(result):
    return [(c.record.to_dict(), c.score, list(c.reasons), [e.to_dict() for e in c.evidence]) for c in result.candidates]


class FirstRecallOnBenchmarkStores(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        cls.path = os.path.join(cls.dir.name, "bench.db")
        cls.texts = memory_texts(MEMORIES)
        with VeskRuntime(cls.path) as rt:
            # The remember road, as the benchmark grows its store.
            for text in cls.texts:
                remember(rt, {"text": text, "namespace": "bench"})
            persist_batch_road(rt, memory_texts(MEMORIES, seed=11))
            # A scope that keeps few rows, spread among the others.
            for text in memory_texts(6, seed=5):
                remember(rt, {"text": text, "namespace": "bench", "scope": "user"})
            # A document replaced by a later one of the same source: the
            # cache leaves the first one's records out.
            for text in cls.texts[20:22]:
                rt.ingest_text(text, "file://replaced.txt", "sdk.bench")
            # Texts stored escaped: quotes, a backslash, a tab, letters of
            # other alphabets and a character beyond the first plane.
            for text in ['Zo\u00eb said "the market" sold cr\u00e8me br\u00fbl\u00e9e for 12 \\ 14 euros.',
                         '\u00c5ngstr\u00f6m bought 3 \u043f\u0438\u0440\u043e\u0436\u043a\u0438 at the market in Krak\u00f3w \U0001F600.',
                         'J\u00fcrgen repaired a\ttab-separated sign at the harbour.']:
                remember(rt, {"text": text, "namespace": "bench"})
            # Texts holding the words the cache packs payloads by.
            remember(rt, {"text": 'Nora said null was asserted and observed at "+00:00" in the market.',
                          "namespace": "bench"})
        names = [t.split()[0] for t in cls.texts]
        # Payloads as another writer may have stored them: white space
        # (control bytes) between the tokens of the claims of one person.
        import sqlite3
        db = sqlite3.connect(cls.path)
        with db:
            db.execute("""update ir_records set payload_json = replace(replace(payload_json, '{"', '{
	"'), ',"',
                          ',
 "') where kind = 'CLM' and payload_json like ?""", ("%" + names[3] + "%",))
        db.close()
        cls.queries = ["What did %s buy at the market?" % names[MEMORIES // 2],
                       "What did %s buy at the market?" % names[3],
                       "%s %s" % (names[10], cls.texts[10].split()[3]),
                       "Who repaired something at the harbour in May?",
                       "bought 12 at the bakery",
                       "nothing matches zzqx"] + recall_questions(cls.texts, 16) + [
                           "What did Zo\u00eb say about the market?",
                           "\u043f\u0438\u0440\u043e\u0436\u043a\u0438 in Krak\u00f3w",
                           "Who repaired a tab-separated sign?",
                           "What did Nora say was null?"]

    @classmethod
    def tearDownClass(cls):
        vector._set_parallel_scan_rows(1 << 18)
        vector._set_load_chunk_rows(4096)
        cls.dir.cleanup()

    def tearDown(self):
        _plain(True)

    def answers(self, plain, fresh_each):
        """Each query's recall (limits 5 and 40) and search_ir of the batch
        namespace (with RAW records), on a runtime opened for that query or
        on one runtime for all."""
        _plain(not plain)
        out = []
        shared = None if fresh_each else VeskRuntime(self.path)
        try:
            for q in self.queries:
                for limit in (5, 40):
                    rt = VeskRuntime(self.path) if fresh_each else shared
                    try:
                        out.append(recall(rt, {"query": q, "namespace": "bench", "limit": limit}))
                        out.append(_candidates(rt.search_ir(q, ns="bench.batch", budget=limit, include_raw=True)))
                    finally:
                        if fresh_each:
                            rt.close()
        finally:
            if shared is not None:
                shared.close()
            _plain(True)
        return out

    def test_first_and_later_recalls_answer_as_the_plain_read(self):
        plain = self.answers(plain=True, fresh_each=True)
        self.assertTrue(any(a["memories"] for a in plain[0::2]))
        self.assertTrue(any(plain[1::2]))
        self.assertEqual(self.answers(plain=False, fresh_each=True), plain)
        self.assertEqual(self.answers(plain=False, fresh_each=False), plain)

    def test_one_core_answers_as_several(self):
        # A process pinned to one core parses each chunk of the fill on its
        # reading thread; with several, worker threads do. Each first recall
        # (a fresh runtime for each question) and each later one (one
        # runtime for all) answers the same either way: the rare scope, the
        # batch namespace with RAW records and a search that reads whole
        # records (BM25 over every kind) too.
        bm25 = retrieval.RetrievalFlags(bm25_all_kinds=True)
        queries = self.queries[::2]

        def look(rt, q):
            return [recall(rt, {"query": q, "namespace": "bench", "limit": 12}),
                    recall(rt, {"query": q, "namespace": "bench", "limit": 8, "scope": "user"}),
                    _candidates(rt.search_ir(q, ns="bench.batch", budget=12, include_raw=True)),
                    _candidates(rt.search_ir(q, ns="sdk.bench", budget=8, flags=bm25))]

        def answers(cores):
            storage._set_usable_cores(cores)
            try:
                out = []
                with VeskRuntime(self.path) as shared:
                    for q in queries:
                        with VeskRuntime(self.path) as rt:
                            out.append(look(rt, q))
                        out.append(look(shared, q))
                return out
            finally:
                storage._set_usable_cores(0)

        several = answers(4)
        self.assertTrue(any(a[1]["memories"] for a in several))  # the rare scope answers
        self.assertTrue(any(a[2] for a in several))
        self.assertEqual(answers(1), several)

    def test_searches_that_need_whole_records_answer_as_the_plain_read(self):
        # Entity-grounded scoring, a temporal reference or window, rrf
        # fusion, BM25 over every kind, RAW candidates, a negative limit, the
        # rare scope and a namespace without records: each case first on a
        # fresh runtime (its first search fills the cache), and on one
        # runtime whose cache every case before filled.
        import datetime
        when = datetime.datetime(2024, 5, 3, 12, 0)
        cases = [dict(flags=retrieval.RetrievalFlags(entity_grounded_scoring=True)),
                 dict(flags=retrieval.RetrievalFlags(fusion="rrf")),
                 dict(flags=retrieval.RetrievalFlags(bm25_all_kinds=True)),
                 dict(temporal_reference=when),
                 dict(temporal_window=(when - datetime.timedelta(days=400), when)),
                 dict(include_raw=True),
                 dict(budget=-3),
                 dict(scope="user"),
                 dict(scope="thread"),
                 dict(ns="sdk.nothing")]
        queries = self.queries[:2] + self.queries[3:5] + [self.texts[21], self.queries[-1]]

        def answers(plain):
            _plain(not plain)
            try:
                out = []
                with VeskRuntime(self.path) as shared:
                    for case in cases:
                        args = dict(dict(ns="sdk.bench", budget=8), **case)
                        with VeskRuntime(self.path) as rt:
                            out.extend(_candidates(rt.search_ir(q, **args)) for q in queries)
                        out.extend(_candidates(shared.search_ir(q, **args)) for q in queries)
                return out
            finally:
                _plain(True)

        plain = answers(True)
        self.assertGreater(sum(bool(a) for a in plain), len(plain) * 3 // 4)
        self.assertEqual(answers(False), plain)

    def test_a_wrong_row_count_before_the_read_changes_no_answer(self):
        # The cache's read counts its rows first and parses into places for
        # them; a commit between the count and the read makes the count
        # wrong either way.
        queries = self.queries[:3] + self.queries[6:8]

        def answers(skew):
            _plain(skew is not None)  # fast paths on for the skewed reads
            storage._set_counted_rows_skew(skew or 0)
            try:
                out = []
                for q in queries:
                    for scope in (None, "user"):
                        with VeskRuntime(self.path) as rt:
                            out.append(recall(rt, {"query": q, "namespace": "bench", "limit": 8, "scope": scope}))
                            out.append(_candidates(rt.search_ir(q, ns="sdk.bench", scope=scope, budget=8)))
                return out
            finally:
                storage._set_counted_rows_skew(0)
                _plain(True)

        plain = answers(None)
        self.assertTrue(any(a["memories"] for a in plain[2::4]))  # the rare scope answers too
        for skew in (-10 ** 6, -3000, -1, 1, 2500):
            with self.subTest(skew=skew):
                self.assertEqual(answers(skew), plain)

    def test_changes_by_another_connection_after_the_cache_was_filled(self):
        # Each change is made by another runtime on the file (another
        # process) while this one holds its cache: a claim's text, an
        # evidence record of a hit, a deleted memory, a new one. The cached
        # runtime answers as a plain read of the file as it is then.
        query = self.queries[1]
        probe = "nothing matches zzqx"

        def look(rt):
            return [recall(rt, {"query": q, "namespace": "bench", "limit": 10}) for q in (query, probe)] + [
                _candidates(rt.search_ir(q, ns="sdk.bench", budget=10)) for q in (query, probe)]

        def plain_look():
            _plain(False)
            try:
                with VeskRuntime(self.path) as fresh:
                    return look(fresh)
            finally:
                _plain(True)

        def hit_records(rt):
            return rt.search_ir(query, ns="sdk.bench", budget=10).candidates

        def memory_of(other, claim):
            # The records one remember stored: their ids share its last part.
            part = claim.id.split(":")[2]
            return [r for r in other.store.load_ir(ns="sdk.bench").records if part in r.id]

        def rewrite(other, claim, kind, change):
            records = memory_of(other, claim)
            for r in records:
                if r.kind == kind:
                    attrs = dict(r.attrs)
                    change(attrs)
                    r.attrs = attrs
            other.persist_ir(mirl.IRBatch(records))

        def change_claim(other, hits):
            claim = next(c.record for c in hits[1:] if c.record.kind == mirl.RecordKind.CLM)
            rewrite(other, claim, mirl.RecordKind.CLM, lambda a: a.update(object=str(a["object"]) + " zzqx"))

        def change_evidence(other, hits):
            claim = next(c.record for c in hits if c.evidence)
            rewrite(other, claim, mirl.RecordKind.SPAN, lambda a: a.update(note="changed"))

        def delete_memory(other, hits):
            record = hits[0].record
            other.store.delete_ir([record.id] + list(record.evidence))

        def add_memory(other, hits):
            remember(other, {"text": query.replace("What did", "Today").replace("?", "."), "namespace": "bench"})

        with VeskRuntime(self.path) as rt:
            before = look(rt)
            self.assertEqual(before, plain_look())
            for change in (change_claim, change_evidence, delete_memory, add_memory):
                with self.subTest(change=change.__name__):
                    hits = hit_records(rt)
                    with VeskRuntime(self.path) as other:
                        change(other, hits)
                    after = look(rt)
                    self.assertEqual(after, plain_look())
                    self.assertNotEqual(after, before)
                    before = after

    def test_a_change_by_another_connection_between_recalls(self):
        query = self.queries[0]
        with VeskRuntime(self.path) as rt:
            before = recall(rt, {"query": query, "namespace": "bench", "limit": 10})
            # Another runtime on the same file stands for another process.
            with VeskRuntime(self.path) as other:
                remember(other, {"text": query.replace("What did", "Today").replace("?", "."), "namespace": "bench"})
            after = recall(rt, {"query": query, "namespace": "bench", "limit": 10})
        _plain(False)
        with VeskRuntime(self.path) as rt:
            expected = recall(rt, {"query": query, "namespace": "bench", "limit": 10})
        _plain(True)
        self.assertEqual(after, expected)
        self.assertNotEqual(after, before)


if __name__ == "__main__":
    unittest.main()
