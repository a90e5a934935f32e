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

  async function guarded(action) {
    try {
      showError("");
      await action();
    } catch (error) {
      showError(error.status === 401 ? "The server asks for a bearer token (paste it above)." : error.message);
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
      list.appendChild(li);
    }
  }

  async function recall(event) {
    event.preventDefault();
    const query = $("recall-query").value;
    if ($("recall-all").checked) {
      const data = await api("GET", "/search?query=" + encodeURIComponent(query) + "&budget=10");
      showMemories(data.candidates.map((c) => ({
        score: c.score,
        text: [c.record.content, c.record.object, c.record.summary, c.record.label, c.record.text, c.record.id]
          .find((v) => typeof v === "string" && v.trim()) || "",
      })));
      return;
    }
    const namespace = $("recall-ns").value.trim() || "default";
    const data = await api("POST", "/v1/memories/recall", { query, namespace, limit: 10 });
    showMemories(data.memories);
  }

  // ---- knowledge graph
  function drawGraph(nodes, edges) {
    const svg = $("graph-svg");
    clear(svg);
    const ns = "http://www.w3.org/2000/svg";
    const width = 600, height = 360, radius = Math.min(width, height) / 2 - 40;
    const place = new Map();
    nodes.forEach((node, i) => {
      const angle = (2 * Math.PI * i) / Math.max(nodes.length, 1);
      place.set(node.id, [width / 2 + radius * Math.cos(angle), height / 2 + radius * Math.sin(angle)]);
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
      const [x, y] = place.get(node.id);
      const dot = document.createElementNS(ns, "circle");
      dot.setAttribute("cx", x); dot.setAttribute("cy", y); dot.setAttribute("r", 5);
      const title = document.createElementNS(ns, "title");
      title.textContent = node.kind + ": " + node.label;
      dot.appendChild(title);
      svg.appendChild(dot);
      const label = document.createElementNS(ns, "text");
      label.setAttribute("x", x + 7); label.setAttribute("y", y + 3);
      label.textContent = String(node.label).slice(0, 24);
      svg.appendChild(label);
    }
  }

  async function loadGraph(event) {
    if (event) event.preventDefault();
    const params = new URLSearchParams();
    const namespace = $("graph-ns").value.trim();
    const query = $("graph-query").value.trim();
    if (namespace) params.set("namespace", namespace);
    if (query) params.set("query", query);
    params.set("limit", "120");
    const data = await api("GET", "/knowledge-graph?" + params.toString());
    const nodes = data.nodes || [], edges = data.edges || [];
    const labels = new Map(nodes.map((n) => [n.id, n.label]));
    const nodeList = $("graph-nodes"), edgeList = $("graph-edges");
    clear(nodeList); clear(edgeList);
    if (!nodes.length) nodeList.appendChild(el("li", "No nodes.", "status"));
    for (const node of nodes) nodeList.appendChild(el("li", node.label + " (" + node.kind + ")", "graph-node"));
    for (const edge of edges) {
      edgeList.appendChild(el("li", (labels.get(edge.source) || edge.source) + " " + (edge.predicate || edge.edge_kind) +
        " " + (labels.get(edge.target) || edge.target)));
    }
    drawGraph(nodes, edges);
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
    eventTimer = setInterval(() => guarded(() => pollEvents(runId)), 2000);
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
    showError("");
    $("merges").dataset.examined = String(data.pairs_examined);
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
