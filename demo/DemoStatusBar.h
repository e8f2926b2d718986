#pragma once

#include <QJsonObject>
#include <QStatusBar>
#include <QString>

class QLabel;

namespace HalvernQtLib::QtAgent {
struct ModelConfig;
} // namespace HalvernQtLib::QtAgent

// The window's status bar: the applied profile with its provider and model on the left, what
// the last chat request did on the right. Failures get a short Chinese summary here; the
// transcript keeps the full report. Another profile, or a cleared transcript, leaves nothing
// to report: the request state goes back to "就绪".
//
// Object names: "demoStatusBar", "statusProfile", "statusRequest".
class DemoStatusBar : public QStatusBar
{
    Q_OBJECT
    Q_DISABLE_COPY(DemoStatusBar)

public:
    explicit DemoStatusBar(QWidget* parent = nullptr);
    ~DemoStatusBar() override;

    QString profileText() const;
    QString requestText() const;

    // "请求失败：HTTP 401 Unauthorized", "请求超时", "无法连接到服务", or the report's first line
    // after "请求失败：". A failure after a 2xx status (an error inside a stream) shows the
    // stream's own error, or "回答途中连接中断" when the connection broke.
    static QString failureSummary(const QString& report);
    // "输入 %1 · 输出 %2 · 共 %3 tokens" from a chat-completion "usage" object; empty without one.
    static QString usageText(const QJsonObject& usage);

public slots:
    // A profile other than the one shown resets the request state, unless a request runs.
    void showProfile(const HalvernQtLib::QtAgent::ModelConfig& profile);
    void showReady();
    void showStreaming();
    // finishReason "length" shows "已完成（达到长度上限）".
    void showFinished(const QJsonObject& usage, const QString& finishReason = QString());
    void showStopped();
    void showFailed(const QString& report);

private:
    QLabel* m_profile = nullptr;
    QLabel* m_request = nullptr;
    bool m_streaming = false;
};
