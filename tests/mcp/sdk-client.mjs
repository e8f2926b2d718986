// The official TypeScript SDK's MCP client against McpServer (the mcp-serve-test program), on
// stdio and on Streamable HTTP: list the tools, call a read-only and a write tool (approved and
// refused), follow progress, cancel.
//   node sdk-client.mjs <mcp-serve-test> <folder holding node_modules/@modelcontextprotocol/sdk>
// Exits 77 (skipped) when the SDK is not installed there.
import { spawn } from "node:child_process";
import { mkdtempSync, readFileSync, existsSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import path from "node:path";

const [program, sdkFolder] = process.argv.slice(2);
let sdk;
try {
    const require = createRequire(path.join(path.resolve(sdkFolder || "."), "index.js"));
    sdk = {
        Client: require("@modelcontextprotocol/sdk/client/index.js").Client,
        StdioClientTransport: require("@modelcontextprotocol/sdk/client/stdio.js").StdioClientTransport,
        StreamableHTTPClientTransport:
            require("@modelcontextprotocol/sdk/client/streamableHttp.js").StreamableHTTPClientTransport,
    };
} catch (error) {
    console.log(`SKIP: @modelcontextprotocol/sdk not found under ${sdkFolder}`);
    process.exit(77);
}

let failures = 0;
function check(condition, what) {
    if (condition) {
        console.log(`PASS ${what}`);
    } else {
        console.log(`FAIL ${what}`);
        ++failures;
    }
}

const folder = mkdtempSync(path.join(tmpdir(), "sdk-client-"));
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
function recorded(file) {
    return existsSync(file) ? readFileSync(file, "utf8").split("\n") : [];
}

async function startHttp(flags) {
    const child = spawn(program, [...flags, "--http"], { stdio: ["pipe", "pipe", "inherit"] });
    const url = await new Promise((resolve, reject) => {
        let text = "";
        child.stdout.on("data", (chunk) => {
            text += chunk;
            const newline = text.indexOf("\n");
            if (newline >= 0) resolve(text.slice(0, newline).trim());
        });
        child.on("exit", () => reject(new Error("the server ended before its URL")));
    });
    return { child, url };
}

async function exercise(label, makeTransport, flags, approve) {
    const record = path.join(folder, `${label}.txt`);
    const started = await makeTransport([...flags, "--approve", approve, "--record", record]);
    const client = new sdk.Client({ name: "sdk-client", version: "1.0.0" });
    await client.connect(started.transport);
    try {
        const { tools } = await client.listTools();
        const names = tools.map((tool) => tool.name).sort();
        check(names.join(",") === "broken,echo,set_value,slow", `${label}: tools listed (${names})`);
        const echo = tools.find((tool) => tool.name === "echo");
        check(echo.annotations?.readOnlyHint === true, `${label}: echo is read-only`);

        const said = await client.callTool({ name: "echo", arguments: { text: "hi" } });
        check(!said.isError && said.content[0].text === "hi", `${label}: read-only call`);

        const stored = await client.callTool({ name: "set_value", arguments: { value: 7 } });
        if (approve === "allow")
            check(!stored.isError && stored.content[0].text === "stored 7", `${label}: approved write`);
        else
            check(stored.isError === true && /did not approve/.test(stored.content[0].text),
                  `${label}: refused write`);

        const wrong = await client.callTool({ name: "echo", arguments: {} });
        check(wrong.isError === true && /'text'/.test(wrong.content[0].text),
              `${label}: argument mismatch names the field`);

        const seen = [];
        const counted = await client.callTool({ name: "slow", arguments: { steps: 3 } }, undefined,
                                              { onprogress: (progress) => seen.push(progress) });
        // The last report goes out just before the answer; a client may drop it once the answer
        // is in, so the earlier ones are what must arrive, in order.
        check(!counted.isError && counted.content[0].text === "counted to 3" && seen.length >= 2 &&
                  seen[0].progress === 1 && seen[1].progress === 2 && seen[0].total === 3,
              `${label}: progress followed (${seen.length} reports)`);

        const abort = new AbortController();
        let firstProgress;
        const gotProgress = new Promise((resolve) => (firstProgress = resolve));
        const canceled = client
            .callTool({ name: "slow", arguments: { steps: 100000 } }, undefined,
                      { signal: abort.signal, onprogress: () => firstProgress() })
            .then(() => "finished", () => "rejected");
        await gotProgress;
        abort.abort("enough");
        check((await canceled) === "rejected", `${label}: canceled call rejected`);
        let ended = false;
        for (let i = 0; i < 100 && !ended; ++i) {
            ended = recorded(record).includes("canceled slow");
            if (!ended) await sleep(50);
        }
        check(ended, `${label}: the server canceled the tool`);
    } finally {
        await client.close();
        started.end?.();
    }
}

const stdio = async (flags) => ({
    transport: new sdk.StdioClientTransport({ command: program, args: flags }),
});
const http = async (flags) => {
    const { child, url } = await startHttp(flags);
    return {
        transport: new sdk.StreamableHTTPClientTransport(new URL(url)),
        end: () => child.stdin.end(),
    };
};

try {
    await exercise("stdio-allow", stdio, [], "allow");
    await exercise("stdio-deny", stdio, [], "deny");
    await exercise("http-allow", http, [], "allow");
    await exercise("http-deny", http, [], "deny");
} catch (error) {
    console.log(`FAIL ${error?.stack || error}`);
    ++failures;
}
console.log(failures ? `${failures} failed` : "all passed");
process.exit(failures ? 1 : 0);
