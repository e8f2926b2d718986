#pragma once

#include "DemoPageStack.h"

#include <QJsonObject>
#include <QString>
#include <QVector>

#include <functional>

class QCheckBox;
class QPlainTextEdit;
class QTableWidget;
class QTreeWidgetItem;
class QWidget;

namespace HalvernQtLib::QtAgent {
class ChatModel;
class ChatReply;
class GraphRun;
class StateGraph;
class ToolRegistry;
struct GraphStep;
} // namespace HalvernQtLib::QtAgent

// Pages ask for the current model and the shared registry at the moment they run, so a
// profile switch in the editor reaches every page without rebuilding it.
using ModelProvider = std::function<HalvernQtLib::QtAgent::ChatModel*()>;
using RegistryProvider = std::function<HalvernQtLib::QtAgent::ToolRegistry*()>;

// What a capability page does with the trimmed input; output has been cleared already.
using RunHandler = std::function<void(const QString& input, QPlainTextEdit* output)>;
// Called once per click, so every run gets a freshly built graph that may read the box.
using GraphFactory = std::function<HalvernQtLib::QtAgent::StateGraph(QCheckBox* approval)>;

// The frame every page shares: a QHBoxLayout or QVBoxLayout on page with 14 px margins on
// all sides and the given spacing between its parts.
template <typename BoxLayout>
BoxLayout* createPageFrame(QWidget* page, int spacing = 12);

// Adds page to stack and a tree item titled title under parent that remembers the page's
// index (column 0, Qt::UserRole). Returns the index.
int addDemoPage(QTreeWidgetItem* parent, DemoPageStack* stack, const QString& title, QWidget* page);
// The same for a page that factory builds when it is first shown: the item needs only the title.
int addDemoPage(QTreeWidgetItem* parent, DemoPageStack* stack, const QString& title,
                DemoPageStack::PageFactory factory);

// An input editor, a "运行" button and an output pane driven by handler. Running again while
// a reply bound to the pane (bindReplyToOutput) still streams cancels that reply first.
QWidget* createCapabilityPage(const QString& title, const QString& inputLabel,
                              const QString& defaultInput, RunHandler handler);
enum class WorkflowResume
{
    None,
    // "批准并继续" and "拒绝并继续", enabled after a run stopped at an interrupt: they resume
    // that run on its thread with "approved" = true or false, running the interrupted node.
    // The approval box starts unticked, so the first run stops there.
    ApproveOrReject,
};

// A JSON state editor, the approval box (ticked unless resume offers approval), a "运行流程"
// button, a result pane and a step table.
QWidget* createWorkflowPage(const QString& title, const QJsonObject& initialState,
                            GraphFactory factory, WorkflowResume resume = WorkflowResume::None);

// A read-only plain-text pane (an OutputPane), child of parent.
QPlainTextEdit* createOutputPane(QWidget* parent);
// The four-column step table (节点, 路由, 输出, 状态), child of parent.
QTableWidget* createStepTable(QWidget* parent);
// Refills table with one row per step; JSON cells show each object on one line.
void renderSteps(QTableWidget* table, const QVector<HalvernQtLib::QtAgent::GraphStep>& steps);

// Streams reply into output (cleared first when clearFirst), replaces everything with
// "错误：%1" on failure and deletes the reply once it has finished or failed. A pane made by
// createOutputPane remembers the reply, so a capability page run again cancels it first.
void bindReplyToOutput(HalvernQtLib::QtAgent::ChatReply* reply, QPlainTextEdit* output,
                       bool clearFirst);
// The same for a graph run: its nodes' streamed pieces are appended, a failed node (with its
// job's error) or a run that ends with an error replaces everything with "错误：%1", and the
// run is deleted once it has ended.
void bindRunToOutput(HalvernQtLib::QtAgent::GraphRun* run, QPlainTextEdit* output);
// Inserts text at the very end of pane, without a line break, wherever the user's cursor is.
void appendAtEnd(QPlainTextEdit* pane, const QString& text);

// The object as Qt's indented JSON text (four blanks, a line break at the end).
QString toIndentedJson(const QJsonObject& object);
