#pragma once

#include <QtAgent/ChatModel.h>

#include <QNetworkAccessManager>

namespace HalvernQtLib::QtAgent {

// A chat model for any service that speaks the OpenAI chat-completions protocol: POST to
// <baseUrl>/chat/completions with a bearer key. Without tools it streams the answer as
// server-sent events when the profile asks for it; with tools it always asks for one complete
// response, so tool calls are read from a whole object. Every failure is one multi-line report
// meant for the user; the API key never appears in it.
//
// The profile's timeoutMs limits inactivity, not the whole call: a transfer that receives no
// bytes for that long fails; 0 or less means no limit.
class QTAGENT_CORE_EXPORT OpenAICompatibleModel : public ChatModel
{
    Q_OBJECT
    Q_DISABLE_COPY(OpenAICompatibleModel)

public:
    explicit OpenAICompatibleModel(QObject* parent = nullptr);
    ~OpenAICompatibleModel() override;

    ChatReply* chat(const QVector<ChatMessage>& messages, const QVector<ToolSpec>& tools,
                    QObject* parent = nullptr) override;

private:
    QNetworkAccessManager m_network;
};

} // namespace HalvernQtLib::QtAgent
