#pragma once

#include <QString>

#include <functional>

class QWidget;

// Asks the user question; true means go ahead.
using ConfirmFunction = std::function<bool(QWidget* parent, const QString& question)>;

// "memory-checkpoints.db" in the application's data folder.
QString defaultMemoryDatabaseFile();
// Yes or No in a message box titled "清除记忆", No by default.
bool askToConfirm(QWidget* parent, const QString& question);
// Runs a one-node chat graph on a thread id against a SQLite checkpoint saver on
// databaseFile (the default file when empty), so each click continues that thread's history,
// also after a restart: a question ("什么", "what") is answered from the project name the
// thread's earlier turns gave. Shows the thread's checkpoints and can clear them, once confirm
// (askToConfirm when empty) agrees.
QWidget* createMemoryCheckpointPage(const QString& databaseFile = QString(),
                                    ConfirmFunction confirm = ConfirmFunction());
// A workflow page whose graph stops before its review node unless the approval box is ticked,
// which it starts without; "批准并继续" or "拒绝并继续" then resumes the stopped run on its
// thread along the execute or the reject path.
QWidget* createHumanReviewPage();
