#pragma once

#include <QtAgent/ChatTypes.h>

#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QVector>

#include <functional>
#include <memory>

namespace HalvernQtLib::QtAgent {

/// \brief An MCP server's request for an answer of the host's model (sampling/createMessage).
///
/// McpClient::samplingRequested() hands it out for the host's approval; only after approve()
/// does the model set with McpClient::setSamplingModel() answer, and its answer goes back to
/// the server as role "assistant", text content, the model's name and a stopReason ("endTurn",
/// "maxTokens" or the model's own reason). deny() answers the server with a JSON-RPC error.
/// Non-text content of the messages shows as "[image/png]" and the like.
///
/// The client owns the request. It is valid until it is answered or the client goes away,
/// and is deleted soon after; hold it in a QPointer. An unanswered request is denied when the
/// client goes away, and withdrawn when the server cancels it or the connection ends.
class QTAGENT_CORE_EXPORT McpSamplingRequest : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(McpSamplingRequest)

public:
    ~McpSamplingRequest() override;

    /// The conversation the server wants answered, roles "user" and "assistant".
    QVector<ChatMessage> messages() const;
    /// The system prompt the server asks for; empty when none.
    QString systemPrompt() const;
    /// The most tokens the answer may take, as the server asks.
    int maxTokens() const;
    /// The request's params as the server sent them (temperature, stopSequences,
    /// modelPreferences, ...).
    QJsonObject params() const;
    /// True once approve() or deny() was called.
    bool isAnswered() const;

    /// Lets the model answer; its answer (or failure) goes back to the server.
    void approve();
    /// Refuses the request; the server gets a JSON-RPC error.
    void deny();

signals:
    /// approve() or deny() was called (approved tells which); the request is deleted once
    /// its answer went back.
    void answered(bool approved);

private:
    friend class McpClient;
    McpSamplingRequest(const QJsonObject& params, const QVector<ChatMessage>& messages,
                       std::function<void(bool)> decide, QObject* parent);
    void withdraw();

    class Private;
    std::unique_ptr<Private> d;
};

} // namespace HalvernQtLib::QtAgent
