/*
 * Holds the model names of a listing and ends the job through the base class, which is given the
 * signal to emit.
 */
#include "ModelListJob.h"

namespace HalvernQtLib::QtAgent {

class ModelListJob::Private
{
public:
    QStringList models;
};

ModelListJob::ModelListJob(QObject* parent)
    : AgentJob(parent)
    , d(std::make_unique<Private>())
{}

ModelListJob::~ModelListJob() = default;

QStringList ModelListJob::models() const
{
    return d->models;
}

void ModelListJob::finish(const QStringList& models)
{
    if (isFinished())
        return;
    // Stored before finishJob(), so handlers of finished() already find the list in models().
    d->models = models;
    finishJob([this] { emit finished(); });
}

void ModelListJob::fail(const QString& error)
{
    failJob(error, [this, error] { emit failed(error); });
}

void ModelListJob::failLater(const QString& error)
{
    failJobLater(error, [this, error] { emit failed(error); });
}

} // namespace HalvernQtLib::QtAgent
