// The MCP SDK's own client against the studio, through the relay: prints one JSON line
// per step for the test to read.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const say = (step, value) => process.stdout.write(JSON.stringify({ step, value }) + "\n");
// KE_MCP_BRIDGE names the shipped bridge script to spawn instead of the stand-in relay.
const bridge = process.env.KE_MCP_BRIDGE;
const transport = bridge
  ? new StdioClientTransport({ command: "python3", args: [bridge] })
  : new StdioClientTransport({ command: process.execPath, args: [path.join(here, "relay.mjs")] });
const client = new Client({ name: "kelvane-test", version: "1.0.0" });
try {
  await client.connect(transport);
  if (process.argv[2] === "relay") {
    // The calls the server's bridge relays to a connected client: the studio's own.
    const text = async (name, args) => (await client.callTool({ name, arguments: args })).content[0];
    const listed = JSON.parse((await text("run_lua_on_server", { code: "return Server:GetClients()[1]" })).text);
    say("clients", listed.result);
    const id = Number(listed.result[0]);
    say("run", (await text("run_lua_on_client", { code: "return 1+1", client_id: id })).text);
    say("errors", Object.keys(JSON.parse((await text("get_lua_errors", {})).text)));
    const shot = await text("capture_screenshot", { client_id: id, max_width: 320 });
    say("shot", { type: shot.type, mime: shot.mimeType, head: shot.data ? Buffer.from(shot.data, "base64").subarray(0, 3).toString("hex") : shot.text });
    say("missing", (await text("run_lua_on_client", { code: "return 1", client_id: 999999 })).text);
    process.exit(0);
  }
  if (process.argv[2] === "client") {
    // A client's bridge: its own status and Lua, the server's through the relay.
    const text = async (name, args) => (await client.callTool({ name, arguments: args })).content[0].text;
    say("status", await text("get_app_status", {}));
    say("permission", await text("run_lua_on_client", { code: "return Client.permission" }));
    say("server", await text("run_lua_on_server", { code: "return 1+1" }));
    say("errors", Object.keys(JSON.parse(await text("get_lua_errors", {}))));
    process.exit(0);
  }
  if (process.argv[2] === "errors") {
    // The whole answer of get_lua_errors, both sides' lines.
    say("errors", JSON.parse((await client.callTool({ name: "get_lua_errors", arguments: {} })).content[0].text));
    process.exit(0);
  }
  if (process.argv[2] === "status") {
    say("status", (await client.callTool({ name: "get_app_status", arguments: {} })).content[0].text);
    process.exit(0);
  }
  say("server", client.getServerVersion());
  await client.ping();
  say("ping", "ok");
  const tools = await client.listTools();
  say("tools", tools.tools.map((t) => t.name));
  const sum = await client.callTool({ name: "run_lua_on_server", arguments: { code: "return 1+1" } });
  say("sum", sum.content[0].text);
  const shot = await client.callTool({ name: "capture_screenshot", arguments: { camera_pos_x: 0, camera_pos_y: 50, camera_pos_z: 0, format: "png" } });
  say("capture", { isError: !!shot.isError, type: shot.content[0].type, bytes: shot.content[0].data ? Buffer.from(shot.content[0].data, "base64").subarray(16, 24).toString("hex") : shot.content[0].text });
  const loop = await client.callTool({ name: "run_lua_on_server", arguments: { code: "while true do end" } });
  say("loop", loop.content[0].text);
  const status = await client.callTool({ name: "get_app_status", arguments: {} });
  say("status", status.content[0].text);
  let unknown;
  try {
    await client.request({ method: "resources/list" }, (await import("@modelcontextprotocol/sdk/types.js")).ListResourcesResultSchema);
    unknown = "answered";
  } catch (e) {
    unknown = e.code;
  }
  say("unknown", unknown);
} catch (e) {
  say("failure", String(e && e.stack ? e.stack : e));
} finally {
  await client.close();
}
