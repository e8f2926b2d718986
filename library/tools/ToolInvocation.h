#pragma once

#include <QtAgent/ToolResult.h>

#include <QObject>
#include <QString>

#include <memory>

namespace HalvernQtLib::QtAgent {

// One running tool call. The tool hands it out before any outcome is emitted, so the caller
// can always connect first. It then emits progress reports, and exactly one of finished or
// (after cancel()) canceled, followed by ended() exactly once whatever happened; a finish()
// after cancel() is dropped. The consumer owns it: connecting ended to deleteLater is enough.
class QTAGENT_CORE_EXPORT ToolInvocation : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(ToolInvocation)

public:
    explicit ToolInvocation(QObject* parent = nullptr);
    ~ToolInvocation() override;

    // What finish() delivered; a default (failed, empty) result before that or after cancel().
    ToolResult result() const;
    // True once finished or canceled.
    bool isFinished() const;
    bool isCanceled() const;

    // Producer side. Both are ignored once the invocation has ended.
    void finish(const ToolResult& result);
    void reportProgress(double progress, double total, const QString& message);

signals:
    void progress(double progress, double total, const QString& message);
    void finished(const HalvernQtLib::QtAgent::ToolResult& result);
    // The producer stops its work on this; nothing but ended follows.
    void canceled();
    void ended();

public slots:
    void cancel();

private:
    class Private;
    std::unique_ptr<Private> d;
};

} // namespace HalvernQtLib::QtAgent
