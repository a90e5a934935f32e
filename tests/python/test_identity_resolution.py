"""The identity merge ledger through the host surface: the connection-level
operations on a host sqlite3 connection, the store's five methods, the
error class and the message prefix that tells a missing merge from a refused
action."""
import os
import sqlite3
import tempfile
import unittest

from vesk_runtime import identity_resolution as ir
from vesk_runtime.identity_resolution import IdentityMergeError
from vesk_runtime.storage import SQLiteStore


class LedgerTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.store = SQLiteStore(os.path.join(self.dir.name, "id.db"))
        self.conn = self.store._connect()

    def tearDown(self):
        self.conn.close()
        self.store.close()
        self.dir.cleanup()

    def node(self, node_id, kind="entity"):
        self.conn.execute(
            "insert into knowledge_nodes (id, kind, label, ns, scope, status, confidence, created_at, updated_at, "
            "properties_json) values (?, ?, ?, 'n', 's', 'active', 1.0, 't', 't', '{}')", (node_id, kind, node_id))

    def term(self, node_id, term, kind, source):
        self.conn.execute(
            "insert into knowledge_node_terms (node_id, term, normalized_term, token, term_kind, ns, scope, "
            "source_record_id) values (?, ?, ?, ?, ?, 'n', 's', ?)", (node_id, term, term, term, kind, source))

    def test_error_class_and_messages(self):
        self.assertTrue(issubclass(IdentityMergeError, ValueError))
        with self.assertRaises(IdentityMergeError) as ctx:
            ir.accept_merge(self.conn, "merge:none")
        self.assertEqual(str(ctx.exception), "unknown merge 'merge:none'")
        with self.assertRaises(IdentityMergeError) as ctx:
            ir.propose_merge(self.conn, canonical_node_id=" ", alias_node_id="b", ns="n", scope="s")
        self.assertEqual(str(ctx.exception), "canonical and alias node ids are required")
        with self.assertRaises(IdentityMergeError):
            ir.propose_merge(self.conn, canonical_node_id="a", alias_node_id=" a ", ns="n", scope="s")
        with self.assertRaises(ValueError):
            ir.propose_merge(self.conn, canonical_node_id="a", alias_node_id="b", ns="n", scope="s",
                             evidence=[("kind", "detail")])
        with self.assertRaises(TypeError):
            ir.accept_merge(object(), "x")

    def test_lifecycle_on_host_connection(self):
        mid = ir.propose_merge(self.conn, canonical_node_id="A", alias_node_id="B", ns="n", scope="s",
                               evidence=[("shared-alias", "ada", "rec:1"), ("shared-alias", "ada", "rec:2")],
                               confidence=0.6)
        self.assertEqual(mid, ir._merge_id("A", "B", "n", "s"))
        self.assertEqual(ir._classify_proposal(self.conn, canonical_node_id="B", alias_node_id="A", ns="n",
                                               scope="s"), ("conflict", "reverse merge already recorded"))
        self.assertEqual(ir.accept_merge(self.conn, mid), "accepted")
        self.assertEqual(ir.resolve_canonical(self.conn, "B", ns="n", scope="s"), "A")
        merge = ir._load_merge(self.conn, mid)
        self.assertEqual(list(merge), ["id", "canonical_node_id", "alias_node_id", "ns", "scope", "status",
                                       "confidence", "reason", "created_at", "updated_at", "superseded_by"])
        ir.split_merge(self.conn, mid, reason="wrong")
        self.assertEqual(ir.resolve_canonical(self.conn, "B", ns="n", scope="s"), "B")
        audit = ir.merge_audit(self.conn, "B")
        self.assertEqual(audit[0]["status"], "split")
        self.assertEqual(audit[0]["reason"], "wrong")
        self.assertTrue(audit[0]["superseded_by"].startswith("split:"))
        self.assertEqual([e["source_record_id"] for e in audit[0]["evidence"]], ["rec:1"])
        self.assertEqual(ir.list_merges(self.conn, statuses=["split"])[0]["id"], mid)
        self.assertEqual(ir.list_merges(self.conn, statuses=[]), ir.list_merges(self.conn))
        # Nothing is committed by the operations: the caller's rollback undoes them.
        self.conn.rollback()
        self.assertEqual(ir.list_merges(self.conn), [])

    def test_store_methods(self):
        for n in ("e:a", "e:b"):
            self.node(n)
        self.term("e:a", "ada", "canonical", "rec:a")
        self.term("e:b", "ada", "alias", "rec:b")
        self.conn.commit()
        with self.assertRaises(ValueError) as ctx:
            self.store.generate_identity_merge_candidates(max_candidates=0)
        self.assertEqual(str(ctx.exception), "max_candidates must be at least 1")
        summary = self.store.generate_identity_merge_candidates(ns="n")
        self.assertEqual(summary["pairs_examined"], 1)
        self.assertEqual(summary["conflicts"], [])
        (mid,) = summary["proposed"]
        self.assertEqual(self.store.identity_merges(statuses=["proposed"])[0]["canonical_node_id"], "e:a")
        self.assertEqual(self.store.accept_identity_merge(mid), "accepted")
        self.store.split_identity_merge(mid, reason="undo")
        with self.assertRaises(IdentityMergeError) as ctx:
            self.store.accept_identity_merge(mid)
        self.assertFalse(str(ctx.exception).startswith("unknown merge"))
        with self.assertRaises(IdentityMergeError) as ctx:
            self.store.split_identity_merge("merge:nothing")
        self.assertTrue(str(ctx.exception).startswith("unknown merge"))
        self.assertEqual(self.store.identity_merge_audit("e:a")[0]["status"], "split")
        # Committed by the store: another connection sees it.
        other = sqlite3.connect(self.store.path)
        self.assertEqual(other.execute("select status from identity_merges").fetchall(), [("split",)])
        other.close()


if __name__ == "__main__":
    unittest.main()
