// An agent with one tool that writes a file, so every call of it asks the user first. Ask for a
// report ("Export a report"): the model calls export_report, the approval dialog shows the
// call, and only "允许一次" lets it run. OPENAI_API_KEY, OPENAI_BASE_URL and OPENAI_MODEL pick
// a service; without a key the offline mock model answers, and it calls export_report too.
#include <QtAgent/QtAgentWidgets.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

using namespace HalvernQtLib::QtAgent;

int main(int argc, char* argv[])
{
    QApplication application(argc, argv);

    ChatModel* model = new MockChatModel(&application);
    const QString key = qEnvironmentVariable("OPENAI_API_KEY");
    if (!key.isEmpty()) {
        ModelConfig profile;
        profile.provider = openAiProviderId();
        profile.apiKey = key;
        profile.baseUrl = qEnvironmentVariable("OPENAI_BASE_URL", defaultOpenAiBaseUrl());
        profile.model = qEnvironmentVariable("OPENAI_MODEL", defaultOpenAiModel());
        model = new OpenAICompatibleModel(&application);
        model->setConfig(profile);
    }

    // [snippet:tool]
    const QJsonObject parameters{
        {QStringLiteral("type"), QStringLiteral("object")},
        {QStringLiteral("properties"),
         QJsonObject{{QStringLiteral("fileName"),
                      QJsonObject{{QStringLiteral("type"), QStringLiteral("string")}}}}},
        {QStringLiteral("required"), QJsonArray{QStringLiteral("fileName")}}};
    auto* registry = new ToolRegistry(&application);
    registry->registerTool(new FunctionTool(
        QStringLiteral("export_report"), QStringLiteral("Writes a short report into a file."),
        parameters, ToolPermission::Write, [](const QJsonObject& arguments) {
            // The model chose the name: keep only its last part, inside the temporary folder.
            const QString name =
                QFileInfo(arguments.value(QLatin1String("fileName")).toString()).fileName();
            ToolResult result;
            QFile file(QDir::temp().filePath(name.isEmpty() ? QStringLiteral("report.txt") : name));
            if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
                result.error = file.errorString();
                return result;
            }
            file.write("Everything is fine.\n");
            result.success = true;
            result.content = QStringLiteral("Written to %1").arg(file.fileName());
            return result;
        }));
    // [/snippet]

    AgentChatPanel panel;
    panel.setMarkdownEnabled(true);

    // [snippet:executor]
    auto* executor = new AgentExecutor(&panel);
    executor->setModel(model);
    executor->setToolRegistry(registry);
    executor->setSystemPrompt(QStringLiteral("Use export_report when asked for a report."));
    QObject::connect(executor, &AgentExecutor::approvalRequired, &panel,
                     [&panel, executor](const ApprovalRequest& request) {
                         const bool allowed = ApprovalDialog::askApproval(request, &panel);
                         executor->resolveApproval(request.approvalId, allowed);
                     });
    QObject::connect(
        executor, &AgentExecutor::traceAdded, &panel, [&panel](const ToolCallTrace& trace) {
            panel.appendSystemMessage(QStringLiteral("%1: %2").arg(trace.toolName, trace.status));
        });
    QObject::connect(executor, &AgentExecutor::assistantDelta, &panel,
                     &AgentChatPanel::appendAssistantDelta);
    QObject::connect(executor, &AgentExecutor::failed, &panel,
                     &AgentChatPanel::appendSystemMessage);
    QObject::connect(executor, &AgentExecutor::assistantFinished, &panel, [&panel] {
        panel.finishAssistantMessage();
        panel.setBusy(false);
    });
    // [/snippet]

    QObject::connect(&panel, &AgentChatPanel::sendRequested,
                     [&panel, executor](const QString& text) {
                         panel.appendUserMessage(text);
                         panel.setBusy(true);
                         executor->run(text); // a fresh conversation each time
                     });
    QObject::connect(&panel, &AgentChatPanel::stopRequested, [&panel, executor] {
        executor->cancel();
        panel.markAssistantStopped();
        panel.finishAssistantMessage();
        panel.setBusy(false);
    });
    QObject::connect(&panel, &AgentChatPanel::clearRequested, executor, &AgentExecutor::cancel);

    panel.resize(640, 480);
    panel.show();
    return application.exec();
}
