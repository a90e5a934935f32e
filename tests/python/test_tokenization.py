"""vesk_runtime.tokenization through the extension: exact counts, the
encoding object, host strings with surrogates, and the fallback without the
token data file (in child interpreters with a copy of the extension)."""

import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
import unittest

import vesk_runtime
import vesk_runtime.tokenization as tokenization

HAVE_DATA = tokenization._load_encoder() is not None


def run_child(code, env_extra, ext_dir):
    env = dict(os.environ)
    env.update(env_extra)
    env["PYTHONPATH"] = ext_dir
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env,
                          capture_output=True, text=True, timeout=120)


class ConstantsTest(unittest.TestCase):
    def test_constants(self):
        self.assertEqual(tokenization.CANONICAL_TOKENIZER, "cl100k_base")
        self.assertEqual(tokenization.FALLBACK_TOKENIZER, "char4_approx")

    def test_empty_text(self):
        self.assertEqual(tokenization.count_tokens_with_label(""), (0, "cl100k_base"))
        self.assertEqual(tokenization.count_tokens(""), 0)

    def test_non_text_is_refused(self):
        for bad in (3, None, b"bytes"):
            with self.assertRaises(TypeError):
                tokenization.count_tokens(bad)


@unittest.skipUnless(HAVE_DATA, "token data file not built")
class ExactCountTest(unittest.TestCase):
    def test_counts_and_labels(self):
        cases = [
            ("hello world", 2),
            ("I'm sure they'LL say it's fine", 10),
            ("def f(x):\n    return x**2\n", 10),
            ("日本語のテキスト", 8),
            ("hello <|endoftext|> x", 8),  # special-token text is ordinary text
            (" " * 5000, 40),
            ("\r\n" * 600 + "end", 151),
        ]
        for text, n in cases:
            with self.subTest(text=text[:20]):
                result = tokenization.count_tokens_with_label(text)
                self.assertEqual(result, (n, "cl100k_base"))
                self.assertIsInstance(result, tuple)
                self.assertEqual(tokenization.count_tokens(text), n)

    def test_encoder_object(self):
        enc = tokenization._load_encoder()
        self.assertIs(type(enc), tokenization.Encoding)
        self.assertEqual(enc.name, "cl100k_base")
        self.assertEqual(enc.encode("hello world"), [15339, 1917])
        self.assertEqual(enc.count("hello world"), 2)
        self.assertEqual(enc.decode([15339, 1917]), "hello world")
        self.assertEqual(tokenization._load_encoder().name, "cl100k_base")
        text = "Mixed: ünïcödé, 😀, \t\ttabs, 12345678, ' 's"
        self.assertEqual(enc.decode(enc.encode(text)), text)
        with self.assertRaises(KeyError):
            enc.decode([100256])

    def test_surrogates_as_the_host_encodes_them(self):
        enc = tokenization._load_encoder()
        self.assertEqual(enc.encode("a\ud83d\ude00"), enc.encode("a\U0001F600"))
        self.assertEqual(enc.encode("x\ud800y"), enc.encode("x\ufffdy"))
        self.assertEqual(tokenization.count_tokens("\udc00"), len(enc.encode("\ufffd")))

    def test_long_text_counts_without_holding_the_interpreter(self):
        import threading
        text = "Some words and numbers 12345, " * 20000
        want = tokenization.count_tokens(text)
        results = []
        threads = [threading.Thread(target=lambda: results.append(tokenization.count_tokens(text)))
                   for _ in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(results, [want] * 4)


class MissingDataTest(unittest.TestCase):
    """A copy of the extension in a folder without the data file."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="vesk-tok-")
        shutil.copy(vesk_runtime.__file__, cls.tmp)
        cls.missing = {"VESK_TOKENIZER_DATA": os.path.join(cls.tmp, "absent.vtok")}

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_estimates_without_data(self):
        r = run_child("""
            import vesk_runtime.tokenization as t
            assert t.count_tokens_with_label("") == (0, "cl100k_base")
            assert t.count_tokens_with_label("abcd") == (1, "char4_approx")
            assert t.count_tokens_with_label("abcde") == (2, "char4_approx")
            assert t.count_tokens_with_label("\\u00e9") == (1, "char4_approx")
            assert t.count_tokens_with_label("123456789") == (3, "char4_approx")
            assert t.count_tokens("abcde") == 2
            assert t._load_encoder() is None
            print("ok")
        """, self.missing, self.tmp)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.strip(), "ok")

    @unittest.skipUnless(HAVE_DATA, "token data file not built")
    def test_first_outcome_is_kept_and_nothing_loads_at_import(self):
        data = os.path.join(os.path.dirname(vesk_runtime.__file__), "vesk_tokens.vtok")
        if not os.path.exists(data):
            self.skipTest("data file is not beside the extension")
        target = os.path.join(self.tmp, "late.vtok")
        r = run_child(f"""
            import shutil
            import vesk_runtime.tokenization as t
            # The file appears after import and before the first count.
            shutil.copy({data!r}, {target!r})
            assert t.count_tokens_with_label("hello world") == (2, "cl100k_base")
            print("ok")
        """, {"VESK_TOKENIZER_DATA": target}, self.tmp)
        self.assertEqual(r.returncode, 0, r.stderr)
        os.remove(target)
        r = run_child(f"""
            import shutil
            import vesk_runtime.tokenization as t
            assert t.count_tokens_with_label("hello world") == (3, "char4_approx")
            shutil.copy({data!r}, {target!r})
            # Installed since the first count: still an estimate.
            assert t.count_tokens_with_label("hello world") == (3, "char4_approx")
            assert t._load_encoder() is None
            print("ok")
        """, {"VESK_TOKENIZER_DATA": target}, self.tmp)
        self.assertEqual(r.returncode, 0, r.stderr)
        os.remove(target)


if __name__ == "__main__":
    unittest.main()
