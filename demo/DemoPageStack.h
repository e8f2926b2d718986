#pragma once

#include <QHash>
#include <QStackedWidget>

#include <functional>

// The stack of the demo window's pages. A page can be added as a factory: its slot holds an
// empty placeholder until the page is first shown or asked for with page(), so the window
// builds only the page it opens on, however many pages the navigation lists. Indices never
// move: a built page takes its placeholder's place.
//
// Every page sits in a scroll area that gives it all the room there is, and scroll bars where
// the window is smaller than the page's minimum, so no control is ever cut off.
class DemoPageStack : public QStackedWidget
{
    Q_OBJECT
    Q_DISABLE_COPY(DemoPageStack)

public:
    // Builds a page as a child of parent, its place in the stack, so it is styled once.
    using PageFactory = std::function<QWidget*(QWidget* parent)>;

    explicit DemoPageStack(QWidget* parent = nullptr);
    ~DemoPageStack() override;

    // Adds a page built already; returns its index.
    int addPage(QWidget* page);
    // Adds a page built the first time it is shown or asked for; returns its index.
    int addPage(PageFactory factory);
    // The page at index, built now if it was not yet; nullptr for an index out of range.
    QWidget* page(int index);
    bool isBuilt(int index) const;
    // The page shown now (not its scroll area), nullptr while nothing is.
    QWidget* currentPage() const;
    // The index of a page (not of its scroll area); -1 when it is not in the stack.
    int indexOfPage(const QWidget* page) const;

signals:
    // A page of a factory was just built and sits at index.
    void pageBuilt(int index, QWidget* page);

private:
    static QWidget* pageIn(QWidget* slot);

    // Keyed by the placeholder that holds the page's slot.
    QHash<QWidget*, PageFactory> m_factories;
    bool m_adding = false;
};
