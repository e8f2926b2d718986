// tools/call round trips over stdio: McpServer (the suite's mcp-serve-test program) against the
// TypeScript SDK's own McpServer serving the same echo tool, and against a raw JSON echo (cat)
// through the same kind of pipe, the floor of any server.
//   node bench/mcp_server_stdio.mjs <mcp-serve-test> <folder holding node_modules/@modelcontextprotocol/sdk>
import { spawn } from "node:child_process";
import { writeFileSync, mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";

const [program, sdkFolder] = process.argv.slice(2);
const callsPerRound = 500;
const rounds = 7;

// The SDK's server, written beside its node_modules so it resolves them.
const sdkServer = path.join(path.resolve(sdkFolder), "bench-echo-server.mjs");
writeFileSync(sdkServer, `
import { McpServer } from "@modelcontextprotocol/sdk/server/mcp.js";
import { StdioServerTransport } from "@modelcontextprotocol/sdk/server/stdio.js";
import { z } from "zod";
const server = new McpServer({ name: "sdk-echo", version: "1.0.0" });
server.registerTool("echo", { description: "Says the text back.", inputSchema: { text: z.string() } },
                    async ({ text }) => ({ content: [{ type: "text", text }] }));
await server.connect(new StdioServerTransport());
`);

// One line-delimited JSON-RPC peer: send a line, wait for the answer carrying that id.
function peer(command, args) {
    const child = spawn(command, args, { stdio: ["pipe", "pipe", "inherit"] });
    let buffer = "";
    const waiting = new Map();
    child.stdout.setEncoding("utf8");
    child.stdout.on("data", (chunk) => {
        buffer += chunk;
        let newline;
        while ((newline = buffer.indexOf("\n")) >= 0) {
            const line = buffer.slice(0, newline);
            buffer = buffer.slice(newline + 1);
            const message = JSON.parse(line);
            if (message.id !== undefined && waiting.has(message.id)) {
                waiting.get(message.id)(message);
                waiting.delete(message.id);
            }
        }
    });
    return {
        request(message) {
            return new Promise((resolve) => {
                waiting.set(message.id, resolve);
                child.stdin.write(JSON.stringify(message) + "\n");
            });
        },
        notify(message) { child.stdin.write(JSON.stringify(message) + "\n"); },
        end() { child.stdin.end(); },
    };
}

async function handshake(server) {
    await server.request({ jsonrpc: "2.0", id: "init", method: "initialize",
                           params: { protocolVersion: "2025-06-18", capabilities: {},
                                     clientInfo: { name: "bench", version: "1" } } });
    server.notify({ jsonrpc: "2.0", method: "notifications/initialized" });
}

let nextId = 1;
async function round(server) {
    const started = process.hrtime.bigint();
    for (let i = 0; i < callsPerRound; ++i) {
        const answer = await server.request({ jsonrpc: "2.0", id: nextId++, method: "tools/call",
                                              params: { name: "echo", arguments: { text: "ping " + i } } });
        if (answer.error || answer.result?.isError) throw new Error(JSON.stringify(answer));
    }
    return Number(process.hrtime.bigint() - started) / 1000 / callsPerRound;
}

const contenders = {
    ours: peer(program, []),
    sdk: peer(process.execPath, [sdkServer]),
    raw: peer("cat", []),
};
await handshake(contenders.ours);
await handshake(contenders.sdk);
const best = {};
for (const name of Object.keys(contenders)) {
    await round(contenders[name]); // warm-up
    best[name] = Infinity;
}
for (let r = 0; r < rounds; ++r)
    for (const name of Object.keys(contenders))
        best[name] = Math.min(best[name], await round(contenders[name]));
for (const server of Object.values(contenders))
    server.end();

console.log(`tools/call round trip over stdio, best of ${rounds} rounds of ${callsPerRound} calls:`);
console.log(`  raw JSON echo (cat)   ${best.raw.toFixed(1)} us`);
console.log(`  QtAgent McpServer     ${best.ours.toFixed(1)} us`);
console.log(`  TypeScript SDK server ${best.sdk.toFixed(1)} us`);
console.log(`  ours / SDK            ${(best.ours / best.sdk).toFixed(2)}`);
console.log(`  ours over the raw echo: ${(best.ours - best.raw).toFixed(1)} us per call`);
