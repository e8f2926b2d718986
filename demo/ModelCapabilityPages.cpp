/*
 * Builds the demo's model capability pages and registers them in the tree, each with a factory
 * that makes the page. A page is a capability form plus a callback that receives the input text
 * and the output pane. The model pages ask the provider for the current model inside that
 * callback, build messages or a chain, start a reply parented to the pane and hand it to
 * bindReplyToOutput(). The two parser pages and the parallel page need no model and write their
 * result straight into the pane. Nothing is kept between clicks, as each callback builds its
 * objects anew.
 */
#include "ModelCapabilityPages.h"

#include "LocalDocumentsPage.h"
#include "ToolCallingPage.h"

#include <QtAgent/ChatModel.h>
#include <QtAgent/ChatTypes.h>
#include <QtAgent/OutputParser.h>
#include <QtAgent/PromptTemplate.h>
#include <QtAgent/RunnableChain.h>
#include <QtAgent/RunnableParallel.h>
#include <QtAgent/SimpleRagChain.h>

#include <QCoreApplication>
#include <QJsonObject>
#include <QMap>
#include <QPlainTextEdit>

using HalvernQtLib::QtAgent::ChatMemory;
using HalvernQtLib::QtAgent::ChatMessage;
using HalvernQtLib::QtAgent::ChatModel;
using HalvernQtLib::QtAgent::ChatPromptTemplate;
using HalvernQtLib::QtAgent::ChatReply;
using HalvernQtLib::QtAgent::JsonOutputParser;
using HalvernQtLib::QtAgent::PromptTemplate;
using HalvernQtLib::QtAgent::RunnableChain;
using HalvernQtLib::QtAgent::RunnableParallel;
using HalvernQtLib::QtAgent::SimpleRagChain;
using HalvernQtLib::QtAgent::StringOutputParser;
using HalvernQtLib::QtAgent::StructuredOutputParser;
using HalvernQtLib::QtAgent::ToolSpec;

namespace {

// Called from the page callbacks, not while the pages are built, so a model that changes later is
// picked up by the next click. An empty provider and one that returns null look the same to the
// caller.
ChatModel* currentModel(const ModelProvider& provider)
{
    return provider ? provider() : nullptr;
}

// A page whose model is missing still answers through a reply, like every other failure, so
// the pane shows "错误：%1" instead of silently staying empty.
ChatReply* chatOrFail(ChatModel* model, const QVector<ChatMessage>& messages, QObject* parent)
{
    // The empty ToolSpec list means no tools are offered on these pages. With the pane as parent,
    // the reply ends with the pane at the latest.
    if (model)
        return model->chat(messages, QVector<ToolSpec>(), parent);
    auto* reply = new ChatReply(parent);
    // The caller can connect to the reply only after this function has returned, so a failure
    // signalled from within this call would reach nobody.
    reply->failLater(QStringLiteral("No chat model."));
    return reply;
}

} // namespace

// The lambdas take their provider by copy ([=]), since they may be called after this function's
// parameters are gone. The order of the calls is the order in which the pages are added. The texts
// name their translation context explicitly because free functions have no tr() of their own.
void buildModelCapabilityPages(QTreeWidgetItem* parent, DemoPageStack* stack,
                               ModelProvider modelProvider, RegistryProvider registryProvider)
{
    addDemoPage(parent, stack, QCoreApplication::translate("ModelCapabilityPages", "基础聊天模型"),
                [=](QWidget*) { return createBasicChatPage(modelProvider); });
    addDemoPage(parent, stack, QCoreApplication::translate("ModelCapabilityPages", "提示词模板"),
                [=](QWidget*) { return createPromptTemplatePage(modelProvider); });
    addDemoPage(parent, stack, QCoreApplication::translate("ModelCapabilityPages", "可运行链"),
                [=](QWidget*) { return createRunnableChainPage(modelProvider); });
    addDemoPage(parent, stack, QCoreApplication::translate("ModelCapabilityPages", "输出解析器"),
                [=](QWidget*) { return createOutputParserPage(); });
    addDemoPage(parent, stack, QCoreApplication::translate("ModelCapabilityPages", "流式输出"),
                [=](QWidget*) { return createStreamingOutputPage(modelProvider); });
    addDemoPage(parent, stack, QCoreApplication::translate("ModelCapabilityPages", "对话历史"),
                [=](QWidget*) { return createConversationHistoryPage(modelProvider); });
    // The one page that needs the registry provider as well as the model provider.
    addDemoPage(parent, stack, QCoreApplication::translate("ModelCapabilityPages", "工具调用"),
                [=](QWidget*) { return createToolCallingPage(modelProvider, registryProvider); });
    addDemoPage(parent, stack, QCoreApplication::translate("ModelCapabilityPages", "结构化输出"),
                [=](QWidget*) { return createStructuredOutputPage(); });
    addDemoPage(parent, stack, QCoreApplication::translate("ModelCapabilityPages", "并行运行"),
                [=](QWidget*) { return createParallelRunPage(); });
    addDemoPage(parent, stack, QCoreApplication::translate("ModelCapabilityPages", "简单 RAG"),
                [=](QWidget*) { return createSimpleRagPage(modelProvider); });
    addDemoPage(parent, stack, QCoreApplication::translate("ModelCapabilityPages", "本地文档问答"),
                [=](QWidget*) { return createLocalDocumentsPage(modelProvider); });
}

QWidget* createBasicChatPage(ModelProvider modelProvider)
{
    return createCapabilityPage(
        QCoreApplication::translate("ModelCapabilityPages", "基础聊天模型"),
        QCoreApplication::translate("ModelCapabilityPages", "用户消息"),
        QCoreApplication::translate("ModelCapabilityPages", "用一句话介绍 Corvane。"),
        [modelProvider](const QString& input, QPlainTextEdit* output) {
            // The system message goes in before the user's, so the instruction precedes the
            // question in the list that is sent.
            QVector<ChatMessage> messages;
            addSystemMessage(messages, QStringLiteral("你是一个简洁的 Qt Corvane 助手。"));
            addUserMessage(messages, input);
            bindReplyToOutput(chatOrFail(currentModel(modelProvider), messages, output), output,
                              true);
        });
}

QWidget* createPromptTemplatePage(ModelProvider modelProvider)
{
    return createCapabilityPage(
        QCoreApplication::translate("ModelCapabilityPages", "提示词模板"),
        QCoreApplication::translate("ModelCapabilityPages", "主题"),
        QStringLiteral("PromptTemplate"),
        [modelProvider](const QString& input, QPlainTextEdit* output) {
            // Both placeholders are filled from the map below, so its keys must match the names in
            // braces. With the default input the user message becomes
            // "请用实用、紧凑风格解释：PromptTemplate".
            ChatPromptTemplate prompt;
            prompt.addSystem(QStringLiteral("你是面向 Qt/C++ 工程师的简洁教学助手。"));
            prompt.addUser(QStringLiteral("请用{style}风格解释：{topic}"));
            const QMap<QString, QString> variables{
                {QStringLiteral("topic"), input},
                {QStringLiteral("style"), QStringLiteral("实用、紧凑")}};
            // formatMessages() yields an ordinary message list, so from here on the page runs like
            // the basic chat page, missing model included.
            bindReplyToOutput(
                chatOrFail(currentModel(modelProvider), prompt.formatMessages(variables), output),
                output, true);
        });
}

QWidget* createRunnableChainPage(ModelProvider modelProvider)
{
    return createCapabilityPage(
        QCoreApplication::translate("ModelCapabilityPages", "可运行链"),
        QCoreApplication::translate("ModelCapabilityPages", "术语"), QStringLiteral("Runnable"),
        [modelProvider](const QString& input, QPlainTextEdit* output) {
            // The reply is a child of the pane, so it outlives the chain that made it.
            RunnableChain chain(output);
            // Model, system prompt and template are all set before invoke(), which takes just the
            // variables and the reply's parent. The model comes directly from currentModel() and
            // may be null, as chatOrFail() is not part of this path.
            chain.setModel(currentModel(modelProvider));
            chain.setSystemPrompt(QStringLiteral("请返回简短、实用的解释。"));
            chain.setPromptTemplate(
                PromptTemplate(QStringLiteral("解释术语 {term}，并给出一个使用场景。")));
            // The key has to match {term} in the template: the input "Runnable" gives "解释术语
            // Runnable，并给出一个使用场景。".
            ChatReply* reply = chain.invoke({{QStringLiteral("term"), input}}, output);
            bindReplyToOutput(reply, output, true);
        });
}

QWidget* createOutputParserPage()
{
    return createCapabilityPage(
        QCoreApplication::translate("ModelCapabilityPages", "输出解析器"),
        QCoreApplication::translate("ModelCapabilityPages", "原始 JSON"),
        QCoreApplication::translate(
            "ModelCapabilityPages",
            "{\"name\":\"OutputParser\",\"purpose\":\"把模型文本转换为程序可用数据\"}"),
        [](const QString& input, QPlainTextEdit* output) {
            QString error;
            // Success is judged by the error text and not by the object, so a valid but empty {}
            // is shown as a result and not as an error.
            const QJsonObject object = JsonOutputParser().parse(input, &error);
            const QString jsonPart =
                error.isEmpty()
                    ? toIndentedJson(object)
                    : QCoreApplication::translate("ModelCapabilityPages", "错误：%1").arg(error);
            // Parses the same raw input independently of the JSON result, so this half is shown
            // even when the input is not valid JSON.
            const QString stringPart = StringOutputParser().parse(input);
            // Both parts go into one arg() call, which replaces the markers in a single pass. With
            // two chained calls, a "%2" typed into the input would be taken for the second marker.
            output->setPlainText(
                QCoreApplication::translate("ModelCapabilityPages",
                                            "字符串解析结果：\n%1\n\nJSON 解析结果：\n%2")
                    .arg(stringPart, jsonPart));
        });
}

QWidget* createStreamingOutputPage(ModelProvider modelProvider)
{
    return createCapabilityPage(
        QCoreApplication::translate("ModelCapabilityPages", "流式输出"),
        QCoreApplication::translate("ModelCapabilityPages", "用户消息"),
        QCoreApplication::translate("ModelCapabilityPages",
                                    "流式输出一段简短的 Corvane 状态消息。"),
        [modelProvider](const QString& input, QPlainTextEdit* output) {
            // There is no separate streaming call: the request takes the same route as on the
            // basic chat page, only without a system message.
            QVector<ChatMessage> messages;
            addUserMessage(messages, input);
            bindReplyToOutput(chatOrFail(currentModel(modelProvider), messages, output), output,
                              true);
        });
}

QWidget* createConversationHistoryPage(ModelProvider modelProvider)
{
    return createCapabilityPage(
        QCoreApplication::translate("ModelCapabilityPages", "对话历史"),
        QCoreApplication::translate("ModelCapabilityPages", "追问"),
        QCoreApplication::translate("ModelCapabilityPages", "我刚才提到的项目叫什么？"),
        [modelProvider](const QString& input, QPlainTextEdit* output) {
            // Built anew per click: the page shows that the model sees earlier turns, not
            // that turns pile up across clicks.
            ChatMemory memory;
            // The list sent is system, user, assistant, user. The answer to the default question
            // stands only in the two made-up turns, so the model can give it only by reading the
            // history.
            memory.addSystem(QStringLiteral("你是一个简洁助手。"));
            memory.addUser(QStringLiteral("请记住：TARVO 是一个 2D/3D 集成平台。"));
            memory.addAssistant(QStringLiteral("我会记住 TARVO 是一个 2D/3D 集成平台。"));
            memory.addUser(input);
            bindReplyToOutput(chatOrFail(currentModel(modelProvider), memory.messages(), output),
                              output, true);
        });
}

QWidget* createStructuredOutputPage()
{
    return createCapabilityPage(
        QCoreApplication::translate("ModelCapabilityPages", "结构化输出"),
        QCoreApplication::translate("ModelCapabilityPages", "原始 JSON"),
        QCoreApplication::translate(
            "ModelCapabilityPages",
            "{\"name\":\"Corvane\",\"purpose\":\"构建 Qt 原生智能体应用\",\"confidence\":0.92}"),
        [](const QString& input, QPlainTextEdit* output) {
            QString error;
            // The two names are the fields asked of the input. The sample also carries
            // "confidence", which is not in this list.
            const StructuredOutputParser parser(
                QStringList{QStringLiteral("name"), QStringLiteral("purpose")});
            const QJsonObject object = parser.parse(input, &error);
            output->setPlainText(
                error.isEmpty()
                    ? toIndentedJson(object)
                    : QCoreApplication::translate("ModelCapabilityPages", "错误：%1").arg(error));
        });
}

QWidget* createParallelRunPage()
{
    return createCapabilityPage(
        QCoreApplication::translate("ModelCapabilityPages", "并行运行"),
        QCoreApplication::translate("ModelCapabilityPages", "主题"),
        QStringLiteral("Corvane Chain"), [](const QString& input, QPlainTextEdit* output) {
            RunnableParallel parallel;
            // Makes one branch function per sentence. The inner lambda copies the text because the
            // argument is a temporary that is gone by the time the branch runs. For the topic "Qt"
            // the first branch gives "工程视角：Qt 应该易于调试和测试。"; a missing topic would leave an empty
            // string in place of %1.
            const auto branch = [](const QString& text) {
                return [text](const QMap<QString, QString>& variables) {
                    return text.arg(variables.value(QStringLiteral("topic")));
                };
            };
            parallel.addBranch(QStringLiteral("engineer"),
                               branch(QStringLiteral("工程视角：%1 应该易于调试和测试。")));
            parallel.addBranch(QStringLiteral("architect"),
                               branch(QStringLiteral("架构视角：%1 有助于组合清晰的应用边界。")));
            parallel.addBranch(QStringLiteral("teacher"),
                               branch(QStringLiteral("教学视角：%1 适合通过小型可运行示例学习。")));

            // The results come back from the call itself, so there is no reply to bind or cancel.
            // All branches read the same variables.
            const QMap<QString, QString> results =
                parallel.invoke({{QStringLiteral("topic"), input}});
            QJsonObject object;
            // QMap iterates by key, so the results come as architect, engineer, teacher, whatever
            // the order in which the branches were added.
            for (auto it = results.cbegin(); it != results.cend(); ++it)
                object.insert(it.key(), it.value());
            output->setPlainText(toIndentedJson(object));
        });
}

QWidget* createSimpleRagPage(ModelProvider modelProvider)
{
    return createCapabilityPage(
        QCoreApplication::translate("ModelCapabilityPages", "简单 RAG"),
        QCoreApplication::translate("ModelCapabilityPages", "问题"),
        QStringLiteral("状态流程适合做什么？"),
        [modelProvider](const QString& input, QPlainTextEdit* output) {
            // The chain is local and gone when the callback returns, so its context must be read
            // before that. The reply gets the pane as its parent so that it can outlive the chain.
            SimpleRagChain chain(output);
            chain.setDocuments(
                {QStringLiteral("Corvane Chain 用于把模型、提示词、工具和解析器组合成应用流程。"),
                 QStringLiteral(
                     "Corvane Workflow 适合构建有状态、多步骤、可循环、可中断的智能体流程。"),
                 QStringLiteral("RAG 会先检索相关知识，再将其作为上下文发送给模型回答。")});
            chain.setModel(currentModel(modelProvider));
            ChatReply* reply = chain.invoke(input, 2, output);
            // Must come after invoke(), since the context belongs to that call, and before the
            // reply is bound, since setPlainText() replaces everything in the pane.
            output->setPlainText(QCoreApplication::translate("ModelCapabilityPages",
                                                             "检索到的上下文：\n%1\n\n回答：\n")
                                     .arg(chain.lastContext()));
            // Passes false where the other model pages pass true: the pane already holds the
            // context and the answer's heading, and the answer belongs below them.
            bindReplyToOutput(reply, output, false);
        });
}
