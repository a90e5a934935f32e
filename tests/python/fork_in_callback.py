"""Forks a process from inside Python code that the runtime calls (the host
model extractor, asked while a turn is compiled) and reports what the child
met and what the parent's store holds after. test_fork.py runs it in a fresh
interpreter, so that the child can end through the interpreter's normal exit:
the inherited runtime, its store and the objects the stack held are let go of
by Python's own finalization, and none of it may call SQLite on what it
inherited.

The parent opens a runtime, remembers some notes while threads of its own
write beside it, and compiles a turn with an extractor that forks. The child,
still inside the extractor, opens a runtime on a file of its own and one on
the parent's file, and each must either remember and recall a text ("wrote")
or be refused with the error that names the remedy ("refused"); it then
returns from the extractor, meets the owner error of the inherited runtime,
and exits normally. The parent then writes more, closes, and checks the file
with a fresh connection: integrity_check "ok" and every note it wrote.

Prints one JSON object: {"child": {...}, "parent": {...}}."""
import json
import os
import shutil
import sqlite3
import sys
import tempfile
import threading
import warnings

from vesk_runtime import VeskRuntime, nl_extract, public_api

REMEDY = "start child processes with the spawn or forkserver start method"
PARENT = os.getpid()


def store_outcome(path, text):
    try:
        with VeskRuntime(path) as own:
            public_api.remember(own, {"text": text})
            found = [m["text"] for m in public_api.recall(own, {"query": text, "limit": 50})["memories"]]
            return "wrote" if text in found else "not recalled"
    except RuntimeError as e:
        return "refused" if REMEDY in str(e) else "failed: %s" % e
    except Exception as e:  # noqa: BLE001 - reported
        return "failed: %r" % (e,)


class ForkingExtractor:
    def __init__(self, folder, report):
        self.folder = folder
        self.report = report
        self.forked = False

    def extract(self, text):
        if not self.forked:
            self.forked = True
            if os.fork() == 0:
                signal_alarm()
                outcomes = {
                    "own file": store_outcome(os.path.join(self.folder, "own.db"), "The child keeps bees."),
                    "parent's file": store_outcome(os.path.join(self.folder, "vesk.db"), "The child grows figs."),
                }
                os.write(self.report, json.dumps(outcomes).encode())
                os.close(self.report)
        return nl_extract.Extraction([], [])


def signal_alarm():
    import signal

    signal.alarm(20)  # a child that hangs ends, and the parent sees it


def main():
    warnings.filterwarnings("ignore", "This process .* is multi-threaded", DeprecationWarning)
    folder = tempfile.mkdtemp(prefix="vesk-fork-callback-")
    path = os.path.join(folder, "vesk.db")
    rt = VeskRuntime(path)
    texts = ["Note %d: Ada waters the basil." % i for i in range(20)]
    for text in texts[:10]:
        public_api.remember(rt, {"text": text})
    stop = threading.Event()
    written = []

    def write(t):
        i = 0
        while not stop.is_set():
            text = "Writer %d stores note %d about tea." % (t, i)
            public_api.remember(rt, {"text": text})
            written.append(text)
            i += 1

    threads = [threading.Thread(target=write, args=(t,)) for t in range(2)]
    for t in threads:
        t.start()
    r, w = os.pipe()
    extractor = ForkingExtractor(folder, w)
    child_error = ""
    try:
        rt.ingest_conversation_turn("Grace: I moved to Porto last spring.", extractor=extractor)
    except RuntimeError as e:
        child_error = str(e)
    if os.getpid() != PARENT:
        # The child, back from the extractor: the inherited runtime refused
        # with the owner error; it ends through the interpreter's own exit.
        sys.exit(0 if "open the store again in this process" in child_error else 3)
    os.close(w)
    with os.fdopen(r, "rb") as reader:
        outcomes = reader.read().decode()
    child_pid, status = os.wait()
    stop.set()
    for t in threads:
        t.join()
    for text in texts[10:]:
        public_api.remember(rt, {"text": text})
    rt.close()
    db = sqlite3.connect(path)
    check = db.execute("pragma integrity_check").fetchone()[0]
    db.close()
    with VeskRuntime(path) as again:
        missing = [t for t in texts + written[:20]
                   if t not in [m["text"] for m in public_api.recall(again, {"query": t, "limit": 50})["memories"]]]
    shutil.rmtree(folder, ignore_errors=True)
    print(json.dumps({
        "child": {"outcomes": json.loads(outcomes) if outcomes else None,
                  "exit": os.waitstatus_to_exitcode(status)},
        "parent": {"integrity_check": check, "missing": missing, "written": len(written)},
    }))


if __name__ == "__main__":
    main()
