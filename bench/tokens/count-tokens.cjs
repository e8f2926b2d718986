// Counts the tokens of every conversation in corpus.json with a real tokenizer and writes
// reference-counts.json, which the estimator's accuracy test and bench_tokenestimator read.
//
// Run it from a scratch folder that has the tokenizer installed, never from the source tree:
//   mkdir /tmp/tokens && cd /tmp/tokens && npm install gpt-tokenizer@4.1.2
//   node <source>/bench/tokens/count-tokens.cjs
//
// A message is counted as chat services frame it: 3 tokens of framing, the role, then every
// text it carries (content, name plus 1, reasoning, the tool call id of a tool answer, each
// tool call's id, name and arguments plus 3 of framing). The 3 tokens that prime the answer
// belong to the request, not to a conversation, and are left out.

const fs = require('fs');
const path = require('path');

const fromHere = (name) => require(require.resolve(name, {paths: [process.cwd()]}));
const packageInfo = fromHere('gpt-tokenizer/package.json');
const encodings = {
    cl100k_base: fromHere('gpt-tokenizer/cjs/encoding/cl100k_base'),
    o200k_base: fromHere('gpt-tokenizer/cjs/encoding/o200k_base'),
};

function messageTokens(encoding, message) {
    const count = (text) => (text ? encoding.encode(text).length : 0);
    let tokens = 3 + count(message.role) + count(message.content) + count(message.reasoning_content);
    if (message.name)
        tokens += 1 + count(message.name);
    tokens += count(message.tool_call_id);
    for (const call of message.tool_calls || [])
        tokens += 3 + count(call.id) + count(call.function.name) + count(call.function.arguments);
    return tokens;
}

const corpus = JSON.parse(fs.readFileSync(path.join(__dirname, 'corpus.json'), 'utf8'));
// Per message, so that a test can also replay what a service reports for a part of a
// conversation.
const result = {
    tokenizer: `${packageInfo.name} ${packageInfo.version}`,
    counting: 'per message: 3 + role + content + reasoning_content + (1 + name) + tool_call_id'
        + ' + per tool call (3 + id + name + arguments); no answer priming',
    encodings: {},
};
for (const [name, encoding] of Object.entries(encodings)) {
    result.encodings[name] = {};
    for (const conversation of corpus) {
        result.encodings[name][conversation.id] =
            conversation.messages.map((m) => messageTokens(encoding, m));
    }
}
// One conversation a line keeps the file small and its diffs readable.
const lines = [];
for (const [name, counts] of Object.entries(result.encodings)) {
    const rows = Object.entries(counts).map(([id, list]) => `   ${JSON.stringify(id)}: ${JSON.stringify(list)}`);
    lines.push(`  ${JSON.stringify(name)}: {\n${rows.join(',\n')}\n  }`);
}
fs.writeFileSync(path.join(__dirname, 'reference-counts.json'),
    `{\n "tokenizer": ${JSON.stringify(result.tokenizer)},\n "counting": ${JSON.stringify(result.counting)},\n`
    + ` "encodings": {\n${lines.join(',\n')}\n }\n}\n`);
for (const [name, counts] of Object.entries(result.encodings)) {
    const totals = Object.values(counts).map((list) => list.reduce((a, b) => a + b, 0));
    console.log(`${name}: ${totals.length} conversations, ${totals.reduce((a, b) => a + b, 0)} tokens`);
}
