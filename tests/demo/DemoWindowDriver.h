#pragma once

// Shared by the tests that drive the real demo window: finding its parts, typing into a chat
// panel, answering the approval dialog, and keeping the user's own profiles out of the way.

#include "DemoPageStack.h"

#include <QtAgent/AgentChatPanel.h>
#include <QtAgent/ApprovalDialog.h>

#include <QApplication>
#include <QDir>
#include <QEvent>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextCursor>
#include <QTextDocument>
#include <QTimer>
#include <QTreeWidget>
#include <QTreeWidgetItem>

namespace DemoWindowDriver {

// The window reads corvane.local.json from the working directory and profiles from the
// environment; a test must see neither the developer's file nor their keys.
inline void isolateFromUserProfiles(const QTemporaryDir& workingDirectory)
{
    for (const char* name : {"DEEPSEEK_API_KEY", "DEEPSEEK_BASE_URL", "DEEPSEEK_MODEL",
                             "OPENAI_API_KEY", "OPENAI_BASE_URL", "OPENAI_MODEL"})
        qunsetenv(name);
    QDir::setCurrent(workingDirectory.path());
    // Reports go to the temporary directory; keep them in this run's own folder, and the
    // memory checkpoint page's database, kept in the data folder, too.
    qputenv("TMPDIR", QFile::encodeName(workingDirectory.path()));
    qputenv("XDG_DATA_HOME", QFile::encodeName(workingDirectory.path()));
    // Nor their keychain: a bus that is not there makes the window's keychain say "no service".
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/corvane-test-bus");
}

// Shows the page under the navigation item titled title, as a click on the item does; the
// window builds a page the first time it is shown. Returns the page, or nullptr when no item
// has that title.
inline QWidget* showPage(QWidget* window, const QString& title)
{
    auto* tree = window->findChild<QTreeWidget*>(QStringLiteral("navigationTree"));
    auto* stack = window->findChild<DemoPageStack*>(QStringLiteral("pageStack"));
    const QList<QTreeWidgetItem*> items =
        tree->findItems(title, Qt::MatchExactly | Qt::MatchRecursive);
    if (items.isEmpty() || !items.first()->data(0, Qt::UserRole).isValid())
        return nullptr;
    tree->setCurrentItem(items.first());
    return stack->currentPage();
}

// The navigation titles of the pages with a chat panel, by the panel's object name.
inline QString chatPageTitle(const QString& panelName)
{
    if (panelName == QLatin1String("deviceAgentPanel"))
        return QStringLiteral("数据分析");
    if (panelName == QLatin1String("mcpAgentPanel"))
        return QStringLiteral("MCP 工具");
    return QStringLiteral("基础对话");
}

// Shows the page of the chat panel named panelName and returns the panel.
inline HalvernQtLib::QtAgent::AgentChatPanel* showChatPanel(QWidget* window,
                                                            const QString& panelName)
{
    QWidget* page = showPage(window, chatPageTitle(panelName));
    return page ? page->findChild<HalvernQtLib::QtAgent::AgentChatPanel*>(panelName) : nullptr;
}

inline QString transcript(HalvernQtLib::QtAgent::AgentChatPanel* panel)
{
    return panel->findChild<QTextBrowser*>(QStringLiteral("agentChatHistory"))->toPlainText();
}

inline QPushButton* button(HalvernQtLib::QtAgent::AgentChatPanel* panel, const char* name)
{
    return panel->findChild<QPushButton*>(QString::fromLatin1(name));
}

inline bool isIdle(HalvernQtLib::QtAgent::AgentChatPanel* panel)
{
    return button(panel, "agentChatSend")->isEnabled() &&
           !button(panel, "agentChatStop")->isEnabled();
}

inline void send(HalvernQtLib::QtAgent::AgentChatPanel* panel, const QString& text)
{
    panel->findChild<QPlainTextEdit*>(QStringLiteral("agentChatInput"))->setPlainText(text);
    button(panel, "agentChatSend")->click();
}

inline int occurrences(const QString& text, const QString& part)
{
    return text.count(part);
}

// Follows the transcript's link whose target starts with href as the reader does: scrolled
// into view, then clicked. The panel must be shown. False when there is no such link.
inline bool followLink(HalvernQtLib::QtAgent::AgentChatPanel* panel, const QString& href)
{
    auto* history = panel->findChild<QTextBrowser*>(QStringLiteral("agentChatHistory"));
    QTextDocument* document = history->document();
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            if (!fragment.charFormat().isAnchor() ||
                !fragment.charFormat().anchorHref().startsWith(href))
                continue;
            QTextCursor inside(document);
            inside.setPosition(fragment.position() + 1);
            history->setTextCursor(inside);
            history->ensureCursorVisible();
            QCoreApplication::processEvents();
            QTest::mouseClick(history->viewport(), Qt::LeftButton, Qt::NoModifier,
                              history->cursorRect(inside).center());
            return true;
        }
    }
    return false;
}

// Answers every approval dialog that opens while it lives, by clicking its real button once
// the dialog's own event loop runs, and remembers what the dialog showed.
class ApprovalAnswerer : public QObject
{
public:
    explicit ApprovalAnswerer(bool allow)
        : ApprovalAnswerer(allow ? QStringLiteral("approvalAllow") : QStringLiteral("approvalDeny"))
    {}
    // Clicks the button of that object name, "approvalAllowSession" say.
    explicit ApprovalAnswerer(const QString& buttonName)
        : m_buttonName(buttonName)
    {
        qApp->installEventFilter(this);
    }
    ~ApprovalAnswerer() override { qApp->removeEventFilter(this); }

    int asked() const { return m_shown.size(); }
    // Tool, permission, message and reason (empty when none) lines of each dialog, in the
    // order they opened.
    QList<QStringList> shown() const { return m_shown; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        auto* dialog = qobject_cast<HalvernQtLib::QtAgent::ApprovalDialog*>(watched);
        if (!dialog || event->type() != QEvent::Show || m_answering.contains(dialog))
            return false;
        m_answering.append(dialog);
        QStringList lines;
        for (const char* name : {"approvalToolLabel", "approvalPermissionLabel",
                                 "approvalMessageLabel", "approvalReasonLabel"}) {
            auto* label = dialog->findChild<QLabel*>(QString::fromLatin1(name));
            lines << (label ? label->text() : QString());
        }
        m_shown.append(lines);
        const QString buttonName = m_buttonName;
        QTimer::singleShot(0, dialog, [dialog, buttonName] {
            // A button the dialog does not offer denies, so the test fails instead of hanging.
            auto* answer = dialog->findChild<QPushButton*>(buttonName);
            if (!answer)
                answer = dialog->findChild<QPushButton*>(QStringLiteral("approvalDeny"));
            if (answer)
                answer->click();
        });
        return false;
    }

private:
    QString m_buttonName;
    QList<QStringList> m_shown;
    QList<QPointer<QObject>> m_answering;
};

} // namespace DemoWindowDriver
