// The VESK dashboard: a small client of the full edition's API routes.
// The bearer token lives only in this page's memory (a variable): it is never
// written to storage, a cookie or the address.
(function () {
  "use strict";

  let token = "";
  let eventTimer = null;
  let eventCursor = 0;

  const $ = (id) => document.getElementById(id);

  function showError(message) {
    $("error-line").textContent = message || "";
  }

  async function api(method, path, body) {
    const headers = {};
    if (token) headers["Authorization"] = "Bearer " + token;
    const init = { method, headers };
    if (body !== undefined) {
      headers["Content-Type"] = "application/json";
      init.body = JSON.stringify(body);
    }
    const response = await fetch(path, init);
    let data = null;
    const text = await response.text();
    try { data = text ? JSON.parse(text) : null; } catch (_) { data = { detail: text }; }
    if (!response.ok) {
      const detail = data && data.detail !== undefined ? data.detail : response.statusText;
      const error = new Error(response.status + ": " + (typeof detail === "string" ? detail : JSON.stringify(detail)));
      error.status = response.status;
      throw error;
    }
    return data;
  }

  function el(tag, text, cls) {
    const node = document.createElement(tag);
    if (text !== undefined) node.textContent = text;
    if (cls) node.className = cls;
    return node;
  }

  function clear(node) {
    while (node.firstChild) node.removeChild(node.firstChild);
  }

  function errorText(error) {
    return error.status === 401 ? "The server asks for a bearer token (paste it above)." : error.message;
  }

  // A user's action: it clears the last error, and shows its own until the
  // user acts again.
  async function guarded(action) {
    try {
      showError("");
      await action();
    } catch (error) {
      showError(errorText(error));
    }
  }

  // Work the page does by itself (following a run): it shows its errors but
  // never clears one, so an error of the user's last action stays readable.
  async function background(action) {
    try {
      await action();
    } catch (error) {
      showError(errorText(error));
    }
  }

  // ---- health and statistics
  async function refreshHealth() {
    const badge = $("health");
    try {
      const data = await api("GET", "/v1/health");
      badge.dataset.state = data.status;
      badge.textContent = "health: " + data.status + " (api " + data.api_version + ")";
    } catch (error) {
      badge.dataset.state = error.status === 503 ? "degraded" : "error";
      badge.textContent = "health: " + (error.status === 503 ? "degraded" : "unreachable");
    }
  }

  async function refreshStats() {
    const stats = await api("GET", "/stats");
    const list = $("stats");
    clear(list);
    const rows = [
      ["records", stats.total_records], ["namespaces", stats.namespaces], ["scopes", stats.scopes],
      ["vectors", stats.vector_entries], ["packs", stats.pack_entries], ["record edges", stats.edge_count],
      ["graph nodes", stats.knowledge_node_count], ["graph edges", stats.knowledge_edge_count],
      ["records today", stats.records_today],
    ];
    for (const [name, value] of rows) {
      list.appendChild(el("dt", name));
      list.appendChild(el("dd", value === undefined ? "-" : String(value)));
    }
  }

  // ---- remember and recall
  async function remember(event) {
    event.preventDefault();
    const text = $("remember-text").value;
    const namespace = $("remember-ns").value.trim() || "default";
    const data = await api("POST", "/v1/memories", { text, namespace });
    $("remember-status").textContent = "Stored (" + data.receipt_id + ") in " + data.namespace + ".";
    $("remember-text").value = "";
    await refreshStats();
  }

  function showMemories(items) {
    const list = $("recall-results");
    clear(list);
    if (!items.length) list.appendChild(el("li", "Nothing found.", "status"));
    for (const item of items) {
      const li = el("li");
      li.appendChild(el("span", Number(item.score).toFixed(3), "score"));
      li.appendChild(el("span", item.text, "memory-text"));
      if (item.ns) li.appendChild(el("span", item.ns, "memory-ns"));
      list.appendChild(li);
    }
  }

  // The memory text of a search record, as the public memory API reads it:
  // the first non-blank of these keys of its attrs.
  const TEXT_KEYS = ["content", "object", "summary", "label", "text"];
  function recordText(record) {
    const attrs = (record && record.attrs) || {};
    for (const key of TEXT_KEYS) {
      const value = attrs[key];
      if (typeof value === "string" && value.trim()) return value.trim();
    }
    return "";
  }

  function candidateText(candidate) {
    const found = [candidate.record].concat(candidate.evidence || []).map(recordText).find((t) => t);
    return found || candidate.record.id;
  }

  async function recall(event) {
    event.preventDefault();
    const query = $("recall-query").value;
    if ($("recall-all").checked) {
      const data = await api("GET", "/search?query=" + encodeURIComponent(query) + "&budget=10");
      showMemories(data.candidates.map((c) => ({ score: c.score, text: candidateText(c), ns: c.record.ns })));
      return;
    }
    const namespace = $("recall-ns").value.trim() || "default";
    const data = await api("POST", "/v1/memories/recall", { query, namespace, limit: 10 });
    showMemories(data.memories);
  }

  // ---- knowledge graph
  let graph = { nodes: [], edges: [] };
  const hiddenKinds = new Set();

  function drawGraph(nodes, edges) {
    const svg = $("graph-svg");
    clear(svg);
    const ns = "http://www.w3.org/2000/svg";
    const width = 600, height = 360, radius = Math.min(width, height) / 2 - 50;
    const place = new Map();
    nodes.forEach((node, i) => {
      const angle = (2 * Math.PI * i) / Math.max(nodes.length, 1);
      place.set(node.id, [width / 2 + radius * Math.cos(angle), height / 2 + radius * Math.sin(angle), Math.cos(angle)]);
    });
    for (const edge of edges) {
      const a = place.get(edge.source), b = place.get(edge.target);
      if (!a || !b) continue;
      const line = document.createElementNS(ns, "line");
      line.setAttribute("x1", a[0]); line.setAttribute("y1", a[1]);
      line.setAttribute("x2", b[0]); line.setAttribute("y2", b[1]);
      svg.appendChild(line);
    }
    for (const node of nodes) {
      const [x, y, outward] = place.get(node.id);
      const dot = document.createElementNS(ns, "circle");
      dot.setAttribute("cx", x); dot.setAttribute("cy", y); dot.setAttribute("r", 5);
      dot.dataset.kind = node.kind;
      const title = document.createElementNS(ns, "title");
      title.textContent = node.kind + ": " + node.label;
      dot.appendChild(title);
      svg.appendChild(dot);
      // Labels point away from the centre, so neighbours on the ring do not
      // write over each other.
      const label = document.createElementNS(ns, "text");
      label.setAttribute("x", x + (outward < 0 ? -8 : 8)); label.setAttribute("y", y + 3);
      label.setAttribute("text-anchor", outward < 0 ? "end" : "start");
      const text = String(node.label);
      label.textContent = text.length > 18 ? text.slice(0, 17) + "\u2026" : text;
      svg.appendChild(label);
    }
  }

  // The graph of the kinds the user keeps shown: their nodes, and the edges
  // between two shown nodes.
  function showGraph() {
    const nodes = graph.nodes.filter((n) => !hiddenKinds.has(n.kind));
    const shown = new Set(nodes.map((n) => n.id));
    const edges = graph.edges.filter((e) => shown.has(e.source) && shown.has(e.target));
    const labels = new Map(graph.nodes.map((n) => [n.id, n.label]));
    const nodeList = $("graph-nodes"), edgeList = $("graph-edges");
    clear(nodeList); clear(edgeList);
    if (!graph.nodes.length) nodeList.appendChild(el("li", "No nodes.", "status"));
    for (const node of nodes) nodeList.appendChild(el("li", node.label + " (" + node.kind + ")", "graph-node"));
    for (const edge of edges) {
      edgeList.appendChild(el("li", (labels.get(edge.source) || edge.source) + " " + (edge.predicate || edge.edge_kind) +
        " " + (labels.get(edge.target) || edge.target), "graph-edge"));
    }
    $("graph-counts").textContent = nodes.length + " of " + graph.nodes.length + " nodes, " + edges.length + " of " +
      graph.edges.length + " edges shown.";
    drawGraph(nodes, edges);
  }

  function showKindToggles() {
    const box = $("graph-kinds");
    clear(box);
    const kinds = [...new Set(graph.nodes.map((n) => n.kind))].sort();
    for (const kind of kinds) {
      const count = graph.nodes.filter((n) => n.kind === kind).length;
      const label = el("label", undefined, "kind-toggle");
      const box2 = el("input");
      box2.type = "checkbox";
      box2.value = kind;
      box2.checked = !hiddenKinds.has(kind);
      box2.addEventListener("change", () => {
        if (box2.checked) hiddenKinds.delete(kind); else hiddenKinds.add(kind);
        showGraph();
      });
      label.appendChild(box2);
      label.appendChild(document.createTextNode(" " + kind + " (" + count + ")"));
      box.appendChild(label);
    }
  }

  async function fetchGraph(namespace, query) {
    const params = new URLSearchParams();
    if (namespace) params.set("namespace", namespace);
    if (query) params.set("query", query);
    params.set("limit", "120");
    return api("GET", "/knowledge-graph?" + params.toString());
  }

  // Memories remembered through the form are stored under "sdk.<namespace>":
  // the field takes the namespace as typed there, and a stored namespace
  // (such as "sdk.work" or "local.default") as it is.
  async function loadGraph(event) {
    if (event) event.preventDefault();
    const typed = $("graph-ns").value.trim();
    const query = $("graph-query").value.trim();
    let stored = typed;
    let data;
    if (typed && !typed.startsWith("sdk.")) {
      data = await fetchGraph("sdk." + typed, query);
      if ((data.nodes || []).length) stored = "sdk." + typed;
      else data = await fetchGraph(typed, query);
    } else {
      data = await fetchGraph(typed, query);
    }
    graph = { nodes: data.nodes || [], edges: data.edges || [] };
    $("graph-stored-ns").textContent = typed
      ? "Stored namespace shown: " + stored + "."
      : "Every stored namespace shown.";
    showKindToggles();
    showGraph();
  }

  // ---- workspace runs and their events
  async function refreshRuns() {
    const data = await api("GET", "/workspace/runs?limit=50");
    const list = $("runs");
    clear(list);
    if (!data.runs.length) list.appendChild(el("li", "No runs yet.", "status"));
    for (const run of data.runs) {
      const li = el("li", run.run_id + " - " + run.status + " (" + run.created_at + ")", "run");
      li.addEventListener("click", () => guarded(() => followRun(run.run_id)));
      list.appendChild(li);
    }
  }

  async function pollEvents(runId) {
    const data = await api("GET", "/workspace/events?run_id=" + encodeURIComponent(runId) + "&after=" + eventCursor);
    for (const event of data.events) {
      $("events").appendChild(el("li", event.seq + " " + event.event_type + " " + JSON.stringify(event.payload)));
    }
    eventCursor = data.next_after;
  }

  async function followRun(runId) {
    if (eventTimer) clearInterval(eventTimer);
    eventCursor = 0;
    clear($("events"));
    $("events-title").textContent = "Events of " + runId;
    await pollEvents(runId);
    // New events of the run are picked up as they are appended.
    eventTimer = setInterval(() => background(() => pollEvents(runId)), 2000);
  }

  // ---- identity merges
  async function refreshMerges() {
    const data = await api("GET", "/identity-merges");
    const list = $("merges");
    clear(list);
    if (!data.merges.length) list.appendChild(el("li", "No merges.", "status"));
    for (const merge of data.merges) {
      const li = el("li", merge.alias_node_id + " -> " + merge.canonical_node_id + " [" + merge.status + "] ");
      for (const action of ["accept", "split"]) {
        const button = el("button", action, "secondary");
        button.type = "button";
        button.addEventListener("click", () => guarded(async () => {
          await api("POST", "/identity-merges/" + encodeURIComponent(merge.id) + "/" + action);
          await refreshMerges();
        }));
        li.appendChild(button);
      }
      list.appendChild(li);
    }
  }

  async function generateMerges() {
    const data = await api("POST", "/identity-merges/generate");
    const proposed = (data.proposed || []).length, conflicts = (data.conflicts || []).length;
    $("merges").dataset.examined = String(data.pairs_examined);
    $("merges-status").textContent = "Examined " + data.pairs_examined + " pair" + (data.pairs_examined === 1 ? "" : "s") +
      ": " + proposed + " merge" + (proposed === 1 ? "" : "s") + " proposed, " + conflicts + " conflict" +
      (conflicts === 1 ? "" : "s") + ".";
    await refreshMerges();
  }

  function refreshAll() {
    return Promise.all([refreshHealth(), guarded(refreshStats), guarded(refreshRuns), guarded(refreshMerges)]);
  }

  document.addEventListener("DOMContentLoaded", () => {
    $("token-form").addEventListener("submit", (event) => {
      event.preventDefault();
      token = $("token").value.trim();
      $("token").value = "";
      $("token").placeholder = token ? "token set for this page" : "only when the server has one";
      refreshAll();
    });
    $("remember-form").addEventListener("submit", (event) => guarded(() => remember(event)));
    $("recall-form").addEventListener("submit", (event) => guarded(() => recall(event)));
    $("graph-form").addEventListener("submit", (event) => guarded(() => loadGraph(event)));
    $("stats-refresh").addEventListener("click", () => guarded(refreshStats));
    $("runs-refresh").addEventListener("click", () => guarded(refreshRuns));
    $("merges-refresh").addEventListener("click", () => guarded(refreshMerges));
    $("merges-generate").addEventListener("click", () => guarded(generateMerges));
    refreshAll();
  });
})();
