#pragma once

#include <QString>

class QStackedWidget;
class QTreeWidgetItem;
class QWidget;

// Adds page to stack and a tree item titled title under parent that remembers the page's
// index (column 0, Qt::UserRole). Returns the index.
int addNavigationPage(QTreeWidgetItem* parent, QStackedWidget* stack, const QString& title,
                      QWidget* page);
