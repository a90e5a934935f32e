// The VESK dashboard: a small client of the full edition's API routes.
// The bearer token lives only in this page's memory (a variable): it is never
// written to storage, a cookie or the address.
(function () {
  "use strict";

  let token = "";
  let eventTimer = null;
  let eventCursor = 0;

  const $ = (id) => document.getElementById(id);

  // Errors are shown where the user acted: the error element of the panel
  // (or of the row) whose control failed, scrolled into view when the user's
  // own action failed (never for the page's own work, which would pull the
  // page away from where the user reads).
  function showError(target, message, reveal) {
    const box = typeof target === "string" ? $(target) : target;
    if (!box) return;
    box.textContent = message || "";
    if (message && reveal && box.scrollIntoView) box.scrollIntoView({ block: "nearest" });
  }

  async function api(method, path, body) {
    const headers = {};
    if (token) headers["Authorization"] = "Bearer " + token;
    const init = { method, headers };
    if (body !== undefined) {
      headers["Content-Type"] = "application/json";
      init.body = JSON.stringify(body);
    }
    let response;
    try {
      response = await fetch(path, init);
    } catch (_) {
      // The server cannot be reached: the badge says so at once, and the
      // panel says it in words rather than the browser's.
      showHealth("error", "health: unreachable");
      throw new Error(UNREACHABLE);
    }
    // An answer after the badge said unreachable: read the health again.
    if ($("health").dataset.state === "error" && path !== "/v1/health") refreshHealth();
    let data = null;
    const text = await response.text();
    try { data = text ? JSON.parse(text) : null; } catch (_) { data = { detail: text }; }
    // A write refused for a full disk: the badge says so at once (the
    // health route says degraded from then on), not at its next reading.
    if (response.status === 507 || (data && typeof data.detail === "string" && data.detail.startsWith(DISK_FULL))) diskFull();
    if (response.status === 401) tokenSeen(false);
    else if (response.ok && token && path !== "/v1/health") tokenSeen(true);
    if (!response.ok) {
      const error = new Error(refusalText(response, data));
      error.status = response.status;
      throw error;
    }
    return data;
  }

  // What a refused request says, in words: the server's message; for a
  // request whose fields failed their checks, each field with what it needs
  // (never the input, which may be as long as the field refused); without a
  // message, the status.
  function refusalText(response, data) {
    const detail = data && data.detail !== undefined ? data.detail : null;
    if (typeof detail === "string" && detail.trim()) return shortText(detail.trim(), 300);
    if (Array.isArray(detail) && detail.length) {
      const field = (loc) => {
        const name = Array.isArray(loc) && loc.length ? String(loc[loc.length - 1]) : "";
        return name && name !== "body" ? name : "the request";
      };
      return shortText(detail.map((item) => field(item && item.loc) + ": " + String((item && item.msg) || "is refused"))
        .join("; "), 300);
    }
    if (response.status >= 500) return "The server failed to answer (" + response.status + "); see its log.";
    return "The server refused the request (" + response.status + (response.statusText ? " " + response.statusText : "") + ").";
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

  const UNREACHABLE = "The server cannot be reached: it may have stopped, or the address has changed.";
  const REFUSED_TOKEN = "The server refused the bearer token given for this page; paste the right one above.";
  const ASKS_TOKEN = "The server asks for a bearer token (paste it above).";

  function errorText(error) {
    if (error.status !== 401) return error.message;
    return token ? REFUSED_TOKEN : ASKS_TOKEN;
  }

  // The token field and the panels follow what the server last said of the
  // token: refused, or taken (which clears every panel's word that it was
  // refused or missing).
  function tokenSeen(accepted) {
    if (!token) return;
    $("token").placeholder = accepted ? "token accepted" : "token refused";
    if (!accepted) return;
    for (const box of document.querySelectorAll(".error")) {
      if (box.textContent === REFUSED_TOKEN || box.textContent === ASKS_TOKEN) box.textContent = "";
    }
  }

  // A user's action: it clears the error of its own control, and shows its
  // own there until the user acts on that control again.
  async function guarded(target, action, reveal = true) {
    try {
      showError(target, "");
      await action();
    } catch (error) {
      showError(target, errorText(error), reveal);
    }
  }

  // Work the page does by itself (following a run): it shows its errors in
  // its own place and never clears one, so an error stays readable.
  async function background(target, action) {
    try {
      await action();
    } catch (error) {
      showError(target, errorText(error));
    }
  }

  // ---- health and statistics
  function showHealth(state, text) {
    const badge = $("health");
    badge.dataset.state = state;
    badge.textContent = text;
  }

  // The server's words for a write refused because the disk is full.
  const DISK_FULL = "Insufficient storage";
  // Each change of the badge is numbered: a reading of the health route
  // asked for before the latest full disk was seen is not shown (it would
  // say "ok" of the time before).
  let healthSerial = 0;
  function diskFull() {
    healthSerial++;
    showHealth("degraded", "health: degraded (the disk holding the store is full)");
  }

  // The badge is read at load, when a token is set, every few seconds, and
  // whenever a request of the page fails to reach the server or reaches it
  // again after that; a reply that says the disk is full sets it at once.
  async function refreshHealth() {
    const asked = healthSerial;
    try {
      const data = await api("GET", "/v1/health");
      if (asked === healthSerial) showHealth(data.status, "health: " + data.status + " (api " + data.api_version + ")");
    } catch (error) {
      if (asked !== healthSerial && error.status) return;
      if (error.status === 503) showHealth("degraded", "health: degraded");
      else if (!error.status) showHealth("error", "health: unreachable");
      else showHealth("error", "health: " + error.message);
    }
  }

  async function refreshStats() {
    const stats = await api("GET", "/stats");
    const list = $("stats");
    clear(list);
    const rows = [
      ["records", stats.total_records], ["namespaces", stats.namespaces], ["scopes", stats.scopes],
      ["vectors", stats.vector_entries], ["packs", stats.pack_entries], ["record edges", stats.edge_count],
      ["graph nodes", stats.knowledge_node_count], ["graph episodes", (stats.knowledge_graph || {}).episode_count],
      ["graph edges", stats.knowledge_edge_count],
      ["records today", stats.records_today], ["benchmark runs", stats.benchmark_runs],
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
    $("remember-status").textContent = "";
    const data = await api("POST", "/v1/memories", { text, namespace });
    const status = $("remember-status");
    status.textContent = "Remembered in namespace " + data.namespace + ": \u201c" + shortText(text.trim(), 80) +
      "\u201d. Recall or search it below.";
    status.title = "receipt " + data.receipt_id;
    $("remember-text").value = "";
    await refreshStats();
  }

  // Memories remembered through the form are stored under "sdk.<namespace>";
  // the page names such a namespace as the user types it ("home"), and any
  // other stored namespace as it is.
  const SDK_PREFIX = "sdk.";
  function typedNamespace(stored) {
    return stored.startsWith(SDK_PREFIX) && stored.length > SDK_PREFIX.length ? stored.slice(SDK_PREFIX.length) : stored;
  }

  function showMemories(items) {
    const list = $("recall-results");
    clear(list);
    if (!items.length) list.appendChild(el("li", "Nothing found.", "status"));
    for (const item of items) {
      const li = el("li");
      li.appendChild(el("span", Number(item.score).toFixed(3), "score"));
      li.appendChild(el("span", item.text, "memory-text"));
      if (item.ns) {
        const ns = el("span", typedNamespace(item.ns), "memory-ns");
        ns.dataset.stored = item.ns;
        ns.title = "stored namespace " + item.ns;
        li.appendChild(ns);
      }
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
  let byId = new Map();
  // The namespace shown, a page at a time: what to ask for, the counts of
  // the whole namespace and where the next page starts (null: all loaded);
  // null for the sample of every namespace.
  let listing = null;
  // Source record id to its words, for episodes whose source is not loaded.
  let sourceTexts = new Map();
  const hiddenKinds = new Set();
  // What a notes user reads first: what the memories say and who or what
  // they are about. Where each memory came from (its episode, source,
  // evidence span, value, provenance and the agent that wrote it) is shown
  // with the "details" switch.
  const MAIN_KINDS = new Set(["claim", "event", "relation", "state", "entity"]);
  let withDetails = false;
  // The drawing and the lists are laid out with every kind the details
  // switch allows; a kind the user hides is hidden where it is drawn and
  // listed (a style sheet of the hidden kinds), so that a toggle repaints
  // the rows of one kind instead of laying out the whole graph again.
  const kindAllowed = (kind) => withDetails || MAIN_KINDS.has(kind);
  const kindShown = (kind) => !hiddenKinds.has(kind) && kindAllowed(kind);
  let hiddenSheet = null;
  function hideKinds() {
    if (!hiddenSheet && !hiddenKinds.size) return;
    if (!hiddenSheet) {
      hiddenSheet = document.createElement("style");
      hiddenSheet.id = "graph-hidden-kinds";
      document.head.appendChild(hiddenSheet);
    }
    // A drawn node and its list row carry their kind; a line and an edge's
    // row the kinds of their two ends. In the drawing they keep their
    // places (nothing is laid out again), in the lists their rows close up
    // (to no height: taking hundreds of rows out of the page's layout and
    // back costs many times more).
    const rules = [...hiddenKinds].sort().map((kind) => {
      const v = '"' + CSS.escape(kind) + '"';
      return ".drawing .node[data-kind=" + v + "], .drawing path[data-from=" + v + "], .drawing path[data-to=" + v +
        "] { visibility: hidden; }\n.node-list li[data-kind=" + v + "], .edge-list li[data-from=" + v +
        "], .edge-list li[data-to=" + v + "] { visibility: hidden; height: 0; margin: 0; overflow: hidden; " +
        "contain-intrinsic-block-size: 0; }";
    });
    const text = rules.join("\n");
    if (hiddenSheet.textContent !== text) hiddenSheet.textContent = text;
    // A card whose every row is hidden is hidden with them (in its place,
    // like them: taking it out of the page would cost its rows' layout).
    // (The cards out of sight are brought up to date when they are shown,
    // and so is a card drawn again: the cards are read again only when the
    // kinds hidden changed since.)
    if (shownLayer.hiddenKey === text) return;
    for (const el of shownLayer.cardEls) hideCard(el);
    shownLayer.hiddenKey = text;
  }
  function hideCard(el) {
    const hide = el.kinds.size > 0 && [...el.kinds].every((kind) => hiddenKinds.has(kind));
    if (el.hidden !== hide) { el.div.classList.toggle("out-of-sight", hide); el.hidden = hide; }
  }
  let focusId = null;

  // Kinds in the order a reader wants them: what a memory says first, the
  // bookkeeping of where it came from last.
  const KIND_ORDER = ["claim", "entity", "episode", "source", "evidence", "value", "provenance", "agent"];
  const kindRank = (kind) => {
    const i = KIND_ORDER.indexOf(kind);
    return i < 0 ? KIND_ORDER.length : i;
  };
  const textOf = (value) => (typeof value === "string" && value.trim() ? value.trim() : "");
  const attrsOf = (node) => {
    const attrs = node.properties && node.properties.attrs;
    return attrs && typeof attrs === "object" ? attrs : {};
  };

  // "2026-12-16T11:05:48+00:00" reads "2026-12-16 11:05:48 UTC".
  function readableTime(value) {
    const t = textOf(value);
    const m = /^(\d{4}-\d{2}-\d{2})[T ](\d{2}:\d{2}(?::\d{2})?)(?:\.\d+)?(Z|[+-]\d{2}:?\d{2})?$/.exec(t);
    if (!m) return t;
    const zone = !m[3] ? "" : m[3] === "Z" || /^[+-]00:?00$/.test(m[3]) ? " UTC" : " " + m[3];
    return m[1] + " " + m[2] + zone;
  }

  // What each node says, kept until the loaded graph changes (a drawing
  // reads it many times per node).
  // A text that read another node (a claim's subject, an episode's source,
  // an evidence span's raw record) or a source's words is written again when
  // that node or those words arrive with a later page: the ids read, each
  // with the nodes whose texts read it.
  let textCache = new Map(), textReaders = new Map();
  function readFor(id, reader) {
    let set = textReaders.get(id);
    if (!set) textReaders.set(id, set = new Set());
    set.add(reader);
  }
  function nodeText(node) {
    let text = textCache.get(node.id);
    if (text === undefined) {
      text = saidBy(node);
      textCache.set(node.id, text);
    }
    return text;
  }

  // What a node says, rather than its id: a claim's text, an entity's name,
  // an episode's time and its source's words, the words an evidence span
  // points at.
  function saidBy(node) {
    const attrs = attrsOf(node), props = node.properties || {};
    const label = textOf(node.label);
    switch (node.kind) {
      case "claim": {
        const object = textOf(attrs.object) || textOf((node.facets || {}).what);
        if (!object) break;
        const predicate = textOf(attrs.predicate);
        if (!predicate || predicate === "content") return object;
        readFor(attrs.subject, node.id);
        const subject = byId.get(attrs.subject);
        return [subject ? textOf(subject.label) : "", predicate, object].filter((t) => t).join(" ");
      }
      case "episode": {
        // Its time and the words of its source.
        const at = readableTime((node.facets || {}).when || node.valid_from || node.created_at);
        readFor(props.source_record_id, node.id);
        const raw = byId.get(props.source_record_id);
        const preview = (raw && textOf((raw.properties || {}).content_preview)) || textOf(sourceTexts.get(props.source_record_id));
        if (at || preview) return [at, preview].filter((t) => t).join(" \u00b7 ");
        break;
      }
      case "source":
        if (textOf(props.content_preview)) return textOf(props.content_preview);
        break;
      case "value":
        if (textOf(props.reference)) return textOf(props.reference);
        break;
      case "evidence": {
        readFor(attrs.raw_id, node.id);
        const raw = byId.get(attrs.raw_id);
        const preview = raw && textOf((raw.properties || {}).content_preview);
        if (preview && Number.isInteger(attrs.start) && Number.isInteger(attrs.end)) {
          const excerpt = Array.from(preview).slice(attrs.start, attrs.end).join("").trim();
          if (excerpt) return "\u201c" + excerpt + "\u201d";
        }
        if (Number.isInteger(attrs.start) && Number.isInteger(attrs.end)) {
          return "characters " + attrs.start + " to " + attrs.end;
        }
        break;
      }
      case "provenance": {
        const activity = textOf(attrs.activity), agent = textOf(attrs.agent);
        if (activity) return activity.replace(/_/g, " ") + (agent ? " by " + agent : "");
        break;
      }
      default:
        break;
    }
    return label || node.id;
  }

  // A count and its noun in plain grammar: "1 node", "2 nodes", "1 memory",
  // "3 memories".
  const counted = (n, one, many) => n + " " + (n === 1 ? one : many || one + "s");

  function shortText(text, limit) {
    const chars = Array.from(text);
    return chars.length > limit ? chars.slice(0, limit - 1).join("") + "\u2026" : text;
  }

  // Text widths for labels, measured in the font the drawing uses, so that a
  // label is cut to the room its row has.
  // (The font is read once: reading a style after the page changed would
  // lay the page out before the drawing is written.)
  let measureContext = null;
  function measurer(svg) {
    if (!measureContext) {
      measureContext = document.createElement("canvas").getContext("2d");
      measureContext.font = LABEL_FONT_PX + "px " + getComputedStyle(svg).fontFamily;
    }
    return (text) => measureContext.measureText(text).width;
  }

  // Labels cut to their room, kept across drawings: hiding a kind or opening
  // a node draws the same labels in the same rooms again.
  const fitted = new Map();
  function fitText(measure, text, room) {
    const key = Math.floor(room) + "\u0000" + text;
    let cut = fitted.get(key);
    if (cut === undefined) {
      if (fitted.size > 50000) fitted.clear();
      cut = cutText(measure, text, Math.floor(room));
      fitted.set(key, cut);
    }
    return cut;
  }

  // The longest start of the text that fits with an ellipsis: the search
  // starts from the length the text's mean character width allows, so that a
  // label is measured a few times rather than once per halving.
  function cutText(measure, text, room) {
    const whole = measure(text);
    if (whole <= room) return text;
    const chars = Array.from(text);
    const fits = (n) => n === 0 || measure(chars.slice(0, n).join("") + "\u2026") <= room;
    let n = Math.max(0, Math.min(chars.length - 1, Math.floor(chars.length * room / whole)));
    if (fits(n)) {
      while (n + 1 < chars.length && fits(n + 1)) n++;
    } else {
      while (n > 0 && !fits(n - 1)) n--;
      n = Math.max(0, n - 1);
    }
    return n > 0 ? chars.slice(0, n).join("") + "\u2026" : "";
  }

  const LABEL_FONT_PX = 14, ROW = 22, PAD = 6, GUTTER = 14, INDENT = 16, DOT = 4, COLUMN_MIN = 300, GAP = 10;
  const MAX_DEPTH = 6, CARD_ROWS = 24;

  // The agent that wrote every memory is linked to everything by
  // construction and would pull the whole graph into one heap: when it is
  // linked to a large share of the graph it gets a card of its own, and its
  // lines are left out of the whole-graph drawing. A person the memories
  // talk about is linked to as many nodes, but those links are what the
  // memories say: a person keeps a card with their claims.
  const HUB_KINDS = new Set(["agent"]);
  function hubsOf(nodes, degree) {
    if (nodes.length < 8) return new Set();
    const sorted = nodes.map((n) => degree.get(n.id)).sort((a, b) => a - b);
    const median = sorted[Math.floor(sorted.length / 2)];
    const threshold = Math.max(12, 4 * median, Math.ceil(nodes.length / 5));
    return new Set(nodes.filter((n) => HUB_KINDS.has(n.kind) && degree.get(n.id) >= threshold).map((n) => n.id));
  }

  // A person's card leads with their own words: the claims whose subject
  // they are (what they said, or what is said of them alone) come before
  // the other nodes linked to them. 0 for such a claim under its person.
  function ownWords(parent, node) {
    return parent.kind === "entity" && node.kind === "claim" && attrsOf(node).subject === parent.id ? 0 : 1;
  }

  // The node a group's outline starts from: the claim or entity with the most
  // links (a person before the claims about them), else the best linked node.
  function rootOf(members, degree, order) {
    const telling = members.filter((m) => m.kind === "claim" || m.kind === "entity");
    const pool = telling.length ? telling : members;
    return pool.slice().sort((a, b) => degree.get(b.id) - degree.get(a.id) || order(a, b))[0];
  }

  // An outline (rows in tree order, each with its depth) cut into chunks of
  // at most CARD_ROWS rows between whole branches; a branch longer than that
  // is cut between its own branches. A chunk that starts below the top of
  // the tree is drawn from its own top.
  function cutRows(rows) {
    if (rows.length <= CARD_ROWS) return [rows];
    const branches = (start, end) => {
      // The sub-branches of the row at start: runs of rows deeper than it.
      const out = [];
      const depth = rows[start].depth;
      for (let i = start + 1; i < end;) {
        let j = i + 1;
        while (j < end && rows[j].depth > depth + 1) j++;
        out.push([i, j]);
        i = j;
      }
      return out;
    };
    const chunks = [];
    let current = [];
    const flush = () => { if (current.length) chunks.push(current); current = []; };
    const add = (start, end) => {
      if (end - start > CARD_ROWS) {
        flush();
        current.push(rows[start]);
        for (const [a, b] of branches(start, end)) add(a, b);
        return;
      }
      if (current.length + (end - start) > CARD_ROWS) flush();
      current.push(...rows.slice(start, end));
    };
    add(0, rows.length);
    flush();
    // A chunk that continues a branch names the node it hangs from (a
    // person whose claims fill more than one card) as its owner.
    return chunks.map((chunk) => {
      const inside = new Set(chunk.map((row) => row.node.id));
      const top = Math.min(...chunk.map((row) => row.depth));
      const cut = chunk.map((row) => ({ node: row.node, depth: row.depth - top,
        parent: row.parent && inside.has(row.parent) ? row.parent : null }));
      const outer = chunk[0].parent && !inside.has(chunk[0].parent) ? chunk[0].parent : null;
      if (outer) cut.owner = outer;
      return cut;
    });
  }

  // Cards of related nodes: each connected group is drawn as an outline of a
  // breadth-first tree from its best linked claim or entity, so a node's
  // neighbours sit right below or beside it; a group too long for one card
  // is cut between whole branches. Cards are stacked into columns, one row
  // per node, so no two labels can meet.
  // What is returned is kept by a large whole graph, which a later page
  // grows (growLayout) instead of laying it out again.
  function layoutGraph(nodes, edges, width, rootId) {
    const adjacency = new Map(nodes.map((n) => [n.id, new Set()]));
    const state = { adjacency, nodeOf: new Map(nodes.map((n) => [n.id, n])), cards: [], place: new Map(), hubs: new Set(),
      degree: { get: (id) => adjacency.get(id).size }, width, curves: new Set(), hubCards: [], rooted: Boolean(rootId) };
    linkUp(adjacency, edges);
    const { degree, nodeOf } = state;
    const hubs = state.hubs = rootId ? new Set() : hubsOf(nodes, degree);
    const order = orderBy(degree);
    const seen = new Set(hubs);
    const groups = [];
    const singles = [];
    const outside = (id) => !hubs.has(id);
    // The groups from each node in order (the node in focus first): the
    // nodes left out of the groups made are sorted once those are made,
    // which for a node's neighbours (one group) sorts none.
    const first = rootId && nodeOf.has(rootId) ? [nodeOf.get(rootId)] : [];
    for (const starts of [first, null]) {
      for (const start of starts || nodes.filter((n) => !hubs.has(n.id) && !seen.has(n.id)).sort(order)) {
        if (seen.has(start.id)) continue;
        const members = groupOf(start, adjacency, seen, outside, nodeOf);
        if (members.length === 1) { singles.push(start); continue; }
        // The group's tree from its root.
        const root = rootId && members.some((m) => m.id === rootId) ? nodeOf.get(rootId) : rootOf(members, degree, order);
        const rows = outline(root, adjacency, outside, nodeOf, order);
        const group = { size: rows.length, index: groups.length };
        cutRows(rows).forEach((chunk, part) => {
          chunk.group = group;
          chunk.part = part;
          groups.push(chunk);
        });
      }
    }
    // The largest groups first; the cards of one group in their own order,
    // so that a person's first card comes before its continuations.
    groups.sort((a, b) => b.group.size - a.group.size || a.group.index - b.group.index || a.part - b.part);
    const cards = [];
    if (hubs.size) cards.push(cardOf(nodes.filter((n) => hubs.has(n.id)).sort(order).map(topRow), null, true));
    state.hubCards = cards.slice();
    for (const rows of groups) cards.push(cardOf(rows, rows.owner ? nodeOf.get(rows.owner) : null));
    cards.push(...singlesCards(singles.sort(order), nodes.length > WHOLE_AT_ONCE));
    state.columns = Math.max(1, Math.min(cards.length, columnsFor(width)));
    state.heights = new Array(state.columns).fill(GAP);
    placeCards(state, cards);
    return state;
  }
  // The nodes linked to none: one card, or in a large graph (drawn in
  // parts, a card at a time) cards of CARD_ROWS rows.
  function singlesCards(singles, cut) {
    const cards = [];
    const size = cut ? CARD_ROWS : Math.max(1, singles.length);
    for (let at = 0; at < singles.length; at += size) cards.push(cardOf(singles.slice(at, at + size).map(topRow), null));
    return cards;
  }
  const columnsFor = (width) => Math.max(1, Math.floor((width - GAP) / (COLUMN_MIN + GAP)));
  const topRow = (node) => ({ node, depth: 0, parent: null });
  // The links of a layout, each once per pair of nodes (a node's own loop
  // left out).
  function linkUp(adjacency, edges) {
    for (const edge of edges) {
      if (edge.source === edge.target) continue;
      adjacency.get(edge.source).add(edge.target);
      adjacency.get(edge.target).add(edge.source);
    }
  }
  // The order of nodes in a layout: by kind (claims first), then the best
  // linked, then by their words and ids. (Each node's key is read once.)
  function orderBy(degree) {
    const keys = new Map();
    const keyOf = (n) => {
      let key = keys.get(n.id);
      if (!key) keys.set(n.id, key = { rank: kindRank(n.kind), links: degree.get(n.id), text: nodeText(n) });
      return key;
    };
    return (a, b) => {
      const x = keyOf(a), y = keyOf(b);
      return x.rank - y.rank || y.links - x.links || (x.text < y.text ? -1 : x.text > y.text ? 1 : 0) ||
        (a.id < b.id ? -1 : a.id > b.id ? 1 : 0);
    };
  }
  // The nodes linked to `start` through those `within` allows and not yet
  // `seen` (which it marks), start first.
  function groupOf(start, adjacency, seen, within, nodeOf) {
    const members = [start];
    seen.add(start.id);
    for (let i = 0; i < members.length; i++) {
      for (const next of adjacency.get(members[i].id)) {
        if (seen.has(next) || !within(next)) continue;
        seen.add(next);
        members.push(nodeOf.get(next));
      }
    }
    return members;
  }
  // The outline of a breadth-first tree from `root` through the nodes
  // `within` allows: its rows in tree order, each with its depth and parent,
  // each node's children in order with a person's own words first.
  function outline(root, adjacency, within, nodeOf, order) {
    const children = new Map([[root.id, []]]);
    const queue = [root];
    for (let i = 0; i < queue.length; i++) {
      const parent = queue[i];
      // (Each child's own words read once, not at each comparison.)
      const kids = [];
      for (const id of adjacency.get(parent.id)) {
        if (!children.has(id) && within(id)) { const kid = nodeOf.get(id); kids.push({ kid, own: ownWords(parent, kid) }); }
      }
      kids.sort((a, b) => a.own - b.own || order(a.kid, b.kid));
      for (const { kid } of kids) { children.set(kid.id, []); children.get(parent.id).push(kid); queue.push(kid); }
    }
    const rows = [];
    const walk = (node, depth, parent) => {
      rows.push({ node, depth, parent });
      for (const kid of children.get(node.id)) walk(kid, depth + 1, node.id);
    };
    walk(root, 0, null);
    return rows;
  }
  // A card of rows under the nodes they go on from, each named on a line of
  // its own ("\u2026 name (continued)"): `owner` at the top of the card, and
  // the `owner` a row carries above that row.
  function cardOf(rows, owner, shared) {
    const heads = [];
    let line = 0;
    if (owner) heads.push({ node: owner, line: line++ });
    for (const row of rows) {
      if (row.owner && !(heads.length && heads[heads.length - 1].node === row.owner)) heads.push({ node: row.owner, line: line++ });
      row.line = line++;
    }
    const card = { rows, heads, lines: line, owner: heads.length && heads[0].line === 0 ? heads[0].node : null };
    if (shared) card.shared = true;
    return card;
  }
  // Cards stacked into the columns of a layout, each at the foot of the
  // shortest one; a card's rows on its lines, indented by their depth.
  function placeCards(state, cards) {
    const { columns, heights, place } = state;
    const columnWidth = (state.width - GAP * (columns + 1)) / columns;
    for (const card of cards) {
      let column = 0;
      for (let c = 1; c < columns; c++) if (heights[c] < heights[column]) column = c;
      card.index = state.cards.length;
      state.cards.push(card);
      card.x = GAP + column * (columnWidth + GAP);
      card.y = heights[column];
      card.width = columnWidth;
      card.height = card.lines * ROW + 2 * PAD;
      heights[column] += card.height + GAP;
      for (const row of card.rows) {
        row.x = card.x + GUTTER + Math.min(row.depth, MAX_DEPTH) * INDENT;
        row.y = card.y + PAD + row.line * ROW + ROW / 2;
        row.room = card.x + card.width - PAD - (row.x + DOT + 5);
        place.set(row.node.id, { row, card });
      }
    }
    state.height = Math.max(...heights);
  }

  // A large whole graph grown by a page: the nodes laid out before keep
  // their cards and places, and the new ones are laid out below them, so
  // that a page costs what it brings, not what is loaded, and nothing the
  // user has seen moves. A new node linked to nodes laid out before goes on
  // from one of them, on a card that names it ("… name (continued)"): a
  // claim from the person it is about, else from its best linked node (the
  // agent that wrote every memory is never one). New nodes linked only to
  // each other are laid out as groups, as a whole layout would, and those
  // linked to nothing on a card of their own. The links of laid out nodes
  // (their sort keys, the agent's count) are read as they are now.
  // Returns the new cards.
  function growLayout(state, fresh, freshEdges) {
    const { adjacency, nodeOf, place, hubs, degree } = state;
    for (const node of fresh) { nodeOf.set(node.id, node); adjacency.set(node.id, new Set()); }
    linkUp(adjacency, freshEdges);
    const order = orderBy(degree);
    // (An agent that comes with this page linked to a large share of it
    // gets a card of its own, as in a whole layout, and its lines are not
    // drawn: the page's nodes are not laid out as one heap through it.)
    const freshHubs = state.rooted ? [] : [...hubsOf(fresh, degree)].map((id) => nodeOf.get(id)).sort(order);
    for (const hub of freshHubs) hubs.add(hub.id);
    const isNew = new Set(fresh.filter((n) => !hubs.has(n.id)).map((n) => n.id));
    const seen = new Set(freshHubs.map((n) => n.id));
    const fromOld = new Map(), groups = [], singles = [];
    for (const start of fresh.slice().sort(order)) {
      if (seen.has(start.id)) continue;
      const members = groupOf(start, adjacency, seen, (id) => isNew.has(id), nodeOf);
      // The laid out node the group goes on from: one whose own words it
      // holds, else the first in order.
      let anchor = null, words = 2;
      for (const member of members) {
        for (const id of adjacency.get(member.id)) {
          if (isNew.has(id) || hubs.has(id) || !place.has(id)) continue;
          const other = nodeOf.get(id), own = ownWords(other, member);
          if (HUB_KINDS.has(other.kind)) continue;
          if (!anchor || own < words || (own === words && order(other, anchor) < 0)) { anchor = other; words = own; }
        }
      }
      if (anchor) {
        let set = fromOld.get(anchor.id);
        if (!set) fromOld.set(anchor.id, set = { anchor, members: new Set() });
        for (const member of members) set.members.add(member.id);
      } else if (members.length === 1) singles.push(start);
      else {
        const rows = outline(rootOf(members, degree, order), adjacency, (id) => isNew.has(id), nodeOf, order);
        groups.push({ size: rows.length, index: groups.length, chunks: cutRows(rows) });
      }
    }
    // The nodes that go on from laid out ones, in the order of those in the
    // drawing, packed into cards of CARD_ROWS lines.
    const cards = [];
    if (freshHubs.length) {
      cards.push(cardOf(freshHubs.map(topRow), null, true));
      state.hubCards.push(cards[0]);
    }
    let packed = [], lines = 0;
    const flush = () => { if (packed.length) cards.push(cardOf(packed, null)); packed = []; lines = 0; };
    const spots = (id) => place.get(id);
    const goOn = [...fromOld.values()].sort((a, b) => spots(a.anchor.id).card.index - spots(b.anchor.id).card.index ||
      spots(a.anchor.id).row.line - spots(b.anchor.id).row.line);
    for (const { anchor, members } of goOn) {
      for (const chunk of cutRows(outline(anchor, adjacency, (id) => members.has(id), nodeOf, order))) {
        // (The first chunk starts at the laid out node, which stays where
        // it is: its rows go on from it.)
        const owner = chunk.owner ? nodeOf.get(chunk.owner) : anchor;
        const rows = chunk.filter((row) => row.node !== anchor).map((row) => ({ node: row.node,
          depth: chunk.owner ? row.depth : row.depth - 1, parent: row.parent === anchor.id ? null : row.parent }));
        if (!rows.length) continue;
        rows[0].owner = owner;
        // (At most CARD_ROWS rows and a line naming where they go on from,
        // as a whole layout's cards.)
        if (lines && lines + rows.length + 1 > CARD_ROWS + 1) flush();
        packed.push(...rows);
        lines += rows.length + 1;
      }
    }
    flush();
    groups.sort((a, b) => b.size - a.size || a.index - b.index);
    for (const group of groups) for (const rows of group.chunks) cards.push(cardOf(rows, rows.owner ? nodeOf.get(rows.owner) : null));
    cards.push(...singlesCards(singles.sort(order), true));
    // (A layout of fewer cards than its width holds columns goes on below
    // everything, in as many columns as the width holds.)
    const wide = columnsFor(state.width);
    if (cards.length && state.columns < wide) {
      const bottom = Math.max(...state.heights);
      state.columns = wide;
      state.heights = new Array(wide).fill(bottom);
    }
    placeCards(state, cards);
    return cards;
  }

  // Text and attribute values as markup.
  const MARKUP = { "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;" };
  const markup = (text) => String(text).replace(/[&<>"]/g, (c) => MARKUP[c]);
  const attrs = (values) => Object.entries(values).map(([key, value]) => " " + key + '="' + markup(value) + '"').join("");

  // The drawing is a box of cards, each card a small drawing of its own
  // that the browser renders only while it is in view (a drawing of
  // thousands of rows costs as little as the rows on screen). Each node is
  // drawn by one element kept while its graph is loaded: a new layout (a
  // kind hidden or shown, a node opened) moves the elements into their new
  // cards and rows instead of writing them again. Elements are made in one
  // piece of markup for all new nodes at once, which at hundreds of nodes
  // costs many times less than one by one. The card boxes are kept as well,
  // their lines written again where they changed (a card's lines are one
  // path). Clicks reach the nodes through one listener on the drawing.
  const SVG_NS = "http://www.w3.org/2000/svg";
  let nodeSerial = 0;

  // The whole graph and the neighbours of the node in focus are two layers,
  // each a drawing, a node list and an edge list of its own, each keeping
  // its elements (a node has one in each layer it is drawn in). A click on a
  // node draws its neighbours in the focus layer and sets the whole graph's
  // layer aside as it is, out of sight (nothing of it is laid out again or
  // taken out of the page); the way back shows it again as it was left,
  // unless what it draws changed meanwhile. The neighbours are drawn and
  // listed in parts, as they come in sight: a click costs what it shows, not
  // the whole graph nor all of the node's neighbours, both ways. The layer
  // in sight carries the panel's ids (graph-svg, graph-nodes, graph-edges).
  function makeLayer(name) {
    const slot = (box) => box.querySelector('.slot[data-layer="' + name + '"]');
    const box = slot($("graph-view")).firstElementChild;
    const [list, edgeList] = [...document.querySelectorAll('.columns .slot[data-layer="' + name + '"]')].map((s) => s.firstElementChild);
    return { name, box, list, edgeList, nodeEls: new Map(), listEls: new Map(), cardEls: [], drawCount: 0,
      // The layer's nodes in reading order (cards by cards, rows by rows),
      // drawn or not yet: the order the arrow keys walk; the elements drawn.
      drawnOrder: [], drawnEls: new Set(),
      // The cards not drawn yet of a drawing in parts, and what draws them;
      // the nodes a list lists, how many of them are listed yet, and the
      // blank that stands in for the others.
      pending: new Map(), fill: () => {}, listOrder: [], listed: 0, rest: null, edgeOrder: [], edgesListed: 0, edgesRest: null,
      // The cards of the last layout; whether cards far from the window are
      // taken out again (a large whole graph); the window of a node list
      // that lists only the rows near it.
      cards: [], bounded: false, windowed: null,
      listedEdgesKey: null, listedEdgesOf: null, listedEdgeRows: null,
      // What the layer was last drawn of (null: to be drawn), and the nodes,
      // edges and hubs drawn then.
      // (For a focus, the node it was drawn for.)
      drawnKey: null, nodes: [], edges: [], hubs: new Set(), scrollTop: 0, focusOf: null,
      // The layout drawn (kept to be grown, see growLayout) and its lines;
      // what it was laid out of; the counts of what it draws; the kinds
      // hidden when its cards were last brought up to date.
      layout: null, lines: null, laid: null, tally: null, hiddenKey: null };
  }
  let layers = null, shownLayer = null;

  // A node's kind as the drawing and the lists name it before its words:
  // with the details only (without them, a row says what the node says).
  const kindCode = (node) => (withDetails ? node.kind + " " : "");
  function nodeElements(layer, nodes) {
    const nodeEls = layer.nodeEls;
    const fresh = nodes.filter((n) => !nodeEls.has(n.id));
    if (!fresh.length) return;
    const out = fresh.map((node) => "<g" + attrs({ class: "node", role: "option", id: "graph-node-" + nodeSerial++,
      "data-id": node.id, "data-kind": node.kind }) + "><title></title><circle" + attrs({ cx: 0, cy: 0, r: DOT,
      "data-kind": node.kind }) + "/><text" + attrs({ x: DOT + 5, y: 0, "dominant-baseline": "central" }) +
      '><tspan class="kind">' + markup(kindCode(node)) + "</tspan><tspan></tspan></text></g>");
    const holder = document.createElementNS(SVG_NS, "g");
    holder.innerHTML = out.join("");
    fresh.forEach((node, i) => {
      const g = holder.children[i];
      nodeEls.set(node.id, { g, title: g.firstChild, kind: g.lastChild.firstChild, shownKind: kindCode(node), words: g.lastChild.lastChild,
        shownWords: null, shownTitle: null, links: -1, at: null, card: null, focused: false, drawn: 0 });
    });
  }

  // `grown` (the numbers of nodes and edges laid out before) grows the
  // layer's layout by what came after them instead of laying it out again:
  // only the new cards are made and drawn, and the cards laid out before
  // that a new line or a node's new words reach are drawn again.
  function drawGraph(layer, nodes, edges, viewWidth, rootId, inView, grown) {
    const box = layer.box, cardEls = layer.cardEls, nodeEls = layer.nodeEls;
    let cards;
    const freshEdges = grown ? edges.slice(grown.edges) : edges;
    if (grown) cards = growLayout(layer.layout, nodes.slice(grown.nodes), freshEdges);
    else {
      layer.layout = layoutGraph(nodes, edges, Math.max(320, viewWidth || 600), rootId);
      layer.lines = { elbows: new Map(), extras: new Map(), drawn: 0 };
      cards = layer.layout.cards;
    }
    const layout = layer.layout, lines = layer.lines;
    const { place, hubs, degree } = layout;
    box.style.width = layout.width + "px";
    box.style.height = layout.height + "px";
    const measure = measurer(box);
    // Lines inside a card: the tree's links as elbows from a node down to
    // its children, the other links as curves in the card's left margin;
    // the lines of a card of one sort between two kinds of node are one
    // path (hidden with either kind). Cards are drawn in their own
    // coordinates.
    const push = (byCard, card, from, to, d) => {
      let byKinds = byCard.get(card);
      if (!byKinds) byCard.set(card, byKinds = new Map());
      const key = from + "\u0000" + to;
      const list = byKinds.get(key);
      if (list) list.push(d); else byKinds.set(key, [d]);
    };
    const paths = (byKinds, cls) => [...byKinds].map(([key, list]) => {
      const [from, to] = key.split("\u0000");
      return "<path" + attrs(cls ? { class: cls, "data-from": from, "data-to": to } : { "data-from": from, "data-to": to }) +
        ' d="' + list.join("") + '"/>';
    }).join("");
    for (const card of cards) {
      for (const row of card.rows) {
        if (!row.parent) continue;
        const parent = place.get(row.parent).row;
        push(lines.elbows, card, parent.node.kind, row.node.kind, "M" + (parent.x - card.x) + "," + (parent.y - card.y + DOT) + "V" +
          (row.y - card.y) + "H" + (row.x - card.x - DOT));
        lines.drawn++;
      }
    }
    // (The cards laid out before whose drawing changed: a new curve between
    // two of their nodes, a node's words, the agent's count of links.)
    const touched = new Set();
    const firstNew = cards.length ? cards[0].index : layout.cards.length;
    for (const edge of freshEdges) {
      const a = place.get(edge.source);
      if (!a) continue;
      const b = place.get(edge.target);
      if (!b || a.card !== b.card || edge.source === edge.target) continue;
      // (A link of the tree is drawn as its elbow.)
      if (a.row.parent === edge.target || b.row.parent === edge.source) continue;
      const key = edge.source < edge.target ? edge.source + "\u0000" + edge.target : edge.target + "\u0000" + edge.source;
      if (layout.curves.has(key)) continue;
      layout.curves.add(key);
      const card = a.card, ay = a.row.y - card.y, by = b.row.y - card.y;
      push(lines.extras, card, a.row.node.kind, b.row.node.kind, "M" + (a.row.x - card.x - DOT) + "," + ay + "C3," + ay + " 3," + by + " " +
        (b.row.x - card.x - DOT) + "," + by);
      lines.drawn++;
      if (card.index < firstNew) touched.add(card);
    }
    if (grown) {
      for (const card of layout.hubCards) if (card.index < firstNew) touched.add(card);
      for (const id of textsChanged) if (place.has(id) && place.get(id).card.index < firstNew) touched.add(place.get(id).card);
    }
    if (!rootId) textsChanged.clear();
    const drawCount = grown ? layer.drawCount : ++layer.drawCount;
    // (In a large whole graph the node the keyboard is on stays so while it
    // is drawn: a new page only adds to the graph.)
    if (!grown && !(inView && !rootId && box.activeRow && place.has(box.activeRow.dataset.id))) clearActive(box);
    // The card boxes are kept too: the first cards of them are placed and
    // written again (only where they changed), the rest taken out.
    while (cardEls.length < layout.cards.length) {
      const holder = document.createElement("div");
      holder.innerHTML = '<div class="card-box"><svg><g class="card-lines"></g></svg></div>';
      const div = holder.firstChild;
      cardEls.push({ div, svg: div.firstChild, lines: div.firstChild.firstChild, style: null, size: null, markup: null,
        kinds: new Set(), hidden: false });
    }
    for (const el of cardEls.splice(layout.cards.length)) el.div.remove();
    const kindRoom = new Map();
    const before = layer.drawnEls;
    if (!grown) layer.drawnEls = new Set();
    // Every node of the layer in reading order, its card drawn or not yet:
    // the order the arrow keys walk.
    const reading = cards.flatMap((card) => card.rows.map((row) => ({ id: row.node.id, kind: row.node.kind, card: card.index })));
    if (grown) for (const row of reading) layer.drawnOrder.push(row);
    else layer.drawnOrder = reading;
    const fill = (batch) => {
      const boxes = document.createDocumentFragment();
      for (const card of batch) {
        const el = cardEls[card.index];
        const style = "left:" + card.x + "px;top:" + card.y + "px;width:" + card.width + "px;height:" + card.height + "px";
        if (el.style !== style) { el.div.setAttribute("style", style); el.style = style; }
        const size = card.width + " " + card.height + " " + card.index;
        if (el.size !== size) {
          el.svg.setAttribute("width", card.width);
          el.svg.setAttribute("height", card.height);
          el.svg.setAttribute("data-card", card.index);
          el.size = size;
        }
        const rect = { class: "card", x: 0.5, y: 0.5, width: card.width - 1, height: card.height - 1, rx: 4, "data-card": card.index };
        if (card.owner) rect["data-owner"] = card.owner.id;
        const out = ["<rect" + attrs(rect) + "/>"];
        // The rows that go on with the links of a node drawn elsewhere
        // (its other cards) are headed by its name.
        for (const head of card.heads) {
          const words = fitText(measure, "\u2026 " + nodeText(head.node) + " (continued)", card.width - GUTTER - PAD);
          out.push("<text" + attrs({ class: "card-owner", x: GUTTER, y: PAD + head.line * ROW + ROW / 2, "dominant-baseline": "central",
            "data-card": card.index, "data-owner": head.node.id }) + ">" + markup(words) + "</text>");
        }
        if (lines.elbows.has(card)) out.push(paths(lines.elbows.get(card), ""));
        if (lines.extras.has(card)) out.push(paths(lines.extras.get(card), "extra"));
        el.kinds = new Set(card.rows.map((row) => row.node.kind));
        hideCard(el);
        const markupNow = out.join("");
        if (el.markup !== markupNow) { el.lines.innerHTML = markupNow; el.markup = markupNow; }
        if (el.div.parentNode !== box) boxes.appendChild(el.div);
      }
      box.appendChild(boxes);

      // The nodes: new elements made at once, every drawn one moved into its
      // card and row (a node left out is taken out), its words cut to the
      // room the row has.
      nodeElements(layer, batch.flatMap((card) => card.rows.map((row) => row.node)));
      for (const card of batch) {
        const rows = document.createDocumentFragment();
        const drawing = cardEls[card.index].svg;
        for (const row of card.rows) {
          const node = row.node, el = nodeEls.get(node.id);
          layer.drawnEls.add(el);
          const full = nodeText(node);
          const links = hubs.has(node.id) ? degree.get(node.id) : -1;
          if (el.shownTitle !== full || el.links !== links) {
            el.title.textContent = node.kind + ": " + full + "\nid: " + node.id + (links >= 0 ? "\nlinked to " + links + " nodes" : "");
            el.shownTitle = full;
            el.links = links;
          }
          const kind = kindCode(node);
          if (el.shownKind !== kind) { el.kind.textContent = kind; el.shownKind = kind; }
          if (!kindRoom.has(kind)) kindRoom.set(kind, kind ? measure(kind) : 0);
          const words = fitText(measure, full, row.room - kindRoom.get(kind) - 2);
          if (el.shownWords !== words) { el.words.textContent = words; el.shownWords = words; }
          const at = "translate(" + (row.x - card.x) + "," + (row.y - card.y) + ")";
          if (el.at !== at) { el.g.setAttribute("transform", at); el.at = at; }
          if (el.card !== card.index) { el.g.setAttribute("data-card", card.index); el.card = card.index; }
          const focused = node.id === rootId;
          if (el.focused !== focused) { el.g.classList.toggle("focused", focused); el.focused = focused; }
          // A node that stays in its card at the same place is left where it
          // is; the rest are moved in.
          if (el.g.parentNode !== drawing) rows.appendChild(el.g);
          el.drawn = drawCount;
        }
        drawing.appendChild(rows);
      }
    };
    // A drawing in parts (a node's neighbours, a large whole graph) draws
    // now the cards in and near the window, the others as they are scrolled
    // or walked to; a card not drawn yet is left out of the page.
    const now = inView ? cards.filter((card) => card.y < inView.bottom && card.y + card.height > inView.top) : cards.slice();
    if (!grown) layer.pending = new Map();
    layer.cards = layout.cards;
    if (inView) {
      for (const card of cards) {
        if (card.y < inView.bottom && card.y + card.height > inView.top) continue;
        layer.pending.set(card.index, card);
        const el = cardEls[card.index];
        if (el.div.parentNode) el.div.remove();
        el.kinds = new Set();
      }
    }
    for (const card of touched) if (!layer.pending.has(card.index)) now.push(card);
    fill(now);
    layer.fill = (indices) => {
      const batch = indices.map((index) => layer.pending.get(index)).filter(Boolean);
      for (const card of batch) layer.pending.delete(card.index);
      if (batch.length) fill(batch);
    };
    if (!grown) for (const el of before) if (el.drawn !== drawCount) el.g.remove();
    box.dataset.drawnEdges = String(lines.drawn);
    return { hubs, drawn: lines.drawn };
  }

  function edgeText(edge) {
    const name = (id) => (byId.has(id) ? shortText(nodeText(byId.get(id)), 60) : id);
    const predicate = edge.predicate || edge.edge_kind;
    return name(edge.source) + " \u2014 " + (withDetails ? predicate : plainWords(predicate)) + " \u2192 " + name(edge.target);
  }

  // A list in words: its count and its first few entries.
  // `total` counts them all where the list holds only the first ones.
  function fewOf(list, noun, total) {
    const items = (list || []).map(String);
    if (!items.length) return "";
    const all = Math.max(items.length, total || 0);
    const first = items.slice(0, 3);
    if (all <= 3) return first.join(", ");
    return all + " " + noun + ": " + first.join(", ") + " and " + (all - first.length) + " more";
  }

  // The words of the memory a source reference ("sdk://memory/rcpt_...")
  // names, read from a loaded node that carries the reference (its source
  // or its episode); "" when no such node is loaded.
  let wordsByRef = null, wordsByRefOf = null;
  function sourceWords(ref) {
    if (wordsByRefOf !== graph) {
      wordsByRef = new Map();
      wordsByRefOf = graph;
      for (const node of graph.nodes) {
        const label = textOf(node.label), props = node.properties || {};
        if (!label || wordsByRef.get(label)) continue;
        const words = node.kind === "source" ? textOf(props.content_preview)
          : node.kind === "episode" ? textOf(sourceTexts.get(props.source_record_id)) ||
            textOf(((byId.get(props.source_record_id) || {}).properties || {}).content_preview) : "";
        if (words || node.kind === "source" || node.kind === "episode") wordsByRef.set(label, words);
      }
    }
    return wordsByRef.get(ref) || "";
  }

  // The memories a node came from, by their words and counted in the
  // namespace shown; those not among the nodes loaded (another namespace's,
  // or not loaded yet) only by their number, said to be not loaded with the
  // details; without them, all of them counted and the first whose words
  // are loaded quoted (where the memories came from is what the details
  // show, so none is said to be not loaded).
  function memoriesOf(refs, total) {
    const found = [], other = [];
    for (const ref of (refs || []).map(String)) (sourceWords(ref) ? found : other).push(ref);
    // (The node's details name its first sources and count them all.)
    for (let n = found.length + other.length; n < (total || 0); n++) other.push("");
    if (!found.length && !other.length) return "";
    const where = listing ? "namespace " + typedNamespace(listing.stored) : "the nodes loaded";
    const quoted = found.map((ref) => "\u201c" + shortText(sourceWords(ref), 60) + "\u201d");
    if (!withDetails) {
      // (Without the details: how many, and the words of the first whose
      // words are loaded.)
      const all = quoted.length + other.length, first = quoted.slice(0, 3);
      return counted(all, "memory", "memories") + (first.length ? ": " + first.join(", ") +
        (all > first.length ? " and " + (all - first.length) + " more" : "") : "");
    }
    let out = quoted.length > 3 ? fewOf(quoted, "memories of " + where)
      : quoted.length ? quoted.length + (quoted.length === 1 ? " memory of " : " memories of ") + where + ": " +
        quoted.join(", ") : "";
    // (Whether those are of another namespace or not loaded yet is not
    // known here: they are said to be not loaded.)
    if (other.length) {
      out += out ? "; " + other.length + " more not loaded" : counted(other.length, "memory", "memories") + " not loaded";
    }
    return out;
  }

  // The details of the node opened: what the page holds at once, then what
  // the server tells of it (agents, sources, trust, its links a page at a
  // time), read when it is opened.
  const detailCache = new Map();
  const LINKS_PAGE = 50;
  function nodeDetails(id, offset) {
    return api("GET", "/knowledge-node?node_id=" + encodeURIComponent(id) + "&include_history=false&links_offset=" +
      offset + "&links_limit=" + LINKS_PAGE);
  }
  // One link of the node: its direction, the other end (its id, and its
  // node, null when not known) and its words. Without the details a
  // predicate reads as words ("excerpt_of" as "excerpt of").
  function linkOf(id, edge, named) {
    const out = edge.source === id && edge.target !== id;
    const other = out ? edge.target : edge.source;
    const known = byId.get(other) || named.get(other) || null;
    const name = known ? shortText(nodeText(known), 60) : other;
    const predicate = edge.predicate || edge.edge_kind;
    return { other, known, name, words: (out ? "\u2192 " : "\u2190 ") + (withDetails ? predicate : plainWords(predicate)) + " " + name };
  }
  const plainWords = (key) => String(key || "").replace(/_/g, " ");
  // The node's links counted, by direction and sort (with the details).
  function linksLine(links) {
    if (!links) return "";
    const parts = [];
    for (const [direction, counts] of Object.entries(links.counts || {})) {
      const kinds = Object.entries(counts).map(([kind, n]) => n + " " + kind.replace(/_/g, " "));
      if (kinds.length) parts.push(direction + ": " + kinds.join(", "));
    }
    return counted(links.total, "link") + (parts.length ? " (" + parts.join("; ") + ")" : "");
  }
  // The kinds of the nodes a notes user reads, as plain nouns.
  const KIND_NOUNS = { claim: ["memory", "memories"], entity: ["name", "names"], event: ["event", "events"],
    relation: ["relation", "relations"], state: ["state", "states"] };
  const kindNoun = (kind, n) => counted(n, ...(KIND_NOUNS[kind] || ["other node", "other nodes"]));
  // A node's links as a reader of notes sees them: each node at their other
  // end once (a memory linked to a person as who says it and as whom it is
  // about is one memory), by its words, those of where the memories came
  // from only counted; the nodes listed counted by what they are.
  function plainLinks(id, known) {
    const rows = [], seen = new Set(), aside = new Set(), kinds = new Map();
    for (const edge of known.edges) {
      const link = linkOf(id, edge, known.named);
      if (link.other === id) continue;
      if (!(link.known && MAIN_KINDS.has(link.known.kind))) { aside.add(link.other); continue; }
      if (seen.has(link.other)) continue;
      seen.add(link.other);
      kinds.set(link.known.kind, (kinds.get(link.known.kind) || 0) + 1);
      rows.push(link.known.kind === "claim" ? "\u201c" + link.name + "\u201d" : link.name);
    }
    const line = [...kinds].sort((a, b) => kindRank(a[0]) - kindRank(b[0])).map(([kind, n]) => kindNoun(kind, n)).join(" and ");
    return { rows, aside: aside.size, line };
  }
  // The pane of the node opened. Without the details it says what the node
  // says, in sentences, names and plain words: its words, its namespace as
  // the user types it, when it was made, the memories it came from and the
  // memories and people it is linked to, each once; its kind, id, scope,
  // status, trust, agents, the sorts of its links and its links to where
  // the memories came from (episodes, sources, evidence, values,
  // provenance, the agent) are shown with the details.
  function showDetails(node) {
    const box = $("graph-details");
    clear(box);
    box.hidden = !node;
    if (!node) return;
    const known = detailCache.get(node.id);
    const full = known && known.node ? known.node : {};
    const about = known && known.links ? known.links : null;
    const plain = !withDetails && known && known.edges ? plainLinks(node.id, known) : null;
    const more = known && about && known.next !== null && about.total > known.read;
    const rows = withDetails
      ? [["kind", node.kind], ["says", nodeText(node)], ["id", node.id], ["namespace", node.namespace],
        ["scope", node.scope], ["status", node.status], ["created", readableTime(node.created_at)],
        ["trust", full.trust_state], ["agents", fewOf(full.agents, "agents", about && about.agents)],
        ["from", memoriesOf(full.sources, about && about.sources)], ["links", linksLine(about)]]
      : [["says", nodeText(node)],
        ["namespace", node.namespace === undefined ? undefined : typedNamespace(String(node.namespace))],
        ["created", readableTime(node.created_at)], ["from", memoriesOf(full.sources, about && about.sources)],
        ["links", plain && plain.line ? plain.line + (more ? " so far" : "") : ""]];
    if (node.matches > 1) rows.push(["matches", node.matches + " nodes of this memory match the search"]);
    if (node.more_links > 0 && !about) rows.push(["links", counted(node.more_links, "more link") + " than drawn; reading them\u2026"]);
    for (const [name, value] of rows) {
      if (value === undefined || value === null || value === "") continue;
      box.appendChild(el("dt", name));
      box.appendChild(el("dd", String(value)));
    }
    if (known && known.edges && known.edges.length) {
      const dd = el("dd");
      const list = el("ul", undefined, "scroll-box short node-links");
      let aside = 0;
      if (plain) {
        for (const words of plain.rows) list.appendChild(el("li", words));
        aside = plain.aside;
      } else {
        for (const edge of known.edges) list.appendChild(el("li", linkOf(node.id, edge, known.named).words));
      }
      if (list.firstChild) dd.appendChild(list);
      if (aside) {
        dd.appendChild(el("p", counted(aside, "link") + " to where the memories came from " +
          (aside === 1 ? "is" : "are") + " listed with \u201cdetails\u201d.", "status"));
      }
      if (more) {
        const left = about.total - known.read;
        const button = el("button", withDetails ? left + " more" : "Show more", "secondary");
        button.type = "button";
        button.id = "graph-links-more";
        button.addEventListener("click", () => guarded("graph-error", async () => {
          button.disabled = true;
          const data = await nodeDetails(node.id, known.next);
          takeLinks(known, data);
          if (focusId === node.id) showDetails(node);
        }));
        dd.appendChild(button);
      }
      box.appendChild(el("dt", "linked"));
      box.appendChild(dd);
    }
    if (known !== undefined) return;
    detailCache.set(node.id, null);
    nodeDetails(node.id, 0).then((data) => {
      const entry = { node: data.node, links: data.links, edges: [], named: new Map(), read: 0, next: 0 };
      takeLinks(entry, data);
      detailCache.set(node.id, entry);
      if (focusId === node.id) showDetails(node);
    }, () => detailCache.delete(node.id));
  }
  // A page of a node's links, added to what its details hold.
  function takeLinks(entry, data) {
    const seen = new Set(entry.edges.map((e) => e.id));
    for (const edge of [...(data.outgoing || []), ...(data.incoming || [])]) {
      if (!seen.has(edge.id)) { seen.add(edge.id); entry.edges.push(edge); }
    }
    for (const other of data.neighbors || []) entry.named.set(other.id, other);
    entry.links = data.links;
    entry.read = Math.min(data.links.total, (data.links.offset || 0) + (data.links.limit || 0));
    entry.next = data.links.next_offset;
  }

  // `from` is the box (a drawing or a node list) the node was opened in;
  // the node and the box it was opened in from the whole graph are where
  // the way back puts the keyboard.
  let cameFrom = null;
  function focusOn(id, from) {
    if (shownLayer === layers.whole) cameFrom = { id, box: from || layers.whole.box };
    focusId = id;
    showGraph();
    $("graph-focus").scrollIntoView({ block: "nearest" });
  }
  // The way back to the whole graph; the focus layer's elements are taken
  // out once the whole graph is painted (a user who toggles a kind then
  // restyles only the whole graph's).
  // Taken from the keyboard (Enter on the button, which goes out of sight),
  // it puts the keyboard back on the node the user came from, in the box
  // they opened it in.
  function unfocus(event) {
    const keyboard = event && event.detail === 0 && document.activeElement === $("graph-back");
    focusId = null;
    showGraph();
    if (keyboard) {
      const whole = layers.whole, from = cameFrom || { box: whole.box, id: null };
      from.box.focus({ preventScroll: true });
      const listed = from.box === whole.list;
      const known = from.id && (listed ? (whole.windowed ? whole.windowed.rows : whole.listOrder) : whole.drawnOrder)
        .some((row) => row.id === from.id && !hiddenKinds.has(row.kind));
      if (known) {
        const row = listed ? listRow(whole, from.id) : drawnRow(whole, from.id);
        markActive(from.box, row);
        if (row.scrollIntoView) row.scrollIntoView({ block: "nearest" });
      }
    }
    const layer = layers.focus;
    setTimeout(() => { if (shownLayer !== layer) resetLayer(layer); }, 0);
  }

  const EDGE_LIST_MAX = 400;
  // The edge list names the first few hundred edges; the drawing shows them
  // all. It is written again only when what it lists changed.
  // In parts (a node's edges), like the node list: the first rows now, the
  // others as the list is scrolled.
  function listEdges(layer, edges, firstRows) {
    const firstEdges = edges.slice(0, EDGE_LIST_MAX);
    const edgesKey = withDetails + " " + edges.length + " " + firstEdges.map((edge) => edge.id).join(" ");
    if (edgesKey === layer.listedEdgesKey && graph === layer.listedEdgesOf) return;
    layer.edgeOrder = firstEdges;
    layer.edgesListed = Math.min(firstRows, firstEdges.length);
    const listedEdges = [edgeRows(firstEdges.slice(0, layer.edgesListed))];
    if (layer.edgesListed < firstEdges.length) {
      listedEdges.push('<li class="list-rest" aria-hidden="true" style="height:' + (firstEdges.length - layer.edgesListed) * ROW_GUESS +
        'px"></li>');
    }
    const rows = listedEdges.join("");
    const more = edges.length > EDGE_LIST_MAX ? "and " + (edges.length - EDGE_LIST_MAX) + " more edges, drawn above; open a node " +
      "to list its own." : "";
    layer.listedEdgesKey = edgesKey;
    layer.listedEdgesOf = graph;
    // (A graph grown by a page mostly lists the same first rows: then only
    // the line that counts the others is written again.)
    const status = layer.edgeList.lastElementChild;
    if (rows === layer.listedEdgeRows && (more ? status && status.classList.contains("status") : !(status && status.classList.contains("status")))) {
      if (more && status.textContent !== more) status.textContent = more;
      return;
    }
    layer.edgeList.innerHTML = rows + (more ? '<li class="status">' + markup(more) + "</li>" : "");
    layer.edgesRest = layer.edgeList.querySelector(".list-rest");
    layer.listedEdgeRows = rows;
  }
  function edgeRows(edges) {
    const kindOf = (id) => (byId.get(id) || {}).kind || "";
    return edges.map((edge) => "<li" + attrs({ class: "graph-edge",
      title: edge.source + " " + (edge.predicate || edge.edge_kind) + " " + edge.target, "data-from": kindOf(edge.source),
      "data-to": kindOf(edge.target) }) + ">" + markup(edgeText(edge)) + "</li>").join("");
  }
  // The edge rows of a list in parts down to a screen below its window.
  function edgesInView(layer) {
    const rest = layer.edgesRest, list = layer.edgeList;
    if (!rest || !rest.parentNode) return;
    const end = rest.getBoundingClientRect().top - list.getBoundingClientRect().top + list.scrollTop;
    const want = list.scrollTop + 2 * list.clientHeight;
    if (end >= want) return;
    const row = Math.max(8, end / Math.max(1, layer.edgesListed));
    const more = layer.edgeOrder.slice(layer.edgesListed, layer.edgesListed + Math.ceil((want - end) / row) + 10);
    rest.insertAdjacentHTML("beforebegin", edgeRows(more));
    layer.listedEdgeRows = null;
    layer.edgesListed += more.length;
    if (layer.edgesListed >= layer.edgeOrder.length) rest.remove();
    else rest.style.height = (layer.edgeOrder.length - layer.edgesListed) * ROW_GUESS + "px";
  }

  // Puts a layer in sight and the other aside: the ids and the Tab stops
  // go with the layer in sight, and so does the keyboard's focus. The whole
  // graph comes back scrolled where it was left; a node's neighbours start
  // at their top, where the node is.
  function showLayer(layer, viewScroll) {
    if (shownLayer === layer) return;
    const other = shownLayer;
    other.scrollTop = viewScroll;
    for (const [from, to, id] of [[other.box, layer.box, "graph-svg"], [other.list, layer.list, "graph-nodes"],
      [other.edgeList, layer.edgeList, "graph-edges"]]) {
      const keyboard = document.activeElement === from;
      from.removeAttribute("id");
      to.id = id;
      from.parentNode.classList.add("stowed");
      from.parentNode.setAttribute("aria-hidden", "true");
      to.parentNode.classList.remove("stowed");
      to.parentNode.removeAttribute("aria-hidden");
      if (id !== "graph-edges") { from.tabIndex = -1; to.tabIndex = 0; }
      if (keyboard) to.focus({ preventScroll: true });
    }
    shownLayer = layer;
    // (Put back where it was, which is no scroll of the user's.)
    $("graph-view").scrollTop = $("graph-view").seenScrollTop = layer.scrollTop;
  }

  // A layer emptied: a new graph, or the neighbours of a node once the way
  // back is taken.
  function resetLayer(layer) {
    Object.assign(layer, { nodeEls: new Map(), listEls: new Map(), cardEls: [], drawnOrder: [], drawnEls: new Set(), pending: new Map(),
      listOrder: [], listed: 0, edgeOrder: [], edgesListed: 0, edgesRest: null, focusOf: null, cards: [], bounded: false,
      windowed: null, listedEdgesKey: null, listedEdgesOf: null, listedEdgeRows: null, drawnKey: null, nodes: [], edges: [], hubs: new Set(),
      scrollTop: 0, layout: null, lines: null, laid: null, tally: null, hiddenKey: null });
    for (const box of [layer.box, layer.list, layer.edgeList]) {
      clearActive(box);
      clear(box);
    }
    layer.list.classList.remove("windowed");
  }

  // The graph of the kinds the details switch allows: their nodes, and the
  // edges between two of them; with a node in focus, only it and its
  // neighbours (among the kinds the user keeps shown), drawn in the focus
  // layer. The kinds the user hides are laid out with the rest and hidden
  // where they are drawn. A layer is drawn again only when what it draws
  // changed: the graph loaded, the details switch, the width, the node in
  // focus or (for a focus) the kinds shown.
  let drawnHubs = new Set();
  // The nodes of the kinds the details switch allows and the edges between
  // them, with each node's place among them and its edges (their places),
  // so that a click reads the node's neighbourhood, not the whole graph.
  // Kept per loaded graph and switch, and read on as pages grow the graph:
  // its new nodes are added after the others, and so are the new edges
  // and those that waited for a node at one of their ends to arrive.
  let shownCache = null;
  function shownGraph() {
    let cache = shownCache;
    if (cache && cache.serial === graphSerial && cache.details === withDetails && cache.base === graphBase) return cache.value;
    if (!cache || cache.details !== withDetails || cache.base !== graphBase) {
      const links = new Map(), places = new Map();
      const value = { nodes: [], edges: [], allowed: new Set(), links: () => links, places: () => places };
      cache = shownCache = { base: graphBase, details: withDetails, serial: -1, nodesRead: 0, edgesRead: 0, waiting: new Map(), value };
    }
    const { value, waiting } = cache;
    const { nodes, edges, allowed } = value, links = value.links(), places = value.places();
    const take = (edge) => {
      const missing = !allowed.has(edge.source) ? edge.source : !allowed.has(edge.target) ? edge.target : null;
      if (missing !== null) {
        const list = waiting.get(missing);
        if (list) list.push(edge); else waiting.set(missing, [edge]);
        return;
      }
      const at = edges.length;
      edges.push(edge);
      for (const id of edge.source === edge.target ? [edge.source] : [edge.source, edge.target]) {
        const list = links.get(id);
        if (list) list.push(at); else links.set(id, [at]);
      }
    };
    const arrived = [];
    for (; cache.nodesRead < graph.nodes.length; cache.nodesRead++) {
      const node = graph.nodes[cache.nodesRead];
      if (!kindAllowed(node.kind)) continue;
      places.set(node.id, nodes.length);
      nodes.push(node);
      allowed.add(node.id);
      arrived.push(node.id);
    }
    for (const id of arrived) {
      const list = waiting.get(id);
      if (!list) continue;
      waiting.delete(id);
      for (const edge of list) take(edge);
    }
    for (; cache.edgesRead < graph.edges.length; cache.edgesRead++) take(graph.edges[cache.edgesRead]);
    cache.serial = graphSerial;
    return value;
  }
  let graphSerial = 0;
  // A whole graph of more nodes than this is drawn and listed near the
  // window only.
  const WHOLE_AT_ONCE = 3000;
  let listSeen = null;
  function showGraph() {
    // (The width and where the drawing and the whole graph's list are
    // scrolled are read before anything is written, so that reading them
    // lays nothing out.)
    const view = $("graph-view");
    const viewWidth = view.clientWidth, viewScroll = view.scrollTop, viewHeight = view.clientHeight;
    const wholeList = layers.whole.list;
    listSeen = { list: wholeList, height: wholeList.clientHeight, top: wholeList.scrollTop };
    try {
      drawShown(view, viewWidth, viewScroll, viewHeight);
    } finally {
      listSeen = null;
    }
  }
  function drawShown(view, viewWidth, viewScroll, viewHeight) {
    const shown = shownGraph();
    let nodes = shown.nodes, edges = shown.edges;
    const allowed = shown.allowed;
    if (focusId && !(allowed.has(focusId) && kindShown(byId.get(focusId).kind))) focusId = null;
    const layer = focusId ? layers.focus : layers.whole;
    const key = [graphSerial, withDetails, viewWidth, focusId, focusId ? [...hiddenKinds].sort().join(" ") : ""].join("\u0000");
    // Another node opened from a node's neighbours is shown from its top too.
    const another = focusId && shownLayer === layer && layer.focusOf !== focusId;
    if (layer.drawnKey !== key) {
      if (focusId) {
        // (From the edges of the node and of its neighbours alone, in the
        // graph's order.)
        const links = shown.links();
        const near = new Set([focusId]);
        for (const at of links.get(focusId) || []) {
          const e = edges[at];
          if (e.source === focusId && kindShown(byId.get(e.target).kind)) near.add(e.target);
          if (e.target === focusId && kindShown(byId.get(e.source).kind)) near.add(e.source);
        }
        const place = shown.places();
        nodes = [...near].sort((a, b) => place.get(a) - place.get(b)).map((id) => nodes[place.get(id)]);
        const between = new Set();
        for (const id of near) for (const at of links.get(id) || []) if (near.has(edges[at].source) && near.has(edges[at].target)) between.add(at);
        edges = [...between].sort((a, b) => a - b).map((at) => edges[at]);
      }
      // (A node's neighbours, which may be most of the graph, are drawn
      // and listed in parts, from the window where they are shown.)
      // (A focus drawn again in sight keeps listed the rows it listed, where
      // the user may have scrolled to.)
      // (So is a whole graph of many nodes, from where it is scrolled,
      // and its list only near its window.)
      const keep = shownLayer === layer && !another;
      const bounded = !focusId && nodes.length > WHOLE_AT_ONCE;
      if (bounded) listWindow(layer, nodes);
      else listNodes(layer, nodes, focusId ? Math.max(LIST_FIRST, keep ? layer.listed : 0) : Infinity);
      listEdges(layer, edges, focusId ? Math.max(LIST_FIRST, keep ? layer.edgesListed : 0) : Infinity);
      const inView = focusId ? windowOf(keep ? viewScroll : 0, viewHeight)
        : bounded ? windowOf(shownLayer === layer ? viewScroll : layer.scrollTop, viewHeight) : null;
      const wasBounded = layer.bounded;
      layer.bounded = bounded;
      // (A whole graph that pages grew is laid out further, from where its
      // last layout ended (see growLayout): a loading step costs what it
      // brings, not what is loaded. One of a few thousand nodes is laid
      // out whole once its last page is in, which costs little at that
      // size: its cards are then those of a layout of all of it.)
      const laid = layer.laid;
      const settle = !bounded && loadedEnough();
      const grown = !focusId && !settle && laid && laid.of === shown && laid.width === viewWidth &&
        nodes.length >= laid.nodes && edges.length >= laid.edges ? { nodes: laid.nodes, edges: laid.edges } : null;
      layer.hubs = drawGraph(layer, nodes, edges, viewWidth, focusId, inView, grown).hubs;
      // (A graph grown past the size drawn at once keeps drawn only what
      // is near its window from then on.)
      if (grown && bounded && !wasBounded) stowFar(layer, inView, viewHeight);
      layer.laid = focusId ? null : { of: shown, width: viewWidth, nodes: nodes.length, edges: edges.length };
      layer.nodes = nodes;
      layer.edges = edges;
      layer.drawnKey = key;
      layer.focusOf = focusId;
      if (focusId) layer.scrollTop = 0;
    }
    showLayer(layer, viewScroll);
    if (another) for (const box of [view, layer.list, layer.edgeList]) box.scrollTop = 0;
    showDetails(focusId ? byId.get(focusId) : null);
    drawnHubs = layer.hubs;
    showKinds();
  }

  // The nodes a layer draws counted by kind (the namespace's own and those
  // of others) and its edges by the kinds of their two ends, read on as the
  // whole graph's grow: the counts line costs the kinds, not the nodes.
  function tallyOf(layer) {
    let tally = layer.tally;
    if (!tally || tally.nodesOf !== layer.nodes || tally.edgesOf !== layer.edges) {
      tally = layer.tally = { nodesOf: layer.nodes, edgesOf: layer.edges, nodes: 0, edges: 0, kinds: new Map(), links: new Map() };
    }
    for (; tally.nodes < layer.nodes.length; tally.nodes++) {
      const node = layer.nodes[tally.nodes];
      let count = tally.kinds.get(node.kind);
      if (!count) tally.kinds.set(node.kind, count = { own: 0, other: 0 });
      if (ownNode(node)) count.own++; else count.other++;
    }
    const kindOf = (id) => (byId.get(id) || {}).kind || "";
    for (; tally.edges < layer.edges.length; tally.edges++) {
      const edge = layer.edges[tally.edges], key = kindOf(edge.source) + "\u0000" + kindOf(edge.target);
      tally.links.set(key, (tally.links.get(key) || 0) + 1);
    }
    return tally;
  }

  // What the kinds the user keeps shown show of the drawing: the hidden
  // kinds' nodes, lines and rows hidden, the counts of what is shown.
  function showKinds() {
    hideKinds();
    if (shownLayer.windowed) placeWindow(shownLayer);
    const tally = tallyOf(shownLayer);
    let shown = 0, own = 0, lines = 0;
    for (const [kind, count] of tally.kinds) if (!hiddenKinds.has(kind)) { shown += count.own + count.other; own += count.own; }
    for (const [key, count] of tally.links) {
      const [from, to] = key.split("\u0000");
      if (!hiddenKinds.has(from) && !hiddenKinds.has(to)) lines += count;
    }
    const hubs = drawnHubs;
    const focused = focusId ? byId.get(focusId) : null;
    const partial = listing && !loadedEnough();
    $("graph-focus").hidden = !focused;
    $("graph-focus-title").textContent = focused
      ? "Neighbours of " + shortText(nodeText(focused), 80) + " (" + (shown - 1) +
        (partial ? " among the " + counted(graph.nodes.length, "node") + " loaded" : "") + ")" : "";
    let counts;
    if (listing) {
      // (A search that many nodes match counts only the first of them:
      // "more" says so.)
      const atLeast = listing.total.more ? "at least " : "";
      counts = own + " of " + atLeast + counted(listing.total.nodes, "node") + " and " + lines + " of " + atLeast +
        counted(listing.total.edges, "edge") + " of " + (listing.query ? "the matches in " : "") + "namespace " + listing.stored +
        " shown.";
      if (own < shown) {
        const others = shown - own;
        counts += " " + others + (others === 1 ? " node" : " nodes") + " of other namespaces that " +
          (others === 1 ? "its" : "their") + " edges reach " + (others === 1 ? "is" : "are") + " drawn beside them.";
      }
      if (listing.query && listing.total.matches > listing.total.nodes) {
        counts += " Each memory is listed once, by the first of its nodes that match (" + atLeast +
          listing.total.matches + " nodes match in all).";
      }
      if (partial) {
        counts += " " + graph.nodes.length + " loaded; \u201cShow more\u201d loads the next " + PAGE_SIZE +
          ", \u201cShow all\u201d the rest.";
      }
      const details = Object.entries(listing.total.kinds).filter(([kind]) => !MAIN_KINDS.has(kind))
        .reduce((sum, [, n]) => sum + n, 0);
      if (!withDetails && details) {
        counts += (details === 1 ? " The node of where the memories came from is shown" : " The " + details +
          " nodes of where the memories came from are shown") + " with \u201cdetails\u201d.";
      }
    } else {
      counts = shown + " of " + counted(graph.nodes.length, "node") + " and " + lines + " of " + counted(graph.edges.length, "edge") +
        " shown: a sample of every namespace; name a namespace to see all of it.";
    }
    if (hubs.size) {
      const names = [...hubs].map((id) => shortText(nodeText(byId.get(id)), 30)).join(", ");
      counts += " The lines of " + names + " (linked to most nodes) are not drawn; click a node to see all its neighbours.";
    }
    $("graph-counts").textContent = counts;
    $("graph-more").hidden = !partial;
    $("graph-all").hidden = !partial || (listing && listing.scrolling);
    const left = partial ? nodesLeft() : 0;
    $("graph-all").textContent = left > SHOW_ALL_AT_ONCE ? "Show all (" + counted(left, "more node") + ", loaded as you scroll)" : "Show all";
    scrollSentinel(partial && listing && listing.scrolling, left);
  }

  // "Show all" loads at once what is left of a namespace of a few thousand
  // nodes; past that it says how many nodes are left and loads them a page
  // at a time as the node list is scrolled to its end.
  const SHOW_ALL_AT_ONCE = 2000;
  function nodesLeft() {
    // Before a namespace's first page has come, nothing is known to be left.
    if (!listing || !listing.total || listing.next === null) return 0;
    let end = listing.total.nodes;
    if (!withDetails) end = Object.entries(listing.total.kinds).filter(([kind]) => MAIN_KINDS.has(kind)).reduce((sum, [, n]) => sum + n, 0);
    let own = 0;
    for (const [kind, n] of loadedKinds().own) if (withDetails || MAIN_KINDS.has(kind)) own += n;
    return Math.max(0, end - own);
  }
  // The line at the end of the whole graph's node list that says what is
  // left to load. It stays in the whole graph's list: a node's neighbours
  // never carry it.
  function scrollSentinel(on, left) {
    const list = layers.whole.list;
    let sentinel = $("graph-nodes-next");
    if (!on) {
      if (sentinel) sentinel.remove();
      return;
    }
    if (!sentinel) {
      sentinel = el("li", "", "status list-next");
      sentinel.id = "graph-nodes-next";
    }
    sentinel.textContent = left === 1 ? "Scroll on for the node left\u2026"
      : "Scroll on for the next " + Math.min(PAGE_SIZE, left) + " of the " + left + " nodes left\u2026";
    if (list.lastChild !== sentinel) list.appendChild(sentinel);
  }
  // After "Show all", the next page is loaded when the user scrolls the
  // whole graph (its drawing or its node list) to within a screen of its
  // end, one page at a time: never while a node's neighbours are shown, and
  // never by itself (a page that leaves the end in sight waits for the next
  // scroll; "Show more" loads one at any time). Only a scroll down counts:
  // a box whose content shrank under it (a kind hidden) is moved up, which
  // loads nothing.
  let loadingNext = false;
  function loadOnScroll(box) {
    const down = box.scrollTop > (box.seenScrollTop || 0);
    box.seenScrollTop = box.scrollTop;
    if (!down || shownLayer !== layers.whole || !listing || !listing.scrolling || loadingNext) return;
    if (box.scrollTop + 2 * box.clientHeight < box.scrollHeight || loadedEnough()) return;
    loadingNext = true;
    guarded("graph-error", () => loadMore(false)).finally(() => { loadingNext = false; });
  }

  // The node list, one kept element per node like the drawing: a new list
  // takes out the rows it leaves out and puts back, in their place, those it
  // shows again.
  // The rows of new nodes, made at once; their words are written when they
  // are listed.
  function listElements(layer, nodes) {
    const listEls = layer.listEls;
    const fresh = nodes.filter((n) => !listEls.has(n.id));
    if (!fresh.length) return;
    const holder = document.createElement("ul");
    holder.innerHTML = fresh.map((node) => "<li" + attrs({ class: "graph-node", title: node.id, id: "graph-item-" + nodeSerial++,
      role: "option", "data-id": node.id, "data-kind": node.kind }) + '> <span class="kind">' + markup(listedKind(node)) + "</span></li>").join("");
    fresh.forEach((node, i) => listEls.set(node.id, { li: holder.children[i], words: null, kind: listedKind(node) }));
  }
  const listedKind = (node) => (withDetails ? "(" + node.kind + ")" : "");
  // A row's element with the node's words (and its kind, with the details).
  function listedRow(layer, node) {
    const el = layer.listEls.get(node.id);
    const kind = listedKind(node);
    if (el.kind !== kind) { el.li.lastChild.textContent = kind; el.kind = kind; }
    const words = nodeText(node);
    if (el.words !== words) {
      el.li.firstChild.data = words + " ";
      el.words = words;
    }
    return el.li;
  }
  // A large whole graph's node list holds only the rows of the kinds shown
  // in and near its window, between two blanks of the height of the rows
  // above and below it (its rows are of one height, so a row's place is its
  // number times that height): a toggle, a new page or a scroll writes the
  // rows of a few screens, however many are loaded.
  const WINDOW_ROW = 22, WINDOW_SPARE = 30;
  function listWindow(layer, nodes) {
    // (The row the keyboard is on stays so while its node is listed: a new
    // page only adds to the list.)
    const active = layer.list.activeRow;
    if (!active || !nodes.some((node) => node.id === active.dataset.id)) clearActive(layer.list);
    layer.listOrder = nodes;
    const blank = () => {
      const li = el("li", "", "list-blank");
      li.setAttribute("aria-hidden", "true");
      return li;
    };
    const was = layer.windowed;
    // (The rows of a list that pages grew are kept, and read on from where
    // they ended.)
    const keep = was && was.of === nodes;
    layer.windowed = { start: -1, end: -1, kinds: keep ? was.kinds : null, rows: keep ? was.rows : [], of: nodes, read: keep ? was.read : 0,
      above: was ? was.above : blank(), below: was ? was.below : blank() };
    layer.list.classList.add("windowed");
    placeWindow(layer);
  }
  function placeWindow(layer) {
    const w = layer.windowed, list = layer.list;
    const kinds = [...hiddenKinds].sort().join(" ");
    if (w.kinds !== kinds || w.of !== layer.listOrder) {
      w.rows = layer.listOrder.filter((node) => !hiddenKinds.has(node.kind));
      w.kinds = kinds;
      w.of = layer.listOrder;
      w.read = layer.listOrder.length;
      w.start = -1;
    }
    for (; w.read < w.of.length; w.read++) {
      if (!hiddenKinds.has(w.of[w.read].kind)) w.rows.push(w.of[w.read]);
      w.start = -1;
    }
    // (Where the list will be once its end comes up to what it now holds.)
    // (Inside a drawing, where the list was when it began: read again after
    // the drawing's writes, it would lay the page out before it is painted.)
    const seen = listSeen && listSeen.list === list && listSeen.height > 0 ? listSeen : null;
    const height = (seen ? seen.height : list.clientHeight) || 256;
    const top = Math.min(seen ? seen.top : list.scrollTop, Math.max(0, w.rows.length * WINDOW_ROW - height));
    const start = Math.max(0, Math.floor(top / WINDOW_ROW) - WINDOW_SPARE);
    const end = Math.min(w.rows.length, Math.ceil((top + height) / WINDOW_ROW) + WINDOW_SPARE);
    if (start === w.start && end === w.end) return;
    w.start = start;
    w.end = end;
    const shown = w.rows.slice(start, end);
    listElements(layer, shown);
    const wanted = [w.above, ...shown.map((node) => listedRow(layer, node)), w.below];
    w.above.style.height = start * WINDOW_ROW + "px";
    w.below.style.height = (w.rows.length - end) * WINDOW_ROW + "px";
    // (The line that says what is left to load stays at the end.)
    const keep = new Set(wanted);
    for (const li of [...list.children]) if (!keep.has(li) && li.id !== "graph-nodes-next") li.remove();
    let cursor = list.firstChild;
    for (const li of wanted) {
      if (li === cursor) cursor = cursor.nextSibling;
      else list.insertBefore(li, cursor);
    }
  }
  // A list in parts (a node's neighbours) lists its first rows now and the
  // others as it is scrolled or walked to, a blank of about their height
  // below the rows listed standing in for them (so that its scroll bar is
  // the whole list's).
  const LIST_FIRST = 60, ROW_GUESS = 22;
  function listNodes(layer, nodes, firstRows) {
    const list = layer.list;
    // (A whole list that a page grew lists on from where it ended, its rows
    // whose words changed written again: the line that says what is left
    // to load stays at its end.)
    if (firstRows === Infinity && layer.listOrder === nodes && !layer.windowed && layer.listed > 0 && layer.listed <= nodes.length &&
      !(layer.rest && layer.rest.parentNode)) {
      for (const id of textsChanged) if (layer.listEls.has(id) && byId.has(id)) listedRow(layer, byId.get(id));
      const fresh = nodes.slice(layer.listed);
      listElements(layer, fresh);
      const rows = document.createDocumentFragment();
      for (const node of fresh) rows.appendChild(listedRow(layer, node));
      const next = $("graph-nodes-next");
      list.insertBefore(rows, next && next.parentNode === list ? next : null);
      layer.listed = nodes.length;
      return;
    }
    clearActive(list);
    layer.windowed = null;
    list.classList.remove("windowed");
    layer.listOrder = nodes;
    const shown = nodes.slice(0, firstRows);
    layer.listed = shown.length;
    listElements(layer, shown);
    const wanted = shown.map((node) => listedRow(layer, node));
    const keep = new Set(wanted);
    for (const li of [...list.children]) if (!keep.has(li)) li.remove();
    let cursor = list.firstChild;
    for (const li of wanted) {
      if (li === cursor) cursor = cursor.nextSibling;
      else list.insertBefore(li, cursor);
    }
    if (layer.listed < nodes.length) {
      if (!layer.rest) {
        layer.rest = el("li", "", "list-rest");
        layer.rest.setAttribute("aria-hidden", "true");
      }
      layer.rest.style.height = (nodes.length - layer.listed) * ROW_GUESS + "px";
      list.appendChild(layer.rest);
    }
    if (!graph.nodes.length) list.innerHTML = '<li class="status">No nodes.</li>';
  }
  // The next `count` rows of a list in parts.
  function listMore(layer, count) {
    const nodes = layer.listOrder.slice(layer.listed, layer.listed + Math.max(1, count));
    if (!nodes.length) return;
    listElements(layer, nodes);
    const rows = document.createDocumentFragment();
    for (const node of nodes) rows.appendChild(listedRow(layer, node));
    layer.list.insertBefore(rows, layer.rest);
    layer.listed += nodes.length;
    if (layer.listed >= layer.listOrder.length) layer.rest.remove();
    else layer.rest.style.height = (layer.listOrder.length - layer.listed) * ROW_GUESS + "px";
  }
  // The rows of a list in parts down to a screen below its window.
  function listInView(layer) {
    if (layer.windowed) return placeWindow(layer);
    if (!layer.listOrder || layer.listed >= layer.listOrder.length || !layer.rest.parentNode) return;
    const list = layer.list;
    const end = layer.rest.getBoundingClientRect().top - list.getBoundingClientRect().top + list.scrollTop;
    const want = list.scrollTop + 2 * list.clientHeight;
    if (end >= want) return;
    const row = Math.max(8, end / Math.max(1, layer.listed));
    listMore(layer, Math.ceil((want - end) / row) + 10);
  }
  // A row of a list, listed first when it is not yet.
  function listRow(layer, id) {
    if (layer.windowed) {
      // (Scrolled to the row, which the window then lists.)
      const list = layer.list, at = layer.windowed.rows.findIndex((node) => node.id === id) * WINDOW_ROW;
      if (at < list.scrollTop) list.scrollTop = at;
      else if (at + WINDOW_ROW > list.scrollTop + list.clientHeight) list.scrollTop = at + WINDOW_ROW - list.clientHeight;
      placeWindow(layer);
      return layer.listEls.get(id).li;
    }
    const at = layer.listOrder.findIndex((node) => node.id === id);
    if (at >= layer.listed) listMore(layer, at + 1 - layer.listed + 10);
    return layer.listEls.get(id).li;
  }

  // The cards of a drawing in parts that are in or near the window. A
  // large whole graph also takes out again the cards drawn far from it, so
  // that what the page holds stays that of a few screens however much is
  // loaded or scrolled through.
  const windowOf = (top, height) => ({ top: top - height / 2, bottom: top + 1.5 * height });
  function drawInView(layer) {
    if (!layer.pending) return;
    const view = $("graph-view");
    const height = view.clientHeight;
    const near = windowOf(view.scrollTop, height);
    if (layer.bounded) stowFar(layer, near, height);
    if (!layer.pending.size) return;
    layer.fill([...layer.pending.values()].filter((card) => card.y < near.bottom && card.y + card.height > near.top)
      .map((card) => card.index));
  }
  // The cards drawn far from the window `near` of a large whole graph taken
  // out of the page, to be drawn again when they come near it.
  function stowFar(layer, near, height) {
    const far = { top: near.top - 2 * height, bottom: near.bottom + 2 * height };
    for (const card of layer.cards) {
      if (layer.pending.has(card.index) || (card.y < far.bottom && card.y + card.height > far.top)) continue;
      const el = layer.cardEls[card.index];
      if (el.div.parentNode) el.div.remove();
      layer.pending.set(card.index, card);
    }
  }
  // A node of a drawing, its card drawn first when it is not yet.
  function drawnRow(layer, id) {
    const row = layer.drawnOrder.find((r) => r.id === id);
    if (row && layer.pending.has(row.card)) layer.fill([row.card]);
    return layer.nodeEls.get(id).g;
  }

  // A new graph (another namespace, search or sample) starts its drawing and
  // list afresh.
  function resetDrawing() {
    for (const layer of [layers.whole, layers.focus]) resetLayer(layer);
    showLayer(layers.whole, 0);
  }

  // Whether a node is one of the listed namespace's own: a page also sends,
  // beside its edges, the nodes they reach that are stored under another
  // namespace (an agent or a concept first written by another one).
  function ownNode(node) {
    return !listing || node.namespace === undefined || node.namespace === listing.stored;
  }

  // Whether the loaded pages hold all the namespace shows: every node with
  // the details, else every node of the main kinds (which the listing puts
  // first).
  function loadedEnough() {
    if (!listing || !listing.total || listing.next === null) return true;
    if (withDetails) return false;
    let wanted = 0, have = 0;
    for (const [kind, n] of Object.entries(listing.total.kinds)) if (MAIN_KINDS.has(kind)) wanted += n;
    for (const [kind, n] of loadedKinds().own) if (MAIN_KINDS.has(kind)) have += n;
    return have >= wanted;
  }
  // The loaded nodes counted by kind, the namespace's own and those of
  // others, read on as pages add nodes.
  let loadedTally = null;
  function loadedKinds() {
    let tally = loadedTally;
    if (!tally || tally.base !== graphBase || tally.listing !== listing) {
      tally = loadedTally = { base: graphBase, listing, read: 0, own: new Map(), beside: new Map() };
    }
    for (; tally.read < graph.nodes.length; tally.read++) {
      const node = graph.nodes[tally.read], counts = ownNode(node) ? tally.own : tally.beside;
      counts.set(node.kind, (counts.get(node.kind) || 0) + 1);
    }
    return tally;
  }

  // A toggle per kind shown: the main kinds, and with the details the others.
  function showKindToggles() {
    const box = $("graph-kinds");
    clear(box);
    // (Nodes of other namespaces drawn beside this one's are not counted
    // against its totals.)
    const { own: loaded, beside } = loadedKinds();
    const totals = listing ? listing.total.kinds : Object.fromEntries(loaded);
    const kinds = [...new Set([...loaded.keys(), ...beside.keys(), ...Object.keys(totals)])]
      .filter((k) => withDetails || MAIN_KINDS.has(k)).sort();
    for (const kind of kinds) {
      const have = loaded.get(kind) || 0, all = totals[kind] || have, others = beside.get(kind) || 0;
      const label = el("label", undefined, "kind-toggle");
      const box2 = el("input");
      box2.type = "checkbox";
      box2.value = kind;
      box2.checked = !hiddenKinds.has(kind);
      box2.addEventListener("change", () => {
        if (box2.checked) hiddenKinds.delete(kind); else hiddenKinds.add(kind);
        // A node's neighbours are drawn of the kinds shown; the whole graph
        // is drawn with every kind, those hidden left out of sight.
        if (focusId) showGraph(); else showKinds();
      });
      label.appendChild(box2);
      const count = all ? (have === all ? String(all) : have + " of " + all) + (others ? ", " + others + " of other namespaces" : "")
        : others + " of other namespaces";
      label.appendChild(document.createTextNode(" " + (withDetails || !KIND_NOUNS[kind] ? kind : KIND_NOUNS[kind][1]) + " (" + count + ")"));
      box.appendChild(label);
    }
  }

  async function fetchGraph(namespace, query, limit, extra) {
    const params = new URLSearchParams();
    if (namespace) params.set("namespace", namespace);
    if (query) params.set("query", query);
    params.set("limit", String(limit || 300));
    for (const [key, value] of Object.entries(extra || {})) params.set(key, value);
    return api("GET", "/knowledge-graph?" + params.toString());
  }

  // One page of a namespace's listing (every node of the namespace, the
  // people first, then the memories' claims), with the counts of the whole
  // namespace. A page sends a few links per node (a node with more says how
  // many more, which its details list); the later pages are smaller, so
  // that no page grows past a few hundred kilobytes.
  // A search's next page is asked for by the cursor of the page before it
  // ("next_after"), which the server reads from where that page ended; a
  // page of the whole namespace, or one of several asked for at once, by
  // its offset.
  const FIRST_PAGE = 300, PAGE_SIZE = 200;
  function fetchPage(which, query, offset, limit, after) {
    const params = new URLSearchParams(which);
    if (query) params.set("query", query);
    if (after) params.set("after", after);
    else params.set("offset", String(offset || 0));
    params.set("limit", String(limit || PAGE_SIZE));
    return api("GET", "/knowledge-graph/namespace?" + params.toString());
  }

  // Memories remembered through the form are stored under "sdk.<namespace>":
  // the field takes the namespace as typed there, and a stored namespace
  // (such as "sdk.work" or "local.default") as it is. Which of the two holds
  // the memories is decided without the search text, so a text that matches
  // nothing still names the namespace the memories are in. A name the
  // memory routes refuse, and that no stored namespace has, is refused with
  // their message.
  async function chooseNamespace(typed) {
    if (typed.startsWith(SDK_PREFIX)) return { which: { namespace: typed }, stored: typed };
    const asMemory = { which: { memory_namespace: typed }, stored: SDK_PREFIX + typed };
    let refusal = null;
    try {
      if ((await fetchPage(asMemory.which, "", 0, 1)).total.nodes) return asMemory;
    } catch (error) {
      if (error.status !== 400) throw error;
      refusal = error;
    }
    const plain = { which: { namespace: typed }, stored: typed };
    if ((await fetchPage(plain.which, "", 0, 1)).total.nodes) return plain;
    if (refusal) throw refusal;
    return asMemory;
  }

  // A new graph, or (with `arrived`, the ids of the nodes and source words
  // a page brought) the loaded one grown by a page: the texts that read
  // what arrived are written again, the others kept.
  // A graph grown by pages keeps its `graphBase`: its nodes and edges are
  // those it had, in their order, and those the pages added after them.
  // The nodes whose texts were written again since the whole graph was last
  // drawn are in `textsChanged`.
  let graphBase = 0;
  const textsChanged = new Set();
  function takeGraph(nodes, edges, arrived) {
    graph = { nodes, edges };
    graphSerial++;
    if (!arrived) {
      graphBase++;
      byId = new Map(nodes.map((n) => [n.id, n]));
      textCache = new Map();
      textReaders = new Map();
      textsChanged.clear();
      return;
    }
    for (const id of arrived) {
      const node = arrived.nodes && arrived.nodes.get(id);
      if (node) byId.set(id, node);
      const readers = textReaders.get(id);
      if (readers) for (const reader of readers) { textCache.delete(reader); textsChanged.add(reader); }
      textReaders.delete(id);
      textCache.delete(id);
    }
  }

  // The edge ids of the loaded graph, kept as pages are added.
  let haveEdges = new Set();
  function addPage(data) {
    const nodes = graph.nodes.slice(), edges = graph.edges.slice();
    const arrived = [];
    arrived.nodes = new Map();
    if (!graph.edges.length) haveEdges = new Set();
    for (const node of data.nodes || []) {
      if (byId.has(node.id) || arrived.nodes.has(node.id)) continue;
      arrived.nodes.set(node.id, node);
      arrived.push(node.id);
      nodes.push(node);
    }
    for (const edge of data.edges || []) if (!haveEdges.has(edge.id)) { haveEdges.add(edge.id); edges.push(edge); }
    // An agent's links come as lists of the nodes at their other end; each
    // is sent once, with the page that lists the later of its two ends.
    for (const group of data.agent_links || []) {
      const fromAgent = group.source !== undefined;
      for (const other of (fromAgent ? group.targets : group.sources) || []) {
        edges.push({ id: "link " + edges.length + " " + (data.offset || 0), source: fromAgent ? group.source : other,
          target: fromAgent ? other : group.target, predicate: group.predicate, edge_kind: group.edge_kind });
      }
    }
    for (const [id, words] of Object.entries(data.source_texts || {})) { sourceTexts.set(id, words); arrived.push(id); }
    takeGraph(nodes, edges, arrived);
    listing.total = data.total;
    listing.next = data.next_offset;
    listing.after = data.next_after || null;
  }

  async function loadGraph(event) {
    if (event) event.preventDefault();
    const typed = $("graph-ns").value.trim();
    const query = $("graph-query").value.trim();
    focusId = null;
    sourceTexts = new Map();
    detailCache.clear();
    resetDrawing();
    let line;
    if (!typed) {
      const data = await fetchGraph("", query);
      listing = null;
      takeGraph(data.nodes || [], data.edges || []);
      line = "Every stored namespace shown.";
    } else {
      const chosen = await chooseNamespace(typed);
      listing = { which: chosen.which, stored: chosen.stored, query, total: null, next: 0 };
      takeGraph([], []);
      addPage(await fetchPage(chosen.which, query, 0, FIRST_PAGE));
      line = chosen.stored !== typed ? "Namespace " + typed + ", stored as " + chosen.stored + "." : "Stored namespace " + chosen.stored + ".";
    }
    if (!graph.nodes.length) line += query ? " Nothing matches \u201c" + query + "\u201d." : " Nothing stored there.";
    $("graph-stored-ns").textContent = line;
    $("graph-stored-ns").dataset.stored = typed && listing ? listing.stored : "";
    showKindToggles();
    showGraph();
  }

  // The next page of the namespace, or every page left: those are asked for
  // at once (the browser sends a few at a time), and drawn once all are in.
  async function loadMore(all) {
    // "Show more" or "Show all" pressed while a namespace's first page is
    // still on its way: that page decides what is left.
    if (!listing || !listing.total) return;
    const shown = listing;
    if (all && nodesLeft() > SHOW_ALL_AT_ONCE) {
      shown.scrolling = true;
      all = false;
    }
    if (!all) {
      const data = await fetchPage(shown.which, shown.query, shown.next, PAGE_SIZE, shown.after);
      if (listing !== shown) return;  // another namespace was loaded meanwhile
      addPage(data);
    }
    while (all && listing === shown && !loadedEnough()) {
      // Without the details, the main kinds end where the listing's count
      // of them does.
      let end = listing.total.nodes;
      if (!withDetails) {
        end = Object.entries(listing.total.kinds).filter(([kind]) => MAIN_KINDS.has(kind)).reduce((sum, [, n]) => sum + n, 0);
      }
      const offsets = [];
      for (let at = listing.next; at < end; at += PAGE_SIZE) offsets.push(at);
      if (!offsets.length) offsets.push(listing.next);
      // Each page's elements are made as it arrives, while the others are
      // still on their way; the drawing is laid out once all are in.
      const pages = await Promise.all(offsets.map((at) => fetchPage(shown.which, shown.query, at, PAGE_SIZE).then((data) => {
        if (listing === shown && data.nodes) {
          nodeElements(layers.whole, data.nodes);
          listElements(layers.whole, data.nodes);
        }
        return data;
      })));
      if (listing !== shown) return;
      pages.forEach(addPage);
    }
    showKindToggles();
    showGraph();
  }

  // A box of rows that is one stop of the Tab key: the arrow keys (and Home,
  // End) move through its rows, Enter opens the row they are on. `rows`
  // names the rows in order (by their nodes' ids), `rowOf` gives a row's
  // element, drawing or listing it first where the box shows its rows in
  // parts.
  // The row the arrow keys are on is kept by its box (a box that shows its
  // rows in parts may have taken it out of the page meanwhile).
  function markActive(box, row) {
    if (box.activeRow) box.activeRow.classList.remove("active");
    box.activeRow = row;
    row.classList.add("active");
    box.setAttribute("aria-activedescendant", row.id);
  }
  function clearActive(box) {
    if (box.activeRow) box.activeRow.classList.remove("active");
    box.activeRow = null;
    box.removeAttribute("aria-activedescendant");
  }
  function rowsByArrows(box, rows, rowOf, open) {
    box.tabIndex = 0;
    box.addEventListener("keydown", (event) => {
      const items = rows();
      if (!items.length) return;
      const current = box.activeRow || null;
      const at = current ? items.indexOf(current.dataset.id) : -1;
      if (event.key === "Enter") {
        if (at >= 0) { event.preventDefault(); open(current); }
        return;
      }
      const step = { ArrowDown: 1, ArrowRight: 1, ArrowUp: -1, ArrowLeft: -1 }[event.key];
      let next;
      if (step) next = at < 0 ? 0 : Math.max(0, Math.min(items.length - 1, at + step));
      else if (event.key === "Home") next = 0;
      else if (event.key === "End") next = items.length - 1;
      else return;
      event.preventDefault();
      const row = rowOf(items[next]);
      markActive(box, row);
      if (row.scrollIntoView) row.scrollIntoView({ block: "nearest" });
    });
  }

  // ---- workspace runs and their events
  // A run in words: what it was (a chat, with its model), how it ended,
  // what it was asked and when; its id is in its tooltip.
  function runWords(run) {
    const meta = run.metadata && typeof run.metadata === "object" ? run.metadata : {};
    const chat = meta.message_sha256 !== undefined || run.ns === "local.chat";
    let what = chat ? "Chat" : "Run";
    if (run.model) what += " with " + run.model + (run.provider && run.provider !== run.model ? " (" + run.provider + ")" : "");
    const parts = [what, run.status];
    if (Number.isInteger(meta.message_chars)) {
      parts.push("a message of " + meta.message_chars + " character" + (meta.message_chars === 1 ? "" : "s") +
        (meta.use_memory === true ? ", with memory" : meta.use_memory === false ? ", without memory" : ""));
    }
    parts.push(readableTime(run.created_at));
    return parts.filter((t) => t).join(" \u00b7 ");
  }

  const NO_RUNS = "No runs yet. A streamed chat (POST /chat/stream) or a reasoning session of the Python SDK " +
    "records a run here, with its events.";

  async function refreshRuns() {
    const data = await api("GET", "/workspace/runs?limit=50");
    const list = $("runs");
    clear(list);
    if (!data.runs.length) list.appendChild(el("li", NO_RUNS, "status"));
    for (const run of data.runs) {
      const li = el("li", runWords(run), "run");
      li.title = run.run_id;
      li.dataset.runId = run.run_id;
      li.tabIndex = 0;
      li.setAttribute("role", "button");
      const open = () => guarded("runs-error", () => followRun(run.run_id, runWords(run)));
      li.addEventListener("click", open);
      li.addEventListener("keydown", (event) => { if (event.key === "Enter") { event.preventDefault(); open(); } });
      list.appendChild(li);
    }
  }

  // Stored benchmark runs (POST /benchmark with "persist": true), newest first.
  const NO_BENCHMARKS = "No benchmark runs stored. POST /benchmark with {\"persist\": true} runs the benchmark " +
    "suite and stores its report here.";
  function benchmarkWords(run) {
    const suites = Array.isArray(run.executed_suites) ? run.executed_suites.join(", ") : "";
    const asked = run.requested_suite && run.requested_suite !== suites ? run.requested_suite + ": " : "";
    return ["Benchmark " + asked + (suites || run.requested_suite || ""), run.status, readableTime(run.created_at)]
      .filter((t) => t).join(" \u00b7 ");
  }

  async function refreshBenchmarks() {
    const data = await api("GET", "/benchmark/runs?limit=20");
    const list = $("benchmarks");
    clear(list);
    if (!data.runs.length) list.appendChild(el("li", NO_BENCHMARKS, "status"));
    for (const run of data.runs) {
      const li = el("li", benchmarkWords(run), "benchmark");
      li.title = run.run_id + (run.bundle_hash ? "\nbundle " + run.bundle_hash : "");
      li.dataset.runId = run.run_id;
      list.appendChild(li);
    }
  }

  // One line per event, as a sentence of what it tells: a run started with
  // its model, memory and lens; a memory search with its candidates; a
  // check with how it went. Digests, ids and empty fields are left to the
  // whole payload, which folds out below it. An event of a type of its own
  // reads as its fields in words.
  const EVENT_WORDS = {
    memory_enabled: "memory", jspace_requested: "J-Space", jlens_capability: "J-lens",
    asserted_context_ids: "memories in context", seed_ids: "seeds", max_hops: "hops at most",
    memory_records: "memories", memory_context_chars: "memory characters", answer_chars: "answer characters",
    chat_persisted: "chat kept", memory_used: "memories used", hidden_chain_of_thought: "hidden reasoning",
    genuine_jacobian_lens: "genuine lens", downloads_enabled: "downloads", error_type: "error",
  };
  const DIGEST_KEY = /(^|_)(sha256|hash|digest|fingerprint)$/;
  function eventWords(key) { return EVENT_WORDS[key] || key.replace(/_/g, " "); }
  // An event's type as words; a type of its own ("tool_call") by its words.
  const EVENT_TYPES = {
    run: "run", retrieval: "memory search", graph_activation: "related memories", reasoning_summary: "reasoning",
    jlens_concept: "J-lens concept", tool: "tool", hypothesis: "hypothesis", decision: "decision",
    verification: "check", answer_delta: "answer", completion: "completion", failure: "failure",
  };
  function eventTypeWords(type) { return EVENT_TYPES[type] || String(type).replace(/_/g, " "); }
  // A value that is a key of the system's ("structured_workspace_only",
  // "call_provider") reads as its words.
  const KEY_VALUE = /^[a-z][a-z0-9]*(?:_[a-z0-9]+)+$/;
  function eventValue(value) {
    if (typeof value === "boolean") return value ? "yes" : "no";
    const text = String(value);
    if (/^[0-9a-f]{32,}$/i.test(text)) return "";
    if (KEY_VALUE.test(text)) return text.replace(/_/g, " ");
    return shortText(text, 120);
  }

  function eventParts(payload, nested) {
    const parts = [];
    for (const [key, value] of Object.entries(payload)) {
      if (value === null || value === undefined || value === "" || DIGEST_KEY.test(key)) continue;
      if (Array.isArray(value)) {
        if (!nested) parts.push(eventWords(key) + ": " + value.length);
      } else if (typeof value === "object") {
        const inner = nested ? [] : eventParts(value, true);
        if (inner.length) parts.push(eventWords(key) + " (" + inner.slice(0, 4).join(", ") + ")");
      } else {
        const shown = eventValue(value);
        if (shown) parts.push(eventWords(key) + ": " + shown);
      }
    }
    return parts;
  }

  // A field of an event as words ("" when it is missing or empty), and a
  // sentence of a head and the parts that tell more of it (after a colon,
  // or `joint`), its first letter a capital.
  const wordsOf = (value) => (typeof value === "string" && value.trim() ? eventValue(value.trim()) : "");
  const countOf = (value) => (Number.isInteger(value) ? value : Array.isArray(value) ? value.length : null);
  function sentence(head, parts, joint = ": ") {
    const rest = parts.filter((t) => t).join(", ");
    const text = head && rest ? head + joint + rest : head || rest;
    return text ? text[0].toUpperCase() + text.slice(1) + (/[.!?]$/.test(text) ? "" : ".") : "";
  }
  const failedWith = (error) => (wordsOf(error) ? "failing with " + wordsOf(error) : "");
  // The lens a run had: on, by its backend, or why there is none.
  function lensWords(lens) {
    if (!lens || typeof lens !== "object") return "";
    const mode = wordsOf(lens.mode);
    if (lens.available === true) {
      return "J-lens " + (wordsOf(lens.backend) ? "by " + wordsOf(lens.backend) : "on") +
        (lens.genuine_jacobian_lens === false ? " (not a genuine lens)" : "") + (mode ? ", " + mode : "");
    }
    return "no J-lens" + (wordsOf(lens.reason) ? ": " + wordsOf(lens.reason) : "") + (mode ? " (" + mode + ")" : "");
  }
  const EVENT_SENTENCES = {
    run: (p) => sentence((wordsOf(p.status) || "run") + (wordsOf(p.model) ? " with " + wordsOf(p.model) +
      (wordsOf(p.provider) && p.provider !== p.model ? " (" + wordsOf(p.provider) + ")" : "") : ""), [
      p.memory_enabled === true ? "with memory" : p.memory_enabled === false ? "without memory" : "",
      p.jspace_requested === true ? "J-Space asked for" : p.jspace_requested === false ? "without J-Space" : "",
      lensWords(p.jlens_capability)], ", "),
    retrieval: (p) => sentence("memory search " + (wordsOf(p.status) || "done"), [
      countOf(p.candidates) !== null ? counted(countOf(p.candidates), "candidate") : "",
      countOf(p.asserted_context_ids) !== null ? counted(countOf(p.asserted_context_ids), "memory", "memories") + " put in context" : "",
      failedWith(p.error)]),
    graph_activation: (p) => sentence("related memories " + (wordsOf(p.status) || "read"), [
      countOf(p.nodes) !== null ? counted(countOf(p.nodes), "node") + " reached" +
        (countOf(p.seed_ids) !== null ? " from " + counted(countOf(p.seed_ids), "seed") : "") : "",
      Number.isInteger(p.max_hops) ? "at most " + counted(p.max_hops, "hop") : "", failedWith(p.error)]),
    reasoning_summary: (p) => sentence(textOf(p.summary) ? shortText(textOf(p.summary), 300) : "", []),
    jlens_concept: (p) => {
      const c = p.concept && typeof p.concept === "object" ? p.concept : {};
      return sentence("concept " + (textOf(c.label) || textOf(c.id) || "read") + (textOf(c.description) ? ": " +
        shortText(textOf(c.description), 160) : ""), [Number.isFinite(c.score) ? "score " + c.score : "",
        c.layer !== undefined && c.layer !== null && c.layer !== "" ? "layer " + c.layer : "",
        wordsOf(p.model) ? "read from " + wordsOf(p.model) : ""], ", ");
    },
    tool: (p) => sentence((wordsOf(p.tool) || "a tool") + " " + (wordsOf(p.status) || "used") +
      (wordsOf(p.model) ? " with " + wordsOf(p.model) : ""), []),
    hypothesis: (p) => sentence(wordsOf(p.hypothesis) || "a hypothesis", [wordsOf(p.status),
      Number.isFinite(p.confidence) ? "confidence " + p.confidence : "",
      countOf(p.evidence_ids) ? "on " + counted(countOf(p.evidence_ids), "piece") + " of evidence" : ""], ", "),
    decision: (p) => sentence("decided to " + (wordsOf(p.decision) || "go on"), [
      Number.isInteger(p.memory_records) ? "with " + counted(p.memory_records, "memory", "memories") +
        (Number.isInteger(p.memory_context_chars) ? " of " + counted(p.memory_context_chars, "character") : "") : ""], ", "),
    verification: (p) => sentence(["check", wordsOf(p.check), wordsOf(p.status) || "done"].filter((t) => t).join(" "), [
      Number.isInteger(p.answer_chars) ? "an answer of " + counted(p.answer_chars, "character") : "",
      Number.isInteger(p.memory_records) ? counted(p.memory_records, "memory", "memories") : "",
      p.chat_persisted === true ? "the chat kept" : p.chat_persisted === false ? "the chat not kept" : "",
      wordsOf(p.reason), failedWith(p.error)]),
    completion: (p) => sentence((wordsOf(p.status) || "done") + (wordsOf(p.model) ? " with " + wordsOf(p.model) : ""), [
      Number.isInteger(p.memory_used) ? counted(p.memory_used, "memory", "memories") + " used" : "",
      Number.isInteger(p.answer_chars) ? "an answer of " + counted(p.answer_chars, "character") : "",
      wordsOf(p.memory_error) ? "memory failing with " + wordsOf(p.memory_error) : "",
      wordsOf(p.persist_error) ? "not kept: " + wordsOf(p.persist_error) : ""]),
    failure: (p) => sentence((wordsOf(p.status) || "failed") + (wordsOf(p.stage) ? " at " + wordsOf(p.stage) : ""), [
      [wordsOf(p.error_type), textOf(p.message) ? shortText(textOf(p.message), 200) : ""].filter((t) => t).join(": ")]),
  };

  function eventSummary(type, payload) {
    if (!payload || typeof payload !== "object" || Array.isArray(payload)) return shortText(String(payload), 400);
    const told = Object.prototype.hasOwnProperty.call(EVENT_SENTENCES, type) ? EVENT_SENTENCES[type](payload) : "";
    return shortText(told || eventParts(payload, false).join(" \u00b7 "), 400);
  }

  let answerEntry = null;
  function showEvent(list, event) {
    const payload = event.payload || {};
    // A streamed answer arrives in many small deltas: consecutive deltas are
    // joined into one entry that reads as the answer.
    if (event.event_type === "answer_delta" && typeof payload.text === "string") {
      if (answerEntry && answerEntry.li.parentNode === list) {
        answerEntry.text += payload.text;
        answerEntry.count++;
        answerEntry.last = event.seq;
      } else {
        answerEntry = { li: el("li", undefined, "event"), text: payload.text, count: 1, first: event.seq, last: event.seq };
        list.appendChild(answerEntry.li);
      }
      const entry = answerEntry;
      clear(entry.li);
      const head = el("div", undefined, "event-head");
      head.appendChild(el("span", "#" + entry.first + (entry.last !== entry.first ? "\u2013" + entry.last : "")));
      head.appendChild(el("span", "answer", "event-type"));
      head.appendChild(el("span", entry.count + (entry.count === 1 ? " chunk" : " chunks"), "event-time"));
      entry.li.appendChild(head);
      entry.li.appendChild(el("div", entry.text, "event-summary"));
      entry.li.dataset.type = "answer_delta";
      return;
    }
    answerEntry = null;
    const li = el("li", undefined, "event");
    li.dataset.type = event.event_type;
    const head = el("div", undefined, "event-head");
    head.appendChild(el("span", "#" + event.seq));
    const type = el("span", eventTypeWords(event.event_type), "event-type");
    type.title = event.event_type;
    head.appendChild(type);
    head.appendChild(el("span", readableTime(event.created_at), "event-time"));
    li.appendChild(head);
    li.appendChild(el("div", eventSummary(event.event_type, payload), "event-summary"));
    const raw = el("details", undefined, "event-raw");
    raw.appendChild(el("summary", "payload"));
    raw.appendChild(el("pre", JSON.stringify(payload, null, 2)));
    li.appendChild(raw);
    list.appendChild(li);
  }

  async function pollEvents(runId) {
    const data = await api("GET", "/workspace/events?run_id=" + encodeURIComponent(runId) + "&after=" + eventCursor);
    const list = $("events");
    const following = list.childElementCount > 0 && list.scrollTop + list.clientHeight >= list.scrollHeight - 4;
    for (const event of data.events) showEvent(list, event);
    if (following && data.events.length) list.scrollTop = list.scrollHeight;
    eventCursor = data.next_after;
  }

  async function followRun(runId, words) {
    if (eventTimer) clearInterval(eventTimer);
    eventCursor = 0;
    answerEntry = null;
    clear($("events"));
    showError("events-error", "");
    $("events-title").textContent = "Events of " + (words || runId);
    await pollEvents(runId);
    // New events of the run are picked up as they are appended.
    eventTimer = setInterval(() => background("events-error", () => pollEvents(runId)), 2000);
  }

  // ---- identity merges
  // The decisions that apply to a merge in each status: a split merge cannot
  // be accepted, and accepting an accepted one changes nothing.
  const MERGE_ACTIONS = { proposed: ["accept", "split"], conflict: ["accept", "split"], accepted: ["split"], split: [] };
  const nodeNames = new Map();

  // The names of the merged nodes, one graph read per namespace; a name that
  // cannot be read leaves the node's id in its place.
  async function loadNodeNames(merges) {
    const wanted = new Map();
    for (const merge of merges) {
      for (const id of [merge.alias_node_id, merge.canonical_node_id]) {
        if (!nodeNames.has(id)) wanted.set(id, merge.ns);
      }
    }
    const namespaces = [...new Set(wanted.values())];
    await Promise.all(namespaces.map(async (ns) => {
      try {
        const data = await fetchGraph(ns, "", 1000, { kinds: "entity", hops: "0" });
        for (const node of data.nodes || []) if (textOf(node.label)) nodeNames.set(node.id, textOf(node.label));
      } catch (_) { /* the ids stay shown */ }
    }));
  }

  const nameOf = (id) => nodeNames.get(id) || id;

  async function refreshMerges() {
    const data = await api("GET", "/identity-merges");
    await loadNodeNames(data.merges);
    const list = $("merges");
    clear(list);
    if (!data.merges.length) list.appendChild(el("li", "No merges.", "status"));
    for (const merge of data.merges) {
      const li = el("li", undefined, "merge");
      li.dataset.mergeId = merge.id;
      li.dataset.status = merge.status;
      li.title = merge.alias_node_id + " \u2192 " + merge.canonical_node_id + " (" + merge.id + ")";
      li.appendChild(el("span", nameOf(merge.alias_node_id) + " \u2192 " + nameOf(merge.canonical_node_id), "merge-names"));
      li.appendChild(el("span", "[" + merge.status + "]", "merge-status"));
      for (const action of MERGE_ACTIONS[merge.status] || []) {
        const button = el("button", action, "secondary");
        button.type = "button";
        button.addEventListener("click", () => mergeAction(merge.id, action));
        li.appendChild(button);
      }
      list.appendChild(li);
    }
  }

  // A decision on one merge: the list is read again either way, and a refusal
  // is shown in the row of that merge, where the user clicked.
  async function mergeAction(mergeId, action) {
    showError("merges-error", "");
    let message = "";
    try {
      await api("POST", "/identity-merges/" + encodeURIComponent(mergeId) + "/" + action);
    } catch (error) {
      message = errorText(error);
    }
    try {
      await refreshMerges();
    } catch (error) {
      showError("merges-error", errorText(error), true);
    }
    if (!message) return;
    const row = [...$("merges").children].find((li) => li.dataset.mergeId === mergeId);
    if (!row) {
      showError("merges-error", message, true);
      return;
    }
    const note = el("span", message, "row-error");
    note.setAttribute("role", "alert");
    row.appendChild(note);
    showError(note, message, true);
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
    return Promise.all([refreshHealth(), guarded("stats-error", refreshStats, false),
      guarded("runs-error", refreshRuns, false), guarded("benchmarks-error", refreshBenchmarks, false),
      guarded("merges-error", refreshMerges, false)]);
  }

  document.addEventListener("DOMContentLoaded", () => {
    $("token-form").addEventListener("submit", (event) => {
      event.preventDefault();
      token = $("token").value.trim();
      $("token").value = "";
      $("token").placeholder = token ? "token given; not yet checked" : "only when the server has one";
      refreshAll();
    });
    $("remember-form").addEventListener("submit", (event) => guarded("remember-error", () => remember(event)));
    $("recall-form").addEventListener("submit", (event) => guarded("recall-error", () => recall(event)));
    $("graph-form").addEventListener("submit", (event) => guarded("graph-error", () => loadGraph(event)));
    $("graph-back").addEventListener("click", unfocus);
    $("stats-refresh").addEventListener("click", () => guarded("stats-error", refreshStats));
    $("runs-refresh").addEventListener("click", () => guarded("runs-error", refreshRuns));
    $("benchmarks-refresh").addEventListener("click", () => guarded("benchmarks-error", refreshBenchmarks));
    $("graph-details-switch").addEventListener("change", (event) => {
      withDetails = event.target.checked;
      showKindToggles();
      showGraph();
    });
    $("graph-more").addEventListener("click", () => guarded("graph-error", () => loadMore(false)));
    $("graph-all").addEventListener("click", () => guarded("graph-error", () => loadMore(true)));
    layers = { whole: makeLayer("whole"), focus: makeLayer("focus") };
    shownLayer = layers.whole;
    // (The rows of a hidden kind are passed over.)
    const seen = (row) => !hiddenKinds.has(row.kind);
    for (const layer of [layers.whole, layers.focus]) {
      layer.box.addEventListener("click", (event) => {
        const g = event.target.closest("g.node");
        if (g) focusOn(g.dataset.id, layer.box);
      });
      layer.list.addEventListener("click", (event) => {
        const li = event.target.closest("li.graph-node");
        if (li) focusOn(li.dataset.id, layer.list);
      });
      rowsByArrows(layer.box, () => layer.drawnOrder.filter(seen).map((row) => row.id), (id) => drawnRow(layer, id),
        (g) => focusOn(g.dataset.id, layer.box));
      rowsByArrows(layer.list, () => (layer.listOrder || []).filter(seen).map((node) => node.id), (id) => listRow(layer, id),
        (li) => focusOn(li.dataset.id, layer.list));
      // (A focused node's neighbours are drawn and listed as they come in
      // sight; so is a large whole graph, whose scrolling to its end loads
      // the next page after "Show all".)
      layer.list.addEventListener("scroll", () => {
        listInView(layer);
        if (layer === layers.whole) loadOnScroll(layer.list);
      }, { passive: true });
      layer.edgeList.addEventListener("scroll", () => edgesInView(layer), { passive: true });
    }
    $("graph-view").addEventListener("scroll", () => {
      drawInView(shownLayer);
      loadOnScroll($("graph-view"));
    }, { passive: true });
    layers.focus.box.tabIndex = layers.focus.list.tabIndex = -1;
    // The health badge is read again every few seconds.
    setInterval(refreshHealth, 5000);
    $("merges-refresh").addEventListener("click", () => guarded("merges-error", refreshMerges));
    $("merges-generate").addEventListener("click", () => guarded("merges-error", generateMerges));
    // The drawing is laid out for the width it has.
    let resizeTimer = null;
    let drawnWidth = 0;
    window.addEventListener("resize", () => {
      clearTimeout(resizeTimer);
      resizeTimer = setTimeout(() => {
        const width = $("graph-view").clientWidth;
        if (graph.nodes.length && width !== drawnWidth) { drawnWidth = width; showGraph(); }
      }, 150);
    });
    refreshAll();
  });
})();
