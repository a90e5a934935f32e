// What the dashboard's browser test and its bench ask of the server
// themselves, beside the page.
import { request as httpRequest } from "node:http";

// A request straight to the server on `port`: resolves to its JSON reply.
export function askServer(port, method, path, body) {
  return new Promise((resolve, reject) => {
    const req = httpRequest({ host: "127.0.0.1", port, path, method,
      headers: body ? { "Content-Type": "application/json" } : {} }, (res) => {
      let text = "";
      res.on("data", (c) => { text += c; });
      res.on("end", () => { try { resolve(JSON.parse(text)); } catch (error) { reject(error); } });
    });
    req.on("error", reject);
    req.end(body);
  });
}

// Memories stored as the memory route stores them (each its own source in
// its namespace, written by the "system.nl" agent), but in one batch: each
// text is compiled, the entities of one name are made one (as the store makes
// a new entity of a known name the stored one), and the records are persisted
// together, which takes a fraction of the time of one request per memory.
// `ask(method, path, body)` sends a request to the server and resolves to
// its JSON reply.
export async function rememberInBulk(ask, texts, ns) {
  const compiled = [];
  for (let i = 0; i < texts.length; i += 10) {
    compiled.push(...await Promise.all(texts.slice(i, i + 10).map((text, k) => ask("POST", "/compile", JSON.stringify({
      text, ns, scope: "thread", agent_id: "system.nl", source_ref: `sdk://memory/bulk-${i + k}` })))));
  }
  const entityByLabel = new Map(), alias = new Map(), records = [], seen = new Set();
  for (const { records: batch } of compiled) {
    for (const record of batch) {
      if (record.kind !== "ENT") continue;
      const label = String(record.attrs.label).toLowerCase();
      if (!entityByLabel.has(label)) entityByLabel.set(label, record.id);
      else alias.set(record.id, entityByLabel.get(label));
    }
  }
  for (const { records: batch } of compiled) {
    for (const record of batch) {
      if (alias.has(record.id) || seen.has(record.id)) continue;
      seen.add(record.id);
      records.push(JSON.parse(JSON.stringify(record).replace(/"(ent:[^"]+)"/g, (m, id) => JSON.stringify(alias.get(id) || id))));
    }
  }
  // (In parts of a few thousand records, each a body the server takes.)
  for (let i = 0; i < records.length; i += 2000) {
    const stored = await ask("POST", "/persist", JSON.stringify({ records: records.slice(i, i + 2000) }));
    if (!stored.stored_ids) throw new Error("bulk persist failed: " + JSON.stringify(stored).slice(0, 300));
  }
}
