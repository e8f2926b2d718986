#include "DemoPages.h"

#include <QStackedWidget>
#include <QTreeWidgetItem>

int addDemoPage(QTreeWidgetItem* parent, QStackedWidget* stack, const QString& title, QWidget* page)
{
    const int index = stack->addWidget(page);
    auto* item = new QTreeWidgetItem(parent, QStringList{title});
    item->setData(0, Qt::UserRole, index);
    return index;
}
