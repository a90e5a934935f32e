"""The dashboard's first clicks on a grown store, over HTTP, on two cores.

    compare_graph_clicks.py --build build/default STORE [--namespace sdk.notes] [--person NAME]

Copies STORE (with its -wal and -shm), starts vesk-server (or, with
--python, the server of the module that interpreter imports, to compare
with another version) on the copy under
`taskset -c 0,1`, and times, each on a freshly started server where the
first answer is what is measured: the statistics, an episode's details, the
agent's details (the route's default and the dashboard's current view, with
"more"; then each again on a server whose first click named the agent, once
its kept copy is whole), a most-named person's details, and searches of the
namespace page (the most-named person, a frequent place, one and two
letters, digits, "%", the page at offset 3,000 of "k", "Today I", the
agent's name, which every memory's provenance holds; then the
largest page, 1,000 entries, of the person, "a" and "Today I"; then the
page at 3,000 of "k" and of the agent's name read by the cursor of the page
before it, as the dashboard reads a search's next page). Each row
prints the time, the size of the answer and, as its peer, the same row counted by plain SQLite on the
same file in the same run (a count of the rows the answer stands for), with
the ratio of the two and the 1 s / 300 KB targets.
"""

import argparse
import json
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request


def copy_store(src, dst):
    for suffix in ("", "-wal", "-shm"):
        if os.path.exists(src + suffix):
            shutil.copyfile(src + suffix, dst + suffix)


class Server:
    def __init__(self, build, db, python=None):
        env = dict(os.environ)
        for name in ("VESK_API_TOKEN", "VESK_SERVER_DB", "VESK_DB_PATH"):
            env.pop(name, None)
        program = [os.path.join(build, "vesk-server")]
        if python:  # the server of the module that interpreter imports (an installed one, say)
            env.pop("PYTHONPATH", None)
            program = [python, "-c", "import sys, vesk_runtime.server as s; s.main(sys.argv[1:])"]
        self.proc = subprocess.Popen(["taskset", "-c", "0,1"] + program + ["--port", "0", "--db", db], env=env,
                                     stderr=subprocess.PIPE, text=True)
        for line in self.proc.stderr:
            if "serving on" in line:
                self.base = line.strip().split()[-1]
                break
        else:
            raise RuntimeError("vesk-server did not start")

    def get(self, path, **query):
        url = self.base + path + ("?" + urllib.parse.urlencode(query) if query else "")
        start = time.perf_counter()
        with urllib.request.urlopen(url, timeout=600) as r:
            body = r.read()
        return time.perf_counter() - start, body

    def close(self):
        self.proc.terminate()
        self.proc.communicate(timeout=60)


def peer_seconds(db, sql, params=()):
    con = sqlite3.connect("file:%s?mode=ro" % db, uri=True)
    try:
        start = time.perf_counter()
        n = con.execute(sql, params).fetchone()[0]
        return time.perf_counter() - start, n
    finally:
        con.close()


def wait_whole(db, node_id, timeout=900):
    """Seconds until the node's kept copy is whole, or None."""
    start = time.perf_counter()
    con = sqlite3.connect("file:%s?mode=ro" % db, uri=True, timeout=60)
    try:
        while time.perf_counter() - start < timeout:
            if con.execute("select 1 from knowledge_hubs where node_id = ? and whole = 1", (node_id,)).fetchone():
                return time.perf_counter() - start
            time.sleep(1)
        return None
    except sqlite3.OperationalError:  # a store without the copy's tables
        return None
    finally:
        con.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build/default")
    ap.add_argument("store")
    ap.add_argument("--namespace", default="sdk.notes")
    ap.add_argument("--person", help="the person searched and opened (default: the most-named entity)")
    ap.add_argument("--only", default="", help="only the rows whose name holds this text")
    ap.add_argument("--python", help="serve with this interpreter's installed module instead of the build's")
    args = ap.parse_args()
    with tempfile.TemporaryDirectory(prefix="vesk-bench-clicks-") as tmp:
        src = os.path.join(tmp, "base.db")
        copy_store(args.store, src)
        con = sqlite3.connect(src)
        episode = con.execute("select id from knowledge_episodes order by id limit 1").fetchone()[0]
        agent, agent_label = con.execute(
            "select id, label from knowledge_nodes where kind = 'agent' order by id limit 1").fetchone()
        named = "and n.label = ?" if args.person else ""
        person_id, person = con.execute(
            "select n.id, n.label from knowledge_edges e join knowledge_nodes n on n.id = e.dst_id where n.kind = "
            "'entity' %s group by e.dst_id order by count(*) desc limit 1" % named,
            (args.person,) if args.person else ()).fetchone()
        con.close()
        first = person.split()[0]
        ns = args.namespace
        rows = [
            ("stats", "/stats", {}, "select count(*) from knowledge_nodes"),
            ("episode details", "/knowledge-node", {"node_id": episode, "links_limit": 50},
             "select count(distinct node_id) from knowledge_node_episodes where episode_id = '%s'" % episode),
            ("agent details (default)", "/knowledge-node", {"node_id": agent, "links_limit": 50},
             "select count(*) from knowledge_node_episodes where node_id = '%s'" % agent),
            ("agent details (current)", "/knowledge-node",
             {"node_id": agent, "links_limit": 50, "include_history": "false"},
             "select count(*) from knowledge_node_episodes where node_id = '%s'" % agent),
            # The same once the agent's kept copy is whole (the first click names
            # it; the store fills it on a thread of its own): the first answer
            # after the fill is timed.
            ("agent details (default, copy whole)", "/knowledge-node", {"node_id": agent, "links_limit": 50},
             "select count(*) from knowledge_node_episodes where node_id = '%s'" % agent),
            ("agent details (current, copy whole)", "/knowledge-node",
             {"node_id": agent, "links_limit": 50, "include_history": "false"},
             "select count(*) from knowledge_node_episodes where node_id = '%s'" % agent),
            ("person details", "/knowledge-node", {"node_id": person_id, "links_limit": 50},
             "select count(*) from knowledge_edges where dst_id = '%s'" % person_id),
        ]
        # (The largest page, 1,000 entries, for the most-named person, a text
        # that most entries hold, and the diary's opening words: a hub listed
        # beside many entries.)
        searches = [(person, 0, 300), (first.lower(), 0, 300), ("Lisbon", 0, 300), ("a", 0, 300), ("ch", 0, 300),
                    ("42", 0, 300), ("%", 0, 300), ("k", 3000, 300), ("Today I", 0, 300), (agent_label, 0, 300),
                    (person, 0, 1000),
                    ("a", 0, 1000), ("Today I", 0, 1000)]
        for text, offset, limit in searches:
            like = "%" + text.replace("%", "\\%") + "%"
            rows.append(("search %r offset %d limit %d" % (text, offset, limit), "/knowledge-graph/namespace",
                         {"namespace": ns, "query": text, "offset": offset, "limit": limit},
                         "select count(*) from knowledge_nodes where ns = '%s' and label like '%s' escape '\\'"
                         % (ns, like)))
        # (A deep page by its cursor: the pages before it read through each
        # page's "next_after", then the page after the last timed.)
        for text, offset in (("k", 3000), (agent_label, 3000)):
            like = "%" + text.replace("%", "\\%") + "%"
            rows.append(("search %r at %d by its cursor, limit 300" % (text, offset), "/knowledge-graph/namespace",
                         {"namespace": ns, "query": text, "limit": 300, "cursor_to": offset},
                         "select count(*) from knowledge_nodes where ns = '%s' and label like '%s' escape '\\'"
                         % (ns, like)))
        for name, path, query, peer_sql in rows:
            if args.only and args.only not in name:
                continue
            db = os.path.join(tmp, "run.db")
            copy_store(src, db)
            server = Server(args.build, db, args.python)
            try:
                if "cursor_to" in query:
                    query = dict(query)
                    at, after = 0, None
                    while at < query["cursor_to"]:
                        _, page = server.get(path, **{k: v for k, v in dict(query, after=after).items()
                                                      if k != "cursor_to" and v is not None})
                        page = json.loads(page)
                        after, at = page.get("next_after"), page.get("next_offset")
                        if after is None or at is None:
                            break
                    query = {k: v for k, v in dict(query, after=after).items() if k != "cursor_to" and v is not None}
                if name.endswith("copy whole)"):
                    server.get(path, **query)
                    filled = wait_whole(db, query["node_id"])
                    name += " after %.0f s" % filled if filled is not None else " (not filled in 15 min)"
                first_s, body = server.get(path, **query)
                again_s, _ = server.get(path, **query)
                more = ""
                doc = json.loads(body)
                if isinstance(doc.get("links"), dict) and doc["links"].get("next_offset") is not None:
                    more_s, _ = server.get(path, **dict(query, links_offset=doc["links"]["next_offset"]))
                    more = ", more %.0f ms" % (more_s * 1000)
            finally:
                server.close()
            peer_s, n = peer_seconds(db, peer_sql)
            # (A page of 1,000 entries is held to the time alone: its entries
            # alone are past 300 KB.)
            most = 300 * 1024 if query.get("limit", 0) <= 300 else float("inf")
            print("%s: first %.0f ms, again %.0f ms%s, %.1f KB; plain SQLite count %.1f ms (%d rows), %.1fx; "
                  "target 1000 ms%s: %s" % (
                      name, first_s * 1000, again_s * 1000, more, len(body) / 1024, peer_s * 1000, n,
                      first_s / max(peer_s, 1e-6), " and 300 KB" if most < float("inf") else "",
                      "met" if first_s < 1 and len(body) < most else "MISSED"),
                  flush=True)
            for suffix in ("", "-wal", "-shm"):
                if os.path.exists(db + suffix):
                    os.remove(db + suffix)


if __name__ == "__main__":
    main()
