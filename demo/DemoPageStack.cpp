#include "DemoPageStack.h"

#include <QAbstractButton>
#include <QEvent>
#include <QFrame>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

namespace {

// The style sheet's min-width is a button's minimum in place of its text's width, so a layout
// short of room could cut a button's text; the page scrolls instead.
void keepButtonTextsWhole(QWidget* page)
{
    const QList<QAbstractButton*> buttons = page->findChildren<QAbstractButton*>();
    for (QAbstractButton* button : buttons) {
        button->ensurePolished();
        const int width = button->sizeHint().width();
        if (button->minimumWidth() > 0 && button->minimumWidth() < width)
            button->setMinimumWidth(width);
    }
}

// A scroll area that gives its page the whole view, or where the view is smaller, the page's
// minimum (and the height its width needs, for a page with wrapping text) and scroll bars.
// QScrollArea's own resizing would give a page with wrapping text the view's width even below
// the page's minimum, squeezing its rows of buttons.
class PageFrame : public QScrollArea
{
public:
    explicit PageFrame(QWidget* parent)
        : QScrollArea(parent)
    {
        setObjectName(QStringLiteral("pageScrollArea"));
        setFrameShape(QFrame::NoFrame);
        // The page goes into a holder set beforehand: setWidget() re-parents its widget, which
        // styles a built page's every child again (2.5 ms for the basic chat page).
        auto* holder = new QWidget;
        auto* layout = new QVBoxLayout(holder);
        layout->setContentsMargins(0, 0, 0, 0);
        setWidget(holder);
        holder->installEventFilter(this);
    }

    // Where a page is best built, so putting it in place moves it nowhere.
    QWidget* holder() const { return widget(); }
    QWidget* page() const { return m_page; }

    void setPage(QWidget* page)
    {
        m_page = page;
        holder()->layout()->addWidget(page);
        // Polished where it stays, so a later polish does not undo it.
        keepButtonTextsWhole(page);
        fit();
    }

protected:
    void resizeEvent(QResizeEvent* event) override
    {
        QScrollArea::resizeEvent(event);
        fit();
    }

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        const bool handled = QScrollArea::eventFilter(watched, event);
        // The page's minimum may have changed with its contents.
        if (watched == widget() && event->type() == QEvent::LayoutRequest)
            fit();
        return handled;
    }

private:
    void fit()
    {
        QWidget* holder = widget();
        const QSize minimum = holder->minimumSizeHint().expandedTo(holder->minimumSize());
        QSize view = maximumViewportSize();
        // A bar that shows takes its room from the view across it.
        for (int pass = 0; pass < 2; ++pass) {
            const QSize wanted = view.expandedTo(minimum);
            view = maximumViewportSize();
            if (wanted.width() > view.width())
                view.rheight() -= horizontalScrollBar()->sizeHint().height();
            if (wanted.height() > view.height())
                view.rwidth() -= verticalScrollBar()->sizeHint().width();
        }
        QSize size = view.expandedTo(minimum);
        if (holder->hasHeightForWidth())
            size.setHeight(qMax(size.height(), holder->heightForWidth(size.width())));
        if (holder->size() != size)
            holder->resize(size);
    }

    QWidget* m_page = nullptr;
};

} // namespace

DemoPageStack::DemoPageStack(QWidget* parent)
    : QStackedWidget(parent)
{
    // Whoever makes a slot current (the navigation, a test, setCurrentIndex) gets its page.
    connect(this, &QStackedWidget::currentChanged, this, [this](int index) {
        if (!m_adding)
            page(index);
    });
}

DemoPageStack::~DemoPageStack() = default;

QWidget* DemoPageStack::pageIn(QWidget* slot)
{
    auto* frame = dynamic_cast<PageFrame*>(slot);
    return frame ? frame->page() : nullptr;
}

int DemoPageStack::addPage(QWidget* page)
{
    auto* frame = new PageFrame(this);
    frame->setPage(page);
    return addWidget(frame);
}

int DemoPageStack::addPage(PageFactory factory)
{
    auto* placeholder = new QWidget(this);
    m_factories.insert(placeholder, std::move(factory));
    // The first slot becomes current while it is added; its page is built once it is in.
    m_adding = true;
    const int index = addWidget(placeholder);
    m_adding = false;
    if (currentIndex() == index)
        page(index);
    return index;
}

QWidget* DemoPageStack::page(int index)
{
    QWidget* slot = widget(index);
    const auto found = m_factories.find(slot);
    if (found == m_factories.end())
        return pageIn(slot);
    const PageFactory factory = found.value();
    m_factories.erase(found);

    auto* frame = new PageFrame(this);
    QWidget* built = factory ? factory(frame->holder()) : nullptr;
    if (!built)
        built = new QWidget;
    frame->setPage(built);
    const bool wasCurrent = currentWidget() == slot;
    insertWidget(index, frame);
    if (wasCurrent)
        setCurrentIndex(index);
    removeWidget(slot);
    // It may be inside the signal that made it current: delete it once that has returned.
    slot->deleteLater();
    emit pageBuilt(index, built);
    return built;
}

bool DemoPageStack::isBuilt(int index) const
{
    QWidget* slot = widget(index);
    return slot && !m_factories.contains(slot);
}

QWidget* DemoPageStack::currentPage() const
{
    return pageIn(currentWidget());
}

int DemoPageStack::indexOfPage(const QWidget* page) const
{
    for (int index = 0; page && index < count(); ++index) {
        if (pageIn(widget(index)) == page)
            return index;
    }
    return -1;
}
