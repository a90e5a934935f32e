// The dashboard in a real browser: Debian's chromium driven headless by
// puppeteer-core against vesk-server over a fresh database, doing what a user
// does, in a 1280 x 900 window. The page must load without a console error; a
// memory remembered through the form must come back from a recall and from a
// search of every namespace (as its text, not a record id, under the namespace
// the user typed); the graph panel must show the entities of a namespace as
// typed in the remember form, as what its nodes say rather than their ids,
// with node kinds that can be hidden, a node's neighbours on a click and lists
// in scrolling boxes; at 50 memories its labels must be readable and never
// overlap, and a memory's nodes sit together; a followed run's events read as
// sentences in a bounded box; merges are listed by name with only the decisions
// their status allows; and an error (a refused remember, a refused accept)
// shows next to the control that caused it and stays while a followed
// workspace run is polled.
// The graph shows memories and people first, where they came from with a
// details switch; without the details no row, card, toggle or pane names a
// kind, a person's pane lists each memory once, and counts read in plain
// grammar. It is drawn against the whole namespace: at 50 memories
// (stored in one bulk write) and at 300 memories of a two-speaker
// conversation (one request each, the server on two cores where taskset
// allows) the counts line counts the namespace and "Show all" draws every
// node of it within 1.5 s, a kind's toggle and a click take 200 ms (the
// median of every try, within a slack; the p90 is printed), a toggle hides
// its kind's nodes, lines and rows and leaves every other node in its
// place, and every page the dashboard reads is under 300 KB;
// the speakers keep cards with their claims, episodes read with their
// memory's words, the agent's neighbours (nearly every node) are drawn and
// listed as they come in sight, each reached by scrolling and by End and
// Home, and the way back shows the whole drawing as it was, scrolled where
// it was left, a search shows the claims it matched, and the graph's
// namespace field refuses a bad name with the memory routes' message. By
// keyboard, a run is reached with Tab and opened with Enter, the drawing and
// the node list are one stop each whose rows the arrow keys walk and Enter
// opens. Runs read in words and the panels say how runs are made; a stored
// benchmark run is listed and counted; a refused token is said to be
// refused; the health badge follows the server when it stops.
// A page of another origin then tries every writing route with the requests
// a browser sends without asking (no-cors fetches, beacons, a form): each is
// refused and nothing is stored.
// Last, a namespace of 4,620 nodes served by a stand-in of the server
// (graph_stub.mjs): after "Show all", a click and the way back load nothing
// until the whole graph is scrolled down; a loading step lays out and draws
// only the nodes it brings (an agent that a later page brings gets a card of
// its own, as in a whole layout); past a few thousand nodes the
// drawing and the list hold only what is near their windows, with nothing
// of the window left blank and every node still reached; Enter on "Show the
// whole graph" puts the keyboard back on the node it came from; the details
// pane fits a 400 px window and, without the details, counts the memories
// a claim came from in plain words, never as not loaded. The
// drawing grown page by page keeps in place what it drew at its top, and,
// as when it is laid out at once, draws every node once, on cards and lines
// that never meet, each row that goes on from a node drawn elsewhere linked
// to it; the counts line and the edge list count what is loaded, also when
// the claims are listed before the people and places they name.
//   node tests/webui/dashboard_test.mjs <path to vesk-server>
// With VESK_DASHBOARD_SHOTS=<directory>, screenshots of every panel at 2, 50
// and 300 memories are written there; with VESK_DASHBOARD_TIMES=1 the time of
// each phase is printed.
// Exits 77 (skipped) when chromium or puppeteer-core is missing.
import { execFileSync, spawn } from "node:child_process";
import { askServer, rememberInBulk } from "./server_requests.mjs";
import { startGraphStub } from "./graph_stub.mjs";
import { existsSync, mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { createServer } from "node:http";
import { availableParallelism, tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const server = process.argv[2];
const chromium = ["/usr/bin/chromium", "/usr/bin/chromium-browser"].find((p) => existsSync(p));
let puppeteer;
try {
  puppeteer = (await import("puppeteer-core")).default;
} catch (_) {
  console.log("puppeteer-core not installed");
  process.exit(77);
}
if (!chromium) {
  console.log("chromium not installed");
  process.exit(77);
}

const work = mkdtempSync(join(tmpdir(), "vesk-dashboard-"));
const env = { ...process.env };
for (const name of ["VESK_API_TOKEN", "VESK_WEBUI_DIR", "VESK_API_RATE_LIMIT", "VESK_API_RATE_LIMIT_PER_MINUTE"]) delete env[name];
// vesk-server over a database file in `work`, with `extra` in its
// environment: the process and the port it serves on.
// The server runs on two cores, as on a small host, when taskset is there.
const taskset = ["/usr/bin/taskset", "/bin/taskset"].find((p) => existsSync(p));
const twoCores = taskset && availableParallelism() >= 2;
async function startServer(db, extra) {
  const args = ["--port", "0", "--db", join(work, db)];
  const proc = spawn(twoCores ? taskset : server, twoCores ? ["-c", "0,1", server, ...args] : args, { env: { ...env, ...extra },
    stdio: ["ignore", "ignore", "pipe"] });
  let stderr = "";
  const port = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("server did not start: " + stderr)), 15000);
    proc.stderr.on("data", (chunk) => {
      stderr += chunk;
      const m = /serving on http:\/\/127\.0\.0\.1:(\d+)/.exec(stderr);
      if (m) { clearTimeout(timer); resolve(Number(m[1])); }
    });
    proc.on("exit", (code) => reject(new Error("server exited " + code + ": " + stderr)));
  });
  return { proc, port };
}
const { proc: child, port } = await startServer("vesk.db", {});

let browser;
let failed = false;
const t0 = Date.now();
const phase = (name) => { if (process.env.VESK_DASHBOARD_TIMES) console.log(`${Date.now() - t0} ms: ${name}`); };
const check = (ok, message) => { if (!ok) { failed = true; console.error("FAIL: " + message); } };
const shotsDir = process.env.VESK_DASHBOARD_SHOTS || "";
if (shotsDir) mkdirSync(shotsDir, { recursive: true });

// A request of the test itself, straight to the server.
const ask = (method, path, body) => askServer(port, method, path, body);

// One value of a query on the server's database, read beside the server.
const sqlValue = (sql) => execFileSync("sqlite3", [join(work, "vesk.db"), sql]).toString().trim();

// The whole of a namespace as the database holds it: its nodes and active
// evidence episodes (the graph shows the episodes as nodes).
const namespaceSize = (ns) => Number(sqlValue(`select (select count(*) from knowledge_nodes where ns = '${ns}') +
  (select count(*) from knowledge_episodes where ns = '${ns}' and status = 'active')`));

// Every page of a namespace's listing, through the server.
async function wholeNamespace(ns) {
  const nodes = [], edges = new Map();
  let offset = 0;
  for (;;) {
    const page = await ask("GET", `/knowledge-graph/namespace?namespace=${encodeURIComponent(ns)}&limit=1000&offset=${offset}`);
    nodes.push(...page.nodes);
    for (const e of page.edges) edges.set(e.id, e);
    // An agent's links come as lists of the nodes at their other end.
    for (const group of page.agent_links || []) {
      for (const other of group.targets || group.sources) {
        const [source, target] = group.targets ? [group.source, other] : [other, group.target];
        edges.set(`link ${edges.size}`, { source, target, predicate: group.predicate, edge_kind: group.edge_kind });
      }
    }
    if (page.next_offset === null) return { nodes, edges: [...edges.values()], total: page.total };
    offset = page.next_offset;
  }
}


// Clicks "Show all" when the panel offers it, and waits until the panel
// offers no more (and, given a count, the drawing has that many nodes).
// The nodes a whole namespace draws: its own, once each, and beside them
// the nodes of other namespaces its edges reach.
function drawnNodes(whole, ns) {
  const own = new Set(whole.nodes.filter((n) => n.namespace === ns).map((n) => n.id));
  const beside = new Set(whole.nodes.filter((n) => n.namespace !== ns).map((n) => n.id));
  return { own: own.size, listedOwn: whole.nodes.filter((n) => n.namespace === ns).length, all: own.size + beside.size };
}

async function showAll(page, count) {
  if (await page.evaluate(() => document.getElementById("graph-all")?.hidden === false)) await page.click("#graph-all");
  await page.waitForFunction((n) => document.getElementById("graph-all")?.hidden !== false &&
    (n === undefined || document.querySelectorAll("#graph-svg g.node").length === n), { timeout: 30000 }, count).catch(() => {});
}

// Times in the page, in ms: "Show all" until every node is drawn, a click on
// a kind's toggle and a click on a node until the frame that shows the new
// drawing is painted.
// Every try counts: the median of the tries is printed beside its target
// with all the tries, and held to the target times a slack for a machine
// that runs other suites beside this one: VESK_DASHBOARD_SLACK, 1.5 unless
// set (1 holds the median to the target itself). A page that redraws
// everything on a toggle, or asks for a few large pages, is past even that.
// A click on a node lays out its neighbours, which on a loaded machine takes
// longer than a toggle does: it is held to its target times 3 (the target
// itself is the bench's, bench/dashboard_graph.mjs, which prints its p90).
const TIMING_SLACK = Number(process.env.VESK_DASHBOARD_SLACK) || 1.5;
const CLICK_SLACK = Number(process.env.VESK_DASHBOARD_SLACK) || 3;
function withinTarget(times, targetMs, what, slack = TIMING_SLACK) {
  const sorted = times.slice().sort((a, b) => a - b);
  const median = sorted.length % 2 ? sorted[(sorted.length - 1) / 2] : (sorted[sorted.length / 2 - 1] + sorted[sorted.length / 2]) / 2;
  const p90 = sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * 0.9))];
  console.log(`timing: ${what}: median ${Math.round(median)} ms, p90 ${Math.round(p90)} ms of ${times.map(Math.round)} (target ${targetMs} ms)`);
  check(median <= targetMs * slack, `${what} takes a median ${Math.round(median)} ms of ${times.map(Math.round)}, past ` +
    `its target of ${targetMs} ms` + (slack !== 1 ? ` x ${slack}` : ""));
  if (median > targetMs) console.log(`timing: ${what}: the median is past the target itself`);
}
async function timeShowAll(page, count) {
  return page.evaluate(async (n) => {
    const t = performance.now();
    document.getElementById("graph-all").click();
    for (;;) {
      await new Promise((r) => requestAnimationFrame(r));
      if (document.getElementById("graph-all").hidden && document.querySelectorAll("#graph-svg g.node").length === n) {
        // (A task queued in the frame runs once the frame is painted.)
        await new Promise((r) => setTimeout(r, 0));
        return performance.now() - t;
      }
      if (performance.now() - t > 60000) return Infinity;
    }
  }, count);
}
async function timeClick(page, selector) {
  return page.evaluate(async (selector) => {
    const target = document.querySelector(selector);
    if (!target) return Infinity;
    const t = performance.now();
    target.dispatchEvent(new MouseEvent("click", { bubbles: true }));
    // Until the next frame is painted: a task queued in it runs after.
    await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
    return performance.now() - t;
  }, selector);
}

// The drawing and the node list as they stand: each drawn node's card, place,
// words and tooltip, each card's place, and the list's rows in order. A
// drawing reached by moving kept elements must equal one drawn afresh.
function drawingState(page) {
  return page.evaluate(() => ({
    nodes: [...document.querySelectorAll("#graph-svg g.node")].map((g) => [g.dataset.id, g.dataset.card,
      g.getAttribute("transform"), g.querySelector("text").textContent, g.querySelector("title").textContent,
      g.classList.contains("focused")]).sort((a, b) => (a[0] < b[0] ? -1 : 1)),
    cards: [...document.querySelectorAll("#graph-svg .card-box")].map((c) => c.getAttribute("style") + " " + c.innerHTML.length),
    list: [...document.querySelectorAll("#graph-nodes li")].map((li) => li.textContent),
  }));
}
const sameDrawing = (a, b) => JSON.stringify(a) === JSON.stringify(b);
// The counts of a text whose noun is not in the number its count asks
// ("1 nodes", "3 memory"): each count with the noun after it.
const NOUNS = { node: "nodes", edge: "edges", link: "links", memory: "memories", name: "names", candidate: "candidates",
  character: "characters", seed: "seeds", hop: "hops", chunk: "chunks", pair: "pairs", merge: "merges", conflict: "conflicts" };
function grammarFaults(text) {
  const plural = new Map(Object.entries(NOUNS).map(([one, many]) => [many, one]));
  const faults = [];
  for (const m of String(text).matchAll(/\b(\d+) (?:more )?([a-z]+)\b/g)) {
    const n = Number(m[1]), noun = m[2];
    if ((NOUNS[noun] && n !== 1) || (plural.has(noun) && n === 1)) faults.push(m[0]);
  }
  return faults;
}

// Every panel as the user sees it, when screenshots are asked for.
async function screenshots(page, tag) {
  if (!shotsDir) return;
  for (const id of ["stats-panel", "remember-panel", "recall-panel", "graph-panel", "workspace-panel", "merges-panel"]) {
    const panel = await page.$("#" + id);
    if (panel) await panel.screenshot({ path: join(shotsDir, tag + "-" + id + ".png") });
  }
  await page.screenshot({ path: join(shotsDir, tag + "-page.png") });
}

// Where an error element sits against the control the user used: its text,
// whether it is inside the window, and its distance in px from the control.
function errorBeside(page, errorSelector, controlSelector) {
  return page.evaluate((errorSelector, controlSelector) => {
    const error = document.querySelector(errorSelector), control = document.querySelector(controlSelector);
    if (!error || !control) return { text: "", inView: false, distance: Infinity };
    const a = error.getBoundingClientRect(), b = control.getBoundingClientRect();
    const dy = Math.max(0, a.top - b.bottom, b.top - a.bottom), dx = Math.max(0, a.left - b.right, b.left - a.right);
    return { text: error.textContent, inView: a.height > 0 && a.top >= 0 && a.bottom <= window.innerHeight,
      distance: Math.hypot(dx, dy) };
  }, errorSelector, controlSelector);
}

// The drawn graph as the eye reads it: how many label boxes overlap, the
// smallest rendered label height, labels that leave the drawing, and the card
// each node is drawn in (the nodes in sight: those of a hidden kind are not).
function graphLayout(page) {
  return page.evaluate(() => {
    const svg = document.getElementById("graph-svg");
    // (Every box is read before any style: a style read first in a card out
    // of view leaves its labels without boxes.)
    const every = [...svg.querySelectorAll("g.node")];
    const everyBox = every.map((g) => g.querySelector("text").getBoundingClientRect());
    const inSight = every.map((g) => getComputedStyle(g).visibility !== "hidden");
    const groups = every.filter((g, i) => inSight[i]);
    const boxes = everyBox.filter((b, i) => inSight[i]);
    let overlaps = 0;
    for (let i = 0; i < boxes.length; i++) {
      for (let j = i + 1; j < boxes.length; j++) {
        const a = boxes[i], b = boxes[j];
        if (a.left < b.right - 0.5 && b.left < a.right - 0.5 && a.top < b.bottom - 0.5 && b.top < a.bottom - 0.5) overlaps++;
      }
    }
    const frame = svg.getBoundingClientRect();
    return {
      count: groups.length,
      overlaps,
      minHeight: boxes.length ? Math.min(...boxes.map((b) => b.height)) : 0,
      outside: boxes.filter((b) => b.left < frame.left - 0.5 || b.right > frame.right + 0.5).length,
      card: Object.fromEntries(groups.map((g) => [g.dataset.id, g.dataset.card])),
      labels: groups.map((g) => ({ id: g.dataset.id, kind: g.dataset.kind, text: g.querySelector("text").textContent,
        title: g.querySelector("title") ? g.querySelector("title").textContent : "" })),
    };
  });
}
// The whole drawing read card by card, scrolled through a window at a time
// (a large drawing holds only the cards near its window): each card's box,
// the nodes on it with their places in it, and the lines that name the
// nodes its rows go on from ("… name (continued)").
function scanDrawing(page) {
  return page.evaluate(async () => {
    const view = document.getElementById("graph-view");
    const frame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
    const cards = new Map(), start = view.scrollTop;
    for (let top = 0; ; top += view.clientHeight) {
      view.scrollTop = top;
      await frame();
      for (const div of document.querySelectorAll("#graph-svg .card-box")) {
        const svg = div.querySelector("svg"), s = div.style;
        cards.set(svg.dataset.card, { box: { left: parseFloat(s.left), top: parseFloat(s.top), width: parseFloat(s.width),
          height: parseFloat(s.height) },
        rows: [...svg.querySelectorAll("g.node")].map((g) => {
          const [, x, y] = /translate\(([-\d.]+),([-\d.]+)\)/.exec(g.getAttribute("transform"));
          return { id: g.dataset.id, x: Number(x), y: Number(y) };
        }),
        heads: [...svg.querySelectorAll("text.card-owner")].map((t) => ({ owner: t.dataset.owner, y: Number(t.getAttribute("y")) })) });
      }
      if (top + view.clientHeight >= view.scrollHeight) break;
    }
    view.scrollTop = start;
    await frame();
    return [...cards.values()];
  });
}
// What is wrong with a scanned drawing of the nodes `ids`, whose links
// `linked` (id to the set of ids it is linked to) tells: a node drawn on
// two cards or not at all, two cards or two lines of a card that meet, a
// line that names a node the row below it is not linked to.
function drawingFaults(cards, ids, linked) {
  const faults = [], cardOf = new Map();
  cards.forEach((card, i) => {
    for (const row of card.rows) {
      if (cardOf.has(row.id) && cardOf.get(row.id) !== i) faults.push("drawn twice: " + row.id);
      cardOf.set(row.id, i);
    }
    const lines = [...card.rows.map((r) => r.y), ...card.heads.map((h) => h.y)].sort((a, b) => a - b);
    if (lines.some((y, j) => j && y - lines[j - 1] < 21.5)) faults.push("lines meet on a card");
    for (const head of card.heads) {
      const below = card.rows.find((r) => Math.abs(r.y - head.y - 22) < 0.5);
      if (!below || !(linked.get(head.owner) || new Set()).has(below.id)) faults.push(`goes on from ${head.owner}: ${below?.id}`);
    }
  });
  const missing = ids.filter((id) => !cardOf.has(id));
  if (missing.length) faults.push(`${missing.length} of ${ids.length} not drawn, e.g. ${missing[0]}`);
  if (cardOf.size !== ids.length && !missing.length) faults.push(`${cardOf.size} drawn of ${ids.length}`);
  const boxes = cards.map((c) => c.box);
  for (let i = 0; i < boxes.length; i++) {
    for (let j = i + 1; j < boxes.length; j++) {
      const a = boxes[i], b = boxes[j];
      if (a.left < b.left + b.width && b.left < a.left + a.width && a.top < b.top + b.height && b.top < a.top + a.height) {
        faults.push(`cards meet at ${a.left},${a.top}`);
      }
    }
  }
  return faults.slice(0, 5);
}
// The stand-in's namespace, "Show all" and what follows (see the top).
// The page is this source tree's, or the folder VESK_DASHBOARD_WEBUI names
// (another version, to compare).
// The stand-in with `options` (see graph_stub.mjs) serving this source
// tree's page (or the folder VESK_DASHBOARD_WEBUI names), and a page of the
// browser showing its namespace, with the details when `details` says so:
// the stand-in, the page and the page's script errors.
async function openStub(browser, options, details = false) {
  const webuiDir = process.env.VESK_DASHBOARD_WEBUI || join(dirname(fileURLToPath(import.meta.url)), "..", "..", "webui");
  const stub = await startGraphStub({ webuiDir, ...options });
  const page = await browser.newPage();
  const errors = [];
  page.on("pageerror", (err) => errors.push(String(err)));
  await page.setViewport({ width: 1280, height: 900 });
  await page.goto(`http://127.0.0.1:${stub.port}/`, { waitUntil: "networkidle0" });
  if (details) await page.click("#graph-details-switch");
  await page.$eval("#graph-ns", (input) => { input.value = "big"; });
  await page.click("#graph-form button[type=submit]");
  await page.waitForFunction(() => document.getElementById("graph-stored-ns").textContent.includes("sdk.big"), { timeout: 10000 });
  return { stub, page, errors };
}
// A namespace whose claims are listed before the people and places they
// name, loaded by scrolling after "Show all": the links that wait for their
// other end are counted, drawn and reached once it arrives.
async function claimsFirst(browser) {
  const PEOPLE = 60, PLACES = 5, MEMORIES = 3200, ALL = PEOPLE + PLACES + MEMORIES;
  const { stub, page, errors } = await openStub(browser, { people: PEOPLE, places: PLACES, memories: MEMORIES, claimsFirst: true });
  try {
    const count = () => { const line = document.getElementById("graph-counts").textContent;
      return Number((/ (\d+) loaded;/.exec(line) || [])[1]) || Number((/^(\d+) of /.exec(line) || [])[1]) || 0; };
    await page.click("#graph-all");
    for (let i = 0; i < 40 && (await page.evaluate(count)) < ALL; i++) {
      const before = await page.evaluate(count);
      await page.$eval("#graph-nodes", (box) => { box.scrollTop = box.scrollHeight; });
      if (!(await page.waitForFunction(`(${count})() > ${before}`, { timeout: 10000 }).then(() => true, () => false))) break;
    }
    const counts = await page.$eval("#graph-counts", (n) => /^\d+ of \d+ nodes and \d+ of \d+ edges/.exec(n.textContent)?.[0]);
    const whole = await (await fetch(`http://127.0.0.1:${stub.port}/knowledge-graph/namespace?memory_namespace=big&offset=0&limit=100000`)).json();
    const linked = new Map(whole.nodes.map((n) => [n.id, new Set()]));
    for (const e of whole.edges) { linked.get(e.source).add(e.target); linked.get(e.target).add(e.source); }
    const faults = drawingFaults(await scanDrawing(page), whole.nodes.map((n) => n.id), linked);
    // A place, clicked in the list (at its end, where the places are).
    await page.$eval("#graph-nodes", (box) => { box.scrollTop = box.scrollHeight; });
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0))));
    const place = whole.nodes.find((n) => n.label === "Town 0");
    await page.$eval(`#graph-nodes li[data-id="${place.id}"]`, (li) => li.click()).catch(() => {});
    const title = await page.$eval("#graph-focus-title", (n) => n.textContent);
    check(counts === `${ALL} of ${ALL} nodes and ${whole.edges.length} of ${whole.edges.length} edges` && !faults.length &&
      title.startsWith(`Neighbours of Town 0 (${linked.get(place.id).size})`) && !errors.length,
      `claims listed before the nodes they name: ${counts}; ${JSON.stringify(faults)}; ${JSON.stringify(title)}; ${JSON.stringify(errors)}`);
  } finally {
    await page.close();
    await stub.close();
  }
}
// A namespace whose agent (linked to every memory) is listed among the
// claims, loaded with the details a page at a time: the page that brings
// it gives it a card of its own, as a whole layout does, and the claims of
// that page and of those after it are laid out from their people, never
// from the agent; every node is drawn once.
async function agentLate(browser) {
  const PEOPLE = 60, PLACES = 5, MEMORIES = 1500;
  const { stub, page, errors } = await openStub(browser, { people: PEOPLE, places: PLACES, memories: MEMORIES,
    agentAt: PEOPLE + PLACES + 700 }, true);
  try {
    const count = () => Number((/ (\d+) loaded;/.exec(document.getElementById("graph-counts").textContent) || [])[1]) || 0;
    for (let i = 0; i < 4; i++) {
      const before = await page.evaluate(count);
      await page.click("#graph-more");
      await page.waitForFunction(`(${count})() > ${before}`, { timeout: 10000 }).catch(() => {});
    }
    const drawn = await page.evaluate(() => {
      const ids = [...document.querySelectorAll("#graph-svg g.node")].map((g) => g.dataset.id);
      const agent = [...document.querySelectorAll("#graph-svg g.node[data-kind=agent]")];
      return { ids: ids.length, distinct: new Set(ids).size,
        agentCards: agent.map((g) => [...g.closest(".card-box").querySelectorAll("g.node")].map((n) => n.dataset.kind).join()),
        fromAgent: [...document.querySelectorAll("#graph-svg text.card-owner")].filter((t) => t.dataset.owner.startsWith("agent:")).length,
        counts: document.getElementById("graph-counts").textContent };
    });
    const loaded = await page.evaluate(count);
    check(loaded === 1100 && drawn.ids === loaded && drawn.distinct === loaded && JSON.stringify(drawn.agentCards) === '["agent"]' &&
      drawn.fromAgent === 0 && drawn.counts.includes("The lines of system.nl") && !errors.length,
      `an agent listed among the claims gets a card of its own as the pages come: ${loaded} loaded, ${JSON.stringify(drawn)}, ` +
      JSON.stringify(errors));
  } finally {
    await page.close();
    await stub.close();
  }
}
async function largeGraph(browser) {
  const webuiDir = process.env.VESK_DASHBOARD_WEBUI || join(dirname(fileURLToPath(import.meta.url)), "..", "..", "webui");
  const PEOPLE = 600, PLACES = 20, MEMORIES = 4000;
  const stub = await startGraphStub({ webuiDir, people: PEOPLE, places: PLACES, memories: MEMORIES });
  const page = await browser.newPage();
  const errors = [];
  page.on("pageerror", (err) => errors.push(String(err)));
  page.on("console", (msg) => { if (msg.type() === "error") errors.push(msg.text()); });
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const frame = () => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0))));
  try {
    await page.setViewport({ width: 1280, height: 900 });
    await page.goto(`http://127.0.0.1:${stub.port}/`, { waitUntil: "networkidle0" });
    await page.$eval("#graph-ns", (input) => { input.value = "big"; });
    await page.click("#graph-form button[type=submit]");
    await page.waitForFunction(() => document.getElementById("graph-stored-ns").textContent.includes("sdk.big"), { timeout: 10000 });
    const pagesAsked = () => stub.asked.filter((p) => p.startsWith("/knowledge-graph/namespace")).length;
    // The nodes loaded, as the counts line says (all of them: those shown).
    const count = () => { const line = document.getElementById("graph-counts").textContent;
      return Number((/ (\d+) loaded;/.exec(line) || [])[1]) || Number((/^(\d+) of /.exec(line) || [])[1]) || 0; };
    const loaded = () => page.evaluate(count);
    const loadedPast = (n) => page.waitForFunction(`(${count})() > ${n}`, { timeout: 10000 }).then(() => true, () => false);
    const scrollToEnd = (selector) => page.$eval(selector, (box) => { box.scrollTop = box.scrollHeight; });
    let before = await loaded();
    await page.click("#graph-all");
    check(await loadedPast(before), `"Show all" over ${PEOPLE + PLACES + MEMORIES} nodes loads a page`);
    // A click on a person, then the way back: no page is asked for until
    // the user scrolls, and the focused node's list never says what is left.
    const asked = pagesAsked();
    const person = await page.$eval("#graph-svg g.node[data-kind=entity]", (g) => g.dataset.id);
    await page.$eval(`#graph-svg g.node[data-id="${person}"] circle`, (c) => c.dispatchEvent(new MouseEvent("click", { bubbles: true })));
    await sleep(1500);
    const whileFocused = { asked: pagesAsked() - asked,
      nextLine: await page.evaluate(() => Boolean(document.querySelector('.slot[data-layer="focus"] .list-next, .slot[data-layer="focus"] #graph-nodes-next'))) };
    await page.$eval("#graph-back", (b) => b.click());
    await sleep(500);
    check(whileFocused.asked === 0 && !whileFocused.nextLine && pagesAsked() === asked,
      `after "Show all", a click and the way back ask for no page before a scroll: ${JSON.stringify(whileFocused)}, ` +
      `${pagesAsked() - asked} asked in all`);
    // Scrolling the node list or the drawing to its end loads the next page.
    // That step, of a graph still drawn at once, lays out only what it
    // brings: every node drawn before keeps its element, card and place
    // (none is moved, written again or taken out), and the new nodes are
    // the only ones drawn.
    before = await loaded();
    await page.evaluate(() => {
      const place = (g) => g.closest(".card-box").getAttribute("style") + " " + g.getAttribute("transform");
      const seen = { drawn: new Map([...document.querySelectorAll("#graph-svg g.node")].map((g) => [g.dataset.id, place(g)])),
        touched: new Set(), place };
      const touch = (n) => {
        if (n.nodeType !== 1) return;
        if (n.matches("g.node")) seen.touched.add(n.dataset.id);
        for (const g of n.querySelectorAll("g.node")) seen.touched.add(g.dataset.id);
      };
      const observer = new MutationObserver((records) => {
        for (const r of records) {
          // (The drawing itself grows to hold the new cards.)
          if (r.type === "attributes" && r.target.matches("g.node, .card-box")) touch(r.target);
          for (const n of r.addedNodes) touch(n);
          for (const n of r.removedNodes) touch(n);
        }
      });
      observer.observe(document.getElementById("graph-svg"), { subtree: true, childList: true, attributes: true,
        attributeFilter: ["transform", "style", "data-card"] });
      window.loadingStep = { seen, observer };
    });
    await scrollToEnd("#graph-nodes");
    const byList = await loadedPast(before);
    await frame();
    const laidStep = await page.evaluate(() => {
      const { seen, observer } = window.loadingStep;
      observer.disconnect();
      const now = [...document.querySelectorAll("#graph-svg g.node")];
      const old = [...seen.touched].filter((id) => seen.drawn.has(id));
      return { before: seen.drawn.size, after: now.length, touchedOld: old.length, example: old[0],
        touchedNew: [...seen.touched].filter((id) => !seen.drawn.has(id)).length,
        moved: now.filter((g) => seen.drawn.has(g.dataset.id) && seen.drawn.get(g.dataset.id) !== seen.place(g)).length };
    });
    check(byList && laidStep.before >= 300 && laidStep.after < 3000 && laidStep.after > laidStep.before && laidStep.touchedOld === 0 &&
      laidStep.moved === 0 && laidStep.touchedNew === laidStep.after - laidStep.before,
      `a loading step lays out and draws only the nodes it brings: ${JSON.stringify(laidStep)}`);
    before = await loaded();
    await scrollToEnd("#graph-view");
    const byDrawing = await loadedPast(before);
    check(byList && byDrawing, `scrolling the node list and the drawing to their ends loads the next page: ${byList}, ${byDrawing}`);
    for (let i = 0; i < 40 && (await loaded()) < 3500; i++) {
      before = await loaded();
      await scrollToEnd("#graph-nodes");
      if (!(await loadedPast(before))) break;
    }
    const size = await loaded();
    await frame();
    const held = await page.evaluate(() => ({ drawn: document.querySelectorAll("#graph-svg g.node").length,
      listed: document.querySelectorAll("#graph-nodes li.graph-node").length }));
    check(size >= 3500 && held.drawn > 0 && held.drawn < 1000 && held.listed > 0 && held.listed < 200,
      `with ${size} nodes loaded the page holds only what is near the windows: ${JSON.stringify(held)}`);
    // Hiding a kind, with the list at its end, loads nothing and takes its
    // rows out of the list; shown again, they are back.
    const askedBefore = pagesAsked();
    const kinds = [];
    for (let i = 0; i < 2; i++) {
      await page.click('#graph-kinds input[value="claim"]');
      await frame();
      kinds.push(await page.evaluate(() => [...new Set([...document.querySelectorAll("#graph-nodes li.graph-node")].map((li) => li.dataset.kind))].sort().join()));
    }
    check(kinds.join(" ") === "entity claim,entity" && pagesAsked() === askedBefore,
      `a kind hidden and shown again in the large list: ${JSON.stringify(kinds)}, ${pagesAsked() - askedBefore} pages asked`);
    // The rest loaded, a page a scroll. What the drawing shows at its top
    // stays where it was drawn while pages are added below it.
    await page.$eval("#graph-view", (view) => { view.scrollTop = 0; });
    await frame();
    const topPlaces = () => page.evaluate(() => Object.fromEntries([...document.querySelectorAll("#graph-svg g.node")].map((g) =>
      [g.dataset.id, g.closest(".card-box").getAttribute("style") + " " + g.getAttribute("transform")])));
    const seenFirst = await topPlaces();
    for (let i = 0; i < 40 && (await loaded()) < PEOPLE + PLACES + MEMORIES; i++) {
      before = await loaded();
      await scrollToEnd("#graph-nodes");
      if (!(await loadedPast(before))) break;
    }
    const all = await loaded();
    check(all === PEOPLE + PLACES + MEMORIES, `scrolling on loads every node: ${all}`);
    await frame();
    const seenLast = await topPlaces();
    const moved = Object.keys(seenFirst).filter((id) => seenLast[id] !== seenFirst[id]);
    check(Object.keys(seenFirst).length > 20 && !moved.length,
      `the ${Object.keys(seenFirst).length} nodes at the top of the drawing stay in place as pages are added: ${moved.length} moved, e.g. ` +
      `${moved[0]}: ${seenFirst[moved[0]]} -> ${seenLast[moved[0]]}`);
    // Idle after the last page, nothing more is asked for.
    const askedIdle = pagesAsked();
    await sleep(1500);
    check(pagesAsked() === askedIdle, `every node loaded, idle: ${pagesAsked() - askedIdle} pages asked`);
    // The drawing grown page by page, and laid out again at once (a new
    // width): each draws every node once, on cards and lines that never
    // meet, each row that goes on from a node drawn elsewhere linked to the
    // node its card names; the counts line is the same for both.
    const whole = await (await fetch(`http://127.0.0.1:${stub.port}/knowledge-graph/namespace?memory_namespace=big&offset=0&limit=100000`)).json();
    const linked = new Map(whole.nodes.map((n) => [n.id, new Set()]));
    for (const e of whole.edges) { linked.get(e.source).add(e.target); linked.get(e.target).add(e.source); }
    const ids = whole.nodes.map((n) => n.id);
    const grownCounts = await page.$eval("#graph-counts", (n) => n.textContent);
    const grownFaults = drawingFaults(await scanDrawing(page), ids, linked);
    await page.setViewport({ width: 1200, height: 900 });
    await page.waitForFunction(() => document.querySelector("#graph-svg").style.width !== "" &&
      parseFloat(document.querySelector("#graph-svg").style.width) < 1180, { timeout: 5000 }).catch(() => {});
    const wholeFaults = drawingFaults(await scanDrawing(page), ids, linked);
    const wholeCounts = await page.$eval("#graph-counts", (n) => n.textContent);
    await page.setViewport({ width: 1280, height: 900 });
    await sleep(400);
    check(!grownFaults.length && !wholeFaults.length && grownCounts === wholeCounts,
      `the drawing grown by pages and laid out at once draw ${ids.length} nodes once each, nothing meets: ` +
      `${JSON.stringify(grownFaults)}, ${JSON.stringify(wholeFaults)}; counts ${grownCounts === wholeCounts ? "equal" : grownCounts + " / " + wholeCounts}`);
    // The counts line counts what is loaded, and what a hidden kind leaves.
    const countsNow = [];
    for (let i = 0; i < 3; i++) {
      if (i) await page.click('#graph-kinds input[value="claim"]');
      countsNow.push(await page.$eval("#graph-counts", (n) => /^\d+ of \d+ nodes and \d+ of \d+ edges/.exec(n.textContent)?.[0]));
    }
    const n = ids.length, e = whole.edges.length;
    check(JSON.stringify(countsNow) === JSON.stringify([`${n} of ${n} nodes and ${e} of ${e} edges`,
      `${PEOPLE + PLACES} of ${n} nodes and 0 of ${e} edges`, `${n} of ${n} nodes and ${e} of ${e} edges`]),
      `the counts line with every node loaded, claims hidden and shown again: ${JSON.stringify(countsNow)}`);
    const edgesLine = await page.$eval("#graph-edges", (list) => [list.querySelectorAll("li.graph-edge").length,
      list.lastElementChild.textContent]);
    check(edgesLine[0] === 400 && edgesLine[1].startsWith(`and ${e - 400} more edges`),
      `the edge list with every node loaded: ${JSON.stringify(edgesLine)}`);
    // None of the drawing's window is blank where it is scrolled to.
    await page.$eval("#graph-view", (view) => view.scrollIntoView({ block: "start" }));
    const blank = [];
    for (const at of [0, 0.3, 0.6]) {
      await page.$eval("#graph-view", (view, at) => { view.scrollTop = Math.round(view.scrollHeight * at); }, at);
      await frame();
      blank.push(await page.evaluate(() => {
        const box = document.getElementById("graph-view").getBoundingClientRect();
        let off = 0;
        for (let x = 0.1; x < 1; x += 0.2) {
          for (let y = 0.1; y < 1; y += 0.2) {
            const hit = document.elementFromPoint(box.left + box.width * x, box.top + box.height * y);
            if (!hit || !hit.closest(".card-box")) off++;
          }
        }
        return off;
      }));
    }
    check(blank.every((off) => off <= 3), `points of the drawing's window on no card, of 25, where it is scrolled: ${blank}`);
    // Every node is reached: End and Home in the list and in the drawing, a
    // row of the list scrolled to.
    const keyed = [];
    for (const box of ["#graph-nodes", "#graph-svg"]) {
      await page.$eval(box, (n) => n.focus());
      for (const key of ["End", "Home"]) {
        await page.keyboard.press(key);
        await frame();
        keyed.push(await page.evaluate((box) => {
          const active = document.querySelector(`${box} .active`);
          if (!active) return null;
          const a = active.getBoundingClientRect(), frame = (box === "#graph-svg" ? document.getElementById("graph-view")
            : document.querySelector(box)).getBoundingClientRect();
          return [active.dataset.id.split("_")[0], a.top >= frame.top - 1 && a.bottom <= frame.bottom + 1,
            document.querySelector(box).getAttribute("aria-activedescendant") === active.id];
        }, box));
      }
    }
    const lastClaim = `clm:m${all - PEOPLE - PLACES - 1}`;
    check(JSON.stringify(keyed.slice(0, 2)) === JSON.stringify([[lastClaim, true, true], ["ent:p0", true, true]]) &&
      keyed.slice(2).every((k) => k && k[1] && k[2]),
      `End and Home reach the last and first of ${all} nodes, in sight: ${JSON.stringify(keyed)}`);
    const rowAt = await page.evaluate(() => {
      const list = document.getElementById("graph-nodes");
      list.scrollTop = 1000 * 22;
      return new Promise((r) => requestAnimationFrame(() => setTimeout(() => {
        const box = list.getBoundingClientRect();
        r(document.elementFromPoint(box.left + box.width / 2, box.top + 15)?.closest("li.graph-node")?.dataset.id.split("_")[0]);
      }, 0)));
    });
    check(rowAt === `clm:m${1000 - PEOPLE - PLACES}`, `the list scrolled to its 1001st row shows it: ${rowAt}`);
    // Enter on a node, then Enter on "Show the whole graph": the keyboard is
    // back on that node, in the box it was opened from.
    const returned = [];
    for (const [box, keys] of [["#graph-svg", ["Home", "ArrowDown"]], ["#graph-nodes", ["Home", "ArrowDown", "ArrowDown"]]]) {
      await page.$eval(box, (n) => n.focus());
      for (const key of keys) await page.keyboard.press(key);
      const from = await page.$eval(`${box} .active`, (n) => n.dataset.id).catch(() => null);
      await page.keyboard.press("Enter");
      await frame();
      await page.focus("#graph-back");
      await page.keyboard.press("Enter");
      await frame();
      returned.push(await page.evaluate((from) => {
        const on = document.activeElement, active = on.querySelector(".active");
        return [on.id, active?.dataset.id === from, Boolean(from)];
      }, from));
    }
    check(JSON.stringify(returned) === JSON.stringify([["graph-svg", true, true], ["graph-nodes", true, true]]),
      `Enter on "Show the whole graph" puts the keyboard back on the node it came from: ${JSON.stringify(returned)}`);
    // At 400 px the details of a claim fit the window; without the details
    // its memories are counted, never said to be not loaded (where the
    // memories came from is what the details show), and it names no kind.
    await page.setViewport({ width: 400, height: 900 });
    await sleep(400);
    await page.$eval("#graph-view", (view) => { view.scrollTop = 0; });
    await frame();
    await page.$eval("#graph-svg g.node[data-kind=claim] circle", (c) => c.dispatchEvent(new MouseEvent("click", { bubbles: true })));
    await page.waitForFunction(() => document.querySelector("#graph-details .node-links li"), { timeout: 10000 }).catch(() => {});
    const pane = await page.evaluate(() => {
      const box = document.getElementById("graph-details"), width = document.documentElement.clientWidth;
      const cut = [...box.querySelectorAll("*")].filter((n) => n.getBoundingClientRect().right > width + 0.5).map((n) => n.tagName + " " +
        n.textContent.slice(0, 40));
      const from = [...box.querySelectorAll("dt")].find((d) => d.textContent === "from");
      return { cut, wide: box.scrollWidth > box.clientWidth + 1, from: from ? from.nextElementSibling.textContent : null,
        linked: box.querySelectorAll(".node-links li").length, text: box.innerText,
        terms: [...box.querySelectorAll("dt")].map((d) => d.textContent) };
    });
    check(pane.cut.length === 0 && !pane.wide && pane.linked > 0, `the details pane fits a 400 px window: ${JSON.stringify(pane)}`);
    check(pane.from === "3 memories" && !/not loaded|\b(claim|entity)\b/.test(pane.text) && !pane.terms.includes("kind") &&
      !grammarFaults(pane.text).length, `a claim's details without the details count its memories in words: ${JSON.stringify(pane)}`);
    check(errors.length === 0, "errors on the page of the large namespace: " + JSON.stringify(errors));
  } finally {
    await page.close();
    await stub.close();
  }
}

try {
  browser = await puppeteer.launch({
    executablePath: chromium,
    headless: true,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync", "--disable-dev-shm-usage",
      "--user-data-dir=" + join(work, "profile")],
  });
  const page = await browser.newPage();
  await page.setViewport({ width: 1280, height: 900 });
  const consoleErrors = [];
  page.on("console", (msg) => { if (msg.type() === "error") consoleErrors.push(msg.text()); });
  page.on("pageerror", (err) => consoleErrors.push(String(err)));
  page.on("requestfailed", (req) => consoleErrors.push("request failed: " + req.url()));
  const outside = [];
  page.on("request", (req) => { if (!req.url().startsWith(`http://localhost:${port}/`) && !req.url().startsWith("data:")) outside.push(req.url()); });

  const response = await page.goto(`http://localhost:${port}/`, { waitUntil: "networkidle0" });
  check(response.status() === 200, "start page status " + response.status());
  await page.waitForFunction(() => document.getElementById("health").dataset.state === "ok", { timeout: 10000 });
  // Before any run, the panels say how runs are made.
  await page.waitForFunction(() => document.querySelector("#runs li") && document.querySelector("#benchmarks li"), { timeout: 10000 })
    .catch(() => {});
  const noRuns = await page.$eval("#runs", (n) => n.textContent);
  check(noRuns.startsWith("No runs yet.") && noRuns.includes("/chat/stream"), "no runs says how runs are made: " + JSON.stringify(noRuns));
  const noBench = await page.evaluate(() => document.getElementById("benchmarks")?.textContent || "");
  check(noBench.includes("POST /benchmark") && noBench.includes("persist"), "no benchmark runs says how one is stored: " +
    JSON.stringify(noBench));

  await page.type("#remember-text", "Marie Curie discovered polonium in Paris with Pierre Curie.");
  await page.click("#remember-form button[type=submit]");
  await page.waitForFunction(() => document.getElementById("remember-status").textContent.startsWith("Remembered"), { timeout: 10000 });
  // What the form says once a memory is kept: where, and its words; the
  // receipt only in its tooltip.
  const remembered = await page.$eval("#remember-status", (n) => ({ text: n.textContent, title: n.title }));
  check(remembered.text === "Remembered in namespace default: \u201cMarie Curie discovered polonium in Paris with Pierre " +
    "Curie.\u201d. Recall or search it below." && /^receipt rcpt_[0-9a-f]{32}$/.test(remembered.title),
    "a remembered memory is said in words: " + JSON.stringify(remembered));

  await page.type("#recall-query", "polonium");
  await page.click("#recall-form button[type=submit]");
  await page.waitForFunction(() => document.querySelectorAll("#recall-results .memory-text").length > 0, { timeout: 10000 });
  const recalled = await page.$$eval("#recall-results .memory-text", (nodes) => nodes.map((n) => n.textContent));
  check(recalled.some((t) => t.includes("polonium")), "recall shows the memory: " + JSON.stringify(recalled));

  await page.click("#graph-form button[type=submit]");
  await page.waitForFunction(() => document.querySelectorAll("#graph-nodes .graph-node").length > 0, { timeout: 10000 });
  // At first the graph shows what the memory says and whom it is about;
  // where it came from is behind the details switch, which shows it.
  const mainOnly = await page.evaluate(() => ({
    drawn: [...document.querySelectorAll("#graph-svg g.node")].map((g) => g.dataset.kind),
    listed: document.querySelectorAll("#graph-nodes .graph-node").length,
    toggles: [...document.querySelectorAll("#graph-kinds input")].map((b) => b.value),
    toggleWords: [...document.querySelectorAll("#graph-kinds label")].map((l) => l.textContent.trim()),
    rows: [...document.querySelectorAll("#graph-svg g.node text, #graph-nodes .graph-node, #graph-edges .graph-edge")].map((n) => n.textContent),
    counts: document.getElementById("graph-counts").textContent }));
  check(mainOnly.drawn.length === mainOnly.listed && mainOnly.drawn.includes("claim") && mainOnly.drawn.includes("entity") &&
    mainOnly.drawn.every((k) => k === "claim" || k === "entity") && mainOnly.toggles.join() === "claim,entity" &&
    /The (\d+ nodes|node) of where the memories came from (are|is) shown with \u201cdetails\u201d/.test(mainOnly.counts),
  "the graph shows memories and people first: " + JSON.stringify(mainOnly));
  // Without the details, a row, a card and a toggle say what a node says
  // and what it is in plain words, never its kind's code; a count reads in
  // plain grammar.
  const kindCode = /\b(claim|entity|episode|evidence|provenance|agent)\b|\(\)|_/;
  check(mainOnly.rows.length > 0 && !mainOnly.rows.some((t) => kindCode.test(t)) &&
    JSON.stringify(mainOnly.toggleWords.map((t) => t.replace(/ \(.*/, ""))) === JSON.stringify(["memories", "names"]),
    "without the details no row or toggle names a kind's code: " + JSON.stringify([mainOnly.toggleWords, mainOnly.rows.filter((t) => kindCode.test(t))]));
  check(!grammarFaults(mainOnly.counts).length && !/The 1 /.test(mainOnly.counts), "the counts read in plain grammar: " + JSON.stringify(mainOnly.counts));
  await page.click("#graph-details-switch");
  await page.waitForFunction(() => document.querySelector("#graph-svg g.node[data-kind=episode]"), { timeout: 10000 });
  const nodes = await page.$$eval("#graph-nodes .graph-node", (items) => items.map((n) => n.textContent));
  check(nodes.some((t) => t.includes("Marie Curie")), "graph lists the remembered entities: " + JSON.stringify(nodes));
  const circles = await page.$$eval("#graph-svg circle", (c) => c.length);
  check(circles === nodes.length, "graph drawing has one dot per node");
  // The drawing and the lists show what nodes say, not their ids; the id is
  // in each node's tooltip.
  const small = await graphLayout(page);
  const idLike = (t) => /\b(ent|clm|raw|span|prov|episode|value|agent):[0-9a-z]/.test(t) || t.includes("sdk://") ||
    t.includes("Evidence span");
  check(small.labels.some((l) => l.kind === "claim" && l.text.includes("Marie Curie discovered polonium")),
    "a claim reads as its text: " + JSON.stringify(small.labels.filter((l) => l.kind === "claim")));
  check(small.labels.some((l) => l.kind === "entity" && l.text.endsWith("Pierre Curie")), "an entity reads as its name");
  check(small.labels.some((l) => l.kind === "episode" && /\d{4}-\d{2}-\d{2} \d{2}:\d{2}/.test(l.text)),
    "an episode reads as its time: " + JSON.stringify(small.labels.filter((l) => l.kind === "episode")));
  check(small.labels.some((l) => l.kind === "evidence" && l.text.includes("Marie Curie discovered")),
    "an evidence span reads as its words: " + JSON.stringify(small.labels.filter((l) => l.kind === "evidence")));
  check(small.labels.every((l) => !idLike(l.text)), "graph labels show ids: " + JSON.stringify(small.labels.filter((l) => idLike(l.text))));
  check(small.labels.every((l) => l.title.includes(l.id)), "every node's id is in its tooltip");
  const listed2 = await page.$$eval("#graph-nodes .graph-node, #graph-edges .graph-edge", (items) => items.map((n) => n.textContent));
  check(listed2.length > 0 && listed2.every((t) => !idLike(t)), "node and edge lists show ids: " + JSON.stringify(listed2.filter(idLike)));
  check(small.overlaps === 0 && small.minHeight >= 14, `labels at one memory: ${small.overlaps} overlaps, ${small.minHeight} px tall`);
  // A click on a node shows its neighbours and its details, the id among them.
  const claimId = small.labels.find((l) => l.kind === "claim").id;
  await page.click(`#graph-svg g.node[data-id="${claimId}"] circle`);
  await page.waitForFunction(() => !document.getElementById("graph-details").hidden, { timeout: 10000 });
  const details = await page.$eval("#graph-details", (n) => n.textContent);
  check(details.includes(claimId) && details.includes("Marie Curie discovered polonium"), "node details show its text and id: " + details);
  await page.click("#graph-back");
  check((await page.$$eval("#graph-svg circle", (c) => c.length)) === circles, "the way back shows the whole graph again");

  phase("one memory");
  // Search every namespace: the rows carry the memory text. (The rows of the
  // recall above are cleared first, so that only the search's rows count.)
  await page.click("#recall-all");
  await page.$eval("#recall-results", (list) => { list.textContent = ""; });
  await page.click("#recall-form button[type=submit]");
  await page.waitForFunction(() => [...document.querySelectorAll("#recall-results .memory-text")]
    .some((n) => n.textContent.includes("polonium")), { timeout: 10000 }).catch(() => {});
  const searched = await page.$$eval("#recall-results .memory-text", (items) => items.map((n) => n.textContent));
  check(searched.some((t) => t.includes("polonium")), "search of every namespace shows the memory text: " + JSON.stringify(searched));
  check(!searched.some((t) => /^[a-z]+:/.test(t) && !t.includes(" ")), "search rows are not record ids: " + JSON.stringify(searched));
  const searchedNs = await page.$$eval("#recall-results .memory-ns", (items) => items.map((n) => [n.textContent, n.dataset.stored]));
  check(searchedNs.length > 0 && searchedNs.every(([shown, stored]) => shown === "default" && stored === "sdk.default"),
    "search of every namespace names the namespace as the user typed it: " + JSON.stringify(searchedNs));
  await page.click("#recall-all");

  // A namespace of the user's own, remembered through the form and shown by
  // the graph panel under the name the user typed.
  await page.$eval("#remember-ns", (input) => { input.value = ""; });
  await page.type("#remember-ns", "work");
  await page.type("#remember-text", "Ada Lovelace wrote the first program for the Analytical Engine in London.");
  await page.click("#remember-form button[type=submit]");
  await page.waitForFunction(() => document.getElementById("remember-status").textContent.includes("work"), { timeout: 10000 });
  await page.$eval("#graph-ns", (input) => { input.value = ""; });
  await page.type("#graph-ns", "work");
  await page.click("#graph-form button[type=submit]");
  await page.waitForFunction(() => document.getElementById("graph-stored-ns").textContent.includes("sdk.work"), { timeout: 10000 });
  const workNodes = await page.$$eval("#graph-nodes .graph-node", (items) => items.map((n) => n.textContent));
  check(workNodes.some((t) => t.includes("Ada Lovelace")), "graph of the typed namespace lists its entities: " + JSON.stringify(workNodes));
  check(!workNodes.some((t) => t.includes("Marie Curie")), "graph shows only the typed namespace: " + JSON.stringify(workNodes));
  // A search text that matches nothing still names the namespace the
  // memories are stored in, and the name the user typed.
  await page.type("#graph-query", "zzqxv");
  await page.click("#graph-form button[type=submit]");
  await page.waitForFunction(() => document.getElementById("graph-stored-ns").textContent.includes("zzqxv"), { timeout: 10000 })
    .catch(() => {});
  const nothingLine = await page.$eval("#graph-stored-ns", (n) => n.textContent);
  check(nothingLine.includes("sdk.work") && /\bwork\b/.test(nothingLine.replace("sdk.work", "")) && nothingLine.includes("Nothing matches"),
    "a search text that matches nothing names the stored namespace: " + JSON.stringify(nothingLine));
  await page.$eval("#graph-query", (input) => { input.value = ""; });
  await page.click("#graph-form button[type=submit]");
  await page.waitForFunction(() => !document.getElementById("graph-stored-ns").textContent.includes("zzqxv"), { timeout: 10000 });
  // A namespace the memory routes refuse gets their message, beside the form.
  await page.$eval("#graph-ns", (input) => { input.value = "bad ns!"; });
  const errorsBeforeGraph = consoleErrors.length;
  await page.click("#graph-form button[type=submit]");
  await page.waitForFunction(() => document.getElementById("graph-error").textContent, { timeout: 10000 }).catch(() => {});
  consoleErrors.push(...consoleErrors.splice(errorsBeforeGraph).filter((e) => !e.includes("400 (Bad Request)")));
  const refusedGraph = await errorBeside(page, "#graph-error", "#graph-form button[type=submit]");
  check(refusedGraph.text === "namespace must use letters, numbers, dots, underscores, or hyphens",
    "the graph's refused namespace says the memory routes' reason: " + JSON.stringify(refusedGraph.text));
  check(refusedGraph.inView && refusedGraph.distance < 60, "the graph's refusal is beside its form: " + JSON.stringify(refusedGraph));
  // A search text longer than the graph reads is refused with a short line
  // that says which field and what it takes, never the text echoed back.
  await page.$eval("#graph-ns", (input) => { input.value = "work"; });
  await page.$eval("#graph-query", (input) => { input.value = "long ".repeat(300); });
  const errorsBeforeLong = consoleErrors.length;
  await page.click("#graph-form button[type=submit]");
  await page.waitForFunction(() => document.getElementById("graph-error").textContent, { timeout: 10000 }).catch(() => {});
  consoleErrors.push(...consoleErrors.splice(errorsBeforeLong).filter((e) => !e.includes("422 (Unprocessable")));
  const refusedLong = await page.$eval("#graph-error", (n) => ({ text: n.textContent, fits: n.scrollHeight <= n.clientHeight + 1 &&
    n.scrollWidth <= n.clientWidth + 1 }));
  check(refusedLong.text === "query: String should have at most 1000 characters" && refusedLong.fits,
    "an overlong search says what the field takes, in a line that fits: " + JSON.stringify(refusedLong).slice(0, 300));
  await page.$eval("#graph-query", (input) => { input.value = ""; });
  await page.$eval("#graph-ns", (input) => { input.value = "work"; });
  await page.click("#graph-form button[type=submit]");
  // (The line still names sdk.work from before the refusals above, which
  // emptied the drawing: the drawing says when this graph is drawn.)
  await page.waitForFunction(() => !document.getElementById("graph-error").textContent &&
    document.getElementById("graph-stored-ns").textContent.includes("sdk.work") && document.querySelector("#graph-svg circle"),
  { timeout: 10000 });
  const kinds = await page.$$eval("#graph-kinds input[type=checkbox]", (boxes) => boxes.map((b) => b.value));
  check(kinds.length > 0, "graph offers its node kinds to show or hide");
  if (kinds.length > 0) {
    // (The nodes and rows in sight: a hidden kind's are hidden in their places.)
    const inSight = (selector) => page.$$eval(selector, (found) => found.filter((n) => {
      const style = getComputedStyle(n);
      return style.display !== "none" && style.visibility !== "hidden";
    }).length);
    const before = await inSight("#graph-svg circle");
    const ofKind = await inSight(`#graph-svg circle[data-kind="${kinds[0]}"]`);
    await page.click(`#graph-kinds input[value="${kinds[0]}"]`);
    const after = await inSight("#graph-svg circle");
    const listed = await inSight("#graph-nodes .graph-node");
    check(ofKind > 0 && after === before - ofKind && listed === after, `hiding kind ${kinds[0]} drops its ${ofKind} nodes: ${before} -> ${after}, listed ${listed}`);
    await page.click(`#graph-kinds input[value="${kinds[0]}"]`);
    check((await inSight("#graph-svg circle")) === before, "showing the kind again restores its nodes");
  }
  const boxes = await page.$$eval("#graph-nodes, #graph-edges", (lists) => lists.map((l) => {
    const style = getComputedStyle(l);
    return [style.overflowY, l.getBoundingClientRect().height];
  }));
  check(boxes.every(([overflow, height]) => overflow === "auto" && height <= 400), "graph lists scroll in a box: " + JSON.stringify(boxes));

  phase("work namespace");
  // A chat run as the streaming chat logs it (a retrieval with its
  // candidates, a graph activation with its nodes, an answer in 120 deltas),
  // and two pairs of entities that share an alias, written into the database
  // beside the server (the schema exists once the page has loaded).
  const db = join(work, "vesk.db");
  const answer = Array.from({ length: 120 }, (_, i) => "word" + i + " ").join("");
  const chatEvents = [
    ["run", { status: "started", model: "fake-model", provider: "fake", memory_enabled: true, jspace_requested: false,
      jlens_capability: { available: false, backend: "unavailable", mode: "structured_workspace_only", reason: "no lens artifact",
        model: null, model_ref_hash: null, genuine_jacobian_lens: false } }],
    ["retrieval", { status: "completed", query_sha256: "ab".repeat(32), error: null,
      candidates: Array.from({ length: 12 }, (_, i) => ({ id: "clm:" + i, kind: "CLM", score: 0.5, reasons: ["lexical", "vector"] })),
      asserted_context_ids: ["clm:1", "clm:2", "clm:3"] }],
    ["graph_activation", { status: "completed", seed_ids: ["clm:1"], decay: 0.5, max_hops: 2, error: null,
      nodes: Array.from({ length: 40 }, (_, i) => ({ id: "ent:" + i, activation: 0.25, hops: 1, label: "node " + i })) }],
    ["reasoning_summary", { summary: "Prepared 3 evidence-gated memory records for the answer.", source: "vesk_orchestration",
      hidden_chain_of_thought: false }],
    ["decision", { decision: "call_provider", memory_records: 3, memory_context_chars: 420 }],
    ["tool", { tool: "chat_provider", provider: "fake", model: "fake-model", status: "started" }],
    ["tool", { tool: "chat_provider", provider: "fake", model: "fake-model", status: "completed" }],
    ...Array.from({ length: 120 }, (_, i) => ["answer_delta", { text: "word" + i + " ", offset: i, final: i === 119 }]),
    ["verification", { check: "answer_and_memory", status: "passed", answer_sha256: "cd".repeat(32), answer_chars: answer.length,
      memory_records: 3, chat_persisted: true, error: null }],
    ["completion", { status: "completed", model: "fake-model", memory_used: 3, answer_chars: answer.length, memory_error: null,
      persist_error: null }],
  ];
  const quote = (text) => "'" + text.replace(/'/g, "''") + "'";
  const eventRows = chatEvents.map(([type, payload], i) => `('ws:browser', ${i + 1}, ${quote(type)}, '2026-01-01T00:00:0${i % 10}+00:00', ` +
    `'local.chat', 'thread', ${quote(JSON.stringify(payload))})`).join(",\n");
  const entities = (pairs) => pairs.map(([id, label]) => `('${id}', 'entity', '${label}', 'seed', 's', 'active', 1.0, 't', 't', '{}')`).join(", ");
  execFileSync("sqlite3", [db, `
    insert into workspace_run (run_id, created_at, ns, scope, metadata_json) values ('ws:browser', '2026-01-01T00:00:00+00:00', 'local.chat', 'thread', '{}');
    insert into workspace_event (run_id, seq, event_type, created_at, ns, scope, payload_json) values ${eventRows};
    insert into knowledge_nodes (id, kind, label, ns, scope, status, confidence, created_at, updated_at, properties_json) values
      ${entities([["e:ada-1", "Ada"], ["e:ada-2", "Ada L."]])};
    insert into knowledge_node_terms (node_id, term, normalized_term, token, term_kind, ns, scope, source_record_id) values
      ('e:ada-1', 'ada', 'ada', 'ada', 'canonical', 'seed', 's', 'rec:a'),
      ('e:ada-2', 'ada', 'ada', 'ada', 'alias', 'seed', 's', 'rec:b');`]);

  // Follow the run: its events are polled every 2 s, and read as one line
  // each in a box of bounded height; the streamed answer reads as one text.
  // The run reads in words (what it was, how it ended, when), its id in its
  // tooltip, and is followed from the keyboard: Tab from Refresh reaches it,
  // Enter opens it.
  await page.click("#runs-refresh");
  await page.waitForFunction(() => [...document.querySelectorAll("#runs .run")].some((n) => n.dataset.runId === "ws:browser"), { timeout: 10000 })
    .catch(() => {});
  const runRow = await page.$eval("#runs .run", (n) => ({ text: n.textContent, title: n.title, id: n.dataset.runId }));
  check(runRow.id === "ws:browser" && runRow.title.includes("ws:browser") && !runRow.text.includes("ws:") &&
    runRow.text.startsWith("Chat") && runRow.text.includes("completed") && runRow.text.includes("2026-01-01 00:00:00 UTC"),
    "a run reads in words: " + JSON.stringify(runRow));
  await page.focus("#runs-refresh");
  await page.keyboard.press("Tab");
  const onRun = await page.evaluate(() => document.activeElement && document.activeElement.dataset.runId);
  check(onRun === "ws:browser", "Tab from Refresh reaches the run: " + JSON.stringify(onRun));
  if (onRun === "ws:browser") await page.keyboard.press("Enter");
  else await page.click("#runs .run");
  await page.waitForFunction(() => [...document.querySelectorAll("#events li")].some((n) => n.textContent.includes("completion")), { timeout: 10000 });
  const events = await page.evaluate(() => {
    const list = document.getElementById("events");
    const items = [...list.querySelectorAll(":scope > li")];
    const summary = (type) => items.filter((li) => li.dataset.type === type).map((li) => li.querySelector(".event-summary").innerText);
    return {
      overflow: getComputedStyle(list).overflowY, height: list.getBoundingClientRect().height,
      scrolls: list.scrollHeight > list.clientHeight, count: items.length,
      retrieval: summary("retrieval"), activation: summary("graph_activation"), answers: summary("answer_delta"),
      run: summary("run"), verification: summary("verification"), completion: summary("completion"), tool: summary("tool"),
      lines: items.map((li) => (li.querySelector(".event-summary") || {}).innerText || ""),
      reasoning: summary("reasoning_summary"), decision: summary("decision"),
      heads: items.map((li) => li.querySelector(".event-head").innerText),
      visibleJson: items.filter((li) => /\{"|\[\{/.test(li.innerText)).length,
      pageHeight: document.documentElement.scrollHeight,
    };
  });
  check(events.overflow === "auto" && events.height <= 400 && events.scrolls, "events scroll in a bounded box: " + JSON.stringify(
    { overflow: events.overflow, height: events.height, scrolls: events.scrolls }));
  check(events.visibleJson === 0, `${events.visibleJson} events show raw JSON`);
  // Each event reads as a sentence of what it tells, not as its fields.
  const told = {
    run: ["Started with fake-model (fake), with memory, without J-Space, no J-lens: no lens artifact (structured workspace only)."],
    retrieval: ["Memory search completed: 12 candidates, 3 memories put in context."],
    activation: ["Related memories completed: 40 nodes reached from 1 seed, at most 2 hops."],
    decision: ["Decided to call provider, with 3 memories of 420 characters."],
    tool: ["Chat provider started with fake-model.", "Chat provider completed with fake-model."],
    verification: [`Check answer and memory passed: an answer of ${answer.length} characters, 3 memories, the chat kept.`],
    completion: [`Completed with fake-model: 3 memories used, an answer of ${answer.length} characters.`],
  };
  const untold = Object.entries(told).filter(([type, lines]) => JSON.stringify(events[type]) !== JSON.stringify(lines));
  check(untold.length === 0, "events read as sentences: " + JSON.stringify(untold.map(([type]) => [type, events[type]])));
  check(events.reasoning.length === 1 && events.reasoning[0].includes("Prepared 3 evidence-gated"), "the reasoning summary is shown");
  check(events.answers.length === 1 && events.answers[0] === answer.trim(), "the streamed answer reads as one text: " +
    JSON.stringify(events.answers).slice(0, 200));
  // Every line reads in words: no field's raw key, no digest, no map by
  // its number of fields, no field and its value ("available: no").
  const rawLines = events.lines.filter((t) => /[a-z]+_[a-z_]+:|\b[0-9a-f]{12,}|\bfields\b|sha256|\bitems\b|\b[a-z]+: (yes|no|\d+)(?=$| \u00b7|,|;|\))/.test(t));
  check(rawLines.length === 0, "event lines show raw keys, digests or fields: " + JSON.stringify(rawLines));
  check(!events.lines.some((t) => grammarFaults(t).length), "event lines count in plain grammar: " +
    JSON.stringify(events.lines.map(grammarFaults).flat()));
  check(events.count === chatEvents.length - 119, `one line per event, the answer's deltas joined: ${events.count}`);
  // An event's type and a value that is one of the system's keys read as
  // words.
  const keyHeads = events.heads.filter((t) => /_/.test(t));
  check(keyHeads.length === 0 && events.heads.some((t) => t.includes("related memories")),
    "event types read as words: " + JSON.stringify(keyHeads.length ? keyHeads : events.heads.slice(0, 4)));

  // A write refused for a full disk (507, as the server answers it) sets the
  // health badge at once: it says degraded before the form shows the refusal,
  // and no reading of the health route asked for before it says "ok" after.
  await page.evaluate(() => {
    window.badgeSeen = [];
    const badge = document.getElementById("health"), box = document.getElementById("remember-error");
    new MutationObserver(() => window.badgeSeen.push("badge " + badge.dataset.state)).observe(badge,
      { childList: true, characterData: true, subtree: true, attributes: true });
    new MutationObserver(() => { if (box.textContent) window.badgeSeen.push("error"); })
      .observe(box, { childList: true, characterData: true, subtree: true });
  });
  await page.setRequestInterception(true);
  const diskFull = (request) => {
    if (request.isInterceptResolutionHandled()) return;
    if (request.method() !== "POST" || !request.url().endsWith("/v1/memories")) return void request.continue().catch(() => {});
    request.respond({ status: 507, contentType: "application/json",
      body: JSON.stringify({ detail: "Insufficient storage: the disk holding the store is full" }) }).catch(() => {});
  };
  page.on("request", diskFull);
  await page.type("#remember-text", "A memory the full disk refuses.");
  const errorsBeforeFull = consoleErrors.length;
  await page.click("#remember-form button[type=submit]");
  await page.waitForFunction(() => window.badgeSeen.includes("error"), { timeout: 10000 }).catch(() => {});
  page.off("request", diskFull);
  await page.setRequestInterception(false);
  consoleErrors.push(...consoleErrors.splice(errorsBeforeFull).filter((e) => !e.includes("507")));
  const afterFull = await page.evaluate(() => ({ seen: window.badgeSeen.slice(), badge: document.getElementById("health").textContent,
    error: document.getElementById("remember-error").textContent }));
  const firstError = afterFull.seen.indexOf("error");
  check(firstError > 0 && afterFull.seen.slice(0, firstError).includes("badge degraded") &&
    !afterFull.seen.slice(afterFull.seen.indexOf("badge degraded"), firstError + 1).includes("badge ok") &&
    afterFull.error.includes("disk holding the store is full"),
    "a 507 sets the health badge at once: " + JSON.stringify(afterFull));
  // (The server's own disk is not full: the badge follows its next reading.)
  await page.$eval("#remember-text", (input) => { input.value = ""; });

  // A refused remember (a namespace with a blank) shows the server's reason
  // next to the form, in the window, after the run has been followed.
  await page.$eval("#remember-ns", (input) => { input.value = "bad ns!"; });
  await page.type("#remember-text", "This memory has a namespace the server refuses.");
  const errorsBeforeRemember = consoleErrors.length;
  await page.click("#remember-form button[type=submit]");
  await page.waitForFunction(() => (document.getElementById("remember-error") || {}).textContent, { timeout: 10000 }).catch(() => {});
  // The browser logs the refused request itself; that one is expected.
  consoleErrors.push(...consoleErrors.splice(errorsBeforeRemember).filter((e) => !e.includes("400 (Bad Request)")));
  const refusedRemember = await errorBeside(page, "#remember-error", "#remember-form button[type=submit]");
  check(refusedRemember.text === "namespace must use letters, numbers, dots, underscores, or hyphens",
    "the refused remember says the server's reason: " + JSON.stringify(refusedRemember.text));
  check(refusedRemember.inView && refusedRemember.distance < 60, "the refused remember's error is beside the form: " +
    JSON.stringify(refusedRemember));
  await page.$eval("#remember-ns", (input) => { input.value = "default"; });
  await page.$eval("#remember-text", (input) => { input.value = ""; });

  // Propose merges: the count is shown, the merge is named by its nodes'
  // names, and only the decisions that apply to its status are offered.
  await page.click("#merges-generate");
  await page.waitForFunction(() => document.getElementById("merges-status").textContent.startsWith("Examined"), { timeout: 10000 });
  const mergeStatus = await page.$eval("#merges-status", (n) => n.textContent);
  check(/Examined \d+ pairs?: [1-9]\d* merges? proposed/.test(mergeStatus), "propose merges shows its count: " + mergeStatus);
  const mergeRow = (who) => page.evaluate((who) => {
    const li = [...document.querySelectorAll("#merges li")].find((n) => n.title.includes(who));
    return li ? { names: li.querySelector(".merge-names").textContent, status: li.dataset.status, id: li.dataset.mergeId,
      buttons: [...li.querySelectorAll("button")].map((b) => b.textContent), text: li.textContent } : null;
  }, who);
  const mergeAction = async (who, action, status) => {
    await page.evaluate((who, action) => {
      const li = [...document.querySelectorAll("#merges li")].find((n) => n.title.includes(who));
      [...li.querySelectorAll("button")].find((b) => b.textContent === action).click();
    }, who, action);
    if (status) {
      await page.waitForFunction((who, status) => [...document.querySelectorAll("#merges li")]
        .some((n) => n.title.includes(who) && n.textContent.includes("[" + status + "]")), { timeout: 10000 }, who, status);
    }
  };
  await page.waitForFunction(() => [...document.querySelectorAll("#merges li")].some((n) => n.title.includes("e:ada-")), { timeout: 10000 });
  const proposedRow = await mergeRow("e:ada-");
  check(proposedRow && ["Ada L. \u2192 Ada", "Ada \u2192 Ada L."].includes(proposedRow.names) && !proposedRow.text.includes("e:ada-"),
    "a merge is named by its nodes' names: " + JSON.stringify(proposedRow));
  check(proposedRow && JSON.stringify(proposedRow.buttons) === '["accept","split"]', "a proposed merge offers accept and split: " +
    JSON.stringify(proposedRow));
  await mergeAction("e:ada-", "accept", "accepted");
  const acceptedRow = await mergeRow("e:ada-");
  check(JSON.stringify(acceptedRow.buttons) === '["split"]', "an accepted merge offers only split: " + JSON.stringify(acceptedRow.buttons));
  await mergeAction("e:ada-", "split", "split");
  const splitRow = await mergeRow("e:ada-");
  check(splitRow.buttons.length === 0, "a split merge offers no decision: " + JSON.stringify(splitRow.buttons));
  const panelErrors = await page.$$eval(".error, .row-error", (items) => items.map((n) => n.textContent).filter((t) => t &&
    t !== "namespace must use letters, numbers, dots, underscores, or hyphens"));
  check(panelErrors.length === 0, "accept and split leave no error: " + JSON.stringify(panelErrors));

  // A merge split elsewhere while this page still offers to accept it: the
  // refusal (409) is shown in that merge's row, in the window, and outlives
  // the polls of the followed run.
  execFileSync("sqlite3", [db, `
    insert into knowledge_nodes (id, kind, label, ns, scope, status, confidence, created_at, updated_at, properties_json) values
      ${entities([["e:bob-1", "Bob"], ["e:bob-2", "Bob B."]])};
    insert into knowledge_node_terms (node_id, term, normalized_term, token, term_kind, ns, scope, source_record_id) values
      ('e:bob-1', 'bob', 'bob', 'bob', 'canonical', 'seed', 's', 'rec:c'),
      ('e:bob-2', 'bob', 'bob', 'bob', 'alias', 'seed', 's', 'rec:d');`]);
  await page.click("#merges-generate");
  await page.waitForFunction(() => [...document.querySelectorAll("#merges li")].some((n) => n.title.includes("e:bob-")), { timeout: 10000 });
  const bob = await mergeRow("e:bob-");
  await ask("POST", "/identity-merges/" + encodeURIComponent(bob.id) + "/split");
  const errorsBefore = consoleErrors.length;
  await mergeAction("e:bob-", "accept", null);
  const rowError = `#merges li[data-merge-id="${bob.id}"] .row-error`;
  await page.waitForFunction((sel) => document.querySelector(sel), { timeout: 10000 }, rowError).catch(() => {});
  // The browser logs the refused request itself; that one is expected.
  const refused = consoleErrors.splice(errorsBefore).filter((e) => !e.includes("409 (Conflict)"));
  consoleErrors.push(...refused);
  const refusedAccept = await errorBeside(page, rowError, `#merges li[data-merge-id="${bob.id}"] .merge-names`);
  check(refusedAccept.text === "cannot accept a split (undone) merge", "the refused accept says the server's reason: " +
    JSON.stringify(refusedAccept.text));
  check(refusedAccept.inView && refusedAccept.distance < 40, "the refused accept's error is in its merge's row: " + JSON.stringify(refusedAccept));
  const bobAfter = await mergeRow("e:bob-");
  check(bobAfter && bobAfter.status === "split" && bobAfter.buttons.length === 0, "the refused merge shows its status now: " + JSON.stringify(bobAfter));
  await screenshots(page, "two-memories");
  await new Promise((resolve) => setTimeout(resolve, 4500));
  const errorLater = await page.$eval(rowError, (n) => n.textContent).catch(() => "");
  check(errorLater.startsWith("cannot accept"), "the refused accept stays shown while the run is followed: " + JSON.stringify(errorLater));

  phase("merges");
  // Four memories of different people in the first namespace, where the
  // graph holds the agent that wrote them: linked to nearly every node, it
  // gets a card of its own instead of pulling the memories into one heap,
  // and each memory's claim has its own card.
  for (const text of ["Hedy Lamarr patented frequency hopping in Hollywood.", "Katherine Johnson computed orbits at Langley.",
    "Tim Berners-Lee proposed the web at Geneva."]) {
    await ask("POST", "/v1/memories", JSON.stringify({ text, namespace: "default" }));
  }
  await page.$eval("#graph-ns", (input) => { input.value = "default"; });
  await page.click("#graph-form button[type=submit]");
  await page.waitForFunction(() => document.getElementById("graph-stored-ns").textContent.includes("sdk.default") &&
    document.querySelectorAll("#graph-svg g.node[data-kind=claim]").length === 4, { timeout: 10000 });
  const trio = await graphLayout(page);
  const trioClaims = trio.labels.filter((l) => l.kind === "claim");
  const trioAgents = trio.labels.filter((l) => l.kind === "agent");
  check(trioClaims.length === 4 && new Set(trioClaims.map((l) => trio.card[l.id])).size === 4,
    "each of four memories has a card: " + JSON.stringify(trioClaims.map((l) => [l.text, trio.card[l.id]])));
  check(trioAgents.length === 1 && !trioClaims.some((l) => trio.card[l.id] === trio.card[trioAgents[0].id]),
    "the agent linked to every memory has a card of its own: " + JSON.stringify(trioAgents));
  check(trio.overlaps === 0, `${trio.overlaps} overlapping labels at four memories`);
  // The agent's details name the memories it wrote by their words, counted
  // in the namespace shown: the four of default, and the others (of work
  // and of the first namespace) only by their number.
  await page.click(`#graph-svg g.node[data-id="${trioAgents[0].id}"] circle`);
  await page.waitForFunction(() => /memories of namespace default/.test(document.getElementById("graph-details").textContent),
    { timeout: 10000 }).catch(() => {});
  const agentFrom = await page.evaluate(() => {
    const dts = [...document.querySelectorAll("#graph-details dt")];
    const dt = dts.find((n) => n.textContent === "from");
    return dt ? dt.nextElementSibling.textContent : "";
  });
  const trioWords = ["Hedy Lamarr patented", "Katherine Johnson computed", "Tim Berners-Lee proposed", "Marie Curie discovered"];
  check(/^4 memories of namespace default: \u201c[^\u201d]+\u201d, \u201c[^\u201d]+\u201d, \u201c[^\u201d]+\u201d and 1 more(; \d+ more not loaded)?$/
    .test(agentFrom) && trioWords.filter((w) => agentFrom.includes(w)).length === 3 && !/sdk:|rcpt_/.test(agentFrom),
    "the agent's details name its memories of the namespace in words: " + JSON.stringify(agentFrom).slice(0, 400));
  await page.$eval("#graph-back", (b) => b.click());

  phase("four");
  // Fifty memories: the graph stays readable. No two labels overlap, labels
  // are at least 14 px tall and stay inside the drawing, a memory's claim
  // sits with its subject, its evidence and its value, and a click on a node
  // shows only it and its neighbours, with a way back.
  const people = ["Ada Lovelace", "Charles Babbage", "Marie Curie", "Alan Turing", "Grace Hopper", "Emmy Noether",
    "Niels Bohr", "Lise Meitner", "Rosalind Franklin", "Carl Gauss"];
  const places = ["London", "Paris", "Berlin", "Vienna", "Copenhagen", "Princeton", "Cambridge", "Zurich"];
  const things = ["the difference engine", "a new proof", "radium samples", "a cipher machine", "the first compiler",
    "ring theory", "the atom model", "nuclear fission", "an x-ray photograph", "least squares"];
  await rememberInBulk(ask, Array.from({ length: 50 }, (_, n) =>
    `${people[n % 10]} studied ${things[(n * 3) % 10]} in ${places[(n * 5) % 8]} during ${1800 + n * 3}.`), "sdk.fifty");
  await page.$eval("#graph-ns", (input) => { input.value = "fifty"; });
  await page.click("#graph-form button[type=submit]");
  await page.waitForFunction(() => document.getElementById("graph-stored-ns").textContent.includes("sdk.fifty") &&
    document.querySelectorAll("#graph-svg g.node").length > 100, { timeout: 20000 });
  // The counts line is of the whole namespace, and "Show all" draws all of it.
  const fiftySize = namespaceSize("sdk.fifty");
  const data = await wholeNamespace("sdk.fifty");
  // The pages list the namespace's own nodes once each, and send beside them
  // the nodes of other namespaces their edges reach (the agent, stored under
  // the namespace that first wrote it).
  const fiftyDrawn = drawnNodes(data, "sdk.fifty");
  check(fiftyDrawn.listedOwn === fiftySize && fiftyDrawn.own === fiftySize && data.total.nodes === fiftySize,
    `the namespace's listing: ${fiftyDrawn.listedOwn} of ${fiftySize}`);
  const drawnSize = fiftyDrawn.all;
  const fiftyCounts = await page.$eval("#graph-counts", (n) => n.textContent);
  check(fiftyCounts.includes(` of ${fiftySize} nodes and `) && fiftyCounts.includes(` of ${data.edges.length} edges of namespace sdk.fifty`),
    `the counts line counts the whole namespace (${fiftySize} nodes, ${data.edges.length} edges): ` + JSON.stringify(fiftyCounts));
  await showAll(page, drawnSize);
  const big = await graphLayout(page);
  check(big.count === drawnSize, `one drawn node per node of the namespace and beside it: ${big.count} of ${drawnSize}`);
  const fiftyAll = await page.$eval("#graph-counts", (n) => n.textContent);
  check(fiftyAll.startsWith(`${fiftySize} of ${fiftySize} nodes and ${data.edges.length} of ${data.edges.length} edges`),
    "all of the namespace shown: " + JSON.stringify(fiftyAll));
  check(big.overlaps === 0, `${big.overlaps} overlapping label pairs at fifty memories`);
  check(big.minHeight >= 14, `labels ${big.minHeight} px tall at fifty memories`);
  check(big.outside === 0, `${big.outside} labels leave the drawing`);
  // Linked nodes are drawn near each other: the mean distance between the
  // two ends of a link is well below the mean distance between any two nodes,
  // and a claim's evidence span sits in the claim's card.
  const drawnIds = new Set(Object.keys(big.card));
  const links = data.edges.filter((e) => e.source !== e.target && drawnIds.has(e.source) && drawnIds.has(e.target));
  const spread = await page.evaluate((links) => {
    const at = new Map([...document.querySelectorAll("#graph-svg g.node")].map((g) => {
      const c = g.querySelector("circle").getBoundingClientRect();
      return [g.dataset.id, [c.left + c.width / 2, c.top + c.height / 2]];
    }));
    const far = (a, b) => Math.hypot(a[0] - b[0], a[1] - b[1]);
    const linked = links.map(([s, t]) => far(at.get(s), at.get(t)));
    const all = [...at.values()];
    let sum = 0, count = 0;
    for (let i = 0; i < all.length; i++) for (let j = i + 1; j < all.length; j++) { sum += far(all[i], all[j]); count++; }
    const sorted = linked.slice().sort((a, b) => a - b);
    return { median: sorted[Math.floor(sorted.length / 2)], any: sum / count };
  }, links.map((e) => [e.source, e.target]));
  // (The median: a place named in memories of many people is linked into
  // each of their cards, and those few long lines would rule a mean.)
  check(links.length > 100 && spread.median < 0.5 * spread.any, `linked nodes drawn near each other: ${JSON.stringify(spread)} over ${links.length} links`);
  const claims = data.nodes.filter((n) => n.kind === "claim");
  const spans = links.filter((e) => e.predicate === "evidence" && claims.some((c) => c.id === e.source));
  const spansApart = spans.filter((e) => big.card[e.source] !== big.card[e.target]);
  check(spans.length > 0 && spansApart.length === 0, `claims drawn with their evidence: ${spansApart.length} of ${spans.length} apart`);
  check(big.labels.every((l) => !idLike(l.text)), "graph labels show ids at fifty memories");
  await screenshots(page, "fifty-memories");

  const focus = claims[0].id;
  const neighbours = new Set([focus]);
  for (const e of links) {
    if (e.source === focus) neighbours.add(e.target);
    if (e.target === focus) neighbours.add(e.source);
  }
  // (On a loaded machine the click can land while the drawing of 319 nodes
  // is still being scrolled into place, and miss: it is tried again, at
  // most three times.)
  for (let attempt = 0; attempt < 3; attempt++) {
    await page.click(`#graph-svg g.node[data-id="${focus}"] circle`);
    const shown = await page.waitForFunction((n) => document.querySelectorAll("#graph-svg g.node").length === n,
      { timeout: 5000 }, neighbours.size).then(() => true, () => false);
    if (shown) break;
  }
  const focused = await graphLayout(page);
  check(focused.count === neighbours.size && Object.keys(focused.card).every((id) => neighbours.has(id)),
    `a click shows the node and its ${neighbours.size - 1} neighbours: ${focused.count} drawn`);
  check(focused.overlaps === 0 && focused.minHeight >= 14, `labels of the neighbours: ${focused.overlaps} overlaps`);
  check((await page.$$eval("#graph-nodes .graph-node", (items) => items.length)) === neighbours.size, "the node list shows the neighbours");
  await screenshots(page, "fifty-memories-focus");
  await page.click("#graph-back");
  check((await page.$$eval("#graph-svg g.node", (g) => g.length)) === big.count, "the way back shows every node again");

  // Claims and entities alone.
  const kindsShown = await page.$$eval("#graph-kinds input[type=checkbox]", (boxes) => boxes.map((b) => b.value));
  for (const kind of kindsShown) if (kind !== "claim" && kind !== "entity") await page.click(`#graph-kinds input[value="${kind}"]`);
  const pair = await graphLayout(page);
  const pairExpected = data.nodes.filter((n) => n.kind === "claim" || n.kind === "entity").length;
  check(pair.count === pairExpected && pair.overlaps === 0 && pair.minHeight >= 14,
    `claims and entities alone: ${pair.count} of ${pairExpected} drawn, ${pair.overlaps} overlaps, ${pair.minHeight} px`);
  await screenshots(page, "fifty-memories-claims-entities");
  // The arrow keys pass over the hidden kinds' nodes, in the drawing and in the list.
  for (const [box, what] of [["#graph-svg", "g.node"], ["#graph-nodes", "li.graph-node"]]) {
    await page.$eval(box, (n) => n.focus());
    const walked = [];
    for (let i = 0; i < 6; i++) {
      await page.keyboard.press("ArrowDown");
      walked.push(await page.$eval(`${box} ${what}.active`, (n) => n.dataset.kind).catch(() => null));
    }
    check(walked.every((k) => k === "claim" || k === "entity"), `the arrows in ${box} walk the kinds shown: ${walked}`);
  }
  for (const kind of kindsShown) if (kind !== "claim" && kind !== "entity") await page.click(`#graph-kinds input[value="${kind}"]`);

  phase("fifty");
  // A conversation of two speakers, 300 memories: the drawing against the
  // whole namespace, the speakers' cards, episodes that read with their
  // memory's words, a search that shows what it matched, and the panel from
  // the keyboard.
  const speakers = ["Tomas", "Ines"];
  const cities = ["Porto", "Lisbon", "Kyoto", "Oslo", "Madrid", "Vienna"];
  const doings = ["booked a hotel in", "found a cheap flight to", "read a guide about", "wants to see the museums of",
    "asked friends about", "made a budget for the trip to", "learned a few words for", "saved photos of"];
  const chatTexts = Array.from({ length: 300 }, (_, i) =>
    `${speakers[i % 2]} ${doings[Math.floor(i / 2) % doings.length]} ${cities[Math.floor(i / 16) % cities.length]} on day ${i + 1}.`);
  // Each memory is remembered by a request of its own, as a user's notes
  // arrive.
  const started = Date.now();
  for (const text of chatTexts) {
    const stored = await ask("POST", "/v1/memories", JSON.stringify({ text, namespace: "chat" }));
    if (!stored.receipt_id) throw new Error("remember failed: " + JSON.stringify(stored).slice(0, 300));
  }
  console.log(`300 memories stored in ${Date.now() - started} ms, one request each`);
  const chatSize = namespaceSize("sdk.chat");
  const chatDrawn = drawnNodes(await wholeNamespace("sdk.chat"), "sdk.chat").all;
  const chatMain = Number(sqlValue(`select count(*) from knowledge_nodes where ns = 'sdk.chat' and kind in ('claim', 'entity')`));
  // Every page of the listing the dashboard asks for from here on, by its size.
  const chatPages = [];
  const onPage = (r) => {
    if (!r.url().includes("/knowledge-graph/namespace")) return;
    chatPages.push(r.buffer().then((b) => [new URL(r.url()).search, b.length], () => [r.url(), -1]));
  };
  page.on("response", onPage);
  await page.$eval("#graph-ns", (input) => { input.value = "chat"; });
  await page.click("#graph-form button[type=submit]");
  await page.waitForFunction(() => document.getElementById("graph-stored-ns").textContent.includes("sdk.chat"), { timeout: 20000 });
  const chatCounts = await page.$eval("#graph-counts", (n) => n.textContent);
  check(chatCounts.includes(` of ${chatSize} nodes and `) && chatCounts.includes("Show all"),
    `the counts line at 300 memories counts the whole namespace (${chatSize}): ` + JSON.stringify(chatCounts));
  phase("chat first page");
  // "Show all" draws the 300 memories with all their details within 1.5 s,
  // the namespace loaded again before each try.
  const showAllTimes = [];
  for (let i = 0; i < 5; i++) {
    if (i) {
      await page.click("#graph-form button[type=submit]");
      await page.waitForFunction(() => document.getElementById("graph-all")?.hidden === false, { timeout: 20000 }).catch(() => {});
    }
    showAllTimes.push(await timeShowAll(page, chatDrawn));
  }
  withinTarget(showAllTimes, 1500, `"Show all" at 300 memories, with the details`);
  await showAll(page, chatDrawn);
  const freshDrawing = await drawingState(page);
  const chat = await graphLayout(page);
  // A person's first card comes before the cards that continue it.
  const cardOrder = await page.evaluate((speakers) => speakers.map((name) => {
    const g = [...document.querySelectorAll("#graph-svg g.node[data-kind=entity]")].find((n) => n.querySelector("title").textContent.includes(": " + name + "\n"));
    if (!g) return { name, found: false };
    const own = document.querySelector(`#graph-svg rect[data-card="${g.dataset.card}"]`);
    const more = [...document.querySelectorAll(`#graph-svg rect[data-owner="${g.dataset.id}"]`)];
    const top = (r) => r.getBoundingClientRect().top;
    return { name, found: true, continued: more.length,
      before: more.filter((r) => Number(r.dataset.card) < Number(g.dataset.card) || top(r) < top(own)).length };
  }), speakers);
  check(cardOrder.every((p) => p.found && p.continued > 0 && p.before === 0),
    "a speaker's first card comes before its continuations: " + JSON.stringify(cardOrder));
  check(chat.count === chatDrawn && chat.overlaps === 0 && chat.minHeight >= 14 && chat.outside === 0,
    `all of 300 memories drawn: ${chat.count} of ${chatDrawn}, ${chat.overlaps} overlaps, ${chat.minHeight} px, ${chat.outside} outside`);
  phase("chat show all");
  // Each episode reads with its memory's words.
  const episodes = chat.labels.filter((l) => l.kind === "episode");
  const wordless = episodes.filter((l) => !chatTexts.some((t) => l.title.includes(t)));
  check(episodes.length >= 300 && wordless.length === 0, `episodes read with their memory's words: ${wordless.length} of ` +
    `${episodes.length} without: ` + JSON.stringify(wordless.slice(0, 3)));
  phase("episodes");
  // A click on a speaker (linked to half the memories) shows their
  // neighbours within 200 ms.
  const speakerId = await page.evaluate((name) => [...document.querySelectorAll("#graph-svg g.node[data-kind=entity]")]
    .find((n) => n.querySelector("title").textContent.includes(": " + name + "\n"))?.dataset.id, speakers[0]);
  const speakerClicks = [];
  for (let i = 0; i < 5; i++) {
    speakerClicks.push(await timeClick(page, `#graph-svg g.node[data-id="${speakerId}"] circle`));
    await page.$eval("#graph-back", (b) => b.click());
  }
  withinTarget(speakerClicks, 200, "a click on a speaker at 300 memories, with the details", CLICK_SLACK);
  phase("speaker");
  // Each kind's toggle, off and on again from the whole drawing, hides or
  // shows its nodes within 200 ms, and the drawing is whole again after.
  const chatWhole = await wholeNamespace("sdk.chat");
  phase("whole chat namespace read");
  const toggles = [];
  const kindsOf = await page.$$eval("#graph-kinds input[type=checkbox]", (b) => b.map((x) => x.value));
  const placeOf = new Map(freshDrawing.nodes.map(([id, card, at]) => [id, card + " " + at]));
  for (const kind of kindsOf) {
    const off = await timeClick(page, `#graph-kinds input[value="${kind}"]`);
    // A hidden kind's nodes, the lines that reach them and their rows in the
    // lists are out of sight (the rows closed up); every other node stays
    // where it was drawn, nothing is laid out again.
    const hiding = await page.evaluate((kind) => {
      const inSight = (n) => { const style = getComputedStyle(n); return style.display !== "none" && style.visibility !== "hidden"; };
      const rows = [...document.querySelectorAll(`#graph-nodes li[data-kind="${kind}"], #graph-edges li[data-from="${kind}"], ` +
        `#graph-edges li[data-to="${kind}"]`)];
      const heights = rows.map((li) => li.getBoundingClientRect().height);
      const rowsLeft = rows.filter((li, i) => heights[i] > 0 && inSight(li)).length;
      return { nodes: [...document.querySelectorAll(`#graph-svg g.node[data-kind="${kind}"]`)].filter(inSight).length, rowsLeft,
        lines: [...document.querySelectorAll(`#graph-svg path[data-from="${kind}"], #graph-svg path[data-to="${kind}"]`)].filter(inSight).length,
        others: [...document.querySelectorAll("#graph-svg g.node")].filter((g) => g.dataset.kind !== kind)
          .map((g) => [g.dataset.id, g.dataset.card + " " + g.getAttribute("transform"), inSight(g)]) };
    }, kind);
    const moved = hiding.others.filter(([id, at, seen]) => placeOf.get(id) !== at || !seen);
    const on = await timeClick(page, `#graph-kinds input[value="${kind}"]`);
    toggles.push(off, on);
    const back = await page.evaluate(() => document.querySelectorAll("#graph-svg g.node").length);
    check(hiding.nodes === 0 && hiding.lines === 0 && hiding.rowsLeft === 0 && back === chatDrawn,
      `the toggle of ${kind} hides its nodes, lines and rows and shows them again: ${JSON.stringify({ ...hiding, others: undefined })}, ` +
      `${back} of ${chatDrawn} back`);
    check(moved.length === 0 && hiding.others.length > 0,
      `hiding ${kind} leaves the other nodes where they are, in sight: ${moved.length} moved or hidden: ${JSON.stringify(moved.slice(0, 2))}`);
  }
  check(kindsOf.length >= 6, `${kindsOf.length} kinds toggled`);
  phase("kinds toggled");
  // After the clicks and toggles, the drawing is the one drawn afresh.
  const redrawn = await drawingState(page);
  check(sameDrawing(redrawn, freshDrawing), "the drawing after toggles and clicks is the fresh one: " +
    JSON.stringify(redrawn.nodes.find((n, i) => JSON.stringify(n) !== JSON.stringify(freshDrawing.nodes[i])) || redrawn.cards.length));
  withinTarget(toggles, 200, "a kind's toggle, off or on, at 300 memories");
  phase("toggles");
  // The agent, linked to nearly every node: its neighbours are drawn and
  // listed as they come in sight, and every one of them is reached by
  // scrolling the drawing and the node list to their ends, and by the
  // keyboard (End, Home); the way back shows the whole drawing as it was,
  // scrolled where the user left it, and a second click draws the
  // neighbours afresh.
  const agentId = await page.$eval("#graph-svg g.node[data-kind=agent]", (g) => g.dataset.id).catch(() => null);
  const chatIds = new Set(freshDrawing.nodes.map(([id]) => id));
  const agentNear = new Set(agentId ? [agentId] : []);
  for (const e of chatWhole.edges) {
    if (e.source === agentId && chatIds.has(e.target)) agentNear.add(e.target);
    if (e.target === agentId && chatIds.has(e.source)) agentNear.add(e.source);
  }
  check(agentId && agentNear.size > 500, `the agent of 300 memories has ${agentNear.size - 1} neighbours`);
  const nextFrame = () => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0))));
  // (Scrolled a screen or so down, to be found there again.)
  const leftAt = await page.evaluate(() => {
    const view = document.getElementById("graph-view"), list = document.getElementById("graph-nodes");
    view.scrollTop = 700;
    list.scrollTop = 900;
    return [view.scrollTop, list.scrollTop];
  });
  await nextFrame();
  const clickAgent = async () => {
    await page.$eval(`#graph-svg g.node[data-id="${agentId}"] circle`, (c) => c.dispatchEvent(new MouseEvent("click", { bubbles: true })));
    await nextFrame();
  };
  // Nothing but the drawing and the lists in sight takes room: the view
  // scrolls over the drawing alone, each list's column holds its title and
  // that list.
  const roomTaken = () => page.evaluate(() => {
    const view = document.getElementById("graph-view"), svg = document.getElementById("graph-svg");
    const outer = (n) => {
      const style = getComputedStyle(n);
      return n.getBoundingClientRect().height + parseFloat(style.marginTop) + parseFloat(style.marginBottom);
    };
    const columns = ["graph-nodes", "graph-edges"].map((id) => {
      const list = document.getElementById(id), column = list.closest(".columns > div");
      return Math.round(column.getBoundingClientRect().height - outer(column.querySelector("h3")) - outer(list));
    });
    return { view: Math.round(view.scrollHeight - Math.max(svg.getBoundingClientRect().height, view.clientHeight)), columns };
  });
  const roomWhole = await roomTaken();
  await clickAgent();
  const roomFocus = await roomTaken();
  const tight = (room) => room.view <= 1 && room.columns.every((extra) => extra <= 8);
  check(tight(roomWhole) && tight(roomFocus), `only the drawing and the lists in sight take room: ${JSON.stringify({ roomWhole, roomFocus })}`);
  const firstParts = await page.evaluate(() => ({ drawn: document.querySelectorAll("#graph-svg g.node").length,
    listed: document.querySelectorAll("#graph-nodes li.graph-node").length,
    edges: document.querySelectorAll("#graph-edges li.graph-edge").length,
    focused: document.querySelector("#graph-svg g.node.focused")?.dataset.id }));
  check(firstParts.focused === agentId && firstParts.drawn < agentNear.size && firstParts.listed < agentNear.size &&
    firstParts.edges < 400,
    `the agent's ${agentNear.size} neighbours are drawn and listed in parts: ${JSON.stringify(firstParts)}`);
  // Scrolled to their ends, a step at a time, until nothing more comes.
  const scrollThrough = async (selector, rows) => {
    let seen = -1;
    for (let i = 0; i < 200; i++) {
      const now = await page.evaluate((selector, rows) => {
        const box = document.querySelector(selector);
        box.scrollTop += box.clientHeight;
        return document.querySelectorAll(rows).length;
      }, selector, rows);
      await nextFrame();
      const atEnd = await page.evaluate((selector) => {
        const box = document.querySelector(selector);
        return box.scrollTop + box.clientHeight >= box.scrollHeight - 1;
      }, selector);
      if (atEnd && now === seen) break;
      seen = now;
    }
    return page.$$eval(rows, (found) => found.map((n) => n.dataset.id));
  };
  const sameSet = (ids, set) => ids.length === set.size && ids.every((id) => set.has(id));
  const listedNear = await scrollThrough("#graph-nodes", "#graph-nodes li.graph-node");
  check(sameSet(listedNear, agentNear), `scrolling the node list lists each of the agent's ${agentNear.size} neighbours once: ` +
    `${listedNear.length} listed, ${new Set(listedNear).size} of them apart`);
  // A kind hidden and shown again there draws the neighbours again, and the
  // list keeps its rows where it is scrolled (at its end).
  const kindOfNode = new Map(chatWhole.nodes.map((n) => [n.id, n.kind]));
  const endKind = kindOfNode.get(listedNear.at(-1));
  const otherKind = [...new Set([...agentNear].map((id) => kindOfNode.get(id)))].find((k) => k !== endKind && k !== "agent");
  const rowsInSight = () => page.evaluate(() => {
    const list = document.getElementById("graph-nodes");
    list.scrollIntoView({ block: "nearest" });
    const box = list.getBoundingClientRect();
    return [0.25, 0.5, 0.75].map((f) => document.elementFromPoint(box.left + box.width / 2, box.top + box.height * f)?.closest("li.graph-node")
      ?.dataset.id || null);
  });
  const toggledInSight = [];
  for (let i = 0; i < 2; i++) {
    await page.click(`#graph-kinds input[value="${otherKind}"]`);
    await nextFrame();
    toggledInSight.push(await rowsInSight());
  }
  check(otherKind && toggledInSight.flat().every((id) => id && agentNear.has(id) && kindOfNode.get(id) !== otherKind),
    `hiding and showing ${otherKind} keeps the rows of the agent's list in sight: ${JSON.stringify(toggledInSight)}`);
  const drawnNear = await scrollThrough("#graph-view", "#graph-svg g.node");
  check(sameSet(drawnNear, agentNear), `scrolling the drawing draws each of the agent's ${agentNear.size} neighbours once: ` +
    `${drawnNear.length} drawn, ${new Set(drawnNear).size} of them apart`);
  // The edge list names the first 400 of the agent's edges and counts the others.
  const edgesNear = await scrollThrough("#graph-edges", "#graph-edges li.graph-edge");
  const edgeTail = await page.evaluate(() => ({ last: document.getElementById("graph-edges").lastElementChild.textContent,
    shown: Number((/ nodes and (\d+) of /.exec(document.getElementById("graph-counts").textContent) || [])[1]) }));
  check(edgeTail.shown > 400 && edgesNear.length === 400 && edgeTail.last.startsWith(`and ${edgeTail.shown - 400} more edges`),
    `scrolling the edge list lists the first 400 of the agent's edges: ${edgesNear.length} listed, ${JSON.stringify(edgeTail)}`);
  const nearLayout = await graphLayout(page);
  check(nearLayout.overlaps === 0 && nearLayout.outside === 0, `the agent's neighbours drawn: ${nearLayout.overlaps} overlaps, ` +
    `${nearLayout.outside} outside`);
  // The last of them in reading order: the last row of the last card.
  const lastDrawn = await page.evaluate(() => {
    const rows = [...document.querySelectorAll("#graph-svg g.node")].map((g) => [Number(g.dataset.card),
      Number(/,\s*([-\d.]+)\)/.exec(g.getAttribute("transform"))[1]), g.dataset.id]);
    rows.sort((a, b) => a[0] - b[0] || a[1] - b[1]);
    return rows.at(-1)[2];
  });
  // The way back: the whole drawing as drawn afresh, scrolled where it was.
  await page.$eval("#graph-back", (b) => b.click());
  await nextFrame();
  const backAt = await page.evaluate(() => [document.getElementById("graph-view").scrollTop, document.getElementById("graph-nodes").scrollTop]);
  check(JSON.stringify(backAt) === JSON.stringify(leftAt), `the way back scrolls the drawing and the list where they were: ` +
    `${JSON.stringify(backAt)}, left at ${JSON.stringify(leftAt)}`);
  check(sameDrawing(await drawingState(page), freshDrawing), "the way back from the agent shows the whole drawing as drawn afresh");
  // Clicked again, from the keyboard's End and Home in the drawing and in the list.
  await clickAgent();
  const keyed = [];
  for (const [box, what] of [["#graph-svg", "g.node"], ["#graph-nodes", "li.graph-node"]]) {
    await page.$eval(box, (n) => n.focus());
    for (const key of ["End", "Home"]) {
      await page.keyboard.press(key);
      await nextFrame();
      keyed.push(await page.evaluate((box, what) => {
        const active = document.querySelector(`${box} ${what}.active`);
        if (!active) return null;
        const a = active.getBoundingClientRect(), frame = (box === "#graph-svg" ? document.getElementById("graph-view")
          : document.querySelector(box)).getBoundingClientRect();
        return [active.dataset.id, a.top >= frame.top - 1 && a.bottom <= frame.bottom + 1,
          document.querySelector(box).getAttribute("aria-activedescendant") === active.id];
      }, box, what));
    }
  }
  const keyedWanted = [[lastDrawn, true, true], [agentId, true, true], [listedNear.at(-1), true, true], [listedNear[0], true, true]];
  check(JSON.stringify(keyed) === JSON.stringify(keyedWanted), `End and Home reach the last and first of the agent's neighbours, ` +
    `in sight: ${JSON.stringify(keyed)}, wanted ${JSON.stringify(keyedWanted)}`);
  // A speaker opened from the agent's neighbours, the drawing and the list
  // scrolled far down, is shown from its top, in sight.
  check(agentNear.has(speakerId), "a speaker is among the agent's neighbours");
  await page.evaluate(() => {
    document.getElementById("graph-view").scrollTop = 3000;
    document.getElementById("graph-nodes").scrollTop = 1500;
  });
  await nextFrame();
  await page.$eval(`#graph-nodes li[data-id="${speakerId}"]`, (li) => li.click()).catch(() => {});
  await nextFrame();
  const another = await page.evaluate(() => {
    const g = document.querySelector("#graph-svg g.node.focused"), view = document.getElementById("graph-view");
    const a = g ? g.getBoundingClientRect() : null, frame = view.getBoundingClientRect();
    return [g?.dataset.id, view.scrollTop, document.getElementById("graph-nodes").scrollTop,
      Boolean(a) && a.top >= frame.top && a.bottom <= frame.bottom, view.scrollHeight > 3000 + view.clientHeight];
  });
  check(JSON.stringify(another) === JSON.stringify([speakerId, 0, 0, true, true]),
    `a speaker opened from the agent's neighbours is shown from its top: ${JSON.stringify(another)}`);
  await page.$eval("#graph-back", (b) => b.click());
  await nextFrame();
  check(sameDrawing(await drawingState(page), freshDrawing), "the second way back shows the whole drawing as drawn afresh");
  phase("agent");
  // Without the details, the memories and the people: "Show all" loads what
  // they need, and the speakers keep their cards, with claims in them.
  await page.click("#graph-details-switch");
  const mainTimes = [];
  for (let i = 0; i < 3; i++) {
    await page.click("#graph-form button[type=submit]");
    await page.waitForFunction(() => document.getElementById("graph-all")?.hidden === false, { timeout: 20000 }).catch(() => {});
    mainTimes.push(await timeShowAll(page, chatMain));
  }
  withinTarget(mainTimes, 1500, `"Show all" at 300 memories, without the details`);
  const speakerCards = await page.evaluate((speakers) => speakers.map((name) => {
    const g = [...document.querySelectorAll("#graph-svg g.node[data-kind=entity]")].find((n) => n.querySelector("title").textContent.includes(": " + name + "\n"));
    if (!g) return { name, claims: 0 };
    const cards = new Set([g.dataset.card, ...[...document.querySelectorAll(`#graph-svg rect[data-owner="${g.dataset.id}"]`)].map((r) => r.dataset.card)]);
    const claims = [...document.querySelectorAll("#graph-svg g.node[data-kind=claim]")].filter((n) => cards.has(n.dataset.card)).length;
    return { name, claims };
  }), speakers);
  const peopleCounts = await page.$eval("#graph-counts", (n) => n.textContent);
  check(speakerCards.every((p) => p.claims >= 50), "each speaker has a card with their claims: " + JSON.stringify(speakerCards));
  check(!speakers.some((name) => /The lines of[^.]*/.exec(peopleCounts)?.[0].includes(name)),
    "no speaker loses their lines: " + JSON.stringify(peopleCounts));
  const mainDrawn = await graphLayout(page);
  check(mainDrawn.count === chatMain && mainDrawn.overlaps === 0,
    `the memories and people of 300 memories drawn: ${mainDrawn.count} of ${chatMain}, ${mainDrawn.overlaps} overlaps`);
  await screenshots(page, "chat-claims-entities");
  await page.click("#graph-details-switch");
  // Every page the dashboard asked for is under 300 KB.
  page.off("response", onPage);
  const sizes = await Promise.all(chatPages);
  const large = sizes.filter(([, size]) => size < 0 || size >= 300 * 1024);
  console.log(`pages of 300 memories: ${sizes.length}, the largest ${Math.max(...sizes.map(([, n]) => n))} bytes`);
  check(sizes.length >= 5 && large.length === 0, `pages of 300 KB or more (or unread): ${JSON.stringify(large)} of ${sizes.length}`);
  phase("speakers");
  // A search shows the claims it matched; its episodes are those of the matches.
  await page.type("#graph-query", "Kyoto");
  await page.click("#graph-form button[type=submit]");
  await page.waitForFunction(() => document.getElementById("graph-counts").textContent.includes("matches"), { timeout: 20000 })
    .catch(() => {});
  await showAll(page);
  const kyoto = await graphLayout(page);
  const kyotoTexts = chatTexts.filter((t) => t.includes("Kyoto"));
  const kyotoClaims = kyoto.labels.filter((l) => l.kind === "claim" && l.title.includes("Kyoto"));
  const kyotoEpisodes = kyoto.labels.filter((l) => l.kind === "episode");
  check(kyotoClaims.length >= kyotoTexts.length, `a search shows the claims it matched: ${kyotoClaims.length} of ${kyotoTexts.length}`);
  check(kyotoEpisodes.every((l) => l.title.includes("Kyoto")) && kyotoEpisodes.length <= kyotoTexts.length,
    `the search's episodes are about what it matched: ${kyotoEpisodes.filter((l) => !l.title.includes("Kyoto")).length} of ` +
    `${kyotoEpisodes.length} are not`);
  await page.$eval("#graph-query", (input) => { input.value = ""; });
  await page.click("#graph-form button[type=submit]");
  await page.waitForFunction(() => !document.getElementById("graph-counts").textContent.includes("matches"), { timeout: 20000 })
    .catch(() => {});
  phase("search");
  // The keyboard: from the graph's namespace field to the runs panel takes a
  // few Tabs (the drawing and the node list are one stop each), and Enter
  // opens the node the arrow keys are on, in the drawing and in the list.
  await page.focus("#graph-ns");
  const stops = [];
  for (let i = 0; i < 80; i++) {
    await page.keyboard.press("Tab");
    const at = await page.evaluate(() => document.activeElement.id || document.activeElement.tagName);
    stops.push(at);
    if (at === "runs-refresh") break;
  }
  check(stops.at(-1) === "runs-refresh" && stops.length <= 30 && stops.includes("graph-svg") && stops.includes("graph-nodes"),
    `${stops.length} Tabs from the graph's namespace field to the runs panel: ` + JSON.stringify(stops));
  phase("tabs");
  for (const [box, what] of [["#graph-svg", "g.node"], ["#graph-nodes", "li.graph-node"]]) {
    await page.$eval("#graph-back", (b) => b.click());
    await page.$eval(box, (n) => n.focus());
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("ArrowDown");
    const chosen = await page.$eval(`${box} ${what}.active`, (n) => n.dataset.id).catch(() => null);
    await page.keyboard.press("Enter");
    const opened = await page.evaluate(() => !document.getElementById("graph-focus").hidden &&
      document.querySelector("#graph-svg g.node.focused")?.dataset.id);
    check(chosen && opened === chosen, `Enter in ${box} opens the node the arrows are on: ${chosen} -> ${opened}`);
    // The keyboard stays in the box, now of the node's neighbours.
    const keyboardIn = await page.evaluate(() => document.activeElement.id);
    check("#" + keyboardIn === box, `after Enter the keyboard is in ${box}: ${keyboardIn}`);
  }
  await page.$eval("#graph-back", (b) => b.click());
  phase("arrows");
  // A narrow window: nothing scrolls sideways.
  await page.setViewport({ width: 400, height: 900 });
  await new Promise((r) => setTimeout(r, 400));
  const sideways = await page.evaluate(() => document.documentElement.scrollWidth);
  check(sideways <= 400, `the page is ${sideways} px wide in a 400 px window`);
  await page.setViewport({ width: 1280, height: 900 });
  check(drawnNodes(chatWhole, "sdk.chat").listedOwn === chatSize, `the listing of 300 memories: ${drawnNodes(chatWhole, "sdk.chat").listedOwn} of ${chatSize}`);

  phase("chat");
  // A store of a few thousand memories: the first page shows people, the
  // kind toggles count this namespace's nodes alone, "Show all" says how
  // many nodes it would load and loads them a page at a time as the node
  // list is scrolled (each step within 1 s), toggles take 200 ms (p90) on
  // what is loaded, and a person's details list their links a page at a
  // time, each reply under 300 KB.
  const LARGE = 3000;
  const crowd = ["Zoe Park", "Omar Haddad", "Lena Berg", "Ravi Iyer", "Mei Chen", "Tom Novak", "Ana Silva", "Kofi Mensah"];
  const sights = ["the harbour", "a bakery", "the old bridge", "a museum", "the station", "a market", "the castle", "a garden"];
  const startedLarge = Date.now();
  await rememberInBulk(ask, Array.from({ length: LARGE }, (_, i) =>
    `${crowd[i % 8]} visited ${sights[(i * 3) % 8]} with ${crowd[(i + 3) % 8]} on day ${i + 1}.`), "sdk.large");
  console.log(`${LARGE} memories stored in ${Date.now() - startedLarge} ms, in bulk`);
  const largeSize = namespaceSize("sdk.large");
  const largeMain = Number(sqlValue(`select count(*) from knowledge_nodes where ns = 'sdk.large' and kind in ('claim', 'event', 'relation', 'state', 'entity')`));
  const largeReplies = [];
  const onLarge = (r) => {
    if (!r.url().includes("/knowledge-graph/namespace") && !r.url().includes("/knowledge-node")) return;
    largeReplies.push(r.buffer().then((b) => [new URL(r.url()).pathname + new URL(r.url()).search, b.length], () => [r.url(), -1]));
  };
  page.on("response", onLarge);
  // (Without the details: "Show all" loads the memories and the people.)
  const detailsWere = await page.$eval("#graph-details-switch", (b) => b.checked);
  if (detailsWere) await page.click("#graph-details-switch");
  await page.$eval("#graph-ns", (input) => { input.value = "large"; });
  await page.click("#graph-form button[type=submit]");
  await page.waitForFunction(() => document.getElementById("graph-stored-ns").textContent.includes("sdk.large"), { timeout: 30000 });
  const firstRows = await page.$$eval("#graph-nodes li.graph-node", (k) => k.slice(0, 5).map((n) => n.dataset.kind));
  check(firstRows.length === 5 && firstRows.every((k) => k === "entity"), "the first page lists people first: " + JSON.stringify(firstRows));
  const toggleCounts = async () => page.$$eval("#graph-kinds label", (labels) => labels.map((l) => l.textContent.trim()));
  const overCounted = (labels) => labels.filter((t) => { const m = /\((\d+) of (\d+)/.exec(t); return m && Number(m[1]) > Number(m[2]); });
  check(overCounted(await toggleCounts()).length === 0, "a kind toggle counts more than the namespace holds: " + JSON.stringify(await toggleCounts()));
  // "Show all" pressed while the namespace's first page is still on its way
  // (held back here) waits for that page rather than failing.
  await page.setRequestInterception(true);
  let firstPageAsked;
  const firstPageSeen = new Promise((resolve) => { firstPageAsked = resolve; });
  const holdPages = (request) => {
    if (request.isInterceptResolutionHandled()) return;
    const url = request.url();
    if (!url.includes("/knowledge-graph/namespace")) return void request.continue().catch(() => {});
    if (!url.includes("limit=1&") && !url.endsWith("limit=1")) firstPageAsked();
    setTimeout(() => request.continue().catch(() => {}), 1000);
  };
  page.on("request", holdPages);
  await page.evaluate(() => {
    window.graphErrorsSeen = [];
    const box = document.getElementById("graph-error");
    new MutationObserver(() => { if (box.textContent) window.graphErrorsSeen.push(box.textContent); })
      .observe(box, { childList: true, characterData: true, subtree: true });
  });
  await page.click("#graph-form button[type=submit]");
  await firstPageSeen;
  await page.$eval("#graph-all", (b) => b.click());
  await page.waitForFunction(() => document.getElementById("graph-stored-ns").textContent.includes("sdk.large") &&
    document.querySelector("#graph-svg g.node"), { timeout: 30000 });
  await new Promise((r) => setTimeout(r, 1500));
  page.off("request", holdPages);
  await page.setRequestInterception(false);
  const earlyAll = await page.evaluate(() => window.graphErrorsSeen);
  check(earlyAll.length === 0, `"Show all" pressed before the first page came: ${JSON.stringify(earlyAll)}`);
  const offer = await page.$eval("#graph-all", (b) => ({ hidden: b.hidden, text: b.textContent }));
  const offered = Number((/\((\d+) more nodes, loaded as you scroll\)/.exec(offer.text) || [])[1]);
  check(!offer.hidden && offered > 0 && offered < largeMain, `"Show all" says how many nodes it would load: ${JSON.stringify(offer)} of ${largeMain}`);
  // A step: the click, then each scroll of the node list to its end, until
  // the next page is drawn.
  const step = (how) => page.evaluate(async (how) => {
    const count = () => document.querySelectorAll("#graph-svg g.node").length;
    const before = count(), t = performance.now();
    if (how === "click") document.getElementById("graph-all").click();
    else { const list = document.getElementById("graph-nodes"); list.scrollTop = list.scrollHeight; }
    for (;;) {
      await new Promise((r) => requestAnimationFrame(r));
      if (count() > before) { await new Promise((r) => setTimeout(r, 0)); return performance.now() - t; }
      if (performance.now() - t > 20000) return Infinity;
    }
  }, how);
  const steps = [await step("click")];
  for (let i = 0; i < 4; i++) steps.push(await step("scroll"));
  withinTarget(steps, 1000, `a step of "Show all" at ${LARGE} memories`);
  check(steps.every((t) => t < 1000 * TIMING_SLACK), `every step of "Show all" at ${LARGE} memories within 1 s: ${steps.map(Math.round)}`);
  const sentinel = await page.$eval("#graph-nodes-next", (n) => n.textContent).catch(() => "");
  check(/of the \d+ nodes left/.test(sentinel), "the node list says what is left to load: " + JSON.stringify(sentinel));
  check(overCounted(await toggleCounts()).length === 0, "a kind toggle over-counts after loading: " + JSON.stringify(await toggleCounts()));
  // Toggles on what is loaded, with the details on.
  await page.click("#graph-details-switch");
  const largeToggles = [];
  for (const kind of await page.$$eval("#graph-kinds input[type=checkbox]", (b) => b.map((x) => x.value))) {
    largeToggles.push(await timeClick(page, `#graph-kinds input[value="${kind}"]`));
    largeToggles.push(await timeClick(page, `#graph-kinds input[value="${kind}"]`));
  }
  // (Held to the target times the slack; the bench prints the p90 against the target itself.)
  withinTarget(largeToggles, 200, `a kind's toggle at ${LARGE} memories, with the details`);
  // Clicks on a person, with the details, and the way back after each.
  const someone = await page.evaluate((name) => [...document.querySelectorAll("#graph-svg g.node[data-kind=entity]")]
    .find((n) => n.querySelector("title").textContent.includes(": " + name + "\n"))?.dataset.id, crowd[1]);
  const largeClicks = [];
  for (let i = 0; someone && i < 5; i++) {
    largeClicks.push(await timeClick(page, `#graph-svg g.node[data-id="${someone}"] circle`));
    await page.$eval("#graph-back", (b) => b.click());
  }
  check(Boolean(someone), `${crowd[1]} is drawn with the details`);
  if (someone) withinTarget(largeClicks, 200, `a click on a person at ${LARGE} memories, with the details`, CLICK_SLACK);
  // A person named in many memories: their details count every link and list
  // them a page at a time.
  const person = await page.evaluate((name) => [...document.querySelectorAll("#graph-svg g.node[data-kind=entity]")]
    .find((n) => n.querySelector("title").textContent.includes(": " + name + "\n"))?.dataset.id, crowd[0]);
  check(Boolean(person), `${crowd[0]} is drawn`);
  if (person) {
    // Clicked where it is drawn, whatever else a large drawing places over
    // that point; its details may take a while on a loaded machine.
    await page.$eval(`#graph-svg g.node[data-id="${person}"] circle`,
      (c) => c.dispatchEvent(new MouseEvent("click", { bubbles: true })));
    await page.waitForFunction(() => document.querySelector("#graph-details .node-links li") &&
      document.getElementById("graph-links-more"), { timeout: 30000 }).catch(() => {});
    const listed = async () => page.$$eval("#graph-details .node-links li", (l) => l.length);
    const linksLine = await page.evaluate(() => [...document.querySelectorAll("#graph-details dt")].find((d) => d.textContent === "links")
      ?.nextElementSibling.textContent || "");
    const total = Number((/^(\d+) links/.exec(linksLine) || [])[1]);
    const firstListed = await listed();
    check(total > 500 && firstListed === 50, `a person's details count their links and list the first: ${JSON.stringify(linksLine)}, ${firstListed} listed`);
    const more = await page.$eval("#graph-links-more", (b) => b.textContent).catch(() => "");
    check(more === `${total - 50} more`, `the details offer the rest: ${JSON.stringify(more)}`);
    await page.$eval("#graph-links-more", (b) => b.click()).catch(() => {});
    await page.waitForFunction(() => document.querySelectorAll("#graph-details .node-links li").length > 50, { timeout: 30000 }).catch(() => {});
    check((await listed()) === 100, `"more" lists the next page of links: ${await listed()}`);
    // Without the details the pane says what the person says in sentences,
    // names and plain words: no trust, sorts of links, agent, keys, ids or
    // kinds; each memory linked to them listed once (a memory links to its
    // speaker as who says it and as whom it is about), the memories and
    // names listed counted in plain grammar, and no memory said to be not
    // loaded.
    await page.click("#graph-details-switch");
    await page.waitForFunction(() => !document.getElementById("graph-details-switch").checked &&
      !document.getElementById("graph-details").hidden, { timeout: 10000 }).catch(() => {});
    const { plainPane, plainLinks, plainRows, plainMore } = await page.$eval("#graph-details", (n) => ({ plainPane: n.innerText,
      plainLinks: [...n.querySelectorAll("dt")].find((d) => d.textContent === "links")?.nextElementSibling.textContent,
      plainRows: [...n.querySelectorAll(".node-links li")].map((li) => li.textContent),
      plainMore: document.getElementById("graph-links-more")?.textContent }));
    const systemWords = plainPane.match(/_|system\.nl|not loaded|\b(trust|semantic|facet|grounding|provenance|agents?|scope|compile|excerpt|claim|entity|kind)\b|\b(ent|clm|raw|span|prov|episode|value|agent):[0-9a-z]|sdk[.:]/g);
    const plainCounts = /^(\d+) memories(?: and (\d+) names?)? so far$/.exec(plainLinks || "");
    const plainListed = plainCounts ? Number(plainCounts[1]) + Number(plainCounts[2] || 0) : -1;
    check(!systemWords && plainPane.includes(crowd[0]) && !grammarFaults(plainPane).length,
      "without the details a person's pane reads in plain words: " + JSON.stringify({ systemWords, pane: plainPane.slice(0, 600) }));
    check(plainRows.length > 20 && new Set(plainRows).size === plainRows.length && plainListed === plainRows.length &&
      plainRows.length < 100 && plainMore === "Show more",
      "without the details a person's pane lists each memory once and counts them: " + JSON.stringify({ plainLinks, plainMore,
        rows: plainRows.length, distinct: new Set(plainRows).size, first: plainRows.slice(0, 3) }));
    await page.$eval("#graph-back", (b) => b.click());
  } else {
    await page.click("#graph-details-switch");
  }
  page.off("response", onLarge);
  const largeSizes = await Promise.all(largeReplies);
  const tooLarge = largeSizes.filter(([, size]) => size < 0 || size >= 300 * 1024);
  console.log(`replies at ${LARGE} memories: ${largeSizes.length}, the largest ${Math.max(...largeSizes.map(([, n]) => n))} bytes`);
  check(largeSizes.length >= 6 && tooLarge.length === 0, `replies of 300 KB or more at ${LARGE} memories: ${JSON.stringify(tooLarge)}`);
  check(largeSize > LARGE, `the namespace holds ${largeSize} nodes`);
  if (detailsWere) await page.click("#graph-details-switch");
  phase("large");
  // A benchmark run stored through the API is listed, and counted.
  await ask("POST", "/benchmark", JSON.stringify({ suite: "lossless", persist: true }));
  if (await page.$("#benchmarks-refresh")) await page.click("#benchmarks-refresh");
  await page.click("#stats-refresh");
  await page.waitForFunction(() => document.querySelector("#benchmarks li.benchmark") &&
    [...document.querySelectorAll("#stats dt")].some((n) => n.textContent === "benchmark runs" && n.nextElementSibling.textContent !== "0"),
  { timeout: 10000 }).catch(() => {});
  const bench = await page.$$eval("#benchmarks li.benchmark", (items) => items.map((n) => n.textContent));
  check(bench.length === 1 && bench[0].startsWith("Benchmark lossless") && bench[0].includes(" UTC"),
    "the stored benchmark run is listed in words: " + JSON.stringify(bench));
  const benchStat = await page.evaluate(() => {
    const dt = [...document.querySelectorAll("#stats dt")].find((n) => n.textContent === "benchmark runs");
    return dt ? dt.nextElementSibling.textContent : null;
  });
  check(benchStat === "1", "the statistics count benchmark runs: " + JSON.stringify(benchStat));

  phase("benchmark");
  // A page of another origin (another port of this host) writes with what
  // needs no preflight: text, untyped and form bodies by no-cors fetch,
  // beacons, and a form posted into a frame.
  const writers = ["/v1/memories", "/v1/memories/recall", "/v1/context", "/identity-merges/generate",
    "/identity-merges/merge:0/accept", "/identity-merges/merge:0/split", "/benchmark", "/compile",
    "/compile-dsl", "/context", "/lossless-compress", "/persist", "/chat", "/chat/stream"];
  const foreign = createServer((_req, res) => {
    res.writeHead(200, { "Content-Type": "text/html" });
    res.end("<!doctype html><title>elsewhere</title>");
  });
  await new Promise((resolve) => foreign.listen(0, "127.0.0.1", resolve));
  const statuses = [];
  try {
    const attacker = await browser.newPage();
    attacker.on("response", (r) => {
      if (r.url().startsWith(`http://localhost:${port}/`)) statuses.push([r.request().method(), r.url(), r.status()]);
    });
    await attacker.goto(`http://127.0.0.1:${foreign.address().port}/`);
    const sent = await attacker.evaluate(async (base, paths) => {
      const note = JSON.stringify({ text: "crosssitemarker planted", records: [{ id: "crosssitemarker" }],
        dsl: "crosssitemarker", query: "crosssitemarker", suite: "lossless", persist: true });
      let count = 0;
      for (const path of paths) {
        const url = base + path;
        const bodies = [note, new Blob([note]), new URLSearchParams({ text: note })];
        for (const body of bodies) {
          await fetch(url, { method: "POST", mode: "no-cors", body }).catch(() => {});
          count++;
        }
        if (navigator.sendBeacon(url, note)) count++;
      }
      const frame = document.createElement("iframe");
      frame.name = "sink";
      document.body.appendChild(frame);
      const form = document.createElement("form");
      form.method = "POST";
      form.action = base + "/v1/memories";
      form.target = "sink";
      form.enctype = "text/plain";
      const field = document.createElement("input");
      field.name = '{"text":"crosssitemarker form","x":"';
      field.value = '"}';
      form.appendChild(field);
      document.body.appendChild(form);
      const loaded = new Promise((resolve) => { frame.onload = resolve; });
      form.submit();
      await loaded;
      return count + 1;
    }, `http://localhost:${port}`, writers);
    for (let i = 0; i < 100 && statuses.length < sent; i++) await new Promise((r) => setTimeout(r, 50));
    check(statuses.length === sent, `every cross-site write was answered: ${statuses.length} of ${sent}`);
    const passed = statuses.filter(([, , status]) => status !== 403);
    check(passed.length === 0, "cross-site writes not refused: " + JSON.stringify(passed));
    await attacker.close();
  } finally {
    foreign.close();
  }
  // Nothing of the attempts is stored: no record found by search, no memory by recall.
  const plantedSearch = await ask("GET", "/search?query=crosssitemarker&budget=20");
  const recalled2 = await ask("POST", "/v1/memories/recall", JSON.stringify({ query: "crosssitemarker planted form" }));
  const planted = [...plantedSearch.candidates, ...recalled2.memories].filter((c) => JSON.stringify(c).includes("crosssitemarker"));
  check(planted.length === 0, "a cross-site write was stored: " + JSON.stringify(planted));

  // The dashboard, its own origin, still writes after the attempts.
  const before = await page.$eval("#remember-status", (n) => n.textContent);
  await page.evaluate(() => { document.getElementById("remember-text").value = ""; });
  await page.type("#remember-text", "Ada Lovelace wrote the first published program.");
  await page.click("#remember-form button[type=submit]");
  await page.waitForFunction((old) => {
    const t = document.getElementById("remember-status").textContent;
    return t !== old && t.startsWith("Remembered");
  }, { timeout: 10000 }, before);

  // The token lives only in page memory.
  const stored = await page.evaluate(() => [localStorage.length, sessionStorage.length, document.cookie]);
  check(stored[0] === 0 && stored[1] === 0 && stored[2] === "", "nothing stored by the page: " + JSON.stringify(stored));
  check(consoleErrors.length === 0, "console errors: " + JSON.stringify(consoleErrors));
  check(outside.length === 0, "requests outside the server: " + JSON.stringify(outside));

  // A server with a token, and a token it refuses: the page says it was
  // refused, not to paste one.
  const { proc: guarded, port: guardedPort } = await startServer("guarded.db",
    { VESK_API_TOKEN: "right-token-of-this-server-0123456789" });
  try {
    const other = await browser.newPage();
    await other.goto(`http://localhost:${guardedPort}/`, { waitUntil: "networkidle0" });
    await other.type("#token", "a-wrong-token");
    await other.click("#token-form button[type=submit]");
    await other.waitForFunction(() => document.getElementById("stats-error").textContent.includes("refused"), { timeout: 10000 })
      .catch(() => {});
    const refusedToken = await other.evaluate(() => ({ error: document.getElementById("stats-error").textContent,
      placeholder: document.getElementById("token").placeholder }));
    check(refusedToken.error.includes("refused the bearer token") && refusedToken.placeholder === "token refused",
      "a refused token is said to be refused: " + JSON.stringify(refusedToken));
    // The graph panel says so too; the right token then clears what was
    // said of the wrong one, and the field says it was taken.
    await other.click("#graph-form button[type=submit]");
    await other.waitForFunction(() => document.getElementById("graph-error").textContent.includes("refused"), { timeout: 10000 })
      .catch(() => {});
    const graphRefused = await other.$eval("#graph-error", (n) => n.textContent);
    await other.type("#token", "right-token-of-this-server-0123456789");
    await other.click("#token-form button[type=submit]");
    await other.waitForFunction(() => document.getElementById("token").placeholder === "token accepted", { timeout: 10000 })
      .catch(() => {});
    const accepted = await other.evaluate(() => ({ placeholder: document.getElementById("token").placeholder,
      errors: [...document.querySelectorAll(".error")].map((n) => n.textContent).filter((t) => t) }));
    check(graphRefused.includes("refused the bearer token") && accepted.placeholder === "token accepted" && accepted.errors.length === 0,
      "the right token clears the refusals: " + JSON.stringify({ graphRefused, accepted }));
    await other.close();
  } finally {
    guarded.kill("SIGTERM");
  }

  phase("token");
  await largeGraph(browser);
  await claimsFirst(browser);
  await agentLate(browser);
  phase("large graph");
  // The server stops: the badge follows what the page sees.
  child.kill("SIGTERM");
  await new Promise((resolve) => child.once("exit", resolve));
  await page.click("#stats-refresh");
  await page.waitForFunction(() => document.getElementById("health").textContent === "health: unreachable", { timeout: 10000 })
    .catch(() => {});
  const badge = await page.$eval("#health", (n) => n.textContent);
  check(badge === "health: unreachable", "the badge after the server stopped: " + JSON.stringify(badge));
  // The panels say the server cannot be reached, not the browser's words.
  await page.waitForFunction(() => document.getElementById("stats-error").textContent, { timeout: 10000 }).catch(() => {});
  const stopped = await page.$eval("#stats-error", (n) => n.textContent);
  check(stopped.includes("cannot be reached") && !stopped.includes("Failed to fetch"),
    "a panel after the server stopped: " + JSON.stringify(stopped));
} catch (error) {
  failed = true;
  console.error("FAIL: " + (error && error.stack || error));
} finally {
  if (browser) await browser.close();
  child.kill("SIGTERM");
  rmSync(work, { recursive: true, force: true });
}
if (failed) process.exit(1);
console.log("ok");
