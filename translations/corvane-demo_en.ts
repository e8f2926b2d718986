<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en" sourcelanguage="zh_CN">
<context>
    <name>AgentWorkflowPage</name>
    <message>
        <source>智能体流程</source>
        <translation>Agent Flow</translation>
    </message>
    <message>
        <source>问题</source>
        <translation>Question</translation>
    </message>
    <message>
        <source>解释流程路由以及适合使用的场景。</source>
        <translation>Explain how a flow routes and where it fits.</translation>
    </message>
</context>
<context>
    <name>BasicChatPage</name>
    <message>
        <source>模型配置</source>
        <translation>Model Profile</translation>
    </message>
    <message>
        <source>显示或隐藏模型配置</source>
        <translation>Shows or hides the model profile</translation>
    </message>
    <message>
        <source>对话列表</source>
        <translation>Conversations</translation>
    </message>
    <message>
        <source>显示或隐藏对话列表</source>
        <translation>Shows or hides the conversation list</translation>
    </message>
    <message>
        <source>Corvane 可以使用模拟模型离线运行。将 corvane.local.json 放到 HalvernCorvane 目录，或设置 OPENAI_* / DEEPSEEK_* 环境变量后，可测试真实模型接口。</source>
        <translation>Corvane runs offline on the mock model. Put corvane.local.json in the HalvernCorvane folder, or set the OPENAI_* / DEEPSEEK_* environment variables, to try a real model service.</translation>
    </message>
</context>
<context>
    <name>CapabilityPage</name>
    <message>
        <source>运行</source>
        <translation>Run</translation>
    </message>
</context>
<context>
    <name>CheckpointReviewPages</name>
    <message>
        <source>记忆检查点</source>
        <translation>Memory Checkpoint</translation>
    </message>
    <message>
        <source>运行第一轮</source>
        <translation>Run First Turn</translation>
    </message>
    <message>
        <source>运行第二轮</source>
        <translation>Run Second Turn</translation>
    </message>
    <message>
        <source>线程 ID</source>
        <translation>Thread ID</translation>
    </message>
    <message>
        <source>消息</source>
        <translation>Message</translation>
    </message>
    <message>
        <source>清除记忆</source>
        <translation>Clear Memory</translation>
    </message>
    <message>
        <source>记忆文件：%1</source>
        <translation>Memory file: %1</translation>
    </message>
    <message>
        <source>检查点 ID</source>
        <translation>Checkpoint ID</translation>
    </message>
    <message>
        <source>时间</source>
        <translation>Time</translation>
    </message>
    <message>
        <source>下一节点</source>
        <translation>Next node</translation>
    </message>
    <message>
        <source>错误：%1</source>
        <translation>Error: %1</translation>
    </message>
    <message>
        <source>线程 ID 为空，没有可清除的记忆。</source>
        <translation>The thread ID is empty: there is no memory to clear.</translation>
    </message>
    <message>
        <source>线程“%1”没有检查点，无需清除。</source>
        <translation>Thread “%1” has no checkpoints: nothing to clear.</translation>
    </message>
    <message>
        <source>清除线程“%1”的 %2 个检查点？清除后无法恢复。</source>
        <translation>Clear the %2 checkpoints of thread “%1”? This cannot be undone.</translation>
    </message>
    <message>
        <source>未清除记忆。</source>
        <translation>Memory not cleared.</translation>
    </message>
    <message>
        <source>已清除线程“%1”的 %2 个检查点。</source>
        <translation>Cleared the %2 checkpoints of thread “%1”.</translation>
    </message>
    <message>
        <source>人工审核</source>
        <translation>Human Review</translation>
    </message>
    <message>
        <source>流程结果</source>
        <translation>Flow result</translation>
    </message>
    <message>
        <source>检查点历史</source>
        <translation>Checkpoint history</translation>
    </message>
</context>
<context>
    <name>ConversationSidebar</name>
    <message>
        <source>导出 Markdown</source>
        <translation>Export Markdown</translation>
    </message>
    <message>
        <source>较早的 %1 条消息超出上下文窗口，这次没有发送。</source>
        <translation>%1 earlier messages did not fit the context window and were not sent this time.</translation>
    </message>
    <message>
        <source>无法保存对话：%1</source>
        <translation>Could not save the conversation: %1</translation>
    </message>
    <message>
        <source>无法打开对话：%1</source>
        <translation>Could not open the conversation: %1</translation>
    </message>
    <message>
        <source>无法重命名对话：%1</source>
        <translation>Could not rename the conversation: %1</translation>
    </message>
    <message>
        <source>无法删除对话：%1</source>
        <translation>Could not delete the conversation: %1</translation>
    </message>
    <message>
        <source>当前对话还没有可导出的内容。</source>
        <translation>The current conversation has nothing to export yet.</translation>
    </message>
    <message>
        <source>对话</source>
        <translation>Conversation</translation>
    </message>
    <message>
        <source>无法导出到 %1：%2</source>
        <translation>Could not export to %1: %2</translation>
    </message>
    <message>
        <source>已导出到 %1</source>
        <translation>Exported to %1</translation>
    </message>
    <message>
        <source>**用户**</source>
        <translation>**User**</translation>
    </message>
    <message>
        <source>思考：</source>
        <translation>Thinking:</translation>
    </message>
    <message>
        <source>调用工具 `%1`：</source>
        <translation>Calling tool `%1`:</translation>
    </message>
    <message>
        <source>**智能体**</source>
        <translation>**Agent**</translation>
    </message>
    <message>
        <source>工具结果 `%1`：</source>
        <translation>Tool result `%1`:</translation>
    </message>
</context>
<context>
    <name>CorvaneDemoWindow</name>
    <message>
        <source>Tesmer Corvane 演示</source>
        <translation>Tesmer Corvane Demo</translation>
    </message>
    <message>
        <source>快速开始</source>
        <translation>Quick Start</translation>
    </message>
    <message>
        <source>模型能力</source>
        <translation>Model Capabilities</translation>
    </message>
    <message>
        <source>流程能力</source>
        <translation>Flow Capabilities</translation>
    </message>
    <message>
        <source>基础对话</source>
        <translation>Basic Chat</translation>
    </message>
    <message>
        <source>数据分析</source>
        <translation>Data Analysis</translation>
    </message>
    <message>
        <source>MCP 工具</source>
        <translation>MCP Tools</translation>
    </message>
    <message>
        <source>MCP 服务端</source>
        <translation>MCP Server</translation>
    </message>
    <message>
        <source>演示页面</source>
        <translation>Demo pages</translation>
    </message>
    <message>
        <source>选择一个演示，右侧显示它的页面</source>
        <translation>Pick a demo; its page shows on the right</translation>
    </message>
    <message>
        <source>未找到系统钥匙串服务，无法读取“%1”的密钥。</source>
        <translation>No system keychain service was found, so the key of “%1” cannot be read.</translation>
    </message>
    <message>
        <source>系统钥匙串中没有“%1”的密钥。</source>
        <translation>The system keychain holds no key for “%1”.</translation>
    </message>
    <message>
        <source>无法从系统钥匙串读取“%1”的密钥：%2</source>
        <translation>Could not read the key of “%1” from the system keychain: %2</translation>
    </message>
    <message>
        <source>正在保存…</source>
        <translation>Saving…</translation>
    </message>
</context>
<context>
    <name>DemoPages</name>
    <message>
        <source>节点</source>
        <translation>Node</translation>
    </message>
    <message>
        <source>路由</source>
        <translation>Route</translation>
    </message>
    <message>
        <source>输出</source>
        <translation>Output</translation>
    </message>
    <message>
        <source>状态</source>
        <translation>Status</translation>
    </message>
    <message>
        <source>初始状态</source>
        <translation>Initial state</translation>
    </message>
    <message>
        <source>已审批 / 继续执行路径</source>
        <translation>Approved / take the continue path</translation>
    </message>
    <message>
        <source>运行流程</source>
        <translation>Run Flow</translation>
    </message>
    <message>
        <source>批准并继续</source>
        <translation>Approve and Continue</translation>
    </message>
    <message>
        <source>拒绝并继续</source>
        <translation>Reject and Continue</translation>
    </message>
    <message>
        <source>状态 JSON 无效：%1</source>
        <translation>Invalid state JSON: %1</translation>
    </message>
    <message>
        <source>在节点前中断：%1

</source>
        <translation>Interrupted before node: %1

</translation>
    </message>
    <message>
        <source>错误：%1

</source>
        <translation>Error: %1

</translation>
    </message>
    <message>
        <source>错误：%1</source>
        <translation>Error: %1</translation>
    </message>
    <message>
        <source>流程步骤</source>
        <translation>Flow steps</translation>
    </message>
    <message>
        <source>流程开始时的状态，一个 JSON 对象</source>
        <translation>The state the flow starts from, a JSON object</translation>
    </message>
    <message>
        <source>流程结果</source>
        <translation>Flow result</translation>
    </message>
</context>
<context>
    <name>DemoStatusBar</name>
    <message>
        <source>就绪</source>
        <translation>Ready</translation>
    </message>
    <message>
        <source>请求超时</source>
        <translation>Request timed out</translation>
    </message>
    <message>
        <source>请求失败：HTTP %1</source>
        <translation>Request failed: HTTP %1</translation>
    </message>
    <message>
        <source>回答途中连接中断</source>
        <translation>Connection lost during the answer</translation>
    </message>
    <message>
        <source>请求失败：%1</source>
        <translation>Request failed: %1</translation>
    </message>
    <message>
        <source>请求失败</source>
        <translation>Request failed</translation>
    </message>
    <message>
        <source>无法连接到服务</source>
        <translation>Cannot connect to the service</translation>
    </message>
    <message>
        <source>共 %1 tokens</source>
        <translation>%1 tokens in total</translation>
    </message>
    <message>
        <source>输入 %1 · 输出 %2 · 共 %3 tokens</source>
        <translation>Input %1 · output %2 · %3 tokens in total</translation>
    </message>
    <message>
        <source>配置：%1 · 服务：%2 · 模型：%3</source>
        <translation>Profile: %1 · service: %2 · model: %3</translation>
    </message>
    <message>
        <source>正在生成回答…</source>
        <translation>Generating the answer…</translation>
    </message>
    <message>
        <source>已完成（达到长度上限）</source>
        <translation>Done (length limit reached)</translation>
    </message>
    <message>
        <source>已完成</source>
        <translation>Done</translation>
    </message>
    <message>
        <source>已停止</source>
        <translation>Stopped</translation>
    </message>
</context>
<context>
    <name>DeviceAgentPage</name>
    <message>
        <source>设备监控分析</source>
        <translation>Device Monitoring Analysis</translation>
    </message>
    <message>
        <source>设备</source>
        <translation>Device</translation>
    </message>
    <message>
        <source>状态</source>
        <translation>Status</translation>
    </message>
    <message>
        <source>温度</source>
        <translation>Temperature</translation>
    </message>
    <message>
        <source>振动</source>
        <translation>Vibration</translation>
    </message>
    <message>
        <source>告警</source>
        <translation>Alert</translation>
    </message>
    <message>
        <source>可以尝试：查找异常设备并导出报告。</source>
        <translation>Try: find the abnormal devices and export a report.</translation>
    </message>
    <message>
        <source>设备列表</source>
        <translation>Devices</translation>
    </message>
</context>
<context>
    <name>LocalDocumentsPage</name>
    <message>
        <source>本地文档问答</source>
        <translation>Local Documents Q&amp;A</translation>
    </message>
    <message>
        <source>要建立索引的文件夹（Markdown、文本、PDF）</source>
        <translation>Folder to index (Markdown, text, PDF)</translation>
    </message>
    <message>
        <source>选择文件夹…</source>
        <translation>Choose Folder…</translation>
    </message>
    <message>
        <source>建立索引</source>
        <translation>Build Index</translation>
    </message>
    <message>
        <source>停止</source>
        <translation>Stop</translation>
    </message>
    <message>
        <source>清空索引</source>
        <translation>Clear Index</translation>
    </message>
    <message>
        <source>文件夹</source>
        <translation>Folder</translation>
    </message>
    <message>
        <source>根据这些文档提问</source>
        <translation>Ask about these documents</translation>
    </message>
    <message>
        <source>提问</source>
        <translation>Ask</translation>
    </message>
    <message>
        <source>问题</source>
        <translation>Question</translation>
    </message>
    <message>
        <source>回答会在这里流式显示，并以 [1]、[2] 引用下方的来源。</source>
        <translation>The answer streams in here and cites the sources below as [1], [2].</translation>
    </message>
    <message>
        <source>文件</source>
        <translation>File</translation>
    </message>
    <message>
        <source>标题</source>
        <translation>Heading</translation>
    </message>
    <message>
        <source>页</source>
        <translation>Page</translation>
    </message>
    <message>
        <source>双击打开文件</source>
        <translation>Double-click to open the file</translation>
    </message>
    <message>
        <source>索引文件无法读取：%1</source>
        <translation>Cannot read the index file: %1</translation>
    </message>
    <message>
        <source>索引中有 %1 个分块（向量模型 %2），可以直接提问。</source>
        <translation>The index holds %1 chunks (embedding model %2): ask away.</translation>
    </message>
    <message>
        <source>选择一个文件夹并建立索引；索引保存在 %1。</source>
        <translation>Choose a folder and build its index; the index is kept in %1.</translation>
    </message>
    <message>
        <source>选择文件夹</source>
        <translation>Choose Folder</translation>
    </message>
    <message>
        <source>请先选择要建立索引的文件夹。</source>
        <translation>Choose a folder to index first.</translation>
    </message>
    <message>
        <source>正在读取 %1 …</source>
        <translation>Reading %1 …</translation>
    </message>
    <message>
        <source>正在建立索引：%1/%2 个文件，已写入 %3 个分块（向量模型 %4）</source>
        <translation>Indexing: %1/%2 files, %3 chunks written (embedding model %4)</translation>
    </message>
    <message>
        <source>索引完成：%1 个文件，索引中共 %2 个分块；本次写入 %3 个</source>
        <translation>Indexed: %1 files, %2 chunks in the index; %3 written this time</translation>
    </message>
    <message>
        <source>，移除 %1 个已删除的文件</source>
        <translation>, %1 deleted files removed</translation>
    </message>
    <message>
        <source>，跳过 %1 个文件</source>
        <translation>, %1 files skipped</translation>
    </message>
    <message>
        <source>索引失败：%1</source>
        <translation>Indexing failed: %1</translation>
    </message>
    <message>
        <source>已停止：处理了 %1/%2 个文件，已写入的文件保留在索引中。</source>
        <translation>Stopped: %1/%2 files processed; the files written stay in the index.</translation>
    </message>
    <message>
        <source>无法清空索引：%1</source>
        <translation>Cannot clear the index: %1</translation>
    </message>
    <message>
        <source>索引已清空。</source>
        <translation>Index cleared.</translation>
    </message>
    <message>
        <source>索引还是空的：请先选择文件夹并建立索引。

</source>
        <translation>The index is still empty: choose a folder and build its index first.

</translation>
    </message>
    <message>
        <source>
错误：%1</source>
        <translation>
Error: %1</translation>
    </message>
    <message>
        <source>回答</source>
        <translation>Answer</translation>
    </message>
    <message>
        <source>来源</source>
        <translation>Sources</translation>
    </message>
    <message>
        <source>回答引用的文档片段，双击打开文件</source>
        <translation>Passages the answer cites; double-click to open the file</translation>
    </message>
</context>
<context>
    <name>LocalProfiles</name>
    <message>
        <source>DeepSeek 环境变量</source>
        <translation>DeepSeek from the environment</translation>
    </message>
    <message>
        <source>Anthropic 环境变量</source>
        <translation>Anthropic from the environment</translation>
    </message>
    <message>
        <source>模拟模型</source>
        <translation>Mock model</translation>
    </message>
    <message>
        <source>OpenAI 环境变量</source>
        <translation>OpenAI from the environment</translation>
    </message>
    <message>
        <source>顶层不是 JSON 对象</source>
        <translation>the top level is not a JSON object</translation>
    </message>
    <message>
        <source>配置文件 %1 第 %2 行无法解析：%3</source>
        <translation>The profile file %1 cannot be parsed at line %2: %3</translation>
    </message>
    <message>
        <source>配置文件 %1 无法使用：%2</source>
        <translation>The profile file %1 cannot be used: %2</translation>
    </message>
    <message>
        <source>无法写入 %1：%2</source>
        <translation>Cannot write %1: %2</translation>
    </message>
</context>
<context>
    <name>McpServerPage</name>
    <message>
        <source>把本程序的设备工具通过 MCP 提供给其他智能体（编程助手、桌面 AI 客户端等）。只监听本机地址；写入类工具在运行前会弹出审批对话框。</source>
        <translation>Offers this program’s device tools to other agents (coding assistants, desktop AI clients and so on) over MCP. It listens on this computer only; tools that write ask for approval before they run.</translation>
    </message>
    <message>
        <source>端口</source>
        <translation>Port</translation>
    </message>
    <message>
        <source>自动</source>
        <translation>Automatic</translation>
    </message>
    <message>
        <source>启动</source>
        <translation>Start</translation>
    </message>
    <message>
        <source>停止</source>
        <translation>Stop</translation>
    </message>
    <message>
        <source>未启动</source>
        <translation>Not started</translation>
    </message>
    <message>
        <source>客户端配置</source>
        <translation>Client configuration</translation>
    </message>
    <message>
        <source>调用记录</source>
        <translation>Calls</translation>
    </message>
    <message>
        <source>时间</source>
        <translation>Time</translation>
    </message>
    <message>
        <source>客户端</source>
        <translation>Client</translation>
    </message>
    <message>
        <source>工具</source>
        <translation>Tool</translation>
    </message>
    <message>
        <source>结果</source>
        <translation>Result</translation>
    </message>
    <message>
        <source>启动失败：%1</source>
        <translation>Could not start: %1</translation>
    </message>
    <message>
        <source>正在监听 http://127.0.0.1:%1/mcp</source>
        <translation>Listening on http://127.0.0.1:%1/mcp</translation>
    </message>
    <message>
        <source>已停止</source>
        <translation>Stopped</translation>
    </message>
    <message>
        <source>http://127.0.0.1:&lt;端口&gt;/mcp</source>
        <translation>http://127.0.0.1:&lt;port&gt;/mcp</translation>
    </message>
    <message>
        <source>// stdio：由客户端启动本程序（不打开窗口，写入类工具会被拒绝）
{ &quot;mcpServers&quot;: { &quot;corvane&quot;: { &quot;command&quot;: &quot;%1&quot;, &quot;args&quot;: [&quot;--mcp-stdio&quot;] } } }

// Streamable HTTP：先在本页启动服务
{ &quot;mcpServers&quot;: { &quot;corvane&quot;: { &quot;type&quot;: &quot;http&quot;, &quot;url&quot;: &quot;%2&quot; } } }</source>
        <translation>// stdio: the client starts this program (no window opens; tools that write are refused)
{ &quot;mcpServers&quot;: { &quot;corvane&quot;: { &quot;command&quot;: &quot;%1&quot;, &quot;args&quot;: [&quot;--mcp-stdio&quot;] } } }

// Streamable HTTP: start the server on this page first
{ &quot;mcpServers&quot;: { &quot;corvane&quot;: { &quot;type&quot;: &quot;http&quot;, &quot;url&quot;: &quot;%2&quot; } } }</translation>
    </message>
    <message>
        <source>成功：</source>
        <translation>Succeeded: </translation>
    </message>
    <message>
        <source>失败：</source>
        <translation>Failed: </translation>
    </message>
    <message>
        <source>监听的本机端口，0 表示自动选择</source>
        <translation>Local port to listen on; 0 picks one automatically</translation>
    </message>
    <message>
        <source>复制到其他智能体的 MCP 配置中</source>
        <translation>Copy this into the MCP configuration of another agent</translation>
    </message>
</context>
<context>
    <name>McpToolsPage</name>
    <message>
        <source>尚未配置 MCP 服务器。

在 corvane.local.json 中加入 &quot;mcpServers&quot;：键是服务器名称，值是要启动的程序（stdio）或服务地址（Streamable HTTP），然后重新启动演示程序：

{
  &quot;mcpServers&quot;: {
    &quot;files&quot;: { &quot;command&quot;: &quot;npx&quot;,
               &quot;args&quot;: [&quot;-y&quot;, &quot;@modelcontextprotocol/server-filesystem&quot;, &quot;/tmp&quot;] },
    &quot;tracker&quot;: { &quot;url&quot;: &quot;http://127.0.0.1:8931/mcp&quot;,
                 &quot;headers&quot;: { &quot;Authorization&quot;: &quot;Bearer ...&quot; }, &quot;trusted&quot;: true }
  }
}

程序直接启动，不经过命令行解释器；它只能看到 &quot;env&quot; 中列出的变量以及 PATH 和 HOME。未标记 &quot;trusted&quot; 的服务器，其每个工具在执行前都需要确认。</source>
        <translation>No MCP server is configured yet.

Add &quot;mcpServers&quot; to corvane.local.json: each key is a server name, each value the program to start (stdio) or the service address (Streamable HTTP). Then restart the demo:

{
  &quot;mcpServers&quot;: {
    &quot;files&quot;: { &quot;command&quot;: &quot;npx&quot;,
               &quot;args&quot;: [&quot;-y&quot;, &quot;@modelcontextprotocol/server-filesystem&quot;, &quot;/tmp&quot;] },
    &quot;tracker&quot;: { &quot;url&quot;: &quot;http://127.0.0.1:8931/mcp&quot;,
                 &quot;headers&quot;: { &quot;Authorization&quot;: &quot;Bearer ...&quot; }, &quot;trusted&quot;: true }
  }
}

The program is started directly, not through a shell; it sees only the variables listed in &quot;env&quot;, plus PATH and HOME. Every tool of a server not marked &quot;trusted&quot; needs confirming before it runs.</translation>
    </message>
    <message>
        <source>MCP 工具</source>
        <translation>MCP Tools</translation>
    </message>
    <message>
        <source>连接服务器</source>
        <translation>Connect Servers</translation>
    </message>
    <message>
        <source>服务器</source>
        <translation>Server</translation>
    </message>
    <message>
        <source>启动方式</source>
        <translation>Launch</translation>
    </message>
    <message>
        <source>状态</source>
        <translation>Status</translation>
    </message>
    <message>
        <source>配置文件</source>
        <translation>Configuration file</translation>
    </message>
    <message>
        <source>工具</source>
        <translation>Tool</translation>
    </message>
    <message>
        <source>权限</source>
        <translation>Permission</translation>
    </message>
    <message>
        <source>说明</source>
        <translation>Description</translation>
    </message>
    <message>
        <source>名称</source>
        <translation>Name</translation>
    </message>
    <message>
        <source>附加到下一个问题</source>
        <translation>Attach to Next Question</translation>
    </message>
    <message>
        <source>提示词</source>
        <translation>Prompt</translation>
    </message>
    <message>
        <source>参数</source>
        <translation>Arguments</translation>
    </message>
    <message>
        <source>填写并发送</source>
        <translation>Fill In and Send</translation>
    </message>
    <message>
        <source>资源</source>
        <translation>Resources</translation>
    </message>
    <message>
        <source>智能体可以使用左侧列出的 MCP 工具；需要确认的调用会先弹出审批对话框。</source>
        <translation>The agent may use the MCP tools listed on the left; a call that needs confirming opens the approval dialog first.</translation>
    </message>
    <message>
        <source>工具进度：%1 %2</source>
        <translation>Tool progress: %1 %2</translation>
    </message>
    <message>
        <source>重新连接</source>
        <translation>Reconnect</translation>
    </message>
    <message>
        <source>未启动</source>
        <translation>Not started</translation>
    </message>
    <message>
        <source>正在读取 %1…</source>
        <translation>Reading %1…</translation>
    </message>
    <message>
        <source>下一个问题附带：%1</source>
        <translation>Attached to the next question: %1</translation>
    </message>
    <message>
        <source>读取失败：%1</source>
        <translation>Could not read: %1</translation>
    </message>
    <message>
        <source>提示词：%1</source>
        <translation>Prompt: %1</translation>
    </message>
    <message>
        <source>工作目录：%1</source>
        <translation>Working folder: %1</translation>
    </message>
    <message>
        <source>环境变量：%1</source>
        <translation>Environment: %1</translation>
    </message>
    <message>
        <source>就绪（协议 %1，%2 个工具）</source>
        <translation>Ready (protocol %1, %2 tools)</translation>
    </message>
    <message>
        <source>失败：%1</source>
        <translation>Failed: %1</translation>
    </message>
    <message>
        <source>连接中…</source>
        <translation>Connecting…</translation>
    </message>
    <message>
        <source>目录</source>
        <translation>Catalogue</translation>
    </message>
    <message>
        <source>MCP 服务器</source>
        <translation>MCP servers</translation>
    </message>
</context>
<context>
    <name>ModelCapabilityPages</name>
    <message>
        <source>基础聊天模型</source>
        <translation>Basic Chat Model</translation>
    </message>
    <message>
        <source>提示词模板</source>
        <translation>Prompt Template</translation>
    </message>
    <message>
        <source>可运行链</source>
        <translation>Runnable Chain</translation>
    </message>
    <message>
        <source>输出解析器</source>
        <translation>Output Parser</translation>
    </message>
    <message>
        <source>流式输出</source>
        <translation>Streaming Output</translation>
    </message>
    <message>
        <source>对话历史</source>
        <translation>Conversation History</translation>
    </message>
    <message>
        <source>工具调用</source>
        <translation>Tool Calling</translation>
    </message>
    <message>
        <source>结构化输出</source>
        <translation>Structured Output</translation>
    </message>
    <message>
        <source>并行运行</source>
        <translation>Run in Parallel</translation>
    </message>
    <message>
        <source>简单 RAG</source>
        <translation>Simple RAG</translation>
    </message>
    <message>
        <source>本地文档问答</source>
        <translation>Local Documents Q&amp;A</translation>
    </message>
    <message>
        <source>用户消息</source>
        <translation>User message</translation>
    </message>
    <message>
        <source>用一句话介绍 Corvane。</source>
        <translation>Introduce Corvane in one sentence.</translation>
    </message>
    <message>
        <source>主题</source>
        <translation>Topic</translation>
    </message>
    <message>
        <source>术语</source>
        <translation>Term</translation>
    </message>
    <message>
        <source>原始 JSON</source>
        <translation>Raw JSON</translation>
    </message>
    <message>
        <source>{&quot;name&quot;:&quot;OutputParser&quot;,&quot;purpose&quot;:&quot;把模型文本转换为程序可用数据&quot;}</source>
        <translation>{&quot;name&quot;:&quot;OutputParser&quot;,&quot;purpose&quot;:&quot;turn model text into data a program can use&quot;}</translation>
    </message>
    <message>
        <source>错误：%1</source>
        <translation>Error: %1</translation>
    </message>
    <message>
        <source>字符串解析结果：
%1

JSON 解析结果：
%2</source>
        <translation>Parsed as a string:
%1

Parsed as JSON:
%2</translation>
    </message>
    <message>
        <source>流式输出一段简短的 Corvane 状态消息。</source>
        <translation>Stream a short Corvane status message.</translation>
    </message>
    <message>
        <source>追问</source>
        <translation>Follow-up question</translation>
    </message>
    <message>
        <source>我刚才提到的项目叫什么？</source>
        <translation>What is the project I just mentioned called?</translation>
    </message>
    <message>
        <source>{&quot;name&quot;:&quot;Corvane&quot;,&quot;purpose&quot;:&quot;构建 Qt 原生智能体应用&quot;,&quot;confidence&quot;:0.92}</source>
        <translation>{&quot;name&quot;:&quot;Corvane&quot;,&quot;purpose&quot;:&quot;build Qt-native agent applications&quot;,&quot;confidence&quot;:0.92}</translation>
    </message>
    <message>
        <source>问题</source>
        <translation>Question</translation>
    </message>
    <message>
        <source>检索到的上下文：
%1

回答：
</source>
        <translation>Retrieved context:
%1

Answer:
</translation>
    </message>
</context>
<context>
    <name>OutputPane</name>
    <message>
        <source>输出</source>
        <translation>Output</translation>
    </message>
</context>
<context>
    <name>ParallelBranchesPage</name>
    <message>
        <source>多个 AI 并行处理</source>
        <translation>Several AIs at Once</translation>
    </message>
    <message>
        <source>并行运行</source>
        <translation>Run in Parallel</translation>
    </message>
    <message>
        <source>停止</source>
        <translation>Stop</translation>
    </message>
    <message>
        <source>输入数据</source>
        <translation>Input data</translation>
    </message>
    <message>
        <source>并行 AI 分支输出</source>
        <translation>Output of the parallel AI branches</translation>
    </message>
    <message>
        <source>汇总节点输出</source>
        <translation>Output of the merge node</translation>
    </message>
    <message>
        <source>正在并行启动 %1 个 AI 分支...

</source>
        <translation>Starting %1 AI branches in parallel...

</translation>
    </message>
    <message>
        <source>分支失败：%1</source>
        <translation>Branch failed: %1</translation>
    </message>
    <message>
        <source>汇总节点正在合并分支结果...

</source>
        <translation>The merge node is combining the branch results...

</translation>
    </message>
    <message>
        <source>
汇总节点错误：%1</source>
        <translation>
Merge node error: %1</translation>
    </message>
    <message>
        <source>
已停止。</source>
        <translation>
Stopped.</translation>
    </message>
</context>
<context>
    <name>ProfileSaver</name>
    <message>
        <source>无法把配置“%1”的 API Key 存入系统钥匙串，未保存：%2</source>
        <translation>Could not store the API key of profile “%1” in the system keychain; nothing was saved: %2</translation>
    </message>
    <message>
        <source>已保存到 %1。</source>
        <translation>Saved to %1.</translation>
    </message>
    <message>
        <source>已保存到 %1。未找到系统钥匙串服务，文件中原有的 API Key 保持不变。</source>
        <translation>Saved to %1. No system keychain service was found; the API keys already in the file are unchanged.</translation>
    </message>
    <message>
        <source>已保存到 %1。未找到系统钥匙串服务：新输入的 API Key 只在本次会话中保留，没有写入文件；文件中原有的 API Key 保持不变。</source>
        <translation>Saved to %1. No system keychain service was found: the API keys entered now are kept for this session only and were not written to the file; the API keys already in the file are unchanged.</translation>
    </message>
    <message>
        <source>已保存到 %1。未找到系统钥匙串服务，API Key 只在本次会话中保留，没有写入文件。</source>
        <translation>Saved to %1. No system keychain service was found, so the API keys are kept for this session only and were not written to the file.</translation>
    </message>
    <message>
        <source>已保存到 %1，API Key 存入系统钥匙串。</source>
        <translation>Saved to %1; the API keys went to the system keychain.</translation>
    </message>
</context>
<context>
    <name>StoreSecretCommand</name>
    <message>
        <source>用法：corvane-demo --store-secret 名称</source>
        <translation>Usage: corvane-demo --store-secret NAME</translation>
    </message>
    <message>
        <source>无法读取标准输入。</source>
        <translation>Could not read standard input.</translation>
    </message>
    <message>
        <source>已把“%1”存入系统钥匙串。</source>
        <translation>Stored “%1” in the system keychain.</translation>
    </message>
    <message>
        <source>未找到系统钥匙串服务。</source>
        <translation>No system keychain service was found.</translation>
    </message>
</context>
<context>
    <name>ToolCallingPage</name>
    <message>
        <source>AI 工具调用</source>
        <translation>AI Tool Calling</translation>
    </message>
    <message>
        <source>用户问题</source>
        <translation>Question</translation>
    </message>
    <message>
        <source>请解释 Corvane Workflow 和 Chain 的区别，并说明什么时候需要工具调用。</source>
        <translation>Explain the difference between a Corvane Workflow and a Chain, and when tool calls are needed.</translation>
    </message>
    <message>
        <source>让 AI 调用工具</source>
        <translation>Let the AI Call Tools</translation>
    </message>
    <message>
        <source>停止</source>
        <translation>Stop</translation>
    </message>
    <message>
        <source>AI 最终回答</source>
        <translation>Final answer of the AI</translation>
    </message>
    <message>
        <source>工具调用轨迹</source>
        <translation>Tool call trace</translation>
    </message>
    <message>
        <source>AI 正在思考...

</source>
        <translation>The AI is thinking...

</translation>
    </message>
    <message>
        <source>
错误：%1</source>
        <translation>
Error: %1</translation>
    </message>
</context>
<context>
    <name>WorkflowPages</name>
    <message>
        <source>状态流程</source>
        <translation>State Flow</translation>
    </message>
    <message>
        <source>多步骤流程</source>
        <translation>Multi-Step Flow</translation>
    </message>
    <message>
        <source>条件路由</source>
        <translation>Conditional Routing</translation>
    </message>
    <message>
        <source>循环直到完成</source>
        <translation>Loop Until Done</translation>
    </message>
    <message>
        <source>模型节点</source>
        <translation>Model Node</translation>
    </message>
    <message>
        <source>工具节点</source>
        <translation>Tool Node</translation>
    </message>
    <message>
        <source>记忆检查点</source>
        <translation>Memory Checkpoint</translation>
    </message>
    <message>
        <source>人工审核</source>
        <translation>Human Review</translation>
    </message>
    <message>
        <source>并行分支</source>
        <translation>Parallel Branches</translation>
    </message>
    <message>
        <source>智能体流程</source>
        <translation>Agent Flow</translation>
    </message>
    <message>
        <source>主题</source>
        <translation>Topic</translation>
    </message>
    <message>
        <source>Corvane 流程模型节点</source>
        <translation>Corvane flow model node</translation>
    </message>
    <message>
        <source>术语</source>
        <translation>Term</translation>
    </message>
</context>
</TS>
