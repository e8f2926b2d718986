<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en" sourcelanguage="zh_CN">
<context>
    <name>HalvernQtLib::QtAgent::AgentChatPanel</name>
    <message>
        <source>智能体</source>
        <translation>Agent</translation>
    </message>
    <message>
        <source>重新生成</source>
        <translation>Regenerate</translation>
    </message>
    <message>
        <source>编辑</source>
        <translation>Edit</translation>
    </message>
    <message>
        <source>复制代码</source>
        <translation>Copy code</translation>
    </message>
    <message>
        <source>思考</source>
        <translation>Thinking</translation>
    </message>
    <message>
        <source>展开</source>
        <translation>Expand</translation>
    </message>
    <message>
        <source>收起</source>
        <translation>Collapse</translation>
    </message>
    <message>
        <source>用户</source>
        <translation>You</translation>
    </message>
    <message>
        <source>工具结果 %1：%2</source>
        <translation>Tool result %1: %2</translation>
    </message>
    <message>
        <source>系统</source>
        <translation>System</translation>
    </message>
    <message>
        <source>调用工具 %1 %2</source>
        <translation>Calling tool %1 %2</translation>
    </message>
    <message>
        <source>复制此消息</source>
        <translation>Copy This Message</translation>
    </message>
    <message>
        <source>复制全部</source>
        <translation>Copy All</translation>
    </message>
    <message>
        <source>发送</source>
        <translation>Send</translation>
    </message>
    <message>
        <source>停止</source>
        <translation>Stop</translation>
    </message>
    <message>
        <source>清空</source>
        <translation>Clear</translation>
    </message>
    <message>
        <source>请输入 Corvane 问题...</source>
        <translation>Ask Corvane a question...</translation>
    </message>
    <message>
        <source>正在编辑上一个问题：发送后从这里重新回答，Esc 取消。</source>
        <translation>Editing the previous question: send to answer again from here, Esc to cancel.</translation>
    </message>
    <message>
        <source>（已停止）</source>
        <translation>(Stopped)</translation>
    </message>
    <message>
        <source>（回答达到长度上限，已截断）</source>
        <translation>(The answer reached the length limit and was cut off)</translation>
    </message>
    <message>
        <source>对话记录</source>
        <translation>Transcript</translation>
    </message>
    <message>
        <source>问题和回答。其中的链接可复制代码、展开或收起思考、编辑问题或重新生成回答。</source>
        <translation>Questions and answers. Its links copy code, expand or collapse the thinking, edit the question or regenerate the answer.</translation>
    </message>
    <message>
        <source>问题</source>
        <translation>Question</translation>
    </message>
    <message>
        <source>Enter 发送，Shift+Enter 换行。</source>
        <translation>Enter sends, Shift+Enter starts a new line.</translation>
    </message>
    <message>
        <source>停止正在生成的回答（Esc）</source>
        <translation>Stop the answer being generated (Esc)</translation>
    </message>
    <message>
        <source>清空对话记录，开始新的对话</source>
        <translation>Clear the transcript and start a new conversation</translation>
    </message>
</context>
<context>
    <name>HalvernQtLib::QtAgent::ApprovalDialog</name>
    <message>
        <source>需要工具调用确认</source>
        <translation>Confirm Tool Call</translation>
    </message>
    <message>
        <source>允许调用工具：%1</source>
        <translation>Allow calling the tool: %1</translation>
    </message>
    <message>
        <source>权限：%1</source>
        <translation>Permission: %1</translation>
    </message>
    <message>
        <source>允许一次</source>
        <translation>Allow Once</translation>
    </message>
    <message>
        <source>拒绝</source>
        <translation>Deny</translation>
    </message>
    <message>
        <source>调用参数</source>
        <translation>Call arguments</translation>
    </message>
    <message>
        <source>服务器未标记为可信，按写入权限确认</source>
        <translation>The server is not marked as trusted, so this is confirmed as a write</translation>
    </message>
    <message>
        <source>本次会话始终允许</source>
        <translation>Always allow for this session</translation>
    </message>
</context>
<context>
    <name>HalvernQtLib::QtAgent::ConversationListWidget</name>
    <message>
        <source>（无标题）</source>
        <translation>(Untitled)</translation>
    </message>
    <message>
        <source>%1
更新于 %2</source>
        <translation>%1
Updated %2</translation>
    </message>
    <message>
        <source>搜索对话</source>
        <translation>Search conversations</translation>
    </message>
    <message>
        <source>新建对话</source>
        <translation>New Conversation</translation>
    </message>
    <message>
        <source>对话列表</source>
        <translation>Conversations</translation>
    </message>
    <message>
        <source>重命名</source>
        <translation>Rename</translation>
    </message>
    <message>
        <source>删除</source>
        <translation>Delete</translation>
    </message>
    <message>
        <source>删除对话</source>
        <translation>Delete Conversation</translation>
    </message>
    <message>
        <source>删除对话“%1”？删除后无法恢复。</source>
        <translation>Delete the conversation “%1”? This cannot be undone.</translation>
    </message>
</context>
<context>
    <name>HalvernQtLib::QtAgent::ElicitationDialog</name>
    <message>
        <source>MCP 服务器的询问</source>
        <translation>Question from an MCP Server</translation>
    </message>
    <message>
        <source>只有在您确认后才会在浏览器中打开此链接。</source>
        <translation>This link opens in your browser only after you confirm.</translation>
    </message>
    <message>
        <source>打开链接</source>
        <translation>Open Link</translation>
    </message>
    <message>
        <source>（请选择）</source>
        <translation>(Choose one)</translation>
    </message>
    <message>
        <source>提交</source>
        <translation>Submit</translation>
    </message>
    <message>
        <source>拒绝</source>
        <translation>Deny</translation>
    </message>
    <message>
        <source>取消</source>
        <translation>Cancel</translation>
    </message>
</context>
<context>
    <name>HalvernQtLib::QtAgent::ModelConfigWidget</name>
    <message>
        <source>默认配置</source>
        <translation>Default profile</translation>
    </message>
    <message>
        <source>刷新模型列表</source>
        <translation>Refresh Models</translation>
    </message>
    <message>
        <source>模拟模型</source>
        <translation>Mock model</translation>
    </message>
    <message>
        <source>OpenAI-compatible</source>
        <translation>OpenAI-compatible</translation>
    </message>
    <message>
        <source> 秒</source>
        <translation> s</translation>
    </message>
    <message>
        <source>配置名称</source>
        <translation>Profile</translation>
    </message>
    <message>
        <source>模型提供方</source>
        <translation>Provider</translation>
    </message>
    <message>
        <source>Base URL</source>
        <translation>Base URL</translation>
    </message>
    <message>
        <source>API Key</source>
        <translation>API key</translation>
    </message>
    <message>
        <source>模型名称</source>
        <translation>Model</translation>
    </message>
    <message>
        <source>最大 Token</source>
        <translation>Max tokens</translation>
    </message>
    <message>
        <source>超时时间</source>
        <translation>Timeout</translation>
    </message>
    <message>
        <source>模型配置 %1</source>
        <translation>Profile %1</translation>
    </message>
    <message>
        <source>正在获取模型列表…</source>
        <translation>Fetching the model list…</translation>
    </message>
    <message>
        <source>服务没有列出模型。</source>
        <translation>The service lists no models.</translation>
    </message>
    <message numerus="yes">
        <source>已获取 %n 个模型。</source>
        <translation>
            <numerusform>Fetched %n model.</numerusform>
            <numerusform>Fetched %n models.</numerusform>
        </translation>
    </message>
    <message>
        <source>获取模型列表失败：%1</source>
        <translation>Could not fetch the model list: %1</translation>
    </message>
    <message>
        <source>模型服务的地址</source>
        <translation>Address of the model service</translation>
    </message>
    <message>
        <source>访问模型服务的密钥，输入时不显示</source>
        <translation>Key for the model service; hidden while typed</translation>
    </message>
    <message>
        <source>向服务查询可用的模型名称</source>
        <translation>Ask the service which models it offers</translation>
    </message>
    <message>
        <source>一次回答最多生成的 Token 数</source>
        <translation>Most tokens one answer may generate</translation>
    </message>
    <message>
        <source>保存</source>
        <translation>Save</translation>
    </message>
</context>
<context>
    <name>HalvernQtLib::QtAgent::SamplingDialog</name>
    <message>
        <source>MCP 服务器请求使用模型</source>
        <translation>MCP Server Asks to Use the Model</translation>
    </message>
    <message>
        <source>服务器请求模型回答以下对话。是否允许？</source>
        <translation>The server asks the model to answer this conversation. Allow it?</translation>
    </message>
    <message>
        <source>[系统] %1</source>
        <translation>[System] %1</translation>
    </message>
    <message>
        <source>[助手]</source>
        <translation>[Assistant]</translation>
    </message>
    <message>
        <source>[用户]</source>
        <translation>[User]</translation>
    </message>
    <message>
        <source>最多 %1 个词元</source>
        <translation>At most %1 tokens</translation>
    </message>
    <message>
        <source>允许</source>
        <translation>Allow</translation>
    </message>
    <message>
        <source>拒绝</source>
        <translation>Deny</translation>
    </message>
    <message>
        <source>对话内容</source>
        <translation>Conversation</translation>
    </message>
</context>
<context>
    <name>HalvernQtLib::QtAgent::ToolCallTraceView</name>
    <message>
        <source>工具</source>
        <translation>Tool</translation>
    </message>
    <message>
        <source>状态</source>
        <translation>Status</translation>
    </message>
    <message>
        <source>权限</source>
        <translation>Permission</translation>
    </message>
    <message>
        <source>耗时</source>
        <translation>Duration</translation>
    </message>
    <message>
        <source>输入</source>
        <translation>Input</translation>
    </message>
    <message>
        <source>输出</source>
        <translation>Output</translation>
    </message>
    <message>
        <source>时间</source>
        <translation>Time</translation>
    </message>
    <message>
        <source>%1 ms</source>
        <translation>%1 ms</translation>
    </message>
    <message>
        <source>工具调用记录</source>
        <translation>Tool calls</translation>
    </message>
</context>
<context>
    <name>MarkdownStream</name>
    <message>
        <source>[图片]</source>
        <translation>[Image]</translation>
    </message>
    <message>
        <source>[图片：%1]</source>
        <translation>[Image: %1]</translation>
    </message>
</context>
</TS>
