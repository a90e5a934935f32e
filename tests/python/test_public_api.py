"""The public memory API through the extension, over a runtime double."""
import dataclasses
import re
import unittest

from vesk_runtime import mirl, public_api
from vesk_runtime.public_api import PublicAPIInputError


class FakeRuntime:
    """Records the calls the public API makes and answers with fixed candidates."""

    def __init__(self, candidates=()):
        self.calls = []
        self.candidates = list(candidates)

    def compile_nl(self, raw_text, source_ref="local://input", ns="local.default", scope="thread", agent_id=None):
        self.calls.append(("compile_nl", raw_text, source_ref, ns, scope, agent_id))
        return mirl.IRBatch([])

    def persist_ir(self, batch):
        self.calls.append(("persist_ir", batch))

    def search_ir(self, query, lens="general", scope=None, budget=5, ns=None):
        self.calls.append(("search_ir", query, lens, scope, budget, ns))
        return mirl.SearchResult(query=query, candidates=self.candidates)


def candidate(record_id, attrs, score=0.5, evidence=()):
    record = mirl.MIRLRecord(id=record_id, kind=mirl.RecordKind.CLM, attrs=attrs,
                             created_at="2026-01-02T03:04:05+00:00")
    return mirl.SearchCandidate(record=record, score=score, evidence=list(evidence))


class PayloadTests(unittest.TestCase):
    def test_error_class_and_constants(self):
        self.assertTrue(issubclass(PublicAPIInputError, ValueError))
        self.assertEqual(public_api.PUBLIC_API_VERSION, "v1")
        self.assertEqual(public_api.MAX_RECALL_LIMIT, 50)
        self.assertEqual(public_api._TEXT_KEYS, ("content", "object", "summary", "label", "text"))

    def test_refusals(self):
        cases = [
            ({}, "query is required"),
            ({"query": b"x"}, "query must be a string"),
            ({"query": "q", "namespace": object()}, "namespace must be a string"),
            ({"query": "q", "limit": True}, "limit must be an integer"),
            ({"query": "q", "limit": float("inf")}, "limit must be an integer"),
            ({"query": "q", "limit": 2 ** 70}, "limit must be between 1 and 50"),
            ({"query": "q", "limit": -(2 ** 70)}, "limit must be between 1 and 50"),
            ({"query": "q", "limit": "1e3"}, "limit must be an integer"),
            ({"query": "q", "scope": "Thread"}, "scope must be one of: ephemeral, global, org, project, thread, user"),
        ]
        for payload, message in cases:
            with self.subTest(payload=payload):
                with self.assertRaises(PublicAPIInputError) as ctx:
                    public_api.parse_memory_query(payload)
                self.assertEqual(str(ctx.exception), message)

    def test_query_value_is_frozen_with_internal_namespace(self):
        q = public_api.parse_memory_query({"query": " hi ", "session_id": "s-1", "limit": 3.7})
        self.assertEqual((q.query, q.namespace, q.scope, q.limit), ("hi", "default", "thread", 3))
        self.assertRegex(q.internal_namespace, r"^sdk\.default\.session-[0-9a-f]{16}$")
        with self.assertRaises(dataclasses.FrozenInstanceError):
            q.limit = 4
        self.assertEqual(q, public_api.parse_memory_query({"query": "hi", "session_id": " s-1 ", "limit": "3"}))


class OperationTests(unittest.TestCase):
    def test_remember_compiles_under_internal_namespace_and_persists(self):
        rt = FakeRuntime()
        receipt = public_api.remember(rt, {"text": " note ", "agent_id": " bot "})
        self.assertEqual(list(receipt), ["api_version", "accepted", "receipt_id", "memory_count", "namespace",
                                         "scope", "session_id"])
        self.assertRegex(receipt["receipt_id"], r"^rcpt_[0-9a-f]{32}$")
        _, text, source_ref, ns, scope, agent = rt.calls[0]
        self.assertEqual((text, ns, scope, agent), ("note", "sdk.default", "thread", "bot"))
        self.assertEqual(source_ref, "sdk://memory/" + receipt["receipt_id"])
        self.assertEqual(rt.calls[1][0], "persist_ir")

    def test_refused_payload_touches_nothing(self):
        rt = FakeRuntime()
        with self.assertRaises(PublicAPIInputError):
            public_api.remember(rt, {"text": "x", "scope": "nowhere"})
        self.assertEqual(rt.calls, [])

    def test_recall_and_context_answers(self):
        raw = mirl.MIRLRecord(id="raw:1", kind=mirl.RecordKind.RAW, attrs={"content": "evidence text"})
        rt = FakeRuntime([
            candidate("clm:a", {"object": "tea"}, 0.123456789),
            candidate("clm:b", {"content": "tea"}, 0.1),
            candidate("clm:c", {"content": 5}, 0.05, evidence=[raw]),
        ])
        answer = public_api.recall(rt, {"query": "drinks", "namespace": "team", "limit": 5})
        self.assertEqual(rt.calls[0], ("search_ir", "drinks", "general", "thread", 5, "sdk.team"))
        self.assertEqual([m["text"] for m in answer["memories"]], ["tea", "evidence text"])
        self.assertEqual(answer["memories"][0]["score"], 0.123457)
        self.assertEqual(answer["memories"][1]["id"], public_api._opaque_memory_id("clm:c"))
        self.assertTrue(re.fullmatch(r"mem_[0-9a-f]{24}", answer["memories"][0]["id"]))
        ctx = public_api.context(rt, {"query": "drinks", "max_chars": 12})
        self.assertEqual(list(ctx), ["api_version", "query", "namespace", "scope", "session_id", "context",
                                     "memories"])
        self.assertEqual(ctx["context"], "- tea\n- evid")
        self.assertEqual(ctx["memories"], answer["memories"])


if __name__ == "__main__":
    unittest.main()
