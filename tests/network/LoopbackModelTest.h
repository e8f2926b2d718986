#pragma once

// What the loopback tests of OpenAICompatibleModel share: a watch on one reply, the profile and
// conversation they send, and readers for reports and tool calls.

#include <QtAgent/OpenAICompatibleModel.h>

#include "LoopbackChatServer.h"

#include <QEventLoop>
#include <QSignalSpy>
#include <QStringList>
#include <QTimer>

Q_DECLARE_METATYPE(QtAgentTestSupport::ScriptedAnswer::Framing)
Q_DECLARE_METATYPE(QtAgentTestSupport::ScriptedAnswer)

namespace LoopbackModelTest {

using namespace HalvernQtLib::QtAgent;

// Everything one reply emits.
class ReplyWatch
{
public:
    explicit ReplyWatch(ChatReply* watched)
        : reply(watched)
        , deltaSpy(watched, &ChatReply::deltaReceived)
        , responses(watched, &ChatReply::responseReceived)
        , finished(watched, &ChatReply::finished)
        , failed(watched, &ChatReply::failed)
        , canceled(watched, &ChatReply::canceled)
    {}

    bool waitForEnd(int timeoutMs = 5000)
    {
        if (terminalCount() > 0)
            return true;
        QEventLoop loop;
        QObject::connect(reply, &ChatReply::finished, &loop, &QEventLoop::quit);
        QObject::connect(reply, &ChatReply::failed, &loop, &QEventLoop::quit);
        QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
        loop.exec();
        return terminalCount() > 0;
    }

    QStringList deltas() const
    {
        QStringList texts;
        for (const QList<QVariant>& arguments : deltaSpy)
            texts.append(arguments.value(0).toString());
        return texts;
    }
    int terminalCount() const { return finished.count() + failed.count(); }
    QString finishedText() const
    {
        return finished.isEmpty() ? QString() : finished.first().value(0).toString();
    }
    QString failure() const
    {
        return failed.isEmpty() ? QString() : failed.first().value(0).toString();
    }

    ChatReply* reply;
    QSignalSpy deltaSpy;
    QSignalSpy responses;
    QSignalSpy finished;
    QSignalSpy failed;
    QSignalSpy canceled;
};

inline ModelConfig profileFor(const QString& baseUrl, bool stream = true)
{
    ModelConfig profile;
    profile.provider = openAiProviderId();
    profile.baseUrl = baseUrl;
    profile.model = QStringLiteral("loopback-model");
    profile.stream = stream;
    return profile;
}

inline QVector<ChatMessage> conversation()
{
    QVector<ChatMessage> messages;
    addSystemMessage(messages, QStringLiteral("You are terse."));
    addUserMessage(messages, QStringLiteral("你好"));
    return messages;
}

inline QVector<ToolSpec> oneTool()
{
    ToolSpec tool;
    tool.name = QStringLiteral("find_abnormal_devices");
    tool.description = QStringLiteral("Lists devices out of range.");
    return {tool};
}

inline QStringList reportLines(const QString& report)
{
    return report.split(QLatin1Char('\n'));
}

// id|name|arguments;... in order.
inline QString describeCalls(const QVector<ToolCall>& calls)
{
    QStringList described;
    for (const ToolCall& call : calls)
        described.append(
            QStringList{call.id, call.name, call.argumentsText}.join(QLatin1Char('|')));
    return described.join(QLatin1Char(';'));
}

} // namespace LoopbackModelTest
