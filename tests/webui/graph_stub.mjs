// A stand-in for vesk-server that serves the dashboard's files and a large
// synthetic namespace, page by page, as the server's graph routes send it:
// a namespace of many people and places and of memories about them (each a
// claim whose subject is one person, naming another person and a place),
// the people and places first, then the claims. The dashboard's browser test
// and its bench use it to reach tens of thousands of nodes in seconds, where
// growing a real store that large takes minutes.
// Only the routes the dashboard reads are answered; every request is counted
// in `asked` by its path, so a caller can tell what the page asked for and when.
import { readFileSync, existsSync } from "node:fs";
import { createServer } from "node:http";
import { extname, join, normalize } from "node:path";

const FIRST = ["Aaron", "Beatriz", "Chen", "Dara", "Emil", "Farah", "Goran", "Hana", "Ivo", "Jia", "Kai", "Lena", "Mateo", "Nia",
  "Omar", "Pia", "Quinn", "Rosa", "Sami", "Tomas", "Uma", "Vera", "Wen", "Ximena", "Yusuf", "Zoe"];
const LAST = ["Chen", "Silva", "Berg", "Iyer", "Novak", "Mensah", "Park", "Haddad", "Costa", "Larsen", "Okafor", "Ruiz", "Sato",
  "Weber", "Nowak", "Kaya", "Moreau", "Rossi", "Dubois", "Horvat", "Lund", "Ng", "Adeyemi", "Varga"];
const DOINGS = ["visited", "met", "wrote to", "called", "travelled with", "cooked for", "worked with", "walked with"];
const TYPES = { ".html": "text/html; charset=utf-8", ".js": "text/javascript; charset=utf-8", ".css": "text/css; charset=utf-8" };

// A node's id: its kind, its number, and a tail as long as a digest, so that
// ids are as long as the server's.
const TAIL = "_9f86d081884c7d659a2feaa0c55ad015a3bf4f1b";
const idOf = (prefix, i) => `${prefix}${i}${TAIL}`;
const numberOf = (id) => Number(/^[a-z]+:[a-z](\d+)_/.exec(id)?.[1] ?? -1);

// The namespace `ns` ("sdk.<typed>") of `people` people, `places` places and
// `memories` claims. Nodes are made as they are asked for. A claim's details
// name the memory it came from and count three (none of them loaded as a
// node of the namespace). With `claimsFirst`, the claims are listed before
// the people and places (a page's edges then reach nodes of later pages);
// with `speaker`, every other memory is about the first person (a speaker
// of a conversation, linked to half the claims); with `agentAt` (a place in
// the listing among the claims), the agent that wrote every memory is
// listed there, its links to the claims sent as the server sends them
// (with the page that lists the later of a link's two ends).
function makeNamespace(ns, people, places, memories, claimsFirst, speaker, agentAt) {
  const entities = people + places;
  const person = (i) => idOf("ent:p", i);
  const place = (i) => idOf("ent:l", i);
  const entityAt = (i) => (i < people ? {
    id: person(i), kind: "entity", namespace: ns, scope: "thread", status: "active", label:
      `${FIRST[i % FIRST.length]} ${LAST[Math.floor(i / FIRST.length) % LAST.length]}${i >= FIRST.length * LAST.length ?
        " " + Math.floor(i / (FIRST.length * LAST.length)) : ""}`,
    created_at: "2026-12-01T10:00:00+00:00", properties: { attrs: { label: "", type: "person" } },
  } : {
    id: place(i - people), kind: "entity", namespace: ns, scope: "thread", status: "active", label: `Town ${i - people}`,
    created_at: "2026-12-01T10:00:00+00:00", properties: { attrs: { type: "place" } },
  });
  // A memory's people and place: the subject walks the people in order, the
  // other person and the place are spread over them.
  const partsOf = (m) => ({ subject: speaker && m % 2 === 0 ? 0 : m % people, other: (m * 7 + 3) % people, where: (m * 13) % places });
  const claimAt = (m) => {
    const { subject, other, where } = partsOf(m);
    return { id: idOf("clm:m", m), kind: "claim", namespace: ns, scope: "thread", status: "active", label: "",
      created_at: "2026-12-01T10:00:00+00:00", properties: { attrs: { subject: person(subject),
        predicate: DOINGS[m % DOINGS.length], object: `${entityAt(other).label} in ${entityAt(people + where).label} on day ${m + 1}` } } };
  };
  const claimEdges = (m) => {
    const { subject, other, where } = partsOf(m);
    const claim = idOf("clm:m", m);
    return [{ id: `e:s${m}`, source: claim, target: person(subject), predicate: "subject", edge_kind: "about" },
      { id: `e:o${m}`, source: claim, target: person(other), predicate: "mentions", edge_kind: "about" },
      { id: `e:w${m}`, source: claim, target: place(where), predicate: "at", edge_kind: "about" }];
  };
  const withAgent = Number.isInteger(agentAt);
  const agent = { id: "agent:system.nl" + TAIL, kind: "agent", namespace: ns, scope: "thread", status: "active", label: "system.nl",
    created_at: "2026-12-01T10:00:00+00:00", properties: {} };
  const total = { nodes: entities + memories + (withAgent ? 1 : 0), edges: 3 * memories,
    kinds: withAgent ? { entity: entities, claim: memories, agent: 1 } : { entity: entities, claim: memories } };
  // (The listing's place of each node: past the agent, one more.)
  const shift = (i) => (withAgent && i > agentAt ? i - 1 : i);
  const claimNumber = (at) => { const i = shift(at);
    return withAgent && at === agentAt ? -1 : claimsFirst ? (i < memories ? i : -1) : i >= entities ? i - entities : -1; };
  const nodeAt = (at) => (withAgent && at === agentAt ? agent : claimNumber(at) >= 0 ? claimAt(claimNumber(at))
    : entityAt(claimsFirst ? shift(at) - memories : shift(at)));
  // The claims that name a node, by number (a person's and a place's are
  // found by walking the memories: the stand-in is for the page, not the
  // server's speed).
  const nodeOf = (id) => {
    const i = numberOf(id);
    if (id.startsWith("clm:m") && i >= 0 && i < memories) return claimAt(i);
    if (id.startsWith("ent:p") && i >= 0 && i < people) return entityAt(i);
    if (id.startsWith("ent:l") && i >= 0 && i < places) return entityAt(people + i);
    return null;
  };
  const linksOf = (id) => {
    if (id.startsWith("clm:m")) return claimEdges(numberOf(id));
    const out = [];
    for (let m = 0; m < memories; m++) for (const e of claimEdges(m)) if (e.target === id) out.push(e);
    return out;
  };
  return {
    page(offset, limit) {
      const end = Math.min(total.nodes, offset + limit);
      const nodes = [], edges = [], wrote = [];
      for (let i = offset; i < end; i++) {
        nodes.push(nodeAt(i));
        if (claimNumber(i) >= 0) edges.push(...claimEdges(claimNumber(i)));
        // (The agent's links: to the claims listed before it with its own
        // page, to each claim after it with the claim's.)
        if (withAgent && i === agentAt) for (let j = 0; j < agentAt; j++) if (claimNumber(j) >= 0) wrote.push(idOf("clm:m", claimNumber(j)));
        if (withAgent && i > agentAt && claimNumber(i) >= 0) wrote.push(idOf("clm:m", claimNumber(i)));
      }
      const agent_links = wrote.length ? [{ source: agent.id, targets: wrote, predicate: "contributed", edge_kind: "provenance" }] : [];
      return { nodes, edges, agent_links, source_texts: {}, total, offset, limit, next_offset: end < total.nodes ? end : null };
    },
    details(id, offset, limit) {
      const node = nodeOf(id);
      if (!node) return null;
      const links = linksOf(id);
      const shown = links.slice(offset, offset + limit);
      const neighbors = shown.map((e) => nodeOf(e.source === id ? e.target : e.source));
      const claim = id.startsWith("clm:");
      return { node: { ...node, trust_state: "unverified", agents: ["system.nl"],
        sources: claim ? [`sdk://memory/rcpt_${numberOf(id)}${TAIL}`] : [] },
        links: { total: links.length, counts: claim ? { outgoing: { about: links.length } } : { incoming: { about: links.length } },
          agents: 1, sources: claim ? 3 : 0, offset, limit, next_offset: offset + limit < links.length ? offset + limit : null },
        outgoing: shown.filter((e) => e.source === id), incoming: shown.filter((e) => e.target === id), neighbors };
    },
  };
}

// Starts the stand-in on a free port of 127.0.0.1, serving `webuiDir` at "/"
// and the namespace typed `typed` (stored as "sdk.<typed>", see
// makeNamespace for the rest). Resolves to
// { port, asked, close }.
export async function startGraphStub({ webuiDir, typed = "big", people = 6000, places = 120, memories = 20000, claimsFirst = false,
  speaker = false, agentAt = null }) {
  const ns = "sdk." + typed;
  const graph = makeNamespace(ns, people, places, memories, claimsFirst, speaker, agentAt);
  const asked = [];
  const json = (res, status, body) => {
    const text = JSON.stringify(body);
    res.writeHead(status, { "Content-Type": "application/json", "Content-Length": Buffer.byteLength(text) });
    res.end(text);
  };
  const server = createServer((req, res) => {
    const url = new URL(req.url, "http://127.0.0.1");
    asked.push(url.pathname + url.search);
    const q = url.searchParams;
    const number = (name, fallback) => (q.has(name) ? Number(q.get(name)) : fallback);
    switch (url.pathname) {
      case "/v1/health": return json(res, 200, { status: "ok", api_version: "1" });
      case "/stats": return json(res, 200, { total_records: 0 });
      case "/workspace/runs": case "/benchmark/runs": return json(res, 200, { runs: [] });
      case "/identity-merges": return json(res, 200, { merges: [] });
      case "/knowledge-graph": return json(res, 200, { nodes: [], edges: [] });
      case "/knowledge-graph/namespace": {
        const which = q.get("memory_namespace") !== null ? "sdk." + q.get("memory_namespace") : q.get("namespace");
        if (which !== ns) return json(res, 200, { nodes: [], edges: [], total: { nodes: 0, edges: 0, kinds: {} }, offset: 0, next_offset: null });
        return json(res, 200, graph.page(number("offset", 0), number("limit", 200)));
      }
      case "/knowledge-node": {
        const data = graph.details(q.get("node_id") || "", number("links_offset", 0), number("links_limit", 50));
        return data ? json(res, 200, data) : json(res, 404, { detail: "node not found" });
      }
      default: break;
    }
    const file = normalize(join(webuiDir, url.pathname === "/" ? "dashboard.html" : url.pathname));
    if (!file.startsWith(normalize(webuiDir)) || !existsSync(file)) return json(res, 404, { detail: "Not Found" });
    const body = readFileSync(file);
    res.writeHead(200, { "Content-Type": TYPES[extname(file)] || "application/octet-stream", "Content-Length": body.length });
    res.end(body);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return { port: server.address().port, asked, close: () => new Promise((resolve) => server.close(resolve)) };
}
