#pragma once

class QWidget;

// Runs a one-node chat graph on a thread id against a checkpoint store that lives as long as
// the page, so each click continues that thread's history.
QWidget* createMemoryCheckpointPage();
// A workflow page whose graph stops before its review node unless the approval box is ticked.
QWidget* createHumanReviewPage();
