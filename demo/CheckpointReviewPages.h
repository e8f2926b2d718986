#pragma once

#include <QString>

class QWidget;

// "memory-checkpoints.db" in the application's data folder.
QString defaultMemoryDatabaseFile();
// Runs a one-node chat graph on a thread id against a SQLite checkpoint saver on
// databaseFile (the default file when empty), so each click continues that thread's history,
// also after a restart. Shows the thread's checkpoints and can clear them.
QWidget* createMemoryCheckpointPage(const QString& databaseFile = QString());
// A workflow page whose graph stops before its review node unless the approval box is ticked;
// "批准并继续" then resumes the stopped run on its thread.
QWidget* createHumanReviewPage();
