// Stands in for the bridge script: standard input to the studio's assistant port and its
// answers to standard output, so an MCP client can spawn it as a stdio server.
import net from "node:net";

const socket = net.connect({ host: "127.0.0.1", port: Number(process.env.KE_MCP_PORT || 56789) });
process.stdin.pipe(socket);
socket.pipe(process.stdout);
socket.on("error", (e) => {
  process.stderr.write(`relay: ${e.message}\n`);
  process.exit(2);
});
socket.on("close", () => process.exit(0));
