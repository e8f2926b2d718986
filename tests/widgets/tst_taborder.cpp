// Tab walks the chat panel, the approval dialog and the profile editor in the order they are
// seen, and every stop tells a screen reader its name.

#include <QtAgent/AgentChatPanel.h>
#include <QtAgent/ApprovalDialog.h>
#include <QtAgent/ModelConfigWidget.h>

#include <QAccessible>
#include <QApplication>
#include <QJsonObject>
#include <QPointer>
#include <QTest>

#include <functional>
#include <memory>

using namespace HalvernQtLib::QtAgent;

namespace {

QString describe(const QWidget* widget)
{
    return QStringLiteral("%1 \"%2\"")
        .arg(QString::fromLatin1(widget->metaObject()->className()), widget->objectName());
}

QString accessibleName(QWidget* widget)
{
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(widget);
    return accessible ? accessible->text(QAccessible::Name) : QString();
}

// The widgets Tab visits in window, from the one focused first, once round.
QList<QWidget*> tabStops(QWidget* window)
{
    QList<QWidget*> stops;
    QWidget* first = QApplication::focusWidget();
    if (!first)
        return stops;
    stops.append(first);
    for (int i = 0; i < 64; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QWidget* next = QApplication::focusWidget();
        if (!next || next == first || !window->isAncestorOf(next))
            break;
        if (stops.contains(next))
            return stops << next; // a cycle that misses the first stop: reported below
        stops.append(next);
    }
    return stops;
}

// b is seen after a: on a later row, or further right on the same row.
bool followsVisually(const QRect& a, const QRect& b)
{
    const int slack = 2;
    if (b.top() >= a.bottom() - slack)
        return true;
    const bool sameRow = b.top() < a.bottom() && a.top() < b.bottom();
    return sameRow && b.left() >= a.right() - slack;
}

QRect inWindow(QWidget* widget)
{
    return QRect(widget->mapTo(widget->window(), QPoint(0, 0)), widget->size());
}

ApprovalRequest reportRequest()
{
    ApprovalRequest request;
    request.approvalId = QStringLiteral("call_1");
    request.toolName = QStringLiteral("export_report");
    request.permission = ToolPermission::FileSystem;
    request.arguments = QJsonObject{{QStringLiteral("fileName"), QStringLiteral("r.txt")}};
    request.message = QStringLiteral("工具 export_report 需要审批。");
    return request;
}

} // namespace

class tst_TabOrder : public QObject
{
    Q_OBJECT

private slots:
    void tabFollowsTheVisualOrderAndEveryStopIsNamed_data();
    void tabFollowsTheVisualOrderAndEveryStopIsNamed();
};

using WidgetFactory = std::function<QWidget*()>;
Q_DECLARE_METATYPE(WidgetFactory)

void tst_TabOrder::tabFollowsTheVisualOrderAndEveryStopIsNamed_data()
{
    QTest::addColumn<WidgetFactory>("make");
    QTest::addColumn<int>("minimumStops");
    // Stops by object name where the order is not the on-screen one on purpose; empty where
    // it is.
    QTest::addColumn<QStringList>("exactOrder");
    QTest::newRow("chat panel") << WidgetFactory([] { return new AgentChatPanel; }) << 4
                                << QStringList();
    // The safe answer comes first: the focus starts on "拒绝" and one Tab reaches "允许一次",
    // wherever the platform's button order puts the two.
    QTest::newRow("approval dialog")
        << WidgetFactory([] { return new ApprovalDialog(reportRequest()); }) << 3
        << QStringList{QStringLiteral("approvalArguments"), QStringLiteral("approvalDeny"),
                       QStringLiteral("approvalAllow")};
    // An untrusted server's tool adds "本次会话始终允许", last and never before the safe answer.
    QTest::newRow("approval dialog, untrusted server")
        << WidgetFactory([] {
               ApprovalRequest request = reportRequest();
               request.trustedSource = false;
               return new ApprovalDialog(request);
           })
        << 4
        << QStringList{QStringLiteral("approvalArguments"), QStringLiteral("approvalDeny"),
                       QStringLiteral("approvalAllow"), QStringLiteral("approvalAllowSession")};
    QTest::newRow("profile editor") << WidgetFactory([] {
        auto* editor = new ModelConfigWidget;
        // A network profile, so the address, key and model fields are all in use.
        ModelConfig profile;
        profile.name = QStringLiteral("DeepSeek");
        profile.provider = deepSeekProviderId();
        profile.baseUrl = QStringLiteral("http://127.0.0.1:9/v1");
        profile.model = QStringLiteral("deepseek-chat");
        editor->setProfiles({profile}, 0);
        return editor;
    }) << 7 << QStringList();
}

void tst_TabOrder::tabFollowsTheVisualOrderAndEveryStopIsNamed()
{
    QFETCH(WidgetFactory, make);
    QFETCH(int, minimumStops);
    QFETCH(QStringList, exactOrder);
    std::unique_ptr<QWidget> window(make());
    window->resize(640, 520);
    window->show();
    QApplication::setActiveWindow(window.get());
    QVERIFY(QTest::qWaitForWindowActive(window.get()));
    // Start where a user starting from the top would: the first stop of the chain.
    if (!QApplication::focusWidget() || QApplication::focusWidget() == window.get()) {
        QWidget* first = window->nextInFocusChain();
        while (first != window.get() &&
               !((first->focusPolicy() & Qt::TabFocus) && first->isVisible() && first->isEnabled()))
            first = first->nextInFocusChain();
        first->setFocus(Qt::TabFocusReason);
    }
    QTRY_VERIFY(QApplication::focusWidget());

    // The walk starts wherever the window puts the focus; rotate it to the top-left stop so
    // the order can be compared from the start of the page.
    QList<QWidget*> stops = tabStops(window.get());
    QVERIFY2(stops.size() >= minimumStops,
             qPrintable(QStringLiteral("only %1 stops").arg(stops.size())));
    QVERIFY2(stops.count(stops.last()) == 1,
             qPrintable(QStringLiteral("Tab is caught in a loop at ") + describe(stops.last())));
    int start = 0;
    for (int i = 1; i < stops.size(); ++i) {
        const bool first = exactOrder.isEmpty()
                               ? !followsVisually(inWindow(stops.at(i - 1)), inWindow(stops.at(i)))
                               : stops.at(i)->objectName() == exactOrder.first();
        if (first)
            start = i;
    }
    std::rotate(stops.begin(), stops.begin() + start, stops.end());
    if (!exactOrder.isEmpty()) {
        QStringList names;
        for (QWidget* stop : stops)
            names.append(stop->objectName());
        QCOMPARE(names, exactOrder);
    }

    for (int i = 0; i < stops.size(); ++i) {
        QWidget* stop = stops.at(i);
        QVERIFY2(!accessibleName(stop).trimmed().isEmpty(),
                 qPrintable(describe(stop) + QStringLiteral(" has no accessible name")));
        if (i > 0 && exactOrder.isEmpty()) {
            QVERIFY2(followsVisually(inWindow(stops.at(i - 1)), inWindow(stop)),
                     qPrintable(QStringLiteral("Tab goes from %1 to %2 against the visual order")
                                    .arg(describe(stops.at(i - 1)), describe(stop))));
        }
    }
}

QTEST_MAIN(tst_TabOrder)
#include "tst_taborder.moc"
