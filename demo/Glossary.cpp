/*
 * Answers glossary lookups for the demo's agents from a small table held in memory. The two ensure
 * functions each wrap lookupTerm in a FunctionTool under one shared name, differing in description
 * and schema. When such a tool is called, its JSON arguments go through lookupTerm to the table,
 * and the text found becomes the result's content.
 */
#include "Glossary.h"

#include "ObjectSchema.h"

#include <QtAgent/ToolRegistry.h>

#include <QHash>
#include <QJsonArray>
#include <QJsonValue>

using HalvernQtLib::QtAgent::FunctionTool;
using HalvernQtLib::QtAgent::ToolPermission;
using HalvernQtLib::QtAgent::ToolRegistry;
using HalvernQtLib::QtAgent::ToolResult;

namespace {

const QHash<QString, QString>& glossary()
{
    // Built once, on the first call, and shared from then on; later calls return a reference to
    // the same hash.
    static const QHash<QString, QString> entries = [] {
        // Held in a variable because two keys, the English and the Chinese one, give the same
        // text.
        const QString workflow =
            QStringLiteral("Corvane Workflow 用于构建有状态、多步骤、可循环、可恢复的智能体流程。");
        return QHash<QString, QString>{
            {QStringLiteral("Chain"),
             QStringLiteral("Corvane Chain 用于把模型、提示词、工具和输出解析器组合成应用流程。")},
            {QStringLiteral("RAG"),
             QStringLiteral("RAG 会先检索相关知识，再把知识作为上下文交给模型回答。")},
            {QStringLiteral("Workflow"), workflow},
            {QStringLiteral("流程"), workflow},
        };
    }();
    return entries;
}

} // namespace

ToolResult lookupTerm(const QJsonObject& arguments)
{
    // Exact keys only: the model is told the glossary's terms and a near miss should read as
    // "not found" rather than as some other entry.
    const QString term = arguments.value(QLatin1String("term")).toString();
    // A missing or non-string "term" has become an empty string by now; no entry has that key, so
    // it ends in the not-found text.
    ToolResult result;
    result.success = true;
    result.data = QJsonObject{{QLatin1String("term"), term}};
    // The match is case-sensitive: "RAG" finds its entry, "rag" gets the fallback.
    result.content = glossary().value(term, QStringLiteral("没有找到本地术语说明。"));
    return result;
}

QString lookupTermToolName()
{
    return QStringLiteral("lookup_term");
}

void ensureLookupTermTool(ToolRegistry* registry)
{
    // Checked before anything is allocated, so repeated calls neither create a second tool nor
    // replace the first.
    if (!registry || registry->tool(lookupTermToolName()))
        return;
    const QJsonObject properties{
        {QLatin1String("term"),
         QJsonObject{{QLatin1String("type"), QStringLiteral("string")},
                     {QLatin1String("description"), QStringLiteral("The term to look up.")}}}};
    auto* tool = new FunctionTool(
        lookupTermToolName(),
        QStringLiteral("Look up a local Corvane / AI framework glossary term. Use this when the "
                       "user asks about Chain, Workflow, RAG, tool calling, or prompt templates."),
        objectSchema(properties, QJsonArray{QStringLiteral("term")}), ToolPermission::ReadOnly,
        lookupTerm, registry);
    registry->registerTool(tool);
}

void ensureWorkflowLookupTermTool(ToolRegistry* registry)
{
    // Both forms share one name, so on a common registry the first call decides which description
    // and schema the model sees.
    if (!registry || registry->tool(lookupTermToolName()))
        return;
    const QJsonObject properties{
        {QLatin1String("term"), QJsonObject{{QLatin1String("type"), QStringLiteral("string")}}}};
    auto* tool = new FunctionTool(lookupTermToolName(), QStringLiteral("查询本地 AI 框架术语。"),
                                  objectSchema(properties, QJsonArray{QStringLiteral("term")}),
                                  ToolPermission::ReadOnly, lookupTerm, registry);
    registry->registerTool(tool);
}
