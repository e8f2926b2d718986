#pragma once

#include "DemoPages.h"

#include <QString>
#include <QVector>

class QWidget;

// One AI branch of the parallel page: a role prompt pair under a title.
struct ParallelBranch
{
    QString id;
    QString title;
    QString systemPrompt;
    QString userPrompt;
};

// Risk, product and engineering, in the order their requests are sent.
QVector<ParallelBranch> parallelBranches();

// Sends one input to the three branches at once, lists each answer as it arrives and lets a
// merge request fuse them into one report that streams into a second pane.
QWidget* createParallelBranchesPage(ModelProvider modelProvider);
