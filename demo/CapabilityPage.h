#pragma once

#include "DemoPages.h"

#include <QWidget>

class OutputPane;
class QPlainTextEdit;

// The capability page kind (createCapabilityPage): an input editor, a "运行" button and an
// output pane driven by a run handler. The replies the handler binds to the pane are the
// page's run; running again, and the page's end, cancel the ones still streaming.
class CapabilityPage : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY(CapabilityPage)

public:
    CapabilityPage(const QString& title, const QString& inputLabel, const QString& defaultInput,
                   RunHandler handler, QWidget* parent = nullptr);
    ~CapabilityPage() override;

    // The pane the handler's replies are bound to; it reports them as requests.
    OutputPane* outputPane() const;

private:
    void run();

    RunHandler m_handler;
    QPlainTextEdit* m_input = nullptr;
    OutputPane* m_output = nullptr;
};
