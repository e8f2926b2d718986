// A chat window that streams the answers. With OPENAI_API_KEY set it asks an OpenAI-compatible
// service (OPENAI_BASE_URL and OPENAI_MODEL pick which); without, the offline mock model.
#include <QtAgent/QtAgentWidgets.h>

#include <QApplication>

using namespace HalvernQtLib::QtAgent;

int main(int argc, char* argv[])
{
    QApplication application(argc, argv);

    // [snippet:choose-model]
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
    // [/snippet]

    // [snippet:chat-panel]
    AgentChatPanel panel;
    panel.setMarkdownEnabled(true);
    QVector<ChatMessage> conversation;
    QObject::connect(&panel, &AgentChatPanel::clearRequested, [&] { conversation.clear(); });
    QObject::connect(&panel, &AgentChatPanel::sendRequested, [&](const QString& text) {
        panel.appendUserMessage(text);
        panel.setBusy(true);
        addUserMessage(conversation, text);

        ChatReply* reply = model->chat(conversation, {}, &panel); // returns at once
        QObject::connect(reply, &ChatReply::deltaReceived, &panel,
                         &AgentChatPanel::appendAssistantDelta);
        QObject::connect(reply, &ChatReply::finished, &panel,
                         [&](const QString& answer) { addAssistantMessage(conversation, answer); });
        QObject::connect(reply, &ChatReply::failed, &panel, &AgentChatPanel::appendSystemMessage);
        QObject::connect(reply, &ChatReply::canceled, &panel,
                         &AgentChatPanel::markAssistantStopped);
        QObject::connect(reply, &ChatReply::ended, &panel, [&] {
            panel.finishAssistantMessage();
            panel.setBusy(false);
        });
        QObject::connect(reply, &ChatReply::ended, reply, &QObject::deleteLater);
        // Stop and Clear cancel this reply; the connections go with it.
        QObject::connect(&panel, &AgentChatPanel::stopRequested, reply, &ChatReply::cancel);
        QObject::connect(&panel, &AgentChatPanel::clearRequested, reply, &ChatReply::cancel);
    });
    // [/snippet]

    panel.resize(640, 480);
    panel.show();
    return application.exec();
}
