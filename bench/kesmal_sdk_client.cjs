// Baseline for bench/kesmal_mcp.sh: the official MCP TypeScript SDK's own client makes the same
// call (start the server, standard lifecycle, one tools/call, close) and prints the tool's text.
// Usage: node kesmal_sdk_client.cjs SERVER DB TOOL ARGUMENTS_JSON (NODE_PATH must reach the SDK).
const { Client } = require("@modelcontextprotocol/sdk/client/index.js");
const { StdioClientTransport } = require("@modelcontextprotocol/sdk/client/stdio.js");

async function main() {
    const [server, db, name, args] = process.argv.slice(2);
    const client = new Client({ name: "bench-baseline", version: "0.0.0" });
    await client.connect(new StdioClientTransport({ command: server, args: ["--db", db] }));
    const result = await client.callTool({ name, arguments: JSON.parse(args) });
    process.stdout.write(result.content[0].text + "\n");
    await client.close();
}
main().catch((error) => {
    console.error(error);
    process.exit(1);
});
