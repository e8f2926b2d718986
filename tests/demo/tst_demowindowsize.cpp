/*
 * Checks that the demo window fits small screens and that its controls can be used there. The size
 * tests compare CorvaneDemoWindow::startSize() with fixed values and with a window that is really
 * shown. The page tests resize a window, select pages, let the layouts settle and call
 * unreachableControls(), which picks widgets with isControl() and asks unreachable() about each;
 * an empty answer means no problem. Because unreachable() moves scroll bars, checks of the
 * unscrolled position have to run before it. scaled() tells the two runs apart and picks their
 * sizes.
 */
#include "ApplyStyle.h"
#include "CorvaneDemoWindow.h"
#include "DemoPageStack.h"
#include "DemoWindowDriver.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QGuiApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QStandardPaths>
#include <QTabBar>
#include <QTemporaryDir>
#include <QTextEdit>
#include <QTreeWidget>
#include <QtTest>

using namespace DemoWindowDriver;

// Run twice by CTest: as it is, and with QT_SCALE_FACTOR=2 on an offscreen screen of
// 1600 x 1000 (where Qt's offscreen platform takes a screen size), where the window has the
// 800 x 500 logical pixels such a screen offers.
class tst_DemoWindowSize : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void startSizeFitsTheScreen_data();
    void startSizeFitsTheScreen();
    void windowOpensWithinTheAvailableGeometry();
    void everyControlOfEveryPageIsReachable();
    void basicChatNeedsNoScrollingOnASmallWindow_data();
    void basicChatNeedsNoScrollingOnASmallWindow();

private:
    static bool scaled();
    // Lives as long as the test object, so the directory is there for all tests and is removed
    // afterwards.
    QTemporaryDir m_workingDirectory;
};

namespace {

// Decides by type which widgets a user operates. The walk starts at the parent, so a tree or combo
// box itself counts while widgets inside it do not: a tree's header is also a QAbstractItemView,
// but it has the tree as parent and is left out.
bool isControl(const QWidget* widget)
{
    // A scroll area's own bars are how the rest is reached, not a control of the page.
    if (qobject_cast<const QScrollBar*>(widget))
        return false;
    // Nor are the parts of a view, a combo box or a spin box (headers, their line edits).
    for (const QWidget* parent = widget->parentWidget(); parent; parent = parent->parentWidget()) {
        if (qobject_cast<const QAbstractItemView*>(parent) ||
            qobject_cast<const QComboBox*>(parent) || qobject_cast<const QAbstractSpinBox*>(parent))
            return false;
    }
    return qobject_cast<const QAbstractButton*>(widget) || qobject_cast<const QLineEdit*>(widget) ||
           qobject_cast<const QAbstractSpinBox*>(widget) ||
           qobject_cast<const QComboBox*>(widget) || qobject_cast<const QPlainTextEdit*>(widget) ||
           qobject_cast<const QTextEdit*>(widget) ||
           qobject_cast<const QAbstractItemView*>(widget) ||
           qobject_cast<const QAbstractSlider*>(widget) || qobject_cast<const QTabBar*>(widget);
}

// Gives, for example, QPushButton "agentChatSend"; a widget without an object name shows empty
// quotes.
QString describe(const QWidget* widget)
{
    return QStringLiteral("%1 \"%2\"")
        .arg(QString::fromLatin1(widget->metaObject()->className()), widget->objectName());
}

// Moves the bar no further than needed to show start to start + length. With the bar at 0 and a
// view of 300, a control at 500 with length 30 ends at 530, so the bar goes to min(500, 230) = 230
// and the control sits at the far edge. With length 400 it cannot fit, and min(500, 600) = 500
// shows its start.
void scrollInto(QScrollBar* bar, int start, int length, int viewLength)
{
    if (start + length > bar->value() + viewLength)
        bar->setValue(qMin(start, start + length - viewLength));
    // Content before the view: with the bar at 230, a start of 100 moves it back to 100.
    if (start < bar->value())
        bar->setValue(start);
}

// Empty when control can be seen and used inside root: no ancestor cuts it off, and where it
// lies in a scroll area, scrolling brings it into view. Otherwise what is wrong.
QString unreachable(QWidget* root, QWidget* control)
{
    // A floor for all controls, including the scroll areas that the next check leaves out and
    // those without a minimum size hint.
    if (control->width() < 8 || control->height() < 8)
        return QStringLiteral("%1 is squeezed to %2 x %3")
            .arg(describe(control))
            .arg(control->width())
            .arg(control->height());
    // An invalid hint means the widget has no recommended minimum. Scroll areas are exempt, as
    // they can show their content piece by piece.
    const QSize minimum = control->minimumSizeHint();
    if (minimum.isValid() && !qobject_cast<QAbstractScrollArea*>(control) &&
        (control->width() < minimum.width() || control->height() < minimum.height()))
        return QStringLiteral("%1 is %2 x %3, below its minimum %4 x %5")
            .arg(describe(control))
            .arg(control->width())
            .arg(control->height())
            .arg(minimum.width())
            .arg(minimum.height());

    QWidget* child = control;
    // Always in the coordinates of the widget the walk has reached. Each step adds the child's
    // position: a control at 10,5 in a box at 100,50 lies at 110,55 in the box's parent.
    QRect visible = control->rect();
    for (QWidget* parent = control->parentWidget(); parent; parent = parent->parentWidget()) {
        visible.translate(child->pos());
        // A viewport is a child of its scroll area, so the area is looked for one level above
        // parent. Only at a viewport may content stick out; any other ancestor has to contain the
        // whole rectangle.
        auto* area = qobject_cast<QAbstractScrollArea*>(parent->parentWidget());
        if (area && area->viewport() == parent) {
            // Scrolled content: it is reachable once scrolling can bring it into view.
            if (auto* scrollArea = qobject_cast<QScrollArea*>(area)) {
                // As far as the bars go to bring all of it (or its start) into view;
                // ensureWidgetVisible() would aim at a text cursor instead.
                const QRect content(control->mapTo(scrollArea->widget(), QPoint()),
                                    control->size());
                // A scroll bar clamps the value to its range, so a control that lies beyond that
                // range stays out of view and is reported below.
                scrollInto(scrollArea->horizontalScrollBar(), content.x(), content.width(),
                           parent->width());
                scrollInto(scrollArea->verticalScrollBar(), content.y(), content.height(),
                           parent->height());
                // Scrolling has moved the content, so the rectangle carried up to here is out of
                // date and is measured anew.
                visible = QRect(control->mapTo(parent, QPoint()), control->size());
                const bool fits =
                    visible.width() <= parent->width() && visible.height() <= parent->height();
                // A control that fits the viewport must be wholly inside it. A larger one, say 900
                // wide in a viewport of 600, can never be, so overlapping is enough.
                if (fits ? !parent->rect().contains(visible) : !parent->rect().intersects(visible))
                    return QStringLiteral("%1 cannot be scrolled into view of %2 (%3,%4 %5 x %6 "
                                          "outside %7 x %8)")
                        .arg(describe(control), describe(area))
                        .arg(visible.x())
                        .arg(visible.y())
                        .arg(visible.width())
                        .arg(visible.height())
                        .arg(parent->width())
                        .arg(parent->height());
            }
            // Outer ancestors only have to hold the part that the viewport shows. For scroll areas
            // other than QScrollArea no scrolling is tried: the control is just clipped, and
            // reported if nothing of it remains.
            visible = visible.intersected(parent->rect());
        } else if (!parent->rect().contains(visible)) {
            return QStringLiteral("%1 is cut off by %2 (%3,%4 %5 x %6 outside %7 x %8)")
                .arg(describe(control), describe(parent))
                .arg(visible.x())
                .arg(visible.y())
                .arg(visible.width())
                .arg(visible.height())
                .arg(parent->width())
                .arg(parent->height());
        }
        if (visible.isEmpty())
            return QStringLiteral("%1 has no visible part in %2")
                .arg(describe(control), describe(parent));
        // The comparison comes after the checks, so root itself must also contain the control.
        if (parent == root)
            break;
        child = parent;
    }
    return QString();
}

// Collects one text per problem instead of stopping at the first. findChildren() searches all
// levels but does not return inside itself, so a caller that wants it checked has to do so
// separately.
QStringList unreachableControls(QWidget* root, QWidget* inside)
{
    QStringList problems;
    const QList<QWidget*> widgets = inside->findChildren<QWidget*>();
    for (QWidget* widget : widgets) {
        // isVisibleTo() ignores whether root is on screen but respects hidden widgets in between,
        // so controls in a collapsed column are skipped until it is opened.
        if (!isControl(widget) || !widget->isVisibleTo(root))
            continue;
        const QString problem = unreachable(root, widget);
        if (!problem.isEmpty())
            problems << problem;
    }
    return problems;
}

} // namespace

// True only for the exact text "2"; an unset variable or "2.0" counts as the unscaled run.
bool tst_DemoWindowSize::scaled()
{
    return qEnvironmentVariable("QT_SCALE_FACTOR") == QLatin1String("2");
}

void tst_DemoWindowSize::initTestCase()
{
    QVERIFY(m_workingDirectory.isValid());
    isolateFromUserProfiles(m_workingDirectory);
    QStandardPaths::setTestModeEnabled(true);
    // Sizes as the demo has them: Fusion and the style sheet's paddings and borders.
    applyStyle(*qobject_cast<QApplication*>(QCoreApplication::instance()));
    // Without the style sheet the controls would have other sizes, and the later tests would
    // measure the wrong thing.
    QVERIFY2(!qApp->styleSheet().isEmpty(), "no styles/dark.qss beside the test");
}

// On larger screens 64 pixels stay free each way, up to 1280 x 820: a height of 728 gives 664. On
// small ones the height gives up only 40, so 500 gives 460 and 400 gives 360, and the width may
// take the whole screen, as 640 does.
void tst_DemoWindowSize::startSizeFitsTheScreen_data()
{
    QTest::addColumn<QSize>("available");
    QTest::addColumn<QSize>("expected");
    QTest::newRow("full HD") << QSize(1920, 1040) << QSize(1280, 820);
    QTest::newRow("just enough") << QSize(1344, 884) << QSize(1280, 820);
    QTest::newRow("laptop") << QSize(1366, 728) << QSize(1280, 664);
    QTest::newRow("scale 2 on 1600 x 1000") << QSize(800, 500) << QSize(736, 460);
    QTest::newRow("640 x 480") << QSize(640, 480) << QSize(640, 440);
    QTest::newRow("smaller than the minimum") << QSize(600, 400) << QSize(600, 360);
}

void tst_DemoWindowSize::startSizeFitsTheScreen()
{
    QFETCH(QSize, available);
    QFETCH(QSize, expected);
    const QSize size = CorvaneDemoWindow::startSize(available);
    QCOMPARE(size, expected);
    // Inside the screen, with room for a title bar.
    QVERIFY(size.width() <= available.width() && size.height() + 40 <= available.height());
}

void tst_DemoWindowSize::windowOpensWithinTheAvailableGeometry()
{
    // Not resized here, so the size compared below is the one the window chose for itself.
    CorvaneDemoWindow window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    const QSize available = window.screen()->availableGeometry().size();
    // The fixed limits at the end hold only for a screen of 800 x 500 logical pixels.
    if (scaled() && available != QSize(800, 500))
        QSKIP("This offscreen platform keeps its own screen (Qt 5: 800 x 600 pixels); the size "
              "of the scaled window is set by the test instead");
    QCOMPARE(window.size(), CorvaneDemoWindow::startSize(available));
    // Its minimum leaves the window free to be as small as 640 x 480.
    QVERIFY2(window.minimumSizeHint().width() <= 640 && window.minimumSizeHint().height() <= 480,
             qPrintable(QStringLiteral("minimum %1 x %2")
                            .arg(window.minimumSizeHint().width())
                            .arg(window.minimumSizeHint().height())));
    if (scaled())
        QVERIFY(window.width() <= 800 && window.height() + 40 <= 500);
}

// Visits the pages one after another in a single window and gathers the problems of all of them,
// so one failing run lists everything.
void tst_DemoWindowSize::everyControlOfEveryPageIsReachable()
{
    // At scale 2, the size the window opens with on a 1600 x 1000 screen (800 x 500 logical).
    const QSize size = scaled() ? CorvaneDemoWindow::startSize(QSize(800, 500)) : QSize(640, 480);
    CorvaneDemoWindow window;
    window.resize(size);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    // Fails if a minimum size has forced the window to be larger than requested; the checks below
    // would then be too lenient.
    QCOMPARE(window.size(), size);

    auto* tree = window.findChild<QTreeWidget*>(QStringLiteral("navigationTree"));
    auto* stack = window.findChild<DemoPageStack*>(QStringLiteral("pageStack"));
    QStringList problems;
    // The window's own parts: the navigation and the status bar.
    const QList<QWidget*> ownParts =
        window.findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly);
    // The part that is or holds the page stack is left out, as its pages are checked one by one
    // below.
    for (QWidget* part : ownParts) {
        if (part->isVisibleTo(&window) && !part->isAncestorOf(stack) && part != stack) {
            // unreachableControls() looks only at descendants, so a part that is itself a control
            // is checked here.
            if (isControl(part)) {
                const QString problem = unreachable(&window, part);
                if (!problem.isEmpty())
                    problems << problem;
            }
            problems << unreachableControls(&window, part);
        }
    }
    QVERIFY(tree->width() >= tree->minimumWidth());

    QList<QTreeWidgetItem*> items;
    for (int i = 0; i < tree->topLevelItemCount(); ++i) {
        for (int j = 0; j < tree->topLevelItem(i)->childCount(); ++j)
            items << tree->topLevelItem(i)->child(j);
    }
    // Only the children of the top-level items stand for pages; this makes sure that the loop
    // covers as many as the stack has.
    QCOMPARE(items.size(), stack->count());
    for (QTreeWidgetItem* item : items) {
        tree->setCurrentItem(item);
        QWidget* page = stack->currentPage();
        QVERIFY(page);
        // Let the page's layout settle at the window's size, as a frame would.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        // The call above delivers only the pending layout requests; this one handles what else is
        // queued, including events the new layout caused.
        QCoreApplication::processEvents();
        // A page with a large minimum must not have made the window grow.
        QCOMPARE(window.size(), size);
        const QStringList found = unreachableControls(&window, page);
        for (const QString& problem : found)
            problems << QStringLiteral("%1: %2").arg(item->text(0), problem);
    }
    QVERIFY2(problems.isEmpty(), qPrintable(problems.join(QLatin1Char('\n'))));
}

void tst_DemoWindowSize::basicChatNeedsNoScrollingOnASmallWindow_data()
{
    QTest::addColumn<QSize>("size");
    // Which side columns fit beside the chat at that size.
    QTest::addColumn<bool>("sidebarFits");
    QTest::addColumn<bool>("configFits");
    // Between the two sizes of the unscaled run lies the scaled one, 736 x 460, with room for the
    // sidebar but not for the configuration.
    if (scaled()) {
        QTest::newRow("scale 2 on 1600 x 1000")
            << CorvaneDemoWindow::startSize(QSize(800, 500)) << true << false;
    } else {
        QTest::newRow("640 x 480") << QSize(640, 480) << false << false;
        QTest::newRow("1280 x 820") << QSize(1280, 820) << true << true;
    }
}

void tst_DemoWindowSize::basicChatNeedsNoScrollingOnASmallWindow()
{
    QFETCH(QSize, size);
    CorvaneDemoWindow window;
    window.resize(size);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QCOMPARE(window.size(), size);
    // The page is named by its Chinese source text, which works because this test program installs
    // no translator.
    QWidget* page = showPage(&window, QStringLiteral("基础对话"));
    QVERIFY(page);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    QCoreApplication::processEvents();

    // Two widgets lie between the page and its scroll area: the page's parent and the viewport. If
    // that nesting changes, the cast gives null and the next line fails.
    auto* area = qobject_cast<QScrollArea*>(page->parentWidget()->parentWidget()->parentWidget());
    QVERIFY(area);
    // Both bars must still be at their start, so that the positions measured next are those a user
    // sees without scrolling. Nothing before this may call unreachable().
    QCOMPARE(area->horizontalScrollBar()->value(), 0);
    QCOMPARE(area->verticalScrollBar()->value(), 0);
    auto* panel = page->findChild<QWidget*>(QStringLiteral("basicChatPanel"));
    for (const char* name : {"agentChatInput", "agentChatSend"}) {
        auto* control = panel->findChild<QWidget*>(QString::fromLatin1(name));
        QVERIFY(control && control->isVisibleTo(&window));
        const QRect shown(control->mapTo(area->viewport(), QPoint()), control->size());
        QVERIFY2(area->viewport()->rect().contains(shown),
                 qPrintable(QStringLiteral("%1 at %2,%3 %4 x %5 outside the view of %6 x %7")
                                .arg(QString::fromLatin1(name))
                                .arg(shown.x())
                                .arg(shown.y())
                                .arg(shown.width())
                                .arg(shown.height())
                                .arg(area->viewport()->width())
                                .arg(area->viewport()->height())));
    }

    // A side column is beside the chat where there is room, behind a button where not.
    QFETCH(bool, sidebarFits);
    QFETCH(bool, configFits);
    const QList<QPair<const char*, const char*>> columns = {
        {"conversationSidebar", "basicChatSidebarToggle"},
        {"modelConfigWidget", "basicChatConfigToggle"}};
    // In the same order as columns, since the loop uses one index for both.
    const QList<bool> fits = {sidebarFits, configFits};
    for (int i = 0; i < columns.size(); ++i) {
        auto* column = page->findChild<QWidget*>(QString::fromLatin1(columns.at(i).first));
        auto* toggle = page->findChild<QPushButton*>(QString::fromLatin1(columns.at(i).second));
        QVERIFY(column && toggle);
        QCOMPARE(column->isVisibleTo(&window), fits.at(i));
        // Exactly one of the two is shown: the column itself or the button that opens it.
        QCOMPARE(toggle->isVisibleTo(&window), !fits.at(i));
        if (fits.at(i))
            continue;
        // The button has to be usable before it is clicked, because click() works even on a button
        // that is out of view.
        QVERIFY2(unreachable(&window, toggle).isEmpty(), qPrintable(unreachable(&window, toggle)));
        toggle->click();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        QCoreApplication::processEvents();
        QVERIFY(column->isVisibleTo(&window));
    }
    // When both columns fit, nothing was clicked above, so this still describes the page as it
    // opened.
    if (sidebarFits && configFits)
        QVERIFY(!area->horizontalScrollBar()->isVisible());
    // Shown on request, the columns and all their controls can be reached (by scrolling).
    const QStringList problems = unreachableControls(&window, page);
    QVERIFY2(problems.isEmpty(), qPrintable(problems.join(QLatin1Char('\n'))));
}

QTEST_MAIN(tst_DemoWindowSize)
#include "tst_demowindowsize.moc"
