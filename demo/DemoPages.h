#pragma once

#include <QString>

#include <functional>

class QStackedWidget;
class QTreeWidgetItem;
class QWidget;

namespace HalvernQtLib::QtAgent {
class ChatModel;
class ToolRegistry;
} // namespace HalvernQtLib::QtAgent

// Pages ask for the current model and the shared registry at the moment they run, so a
// profile switch in the editor reaches every page without rebuilding it.
using ModelProvider = std::function<HalvernQtLib::QtAgent::ChatModel*()>;
using RegistryProvider = std::function<HalvernQtLib::QtAgent::ToolRegistry*()>;

// Adds page to stack and a tree item titled title under parent that remembers the page's
// index (column 0, Qt::UserRole). Returns the index.
int addDemoPage(QTreeWidgetItem* parent, QStackedWidget* stack, const QString& title,
                QWidget* page);
