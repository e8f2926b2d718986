#pragma once

#include <QtAgent/ChatModel.h>

namespace HalvernQtLib::QtAgent {

/// An offline model: streams a fixed answer, summarises tool results, and asks for the demo's
/// device tools when the latest user text mentions devices, anomalies or reports. It ignores
/// its profile and never fails.
class QTAGENT_CORE_EXPORT MockChatModel : public ChatModel
{
    Q_OBJECT
    Q_DISABLE_COPY(MockChatModel)

public:
    /// A mock model, a child of parent.
    explicit MockChatModel(QObject* parent = nullptr);
    ~MockChatModel() override;

    /// Streams the canned answer to messages into a new reply, a child of parent or of the
    /// model, over the next event-loop passes.
    ChatReply* chat(const QVector<ChatMessage>& messages, const QVector<ToolSpec>& tools,
                    QObject* parent = nullptr) override;
};

} // namespace HalvernQtLib::QtAgent
