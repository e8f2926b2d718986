#include "DemoPageStack.h"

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

int DemoPageStack::addPage(QWidget* page)
{
    return addWidget(page);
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
    QWidget* placeholder = widget(index);
    const auto found = m_factories.find(placeholder);
    if (found == m_factories.end())
        return placeholder;
    const PageFactory factory = found.value();
    m_factories.erase(found);

    QWidget* built = factory ? factory(this) : nullptr;
    if (!built)
        built = new QWidget(this);
    const bool wasCurrent = currentWidget() == placeholder;
    insertWidget(index, built);
    if (wasCurrent)
        setCurrentIndex(index);
    removeWidget(placeholder);
    // It may be inside the signal that made it current: delete it once that has returned.
    placeholder->deleteLater();
    emit pageBuilt(index, built);
    return built;
}

bool DemoPageStack::isBuilt(int index) const
{
    QWidget* slot = widget(index);
    return slot && !m_factories.contains(slot);
}
