#include "CorvaneDemoWindow.h"

#include "DemoPages.h"

#include <QSplitter>
#include <QStackedWidget>
#include <QTreeWidget>
#include <QTreeWidgetItem>

CorvaneDemoWindow::CorvaneDemoWindow(QWidget* parent)
    : QMainWindow(parent)
{
    setWindowTitle(QStringLiteral("Tesmer Corvane 演示"));
    resize(1280, 820);

    auto* splitter = new QSplitter(Qt::Horizontal, this);
    splitter->setObjectName(QStringLiteral("mainSplitter"));
    auto* tree = new QTreeWidget(splitter);
    tree->setObjectName(QStringLiteral("navigationTree"));
    tree->setHeaderHidden(true);
    tree->setMinimumWidth(240);
    tree->setMaximumWidth(360);
    auto* stack = new QStackedWidget(splitter);
    stack->setObjectName(QStringLiteral("pageStack"));

    buildNavigation(tree, stack);

    splitter->addWidget(tree);
    splitter->addWidget(stack);
    splitter->setStretchFactor(0, 0);
    splitter->setStretchFactor(1, 1);
    setCentralWidget(splitter);
}

CorvaneDemoWindow::~CorvaneDemoWindow() = default;

void CorvaneDemoWindow::buildNavigation(QTreeWidget* tree, QStackedWidget* stack)
{
    auto* quickStart = new QTreeWidgetItem(tree, QStringList{QStringLiteral("快速开始")});
    auto* modelCapabilities = new QTreeWidgetItem(tree, QStringList{QStringLiteral("模型能力")});
    auto* workflows = new QTreeWidgetItem(tree, QStringList{QStringLiteral("流程能力")});
    Q_UNUSED(modelCapabilities)
    Q_UNUSED(workflows)
    Q_UNUSED(stack)

    tree->expandAll();
    if (QTreeWidgetItem* first = quickStart->child(0)) {
        tree->setCurrentItem(first);
        stack->setCurrentIndex(first->data(0, Qt::UserRole).toInt());
    }

    // Top-level items carry no page index, so choosing one keeps the page that is shown.
    connect(tree, &QTreeWidget::currentItemChanged, stack, [stack](QTreeWidgetItem* current) {
        if (!current)
            return;
        const QVariant index = current->data(0, Qt::UserRole);
        if (index.isValid())
            stack->setCurrentIndex(index.toInt());
    });
}
