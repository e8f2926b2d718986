#pragma once

#include <QMainWindow>

class QStackedWidget;
class QTreeWidget;
class QTreeWidgetItem;

// The demo's main window and composition root: a navigation tree on the left, the page of
// the current tree item on the right. It owns the models, the tool registry and the executor
// that the pages share.
class CorvaneDemoWindow : public QMainWindow
{
    Q_OBJECT
    Q_DISABLE_COPY(CorvaneDemoWindow)

public:
    explicit CorvaneDemoWindow(QWidget* parent = nullptr);
    ~CorvaneDemoWindow() override;

private:
    void buildNavigation(QTreeWidget* tree, QStackedWidget* stack);
};
