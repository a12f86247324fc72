// Drives `tavrin-tools mcp` with the official MCP TypeScript SDK's Client over its stdio
// transport, for the end-to-end tests. Prints one JSON object with what the scenario saw.
// Usage: node tavrin_mcp_client.cjs TOOL SCENARIO [ARGUMENTS...]
//   list                        names, titles and annotations; every schema compiled with Ajv
//   validate - SAMPLES_JSON     {"valid": [[NAME, ARGUMENTS]...], "invalid": [...]}: each sample,
//                               and each tool's defaults and examples (merged into its first
//                               valid sample), checked with the SDK's validator; what failed
//   call NAME ARGUMENTS_JSON    the tool result of one call
//   error NAME ARGUMENTS_JSON   the JSON-RPC error of one call
//   cancel NAME ARGUMENTS_JSON  progress seen, then a cancel: the server's children before and
//                               how long until they were gone
//   overlap NAME ARGUMENTS_JSON two calls at once: when each started and ended
const fs = require("fs");
const { Client } = require("@modelcontextprotocol/sdk/client/index.js");
const { StdioClientTransport } = require("@modelcontextprotocol/sdk/client/stdio.js");
const { AjvJsonSchemaValidator } = require("@modelcontextprotocol/sdk/validation/ajv");

// The processes whose parent is `pid`, from /proc.
function childrenOf(pid) {
    const found = [];
    for (const entry of fs.readdirSync("/proc")) {
        if (!/^\d+$/.test(entry)) {
            continue;
        }
        try {
            const stat = fs.readFileSync(`/proc/${entry}/stat`, "utf8");
            const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
            if (Number(fields[1]) === pid) {
                found.push(Number(entry));
            }
        } catch {
            // gone meanwhile
        }
    }
    return found;
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function main() {
    const [tool, scenario, name, args] = process.argv.slice(2);
    const transport = new StdioClientTransport({
        command: tool,
        args: ["mcp"],
        env: process.env, // the SDK passes only a few variables unless told
        stderr: "inherit",
    });
    const client = new Client({ name: "tavrin-e2e", version: "0.0.0" });
    await client.connect(transport);
    const report = { server: client.getServerVersion(), protocol: transport._protocolVersion };
    const { tools } = await client.listTools();
    const parsedArgs = args === undefined ? {} : JSON.parse(args);

    if (scenario === "list") {
        const ajv = new AjvJsonSchemaValidator();
        report.tools = tools.map((t) => {
            ajv.getValidator(t.inputSchema);
            if (t.outputSchema) {
                ajv.getValidator(t.outputSchema);
            }
            return {
                name: t.name,
                title: t.title,
                annotations: t.annotations,
                input: Object.keys(t.inputSchema.properties ?? {}),
                required: t.inputSchema.required ?? [],
                output: t.outputSchema !== undefined,
            };
        });
        report.inputSchemas = Object.fromEntries(tools.map((t) => [t.name, t.inputSchema]));
    } else if (scenario === "validate") {
        const ajv = new AjvJsonSchemaValidator();
        const failures = [];
        const checked = [];
        const table = JSON.parse(args);
        const samples = (list, tool) => (list ?? []).filter(([n]) => n === tool).map(([, a]) => a);
        for (const t of tools) {
            const check = ajv.getValidator(t.inputSchema);
            const expect = (what, input, valid) => {
                const result = check(input);
                checked.push(`${t.name} ${what}`);
                if (result.valid !== valid) {
                    failures.push(`${t.name} ${what} ${JSON.stringify(input)}: ` +
                        (valid ? result.errorMessage : "accepted"));
                }
            };
            const valid = samples(table.valid, t.name);
            if (valid.length === 0) {
                failures.push(`${t.name}: no valid sample`);
                continue;
            }
            const defaults = {};
            for (const [property, schema] of Object.entries(t.inputSchema.properties ?? {})) {
                if ("default" in schema) {
                    defaults[property] = schema.default;
                }
                for (const example of schema.examples ?? []) {
                    expect(`example ${property}`, { ...valid[0], [property]: example }, true);
                }
            }
            expect("defaults", { ...valid[0], ...defaults }, true);
            valid.forEach((sample) => expect("sample", sample, true));
            const invalid = samples(table.invalid, t.name);
            invalid.forEach((sample) => expect("invalid sample", sample, false));
        }
        report.failures = failures;
        report.checked = checked;
    } else if (scenario === "call") {
        report.result = await client.callTool({ name, arguments: parsedArgs });
    } else if (scenario === "error") {
        try {
            report.result = await client.callTool({ name, arguments: parsedArgs });
        } catch (error) {
            report.error = { code: error.code, message: error.message };
        }
    } else if (scenario === "cancel") {
        const abort = new AbortController();
        const progress = [];
        const call = client
            .callTool({ name, arguments: parsedArgs }, undefined, {
                signal: abort.signal,
                onprogress: (p) => {
                    progress.push({ at: Date.now(), ...p });
                },
            })
            .then(() => "answered", (error) => `rejected: ${error.message}`);
        while (progress.length < 2) {
            await sleep(50);
        }
        report.children = childrenOf(transport.pid);
        report.progress = progress.map((p) => p.progress);
        report.progressGapsMs = progress.slice(1).map((p, i) => p.at - progress[i].at);
        const cancelledAt = Date.now();
        abort.abort("test cancel");
        report.call = await call;
        while (childrenOf(transport.pid).length > 0 && Date.now() - cancelledAt < 5000) {
            await sleep(20);
        }
        report.goneAfterMs = Date.now() - cancelledAt;
        report.childrenAfter = childrenOf(transport.pid);
        // A ping still answers: the server goes on serving after the cancel.
        await client.ping();
        report.pingAfter = true;
    } else if (scenario === "overlap") {
        const timed = async () => {
            const start = Date.now();
            const result = await client.callTool({ name, arguments: parsedArgs });
            return { start, end: Date.now(), isError: result.isError === true };
        };
        report.calls = await Promise.all([timed(), timed()]);
    }
    await client.close();
    process.stdout.write(JSON.stringify(report) + "\n");
}

main().catch((error) => {
    console.error(error);
    process.exit(1);
});
