#pragma once

#include <QtAgent/QtAgentGlobal.h>

#include <QJsonObject>
#include <QObject>
#include <QString>

#include <memory>

namespace HalvernQtLib::QtAgent {

// The running work of one asynchronous graph node. The node function creates it and returns
// it at once; the producer then streams text pieces with appendDelta() and ends it with
// finish(update) or fail(error). The job emits exactly one of finished or failed, or after
// cancel() only canceled, and then ended() exactly once. Producer calls after the end are
// ignored. A job ended before the node function returned is still picked up by the run.
class QTAGENT_CORE_EXPORT GraphNodeJob : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(GraphNodeJob)

public:
    explicit GraphNodeJob(QObject* parent = nullptr);
    ~GraphNodeJob() override;

    // What finish() delivered: the node's update.
    QJsonObject update() const;
    // What fail() delivered (a general text for an empty one); empty unless the job failed.
    QString error() const;
    // True once finished, failed or canceled.
    bool isFinished() const;
    bool isCanceled() const;

    // Producer side.
    void appendDelta(const QString& delta);
    void finish(const QJsonObject& update);
    void fail(const QString& error);

signals:
    void deltaReceived(const QString& delta);
    void finished(const QJsonObject& update);
    void failed(const QString& error);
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
