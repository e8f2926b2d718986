/*
 * Shows the chosen model profile on the left of the status bar and the state of the latest request
 * on the right. Each show call replaces the request text and sets or clears one streaming flag,
 * which showProfile() reads so that switching profiles does not wipe the text of a running
 * request. Two helpers shorten a multi-line failure report and a usage object to one short phrase
 * each.
 */
#include "DemoStatusBar.h"

#include <QtAgent/ChatTypes.h>

#include <QJsonValue>
#include <QLabel>
#include <QStringList>

using HalvernQtLib::QtAgent::ModelConfig;

DemoStatusBar::DemoStatusBar(QWidget* parent)
    : QStatusBar(parent)
{
    setObjectName(QStringLiteral("demoStatusBar"));
    setSizeGripEnabled(false);
    m_profile = new QLabel(this);
    m_profile->setObjectName(QStringLiteral("statusProfile"));
    m_request = new QLabel(tr("就绪"), this);
    m_request->setObjectName(QStringLiteral("statusRequest"));
    // A summary of a service's text must not render as markup.
    m_profile->setTextFormat(Qt::PlainText);
    m_request->setTextFormat(Qt::PlainText);
    m_profile->setContentsMargins(8, 2, 8, 2);
    m_request->setContentsMargins(8, 2, 8, 2);
    addWidget(m_profile, 1);
    // A permanent widget stays visible while a temporary status message covers the profile label.
    addPermanentWidget(m_request);
}

DemoStatusBar::~DemoStatusBar() = default;

QString DemoStatusBar::profileText() const
{
    return m_profile->text();
}

QString DemoStatusBar::requestText() const
{
    return m_request->text();
}

// Reads the report line by line and picks the most telling fact: a timeout wins at once, then a
// status outside 2xx, then whatever broke an accepted request. "HTTP status: 404 Not Found" gives
// "请求失败：HTTP 404 Not Found".
QString DemoStatusBar::failureSummary(const QString& report)
{
    const QStringList lines = report.split(QLatin1Char('\n'));
    QString status;
    QString response;
    // The first non-blank line after the headline that matches no known prefix; used only when the
    // status is 2xx.
    QString detail;
    bool networkError = false;
    for (int i = 0; i < lines.size(); ++i) {
        const QString& line = lines.at(i);
        if (line.startsWith(QLatin1String("Timeout:")))
            return tr("请求超时");
        // 13 is the length of this prefix, as 10 is that of "Response: " below; change each number
        // with its text.
        if (line.startsWith(QLatin1String("HTTP status: ")))
            status = line.mid(13).trimmed();
        else if (line.startsWith(QLatin1String("Network error:")))
            networkError = true;
        else if (line.startsWith(QLatin1String("Response: ")))
            response = line.mid(10).trimmed();
        else if (detail.isEmpty() && i > 0 && !line.startsWith(QLatin1String("URL:")) &&
                 !line.startsWith(QLatin1String("Attempts:")) && !line.trimmed().isEmpty())
            detail = line.trimmed();
    }
    if (!status.isEmpty() && !status.startsWith(QLatin1Char('2')))
        return tr("请求失败：HTTP %1").arg(status);
    if (!status.isEmpty()) {
        // The service accepted the request and the stream went wrong later: "200 OK" says
        // nothing about that, the stream's own error or the broken connection does.
        if (networkError)
            return tr("回答途中连接中断");
        if (!detail.isEmpty())
            return tr("请求失败：%1").arg(detail);
        if (!response.isEmpty() && response != QLatin1String("(empty response body)"))
            return tr("请求失败：%1").arg(response);
        return tr("请求失败");
    }
    // No status line: the request never got an answer from a service.
    if (networkError)
        return tr("无法连接到服务");
    // With neither status nor network error, the headline stands in; an empty report gives the
    // bare failure text.
    const QString first = report.section(QLatin1Char('\n'), 0, 0).trimmed();
    return first.isEmpty() ? tr("请求失败") : tr("请求失败：%1").arg(first);
}

QString DemoStatusBar::usageText(const QJsonObject& usage)
{
    // -1 stands for a count that is missing, not a number or negative, so a real 0 is still shown.
    const auto count = [&usage](const char* key) -> qint64 {
        const QJsonValue value = usage.value(QLatin1String(key));
        return value.isDouble() && value.toDouble() >= 0 ? qint64(value.toDouble()) : -1;
    };
    const qint64 prompt = count("prompt_tokens");
    const qint64 completion = count("completion_tokens");
    qint64 total = count("total_tokens");
    // Without both parts only a total can be shown, and without that the text is empty, which
    // showFinished() relies on.
    if (prompt < 0 || completion < 0)
        return total < 0 ? QString() : tr("共 %1 tokens").arg(total);
    // Input 12 and output 30 without a total give 42; a total that was sent is shown as it is,
    // even if the sum differs.
    if (total < 0)
        total = prompt + completion;
    return tr("输入 %1 · 输出 %2 · 共 %3 tokens")
        .arg(QString::number(prompt), QString::number(completion), QString::number(total));
}

void DemoStatusBar::showProfile(const ModelConfig& profile)
{
    // One arg() call with three strings fills all places in one pass, so a profile name containing
    // "%2" stays as written.
    const QString text =
        tr("配置：%1 · 服务：%2 · 模型：%3").arg(profile.name, profile.provider, profile.model);
    // What the last request did says nothing about another profile; a request still running
    // reports its own end.
    if (text != m_profile->text() && !m_streaming)
        showReady();
    // Set last, because the check above compares against the old text; showing the same profile
    // again keeps the last request's result.
    m_profile->setText(text);
}

void DemoStatusBar::showReady()
{
    m_streaming = false;
    m_request->setText(tr("就绪"));
}

void DemoStatusBar::showStreaming()
{
    m_streaming = true;
    m_request->setText(tr("正在生成回答…"));
}

void DemoStatusBar::showFinished(const QJsonObject& usage, const QString& finishReason)
{
    m_streaming = false;
    // A cut-off answer must not pass for a complete one.
    const QString done =
        finishReason == QLatin1String("length") ? tr("已完成（达到长度上限）") : tr("已完成");
    const QString used = usageText(usage);
    // With usage the text reads like "已完成 · 共 42 tokens"; without it there is no dangling
    // separator.
    m_request->setText(used.isEmpty() ? done : QStringLiteral("%1 · %2").arg(done, used));
}

void DemoStatusBar::showStopped()
{
    m_streaming = false;
    m_request->setText(tr("已停止"));
}

void DemoStatusBar::showFailed(const QString& report)
{
    m_streaming = false;
    m_request->setText(failureSummary(report));
}
