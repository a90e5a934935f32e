// Drives an MCP stdio server with the official TypeScript SDK client:
// initialize, list the tools, remember, recall and build context, and check
// that a tool refusal and an unknown tool come back as the protocol says.
//
//   node tests/mcp_sdk/client_test.mjs PROGRAM [ARGS...]
//
// Exits 0 when every check passes, 1 otherwise, 77 when the SDK is missing.
import assert from "node:assert/strict";

let Client, StdioClientTransport;
try {
  ({ Client } = await import("@modelcontextprotocol/sdk/client/index.js"));
  ({ StdioClientTransport } = await import("@modelcontextprotocol/sdk/client/stdio.js"));
} catch (e) {
  console.log("MCP SDK not installed: " + e.message);
  process.exit(77);
}

const [, , command, ...args] = process.argv;
const transport = new StdioClientTransport({ command, args, stderr: "inherit" });
const client = new Client({ name: "vesk-sdk-test", version: "1.0.0" });

try {
  await client.connect(transport);
  const info = client.getServerVersion();
  assert.equal(info.name, "vesk");
  assert.equal(info.version, "v1");
  assert.deepEqual(client.getServerCapabilities(), { tools: { listChanged: false } });
  assert.match(client.getInstructions(), /^Use VESK to store memories/);

  await client.ping();
  const { tools } = await client.listTools();
  assert.deepEqual(tools.map((t) => t.name), ["vesk_remember", "vesk_recall", "vesk_context"]);
  assert.deepEqual(tools.map((t) => t.title), ["VESK Remember", "VESK Recall", "VESK Context"]);
  assert.deepEqual(tools[1].inputSchema.required, ["query"]);

  const text = "The staging database moved to port 5433 — Zoë";
  const remembered = await client.callTool({ name: "vesk_remember", arguments: { text, namespace: "ops" } });
  assert.equal(remembered.isError, false);
  assert.equal(remembered.structuredContent.accepted, true);
  assert.match(remembered.structuredContent.receipt_id, /^rcpt_[0-9a-f]{32}$/);
  assert.deepEqual(JSON.parse(remembered.content[0].text), remembered.structuredContent);

  const recalled = await client.callTool({
    name: "vesk_recall",
    arguments: { query: "staging database port", namespace: "ops", limit: 3 },
  });
  assert.equal(recalled.isError, false);
  assert.equal(recalled.structuredContent.memories[0].text, text);

  const context = await client.callTool({
    name: "vesk_context",
    arguments: { query: "staging database", namespace: "ops", max_chars: 500 },
  });
  assert.equal(context.isError, false);
  assert.equal(context.structuredContent.context, "- " + text);

  const refused = await client.callTool({ name: "vesk_recall", arguments: {} });
  assert.equal(refused.isError, true);
  assert.equal(refused.content[0].text, "query is required");

  await assert.rejects(client.callTool({ name: "vesk_forget", arguments: {} }), (e) => {
    assert.equal(e.code, -32602);
    assert.match(e.message, /Unknown tool: 'vesk_forget'/);
    return true;
  });
  console.log("MCP SDK client: all checks passed");
  await client.close();
  process.exit(0);
} catch (e) {
  console.error(e);
  try {
    await client.close();
  } catch {}
  process.exit(1);
}
