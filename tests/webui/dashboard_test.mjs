// The dashboard in a real browser: Debian's chromium driven headless by
// puppeteer-core against vesk-server over a fresh database, doing what a user
// does. The page must load without a console error; a memory remembered
// through the form must come back from a recall and from a search of every
// namespace (as its text, not a record id); the graph panel must show the
// entities of a namespace as typed in the remember form, with node kinds that
// can be hidden and lists in scrolling boxes; proposing merges shows its
// count; a merge is accepted and split; and an error (a refused accept) stays
// on the page while a followed workspace run is polled.
// A page of another origin then tries every writing route with the requests
// a browser sends without asking (no-cors fetches, beacons, a form): each is
// refused and nothing is stored.
//   node tests/webui/dashboard_test.mjs <path to vesk-server>
// Exits 77 (skipped) when chromium or puppeteer-core is missing.
import { execFileSync, spawn } from "node:child_process";
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import { createServer, request as httpRequest } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";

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
const child = spawn(server, ["--port", "0", "--db", join(work, "vesk.db")], { env, stdio: ["ignore", "ignore", "pipe"] });
let stderr = "";
const port = await new Promise((resolve, reject) => {
  const timer = setTimeout(() => reject(new Error("server did not start: " + stderr)), 15000);
  child.stderr.on("data", (chunk) => {
    stderr += chunk;
    const m = /serving on http:\/\/127\.0\.0\.1:(\d+)/.exec(stderr);
    if (m) { clearTimeout(timer); resolve(Number(m[1])); }
  });
  child.on("exit", (code) => reject(new Error("server exited " + code + ": " + stderr)));
});

let browser;
let failed = false;
const check = (ok, message) => { if (!ok) { failed = true; console.error("FAIL: " + message); } };
try {
  browser = await puppeteer.launch({
    executablePath: chromium,
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage", "--no-first-run"],
  });
  const page = await browser.newPage();
  const consoleErrors = [];
  page.on("console", (msg) => { if (msg.type() === "error") consoleErrors.push(msg.text()); });
  page.on("pageerror", (err) => consoleErrors.push(String(err)));
  page.on("requestfailed", (req) => consoleErrors.push("request failed: " + req.url()));
  const outside = [];
  page.on("request", (req) => { if (!req.url().startsWith(`http://localhost:${port}/`) && !req.url().startsWith("data:")) outside.push(req.url()); });

  const response = await page.goto(`http://localhost:${port}/`, { waitUntil: "networkidle0" });
  check(response.status() === 200, "start page status " + response.status());
  await page.waitForFunction(() => document.getElementById("health").dataset.state === "ok", { timeout: 10000 });

  await page.type("#remember-text", "Marie Curie discovered polonium in Paris with Pierre Curie.");
  await page.click("#remember-form button[type=submit]");
  await page.waitForFunction(() => document.getElementById("remember-status").textContent.startsWith("Stored"), { timeout: 10000 });

  await page.type("#recall-query", "polonium");
  await page.click("#recall-form button[type=submit]");
  await page.waitForFunction(() => document.querySelectorAll("#recall-results .memory-text").length > 0, { timeout: 10000 });
  const recalled = await page.$$eval("#recall-results .memory-text", (nodes) => nodes.map((n) => n.textContent));
  check(recalled.some((t) => t.includes("polonium")), "recall shows the memory: " + JSON.stringify(recalled));

  await page.click("#graph-form button[type=submit]");
  await page.waitForFunction(() => document.querySelectorAll("#graph-nodes .graph-node").length > 0, { timeout: 10000 });
  const nodes = await page.$$eval("#graph-nodes .graph-node", (items) => items.map((n) => n.textContent));
  check(nodes.some((t) => t.includes("Marie Curie")), "graph lists the remembered entities: " + JSON.stringify(nodes));
  const circles = await page.$$eval("#graph-svg circle", (c) => c.length);
  check(circles === nodes.length, "graph drawing has one dot per node");

  // Search every namespace: the rows carry the memory text.
  await page.click("#recall-all");
  await page.click("#recall-form button[type=submit]");
  await page.waitForFunction(() => [...document.querySelectorAll("#recall-results .memory-text")]
    .some((n) => n.textContent.includes("polonium")), { timeout: 10000 }).catch(() => {});
  const searched = await page.$$eval("#recall-results .memory-text", (items) => items.map((n) => n.textContent));
  check(searched.some((t) => t.includes("polonium")), "search of every namespace shows the memory text: " + JSON.stringify(searched));
  check(!searched.some((t) => /^[a-z]+:/.test(t) && !t.includes(" ")), "search rows are not record ids: " + JSON.stringify(searched));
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
  const kinds = await page.$$eval("#graph-kinds input[type=checkbox]", (boxes) => boxes.map((b) => b.value));
  check(kinds.length > 0, "graph offers its node kinds to show or hide");
  if (kinds.length > 0) {
    const before = await page.$$eval("#graph-svg circle", (c) => c.length);
    const ofKind = await page.$$eval(`#graph-svg circle[data-kind="${kinds[0]}"]`, (c) => c.length);
    await page.click(`#graph-kinds input[value="${kinds[0]}"]`);
    const after = await page.$$eval("#graph-svg circle", (c) => c.length);
    const listed = await page.$$eval("#graph-nodes .graph-node", (items) => items.length);
    check(ofKind > 0 && after === before - ofKind && listed === after, `hiding kind ${kinds[0]} drops its ${ofKind} nodes: ${before} -> ${after}, listed ${listed}`);
    await page.click(`#graph-kinds input[value="${kinds[0]}"]`);
    check((await page.$$eval("#graph-svg circle", (c) => c.length)) === before, "showing the kind again restores its nodes");
  }
  const boxes = await page.$$eval("#graph-nodes, #graph-edges", (lists) => lists.map((l) => {
    const style = getComputedStyle(l);
    return [style.overflowY, l.getBoundingClientRect().height];
  }));
  check(boxes.every(([overflow, height]) => overflow === "auto" && height <= 400), "graph lists scroll in a box: " + JSON.stringify(boxes));

  // A workspace run and two entities that share an alias, written into the
  // database beside the server (the schema exists once the page has loaded).
  const db = join(work, "vesk.db");
  execFileSync("sqlite3", [db, `
    insert into workspace_run (run_id, created_at, ns, scope, metadata_json) values ('ws:browser', '2026-01-01T00:00:00+00:00', 'local.chat', 'thread', '{}');
    insert into workspace_event (run_id, seq, event_type, created_at, ns, scope, payload_json) values ('ws:browser', 1, 'message', '2026-01-01T00:00:00+00:00', 'local.chat', 'thread', '{"text": "first event"}');
    insert into knowledge_nodes (id, kind, label, ns, scope, status, confidence, created_at, updated_at, properties_json) values
      ('e:ada-1', 'entity', 'Ada', 'seed', 's', 'active', 1.0, 't', 't', '{}'),
      ('e:ada-2', 'entity', 'Ada L.', 'seed', 's', 'active', 1.0, 't', 't', '{}');
    insert into knowledge_node_terms (node_id, term, normalized_term, token, term_kind, ns, scope, source_record_id) values
      ('e:ada-1', 'ada', 'ada', 'ada', 'canonical', 'seed', 's', 'rec:a'),
      ('e:ada-2', 'ada', 'ada', 'ada', 'alias', 'seed', 's', 'rec:b');`]);

  // Follow the run: its events are polled every 2 s.
  await page.click("#runs-refresh");
  await page.waitForFunction(() => [...document.querySelectorAll("#runs .run")].some((n) => n.textContent.includes("ws:browser")), { timeout: 10000 });
  const runs = await page.$$("#runs .run");
  for (const run of runs) {
    if ((await run.evaluate((n) => n.textContent)).includes("ws:browser")) { await run.click(); break; }
  }
  await page.waitForFunction(() => document.querySelector("#events li") && document.querySelector("#events li").textContent.includes("first event"), { timeout: 10000 });

  // Propose merges: the count is shown; accept, then split the merge.
  await page.click("#merges-generate");
  await page.waitForFunction(() => document.getElementById("merges-status").textContent.startsWith("Examined"), { timeout: 10000 });
  const mergeStatus = await page.$eval("#merges-status", (n) => n.textContent);
  check(/Examined \d+ pairs?: [1-9]\d* merges? proposed/.test(mergeStatus), "propose merges shows its count: " + mergeStatus);
  const mergeAction = async (action, status) => {
    await page.evaluate((action) => {
      const li = [...document.querySelectorAll("#merges li")].find((n) => n.textContent.includes("e:ada-"));
      [...li.querySelectorAll("button")].find((b) => b.textContent === action).click();
    }, action);
    if (status) {
      await page.waitForFunction((status) => [...document.querySelectorAll("#merges li")]
        .some((n) => n.textContent.includes("e:ada-") && n.textContent.includes("[" + status + "]")), { timeout: 10000 }, status);
    }
  };
  await mergeAction("accept", "accepted");
  await mergeAction("split", "split");
  check((await page.$eval("#error-line", (n) => n.textContent)) === "", "accept and split leave no error");
  // Accepting a split merge is refused (409); the error outlives the polls
  // of the followed run.
  const errorsBefore = consoleErrors.length;
  await mergeAction("accept", null);
  await page.waitForFunction(() => document.getElementById("error-line").textContent.startsWith("409"), { timeout: 10000 });
  // The browser logs the refused request itself; that one is expected.
  const refused = consoleErrors.splice(errorsBefore).filter((e) => !e.includes("409 (Conflict)"));
  consoleErrors.push(...refused);
  await new Promise((resolve) => setTimeout(resolve, 4500));
  const errorLine = await page.$eval("#error-line", (n) => n.textContent);
  check(errorLine.startsWith("409"), "the refused accept stays shown while the run is followed: " + JSON.stringify(errorLine));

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
  const ask = (method, path, body) => new Promise((resolve, reject) => {
    const req = httpRequest({ host: "127.0.0.1", port, path, method,
      headers: body ? { "Content-Type": "application/json" } : {} }, (res) => {
      let text = "";
      res.on("data", (c) => { text += c; });
      res.on("end", () => resolve(JSON.parse(text)));
    });
    req.on("error", reject);
    req.end(body);
  });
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
    return t !== old && t.startsWith("Stored");
  }, { timeout: 10000 }, before);

  // The token lives only in page memory.
  const stored = await page.evaluate(() => [localStorage.length, sessionStorage.length, document.cookie]);
  check(stored[0] === 0 && stored[1] === 0 && stored[2] === "", "nothing stored by the page: " + JSON.stringify(stored));
  check(consoleErrors.length === 0, "console errors: " + JSON.stringify(consoleErrors));
  check(outside.length === 0, "requests outside the server: " + JSON.stringify(outside));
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
