// A document-search server built on the official MCP TypeScript SDK, standing in for
// kesmal-dorune-mcp in one end-to-end test. Its one tool, search_texts, answers with the query
// and the command-line arguments it was started with.
const { McpServer } = require("@modelcontextprotocol/sdk/server/mcp.js");
const { StdioServerTransport } = require("@modelcontextprotocol/sdk/server/stdio.js");
const { z } = require("zod");

const server = new McpServer({ name: "kesmal-dorune-mcp", version: "0.0.0" });
server.registerTool(
    "search_texts",
    { description: "Search the indexed documents", inputSchema: { query: z.string() } },
    async ({ query }) => ({
        content: [{ type: "text", text: `found: ${query} in ${process.argv.slice(2).join(" ")}` }],
    }),
);
server.connect(new StdioServerTransport());
