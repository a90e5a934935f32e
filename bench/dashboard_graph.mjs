// The dashboard's graph panel in a real browser (Debian's chromium, headless,
// driven by puppeteer-core) against vesk-server over a fresh database: the
// time of a kind's toggle and of a click on a node, from the click until the
// frame that shows the new drawing is painted, with the details on, at 300
// memories (one request each, a conversation of two speakers) and at 3,000
// memories (stored in bulk, loaded as far as "Show all" and four scrolls of
// the node list take it), and the way back to the whole graph after each
// click. Printed for each: the p90 and median of the tries, the p90
// against the target of 200 ms (a ratio of 1 or less meets it), and
// the part of the time spent in the page's script (the rest is the
// browser's style, layout and paint). Beside them, the toggles with the
// details off (the panel's lighter drawing) and an empty frame (a click on
// nothing), measured in the same run, so a loaded machine shows as such.
//   node bench/dashboard_graph.mjs <path to vesk-server> [--profile]
// With --profile, the functions of the page's script that take the most time
// over the toggles and clicks at 300 memories are printed (a CPU profile
// read through the DevTools protocol), and with --synthetic those of the
// steps of loading from 15,000 nodes on.
// Then "Show all" over a namespace of 26,120 nodes (6,000 people, 120 places,
// 20,000 memories, every other one about the same person, a speaker of a
// conversation) served page by page by a stand-in server
// (tests/webui/graph_stub.mjs): whether a click after "Show all" loads
// anything before the user scrolls (it must not), each step of loading as
// the node list is scrolled to its end, up to 17,500 nodes and more (the
// first and the last steps against the target of 1 s: the cost of a step
// must not grow with what is loaded), then at that size the toggles, the
// clicks (p90 against 200 ms), the way back (against 500 ms), the frames
// of scrolling the drawing, and how much of the drawing's window is blank
// after a scroll. With --synthetic, only this part (no vesk-server needed).
// Printed at the end of it: the last loading steps over the first (about 1
// when a step costs what it adds), and the p90 of a click with 17,500 nodes
// loaded (on people, the speaker, a claim and a place, from the drawing and
// from the node list) and of the first click after the last step. With --before
// <git revision>, the page of that revision (its webui folder) is measured
// the same way first, in the same browser, and the two are printed side by
// side.
// With --store <path> --namespace <ns>, the same "Show all", loading steps,
// clicks and way back over that namespace of a store (a copy: the server may
// upgrade it once and fills what it keeps beside it), served by vesk-server
// started over it, measured once the server is idle; with --port <n> instead
// of the path of the server, by the vesk-server already serving on that port.
// (Only this part is run; the nodes clicked in the list are the first of each
// kind at five places of the list, from its top to its end, the nodes
// --click <id,...> names, and with --store the namespace's three best linked
// people, read from the store by sqlite3.) --cores <list>
// names the cores the server started is pinned to (0,1 unless told).
// Exits 77 when chromium or puppeteer-core is missing.
import { execFileSync, spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { availableParallelism, tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { askServer, rememberInBulk } from "../tests/webui/server_requests.mjs";
import { startGraphStub } from "../tests/webui/graph_stub.mjs";

const server = process.argv[2];
const profile = process.argv.includes("--profile");
// With --small, only the 300 memories.
const small = process.argv.includes("--small");
const syntheticOnly = process.argv.includes("--synthetic");
const beforeAt = process.argv.indexOf("--before");
const beforeRev = beforeAt > 0 ? process.argv[beforeAt + 1] : null;
const option = (name) => { const at = process.argv.indexOf(name); return at > 0 ? process.argv[at + 1] : null; };
const store = option("--store"), storeNs = option("--namespace"), runningPort = option("--port");
const cores = option("--cores") || "0,1";
// With --profile, the steps of loading profiled: from 15,000 nodes on, or over
// the range --profile-steps <from>-<to> names (in nodes loaded).
const [profileFrom, profileTo] = (option("--profile-steps") || "15000-").split("-").map((n, i) => Number(n || (i ? Infinity : 15000)));
if ((store || runningPort) && !storeNs) {
  console.log("usage: node bench/dashboard_graph.mjs <path to vesk-server> --store <path> --namespace <ns> [--cores <list>]\n" +
    "   or: node bench/dashboard_graph.mjs --port <port of a running vesk-server> --namespace <ns>");
  process.exit(2);
}
const storeOnly = Boolean(storeNs);
const chromium = ["/usr/bin/chromium", "/usr/bin/chromium-browser"].find((p) => existsSync(p));
let puppeteer;
try {
  puppeteer = (await import("puppeteer-core")).default;
} catch (_) {
  console.log("puppeteer-core not installed");
  process.exit(77);
}
if (!chromium || (!server && !syntheticOnly && !runningPort) || server === "--synthetic") {
  if (!chromium) console.log("chromium not installed");
  else if (!syntheticOnly) console.log("usage: node bench/dashboard_graph.mjs <path to vesk-server> [--profile] [--small] [--synthetic] [--cores <list>]\n" +
    "   or: node bench/dashboard_graph.mjs <path to vesk-server> --store <path> --namespace <ns> [--click <id,...>] [--profile [--profile-steps <from>-<to>]]");
  if (!chromium || !syntheticOnly) process.exit(chromium ? 2 : 77);
}
const TARGET_MS = 200;

const work = mkdtempSync(join(tmpdir(), "vesk-dashboard-bench-"));
const env = { ...process.env };
for (const name of ["VESK_API_TOKEN", "VESK_API_RATE_LIMIT", "VESK_API_RATE_LIMIT_PER_MINUTE"]) delete env[name];
// The page of this source tree (not the copy a build lays out beside the
// server), or the folder VESK_WEBUI_DIR names (another version, to compare).
if (!env.VESK_WEBUI_DIR) env.VESK_WEBUI_DIR = join(dirname(fileURLToPath(import.meta.url)), "..", "webui");
// The server on two cores, as on a small host, when taskset is there.
const taskset = ["/usr/bin/taskset", "/bin/taskset"].find((p) => existsSync(p));
const twoCores = taskset && availableParallelism() >= 2;
const args = ["--port", "0", "--db", store || join(work, "vesk.db")];
const child = syntheticOnly || runningPort ? null : spawn(twoCores ? taskset : server, twoCores ? ["-c", cores, server, ...args] : args, { env,
  stdio: ["ignore", "ignore", "pipe"] });
const port = runningPort ? Number(runningPort) : syntheticOnly ? 0 : await new Promise((resolve, reject) => {
  let stderr = "";
  const timer = setTimeout(() => reject(new Error("server did not start: " + stderr)), store ? 600000 : 15000);
  child.stderr.on("data", (chunk) => {
    stderr += chunk;
    const m = /serving on http:\/\/127\.0\.0\.1:(\d+)/.exec(stderr);
    if (m) { clearTimeout(timer); resolve(Number(m[1])); }
  });
  child.on("exit", (code) => reject(new Error("server exited " + code + ": " + stderr)));
});

const ask = (method, path, body) => askServer(port, method, path, body);

// A server started over a store may upgrade it and fill what it keeps beside
// it for a while after it serves: the measures wait until it is idle (under
// 5% of a core over 5 s, as /proc counts its time).
if (child && store && existsSync(`/proc/${child.pid}/stat`)) {
  const { readFileSync } = await import("node:fs");
  const cpu = () => readFileSync(`/proc/${child.pid}/stat`, "utf8").split(") ")[1].split(" ").slice(11, 13).reduce((a, b) => a + Number(b), 0);
  const started = Date.now();
  for (;;) {
    const before = cpu();
    await new Promise((r) => setTimeout(r, 5000));
    const used = (cpu() - before) / 100;
    if (used < 0.25 || Date.now() - started > 600000) break;
  }
  console.log(`the server over ${store} was idle ${Math.round((Date.now() - started) / 1000)} s after it served`);
}

// A click (or none) until the next frame is painted, in ms; and the part of
// it the page's own handlers took (the click is handled as it is sent).
// With `untilDetails`, also until the pane of the node clicked shows what the
// server tells of it (its links counted): `details`.
function timeClick(page, selector, untilDetails = false) {
  return page.evaluate(async (selector, untilDetails) => {
    const target = selector ? document.querySelector(selector) : null;
    if (selector && !target) return { total: Infinity, script: Infinity, details: Infinity };
    const t = performance.now();
    if (target) target.dispatchEvent(new MouseEvent("click", { bubbles: true }));
    const script = performance.now() - t;
    await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
    const total = performance.now() - t;
    if (!untilDetails) return { total, script };
    const told = () => [...document.querySelectorAll("#graph-details dt")].some((dt) => dt.textContent === "links" &&
      !dt.nextElementSibling.textContent.includes("reading them"));
    while (!told() && performance.now() - t < 20000) await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
    return { total, script, details: told() ? performance.now() - t : Infinity };
  }, selector, untilDetails);
}

const quantile = (values, q) => {
  const sorted = values.slice().sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * q))];
};
function report(what, tries, target) {
  const totals = tries.map((t) => t.total), scripts = tries.map((t) => t.script);
  const p90 = quantile(totals, 0.9);
  console.log(`${what}: p90 ${Math.round(p90)} ms, median ${Math.round(quantile(totals, 0.5))} ms, script p90 ` +
    `${Math.round(quantile(scripts, 0.9))} ms, ${tries.length} tries (${totals.map(Math.round)})` + (target ? `; p90 / ${target} ms = ${(p90 / target).toFixed(2)}` : ""));
  return p90;
}

async function showAll(page) {
  if (await page.evaluate(() => document.getElementById("graph-all")?.hidden === false)) await page.click("#graph-all");
  await page.waitForFunction(() => document.getElementById("graph-all")?.hidden !== false, { timeout: 60000 }).catch(() => {});
}
async function load(page, typed) {
  await page.$eval("#graph-ns", (input, typed) => { input.value = typed; }, typed);
  // (The line that names the namespace is written again once it is loaded.)
  await page.$eval("#graph-stored-ns", (line) => { line.textContent = ""; });
  await page.click("#graph-form button[type=submit]");
  await page.waitForFunction((typed) => document.getElementById("graph-stored-ns").textContent.includes("sdk." + typed),
    { timeout: 30000 }, typed);
}
const details = (page, on) => page.evaluate((on) => {
  const box = document.getElementById("graph-details-switch");
  if (box.checked !== on) box.click();
}, on);

// Each kind's toggle off and on again, `rounds` times.
async function toggles(page, rounds) {
  const out = [];
  const kinds = await page.$$eval("#graph-kinds input[type=checkbox]", (b) => b.map((x) => x.value));
  for (let r = 0; r < rounds; r++) {
    for (const kind of kinds) {
      out.push(await timeClick(page, `#graph-kinds input[value="${kind}"]`));
      out.push(await timeClick(page, `#graph-kinds input[value="${kind}"]`));
    }
  }
  return out;
}
// A click on each of the given nodes (by id), and the way back after each
// (timed into `backs`).
const backs = [];
async function clicks(page, ids, rounds) {
  const out = [];
  for (let r = 0; r < rounds; r++) {
    for (const id of ids) {
      out.push(await timeClick(page, `#graph-svg g.node[data-id="${id}"] circle`));
      // (The details of the node are read meanwhile; the way back waits for them.)
      await new Promise((resolve) => setTimeout(resolve, 150));
      backs.push(await timeClick(page, "#graph-back"));
    }
  }
  return out;
}
// The nodes a user clicks: the agent, the best linked person, a claim and an
// episode.
const clickTargets = (page) => page.evaluate(() => {
  const nodes = [...document.querySelectorAll("#graph-svg g.node")];
  const first = (kind) => nodes.find((g) => g.dataset.kind === kind)?.dataset.id;
  return [first("agent"), first("entity"), first("claim"), first("episode")].filter(Boolean);
});

// Where the browser's own time goes over a round of toggles: the own time
// of each event of the page's main thread (its length less that of the
// events inside it).
async function traceToggles(page, what) {
  await page.tracing.start({ categories: ["devtools.timeline", "blink", "v8.execute"] });
  await toggles(page, 1);
  ownTimes(JSON.parse(Buffer.from(await page.tracing.stop()).toString()), `the toggles at ${what}`);
}
function ownTimes(trace, what) {
  const main = trace.traceEvents.find((e) => e.name === "thread_name" && e.args.name === "CrRendererMain");
  const events = trace.traceEvents.filter((e) => e.ph === "X" && main && e.tid === main.tid && e.pid === main.pid && e.dur)
    .sort((a, b) => a.ts - b.ts || b.dur - a.dur);
  const sums = new Map(), stack = [];
  for (const e of events) {
    while (stack.length && stack.at(-1).ts + stack.at(-1).dur <= e.ts) stack.pop();
    if (stack.length) sums.set(stack.at(-1).name, (sums.get(stack.at(-1).name) || 0) - e.dur / 1000);
    sums.set(e.name, (sums.get(e.name) || 0) + e.dur / 1000);
    stack.push(e);
  }
  console.log(`trace of ${what} (own time of each event, ms):`);
  for (const [name, ms] of [...sums.entries()].sort((a, b) => b[1] - a[1]).slice(0, 15)) console.log(`  ${ms.toFixed(1).padStart(8)}  ${name}`);
}

// "Show all" over the stand-in's namespace of 26,120 nodes, without the
// details (as a reader opens it).
// With `source` ({ port, typed }), the same over the namespace "sdk.<typed>"
// of the server on that port.
async function synthetic(browser, webuiDir = env.VESK_WEBUI_DIR, label = "synthetic", source = null) {
  const stub = source ? null : await startGraphStub({ webuiDir, speaker: true });
  const typed = source ? source.typed : "big";
  const out = {};
  console.log = ((print) => (line, ...rest) => print(typeof line === "string" ? line.replace(/^synthetic/, label) : line, ...rest))(print);
  const page = await browser.newPage();
  try {
    await page.setViewport({ width: 1280, height: 900 });
    page.on("pageerror", (err) => console.log("page error: " + err));
    // (The pages a real server is asked for are counted as the page asks.)
    const askedOfServer = [];
    if (source) page.on("request", (request) => askedOfServer.push(new URL(request.url()).pathname));
    await page.goto(`http://127.0.0.1:${source ? source.port : stub.port}/`, { waitUntil: "networkidle0" });
    const frames = [];
    for (let i = 0; i < 20; i++) frames.push(await timeClick(page, null));
    report("synthetic: an empty frame", frames);
    await load(page, typed);
    const pagesAsked = () => (source ? askedOfServer : stub.asked).filter((p) => p.startsWith("/knowledge-graph/namespace")).length;
    // The nodes loaded, as the counts line says them.
    const loaded = () => page.evaluate(() => Number((/ (\d+) loaded;/.exec(document.getElementById("graph-counts").textContent) || [])[1]) ||
      Number((/^(\d+) of /.exec(document.getElementById("graph-counts").textContent) || [])[1]) || 0);
    // A step: "Show all" or a scroll of the node list to its end, until the
    // counts line says more nodes are loaded and that frame is painted.
    const step = (how) => page.evaluate(async (how) => {
      const count = () => { const t = document.getElementById("graph-counts").textContent;
        return Number((/ (\d+) loaded;/.exec(t) || [])[1]) || Number((/^(\d+) of /.exec(t) || [])[1]) || 0; };
      const before = count(), t = performance.now();
      if (how === "click") document.getElementById("graph-all").click();
      else { const list = document.getElementById("graph-nodes"); list.scrollTop = list.scrollHeight; }
      for (;;) {
        await new Promise((r) => requestAnimationFrame(r));
        if (count() > before) { await new Promise((r) => setTimeout(r, 0)); return { total: performance.now() - t, script: 0 }; }
        if (performance.now() - t > 20000) return { total: Infinity, script: 0 };
      }
    }, how);
    await step("click");
    // A click on a person right after "Show all", then three seconds
    // without a scroll: no page may be asked for. (Then the namespace is
    // loaded afresh for the steps.)
    const person = await page.evaluate(() => document.querySelector("#graph-svg g.node[data-kind=entity]")?.dataset.id);
    const before = pagesAsked(), loadedBefore = await loaded();
    await timeClick(page, `#graph-svg g.node[data-id="${person}"] circle`);
    await new Promise((r) => setTimeout(r, 3000));
    const idle = pagesAsked() - before;
    await timeClick(page, "#graph-back");
    console.log(`synthetic: a click after "Show all", then 3 s without scrolling: ${idle} pages asked for ` +
      `(${loadedBefore} nodes loaded before, ${await loaded()} after; 0 is right)`);
    await load(page, typed);
    const steps = [await step("click")];
    // (With --profile, the steps from 15,000 nodes on are profiled.)
    let stepCdp = null;
    while ((await loaded()) < 17500 && steps.length < 200) {
      if (stepCdp && !stepCdp.stopped && (await loaded()) >= profileTo) {
        if (source) ownTimes(JSON.parse(Buffer.from(await page.tracing.stop()).toString()), `the steps from ${profileFrom} to ${profileTo} nodes`);
        profiles.push([`steps from ${profileFrom} to ${profileTo} nodes`, (await stepCdp.send("Profiler.stop")).profile]);
        stepCdp.stopped = true;
      }
      if (profile && !stepCdp && (await loaded()) >= profileFrom) {
        // (Over a store, the browser's own events are traced too.)
        if (source) await page.tracing.start({ categories: ["devtools.timeline", "blink", "v8.execute"] });
        stepCdp = await page.target().createCDPSession();
        await stepCdp.send("Profiler.enable");
        await stepCdp.send("Profiler.setSamplingInterval", { interval: 200 });
        await stepCdp.send("Profiler.start");
      }
      const t = await step("scroll");
      t.loaded = await loaded();
      steps.push(t);
      if (!Number.isFinite(t.total)) break;
    }
    if (stepCdp && !stepCdp.stopped && source) ownTimes(JSON.parse(Buffer.from(await page.tracing.stop()).toString()), `the steps from ${profileFrom} nodes`);
    if (stepCdp && !stepCdp.stopped) profiles.push([`steps from ${profileFrom} nodes`, (await stepCdp.send("Profiler.stop")).profile]);
    // The first click after the last step, on a node it brought (the node
    // list is where the last scroll left it, at its end).
    const lastRow = await page.evaluate(() => [...document.querySelectorAll("#graph-nodes li.graph-node")].pop()?.dataset.id);
    const firstClick = await timeClick(page, `#graph-nodes li.graph-node[data-id="${lastRow}"]`);
    await new Promise((resolve) => setTimeout(resolve, 150));
    await timeClick(page, "#graph-back");
    const totals = steps.map((t) => t.total);
    const firstFive = totals.slice(1, 6), lastFive = totals.slice(-5);
    const mean = (v) => v.reduce((a, b) => a + b, 0) / v.length;
    out.steps = mean(lastFive) / mean(firstFive);
    // (And from 7,000 nodes on: pages of claims drawn near the window only,
    // as at the end; the pages before bring people and places, unlinked.)
    const large = steps.filter((t) => t.loaded >= 7000).map((t) => t.total);
    out.largeSteps = mean(large.slice(-5)) / mean(large.slice(0, 5));
    out.slowest = Math.max(...totals);
    out.firstClick = firstClick.total;
    console.log(`synthetic: ${steps.length} steps of "Show all" to ${await loaded()} nodes: the first five scrolls ` +
      `${firstFive.map(Math.round)} ms, the last five ${lastFive.map(Math.round)} ms, the slowest ${Math.round(Math.max(...totals))} ms; ` +
      `last / first = ${out.steps.toFixed(2)}; from 7,000 nodes on the first five ${large.slice(0, 5).map(Math.round)} ms, ` +
      `last / first = ${out.largeSteps.toFixed(2)}; slowest / 1000 ms = ${(Math.max(...totals) / 1000).toFixed(2)}; ` +
      `the first click after the last step ${Math.round(firstClick.total)} ms` +
      (source ? `; "Show all" itself ${Math.round(totals[0])} ms, the last step ${Math.round(totals.at(-1))} ms` : ""));
    if (source) console.log(`${label}: every step (ms@nodes loaded after it): ` + steps.map((t) => Math.round(t.total) + "@" + (t.loaded || "")).join(" "));
    console.log(`synthetic: ${await page.$$eval("#graph-svg g.node", (g) => g.length)} node elements in the drawing, ` +
      `${await page.$$eval("#graph-nodes li", (l) => l.length)} rows in the node list`);
    // Scrolling the drawing: a frame per scroll of 600 px, and the part of
    // the window left blank (points of the window on no card).
    await page.$eval("#graph-view", (v) => { v.scrollIntoView({ block: "start" }); v.scrollTop = 0; });
    const scrolls = [], blank = [];
    for (let i = 0; i < 30; i++) {
      scrolls.push(await page.evaluate(async () => {
        const view = document.getElementById("graph-view"), t = performance.now();
        view.scrollTop += 600;
        await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
        return { total: performance.now() - t, script: 0 };
      }));
      blank.push(await page.evaluate(() => {
        const view = document.getElementById("graph-view"), box = view.getBoundingClientRect();
        let off = 0, all = 0;
        for (let x = 0.1; x < 1; x += 0.2) {
          for (let y = 0.1; y < 1; y += 0.2) {
            const top = box.top + Math.max(0, box.height * y), left = box.left + box.width * x;
            if (top > window.innerHeight) continue;
            all++;
            const hit = document.elementFromPoint(left, top);
            if (!hit || !hit.closest(".card-box")) off++;
          }
        }
        return all ? off / all : 0;
      }));
    }
    report("synthetic at 17,500: a frame of scrolling the drawing by 600 px", scrolls, TARGET_MS);
    console.log(`synthetic at 17,500: the window of the drawing blank after a scroll: mean ${(mean(blank) * 100).toFixed(0)}%, ` +
      `worst ${(Math.max(...blank) * 100).toFixed(0)}% (the end of the drawing has little on it)`);
    await page.$eval("#graph-view", (v) => { v.scrollTop = 0; });
    const toggled = [];
    for (let r = 0; r < 3; r++) {
      for (const kind of ["entity", "claim"]) {
        toggled.push(await timeClick(page, `#graph-kinds input[value="${kind}"]`));
        toggled.push(await timeClick(page, `#graph-kinds input[value="${kind}"]`));
      }
    }
    report("synthetic at 17,500: a kind's toggle", toggled, TARGET_MS);
    const targets = await page.evaluate((withMore) => {
      const nodes = [...document.querySelectorAll("#graph-svg g.node")];
      const first = (kind, not) => nodes.find((g) => g.dataset.kind === kind && g.dataset.id !== not)?.dataset.id;
      const someone = first("entity");
      return [someone, first("claim"), first("entity", someone), ...(withMore ? [first("agent"), first("episode")] : [])].filter(Boolean);
    }, Boolean(source));
    if (source) console.log(`${label} at 17,500: the nodes drawn at the top clicked: ${targets.join(", ")}`);
    const drawnClicks = await clicks(page, targets, 3);
    report("synthetic at 17,500: a click on a node drawn at the top (" + targets.length + " nodes)", drawnClicks, TARGET_MS);
    // A place (linked to a hundred claims), the speaker (to thousands) and a
    // claim, each clicked in the node list where it is scrolled to (the list
    // holds the rows near its window: one row of 22 px per node, in the
    // order loaded). These are the same nodes whatever the page's layout.
    const listed = [];
    if (source) {
      // Over a store: at the top of the list, a quarter, half and three
      // quarters down, and at its end, the first row of each kind there.
      const rows = await page.$$eval("#graph-nodes li.graph-node", (l) => l.length);
      const all = await loaded();
      for (const part of [0, 0.25, 0.5, 0.75, 1]) {
        await page.$eval("#graph-nodes", (list, at) => { list.scrollTop = Math.max(0, at * 22 - 100); }, Math.floor(part * all));
        await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0))));
        const here = await page.$$eval("#graph-nodes li.graph-node", (l) => {
          const box = document.getElementById("graph-nodes").getBoundingClientRect(), kinds = new Map();
          for (const li of l) {
            const r = li.getBoundingClientRect();
            if (r.bottom > box.top && r.top < box.bottom && !kinds.has(li.dataset.kind)) kinds.set(li.dataset.kind, [li.dataset.id, li.textContent.trim().slice(0, 60)]);
          }
          return [...kinds.entries()];
        });
        for (const [kind, [id, text]] of here) {
          const tries = [];
          for (let r = 0; r < 2; r++) {
            tries.push(await timeClick(page, `#graph-nodes li.graph-node[data-id="${id}"]`));
            await new Promise((resolve) => setTimeout(resolve, 150));
            backs.push(await timeClick(page, "#graph-back"));
            await page.$eval("#graph-nodes", (list, at) => { list.scrollTop = Math.max(0, at * 22 - 100); }, Math.floor(part * all));
            await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0))));
          }
          listed.push(...tries);
          console.log(`${label} at 17,500: a click in the list at ${part * 100}% (${rows} rows held): ${kind} ${id} "${text}": ` +
            `${tries.map((t) => Math.round(t.total))} ms`);
        }
      }
    }
    // The nodes named (over a store: also its three best linked people),
    // found in the list by scrolling it, each opened three times (the first
    // reads its details from the server, the others from the page's cache).
    const named = source ? [...source.click] : [];
    if (source && store && existsSync("/usr/bin/sqlite3")) {
      named.push(...execFileSync("/usr/bin/sqlite3", ["-readonly", store, "select dst_id from knowledge_edges where ns = '" +
        storeNs.replace(/'/g, "''") + "' and dst_id like 'ent:%' group by dst_id order by count(*) desc limit 3"]).toString().split("\n").filter(Boolean));
    }
    for (const id of named) {
      const at = await page.evaluate(async (id) => {
        const list = document.getElementById("graph-nodes");
        for (let top = 0; top < list.scrollHeight; top += 880) {
          list.scrollTop = top;
          await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
          const li = [...list.querySelectorAll("li.graph-node")].find((l) => l.dataset.id === id);
          if (li) { li.scrollIntoView({ block: "center" }); return top; }
        }
        return -1;
      }, id);
      if (at < 0) { console.log(`${label} at 17,500: ${id} is not among the nodes loaded`); continue; }
      const tries = [];
      for (let r = 0; r < 3; r++) {
        await page.$eval(`#graph-nodes li.graph-node[data-id="${id}"]`, (li) => li.scrollIntoView({ block: "center" })).catch(() => {});
        await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0))));
        tries.push(await timeClick(page, `#graph-nodes li.graph-node[data-id="${id}"]`, true));
        tries.at(-1).links = await page.evaluate(() => [...document.querySelectorAll("#graph-details dt")]
          .find((dt) => dt.textContent === "links")?.nextElementSibling.textContent || "");
        await new Promise((resolve) => setTimeout(resolve, 150));
        backs.push(await timeClick(page, "#graph-back"));
      }
      listed.push(...tries);
      const links = tries[0].links;
      console.log(`${label} at 17,500: a click in the list on ${id} (row ${Math.round(at / 22)}..., ${links}): ` +
        `${tries.map((t) => Math.round(t.total))} ms; its details shown after ${tries.map((t) => Math.round(t.details))} ms`);
    }
    for (const [prefix, at] of source ? [] : [["ent:l0_", 6000], ["ent:p0_", 0], ["clm:m0_", 6120]]) {
      await page.$eval("#graph-nodes", (list, at) => { list.scrollTop = Math.max(0, at * 22 - 100); }, at);
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0))));
      for (let r = 0; r < 3; r++) {
        listed.push(await timeClick(page, `#graph-nodes li[data-id^="${prefix}"]`));
        await new Promise((resolve) => setTimeout(resolve, 150));
        backs.push(await timeClick(page, "#graph-back"));
      }
    }
    out.listClick = report("synthetic at 17,500: a click on a node of the list (a place, the speaker, a claim)", listed, TARGET_MS);
    out.click = report("synthetic at 17,500: a click on a node, all of the above", [...drawnClicks, ...listed], TARGET_MS);
    report("synthetic at 17,500: the way back to the whole graph after each click", backs.splice(0), 500);
    console.log(`synthetic: loading steps last / first = ${out.steps.toFixed(2)}, from 7,000 nodes on ${out.largeSteps.toFixed(2)} ` +
      `(about 1 or less: a step costs what it adds); ` +
      `a click with 17,500 loaded: p90 ${Math.round(out.click)} ms, p90 / ${TARGET_MS} ms = ${(out.click / TARGET_MS).toFixed(2)}`);
  } finally {
    console.log = print;
    await page.close();
    if (stub) await stub.close();
  }
  return out;
}
const print = console.log;

let browser;
let cdp = null;
const profiles = [];
try {
  browser = await puppeteer.launch({ executablePath: chromium, headless: true,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking",
      "--disable-component-update", "--disable-sync", "--disable-dev-shm-usage", "--user-data-dir=" + join(work, "profile")] });
  const empty = [];
  if (!syntheticOnly && !storeOnly) {
  const page = await browser.newPage();
  await page.setViewport({ width: 1280, height: 900 });
  page.on("pageerror", (err) => console.log("page error: " + err));
  await page.goto(`http://localhost:${port}/`, { waitUntil: "networkidle0" });

  const speakers = ["Tomas", "Ines"];
  const cities = ["Porto", "Lisbon", "Kyoto", "Oslo", "Madrid", "Vienna"];
  const doings = ["booked a hotel in", "found a cheap flight to", "read a guide about", "wants to see the museums of",
    "asked friends about", "made a budget for the trip to", "learned a few words for", "saved photos of"];
  for (let i = 0; i < 300; i++) {
    const text = `${speakers[i % 2]} ${doings[Math.floor(i / 2) % doings.length]} ${cities[Math.floor(i / 16) % cities.length]} on day ${i + 1}.`;
    const stored = await ask("POST", "/v1/memories", JSON.stringify({ text, namespace: "chat" }));
    if (!stored.receipt_id) throw new Error("remember failed: " + JSON.stringify(stored).slice(0, 300));
  }
  const crowd = ["Zoe Park", "Omar Haddad", "Lena Berg", "Ravi Iyer", "Mei Chen", "Tom Novak", "Ana Silva", "Kofi Mensah"];
  const sights = ["the harbour", "a bakery", "the old bridge", "a museum", "the station", "a market", "the castle", "a garden"];
  if (!small) await rememberInBulk(ask, Array.from({ length: 3000 }, (_, i) =>
    `${crowd[i % 8]} visited ${sights[(i * 3) % 8]} with ${crowd[(i + 3) % 8]} on day ${i + 1}.`), "sdk.large");

  for (let i = 0; i < 20; i++) empty.push(await timeClick(page, null));
  report("an empty frame", empty);

  // 300 memories, every node loaded.
  await details(page, true);
  await load(page, "chat");
  await showAll(page);
  const drawn = await page.$$eval("#graph-svg g.node", (g) => g.length);
  console.log(`300 memories: ${drawn} nodes drawn with the details`);
  if (profile) {
    cdp = await page.target().createCDPSession();
    await cdp.send("Profiler.enable");
    await cdp.send("Profiler.setSamplingInterval", { interval: 200 });
    await cdp.send("Profiler.start");
  }
  report("300 memories, details on: a kind's toggle", await toggles(page, 2), TARGET_MS);
  if (cdp) {
    profiles.push(["toggles", (await cdp.send("Profiler.stop")).profile]);
    await traceToggles(page, "300 memories");
  }
  const targets = await clickTargets(page);
  if (cdp) await cdp.send("Profiler.start");
  report("300 memories, details on: a click on a node (agent, person, claim, episode)", await clicks(page, targets, 3), TARGET_MS);
  if (cdp) profiles.push(["clicks", (await cdp.send("Profiler.stop")).profile]);
  report("300 memories, details on: the way back to the whole graph after each click", backs.splice(0), TARGET_MS);
  await details(page, false);
  await load(page, "chat");
  await showAll(page);
  report("300 memories, details off: a kind's toggle", await toggles(page, 2));
  await details(page, true);

  // 3,000 memories: the first page, "Show all" and four scrolls, without the
  // details (as a reader opens it), then the details on over what is loaded.
  if (!small) {
    await details(page, false);
    await load(page, "large");
    await showAll(page);
    for (let i = 0; i < 4; i++) {
      const before = await page.$$eval("#graph-svg g.node", (g) => g.length);
      await page.$eval("#graph-nodes", (list) => { list.scrollTop = list.scrollHeight; });
      await page.waitForFunction((n) => document.querySelectorAll("#graph-svg g.node").length > n, { timeout: 30000 }, before)
        .catch(() => {});
    }
    await details(page, true);
    const drawnLarge = await page.$$eval("#graph-svg g.node", (g) => g.length);
    console.log(`3000 memories: ${drawnLarge} nodes drawn with the details`);
    report("3000 memories, details on: a kind's toggle", await toggles(page, 1), TARGET_MS);
    if (profile) await traceToggles(page, "3000 memories");
    report("3000 memories, details on: a click on a node (agent, person, claim, episode)",
      await clicks(page, await clickTargets(page), 2), TARGET_MS);
    report("3000 memories, details on: the way back to the whole graph after each click", backs.splice(0), TARGET_MS);
  }
  await page.close();
  }
  if (storeOnly) await synthetic(browser, env.VESK_WEBUI_DIR, "store " + storeNs, { port, typed: storeNs.replace(/^sdk\./, ""),
    click: (option("--click") || "").split(",").filter(Boolean) });
  else if (beforeRev) {
    // The page of the revision named, laid out beside this tree's.
    const dir = join(work, "webui-before");
    mkdirSync(dir);
    for (const file of ["dashboard.html", "dashboard.js", "dashboard.css"]) {
      writeFileSync(join(dir, file), execFileSync("git", ["show", `${beforeRev}:webui/${file}`],
        { cwd: join(dirname(fileURLToPath(import.meta.url)), ".."), maxBuffer: 1 << 26 }));
    }
    const before = await synthetic(browser, dir, "before (" + beforeRev + ")");
    // (With --profile, the profile printed is this tree's.)
    profiles.length = 0;
    const after = await synthetic(browser, env.VESK_WEBUI_DIR, "after");
    console.log(`before ${beforeRev} / after: loading steps last / first ${before.steps.toFixed(2)} / ${after.steps.toFixed(2)}, ` +
      `from 7,000 nodes on ${before.largeSteps.toFixed(2)} / ${after.largeSteps.toFixed(2)}; ` +
      `the slowest step ${Math.round(before.slowest)} / ${Math.round(after.slowest)} ms; a click with 17,500 loaded p90 ` +
      `${Math.round(before.click)} / ${Math.round(after.click)} ms (after / before = ${(after.click / before.click).toFixed(2)}), ` +
      `of the same nodes in the list ${Math.round(before.listClick)} / ${Math.round(after.listClick)} ms (after / before = ` +
      `${(after.listClick / before.listClick).toFixed(2)}); ` +
      `the first click after the last step ${Math.round(before.firstClick)} / ${Math.round(after.firstClick)} ms`);
  } else await synthetic(browser);

  // The functions that took the most of the page's time.
  for (const [what, prof] of profiles) {
    const self = new Map();
    const byId = new Map(prof.nodes.map((n) => [n.id, n]));
    const dt = prof.timeDeltas;
    prof.samples.forEach((id, i) => {
      const n = byId.get(id), f = n.callFrame;
      const key = (f.functionName || "(anonymous)") + " " + (f.url ? f.url.split("/").pop() + ":" + (f.lineNumber + 1) : "");
      self.set(key, (self.get(key) || 0) + (dt[i] || 0) / 1000);
    });
    const top = [...self.entries()].sort((a, b) => b[1] - a[1]).slice(0, 25);
    console.log(`profile of the ${what} (self time, ms):`);
    for (const [key, ms] of top) console.log(`  ${ms.toFixed(1).padStart(8)}  ${key}`);
  }
} finally {
  if (browser) await browser.close();
  if (child) child.kill();
  rmSync(work, { recursive: true, force: true });
}
