"""The shared request-pipeline pieces of vesk_runtime.server from Python."""

import hashlib
import threading
import time
import types
import unittest

import vesk_runtime.server as server


class ShutdownStateTest(unittest.TestCase):
    def test_phases_snapshot_and_drain(self):
        s = server.ShutdownState()
        self.assertEqual(s.snapshot(), (False, 0))
        self.assertEqual(repr(s), "ShutdownState(shutting_down=False, in_flight=0)")
        self.assertTrue(s.begin_request())
        s.trigger_shutdown()
        self.assertEqual(s.snapshot(), (True, 1))
        self.assertFalse(s.begin_request())
        self.assertEqual(s, server.ShutdownState(shutting_down=True, in_flight=1))
        self.assertFalse(s.wait_drain(0))
        threading.Timer(0.05, s.end_request).start()
        self.assertTrue(s.wait_drain(5.0))
        s.end_request()
        self.assertEqual(s.in_flight, 0)


class RateLimiterTest(unittest.TestCase):
    def test_limit_and_hits(self):
        off = server.RateLimiter()
        self.assertTrue(all(off.check("a") for _ in range(50)))
        self.assertEqual(off.hits, {})
        lim = server.RateLimiter(2, max_keys=1)
        self.assertTrue(lim.check("a"))
        self.assertTrue(lim.check("a"))
        self.assertFalse(lim.check("a"))
        self.assertEqual(len(lim.hits["a"]), 2)
        # The one key the cap allows is still inside its window: "b" is refused.
        self.assertFalse(lim.check("b"))
        self.assertEqual(list(lim.hits), ["a"])
        # The token holder's key has a table of its own.
        self.assertTrue(lim.check("holder", authenticated=True))
        self.assertEqual(list(lim.hits), ["a", "holder"])
        with self.assertRaises(TypeError):
            lim.check("holder", True)  # by name only


class ClientKeyTest(unittest.TestCase):
    def test_keys(self):
        token = "k" * 32
        req = types.SimpleNamespace(client=types.SimpleNamespace(host="10.1.2.3"))
        good = "Bearer " + token
        self.assertEqual(server._client_key(req, good, api_token=token), hashlib.sha256(good.encode()).hexdigest())
        self.assertEqual(server._client_key(req, "Bearer other", api_token=token), "10.1.2.3")
        self.assertEqual(server._client_key(req, good), "10.1.2.3")
        self.assertEqual(server._client_key(types.SimpleNamespace(client=None), ""), "local")


class ReadinessAndCleanupTest(unittest.TestCase):
    def test_readiness_cache(self):
        calls = []

        class Runtime:
            def check_ready(self):
                calls.append(1)
                raise OSError("down")

        cache = server.ReadinessCache(Runtime(), ttl_seconds=0.05)
        self.assertFalse(cache.check())
        self.assertFalse(cache.check())
        self.assertEqual(len(calls), 1)
        time.sleep(0.06)
        # Stale: the call answers at once and asks for a check, which runs on
        # the cache's own thread.
        self.assertFalse(cache.check())
        deadline = time.monotonic() + 5.0
        while len(calls) < 2 and time.monotonic() < deadline:
            time.sleep(0.01)
        self.assertEqual(len(calls), 2)

    def test_cleanup_logs_and_goes_on(self):
        closed = []

        class Store:
            def close(self):
                raise RuntimeError("locked")

        class Adapter:
            def close(self):
                closed.append("adapter")

        runtime = types.SimpleNamespace(store=Store(), vector_adapter=Adapter())
        with self.assertLogs("vesk_runtime.server", "WARNING") as logs:
            server._cleanup_runtime(runtime)
        self.assertEqual(closed, ["adapter"])
        self.assertIn("Error closing store", logs.output[0])
        self.assertIn("RuntimeError: locked", logs.output[0])
        server._cleanup_runtime(types.SimpleNamespace(store=types.SimpleNamespace(close=lambda: None)))


if __name__ == "__main__":
    unittest.main()
