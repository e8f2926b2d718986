/*
 * Checks the embedding model that computes its vectors locally by hashing a text's words. embed()
 * returns a job at once and does the hashing in slices on later passes of the event loop, so a
 * large batch does not block the thread and can be canceled between slices. The tests compare the
 * vectors with the shared hashingVector() function and look at the job's signals, its owner and
 * its lifetime.
 */
#include <QtAgent/EmbeddingJob.h>
#include <QtAgent/HashingEmbeddings.h>

#include "JobWatcher.h"
#include "retrieval/TextTokens_p.h"

#include <QtTest>

#include <cmath>

using namespace HalvernQtLib::QtAgent;
using QtAgentTestSupport::JobWatcher;

class HashingEmbeddingsTest : public QObject
{
    Q_OBJECT

private slots:
    void nameCarriesSchemeAndSize_data();
    void nameCarriesSchemeAndSize();
    void vectorsAreTheSharedHashingVectorsInTextOrder();
    void finishesOnALaterPassEvenForNoTexts();
    void largeBatchIsComputedInSlicesAcrossPasses();
    void cancelStopsTheSlices();
    void jobOwnedElsewhereOutlivesTheModel();
};

void HashingEmbeddingsTest::nameCarriesSchemeAndSize_data()
{
    // A negative value stands for the default constructor and is not a size to be tested.
    QTest::addColumn<int>("requested");
    QTest::addColumn<int>("dimensions");
    QTest::addColumn<QString>("name");
    QTest::newRow("default") << -1 << 384 << QStringLiteral("hashing-v1-384");
    QTest::newRow("small") << 16 << 16 << QStringLiteral("hashing-v1-16");
    // A size of 0 is raised to 1, so a vector has at least one component, and the name carries the
    // size in use rather than the one asked for.
    QTest::newRow("zero counts as one") << 0 << 1 << QStringLiteral("hashing-v1-1");
}

void HashingEmbeddingsTest::nameCarriesSchemeAndSize()
{
    QFETCH(int, requested);
    QFETCH(int, dimensions);
    QFETCH(QString, name);
    HashingEmbeddings model;
    HashingEmbeddings sized(requested);
    // Both models are built in every row, but with -1 only the default one is looked at.
    HashingEmbeddings& used = requested < 0 ? model : sized;
    QCOMPARE(used.dimensions(), dimensions);
    QCOMPARE(used.modelName(), name);
}

void HashingEmbeddingsTest::vectorsAreTheSharedHashingVectorsInTextOrder()
{
    HashingEmbeddings model(64);
    const QStringList texts{QStringLiteral("重置密码的步骤"), QStringLiteral("Reset the password"),
                            QString(), QStringLiteral("reset THE password")};
    JobWatcher watcher(model.embed(texts));
    auto* job = qobject_cast<EmbeddingJob*>(watcher.job());
    QVERIFY(watcher.waitForEnded());
    QCOMPARE(watcher.signalNames(),
             (QStringList{QStringLiteral("finished"), QStringLiteral("ended")}));
    const QVector<QVector<float>> vectors = job->vectors();
    // The empty text keeps its place with a vector of its own; leaving it out would shift the
    // later vectors against their texts.
    QCOMPARE(vectors.size(), texts.size());
    for (int i = 0; i < texts.size(); ++i)
        QCOMPARE(vectors.at(i), hashingVector(texts.at(i), 64));
    // Lower-cased words: the two English texts meet in one vector; a text of nothing is zero.
    QCOMPARE(vectors.at(1), vectors.at(3));
    // A text with words gives a vector of length 1, so its squares add up to 1 apart from float
    // rounding.
    double squares = 0;
    for (float value : vectors.at(0))
        squares += double(value) * value;
    QVERIFY(std::abs(squares - 1.0) < 1e-5);
    // With no words there is no direction to scale, so the vector stays at zero instead of being
    // divided by its length of 0.
    QVERIFY(std::all_of(vectors.at(2).cbegin(), vectors.at(2).cend(),
                        [](float value) { return value == 0.0f; }));
    QVERIFY(job->usage().isEmpty());
}

// An empty batch has nothing to compute but still must not finish inside embed(), or the caller
// would miss the signal.
void HashingEmbeddingsTest::finishesOnALaterPassEvenForNoTexts()
{
    HashingEmbeddings model;
    EmbeddingJob* job = model.embed({});
    // Without a parent argument the model owns the job.
    QCOMPARE(job->parent(), &model);
    // Connected before control returns to the event loop, so the signal cannot slip by.
    QSignalSpy finished(job, &EmbeddingJob::finished);
    QVERIFY(!job->isFinished());
    QVERIFY(finished.wait(QtAgentTestSupport::JobWaitMs));
    QVERIFY(job->vectors().isEmpty());
}

void HashingEmbeddingsTest::largeBatchIsComputedInSlicesAcrossPasses()
{
    HashingEmbeddings model;
    // Several milliseconds of hashing: more than one slice.
    QStringList texts;
    for (int i = 0; i < 4000; ++i)
        texts.append(QStringLiteral("检索增强生成 retrieval augmented %1 ").arg(i).repeated(20));
    QObject owner;
    JobWatcher watcher(model.embed(texts, &owner));
    auto* job = qobject_cast<EmbeddingJob*>(watcher.job());
    QCOMPARE(job->parent(), &owner);
    int passes = 0;
    // The limit on passes makes a stuck job fail the test instead of hanging it.
    while (!job->isFinished() && passes < 100000) {
        QCoreApplication::processEvents();
        ++passes;
    }
    QVERIFY(job->isFinished());
    // A single pass would mean that the event loop was blocked for the whole batch.
    QVERIFY2(passes > 1, "all vectors came in one pass");
    QCOMPARE(job->vectors().size(), texts.size());
}

void HashingEmbeddingsTest::cancelStopsTheSlices()
{
    HashingEmbeddings model;
    QStringList texts;
    // Far more work than in the slicing test, so the job is still busy after one pass.
    for (int i = 0; i < 20000; ++i)
        texts.append(QStringLiteral("words and more words %1 ").arg(i).repeated(20));
    JobWatcher watcher(model.embed(texts));
    auto* job = qobject_cast<EmbeddingJob*>(watcher.job());
    // Lets the work begin, so the cancel comes between slices and not before the first.
    QCoreApplication::processEvents();
    job->cancel();
    QtAgentTestSupport::settle();
    QCOMPARE(watcher.signalNames(),
             (QStringList{QStringLiteral("canceled"), QStringLiteral("ended")}));
    // Vectors that were already computed are not handed out as a partial result.
    QVERIFY(job->vectors().isEmpty());
}

void HashingEmbeddingsTest::jobOwnedElsewhereOutlivesTheModel()
{
    QObject owner;
    auto* model = new HashingEmbeddings(8);
    JobWatcher watcher(model->embed({QStringLiteral("alpha")}, &owner));
    // Deleted before the hashing has had a pass to run in. The job belongs to the other owner, so
    // it is not deleted along with the model, and it must finish without reaching back into it.
    delete model;
    QVERIFY(watcher.waitForEnded());
    QCOMPARE(watcher.outcome(), JobWatcher::Outcome::Finished);
}

QTEST_GUILESS_MAIN(HashingEmbeddingsTest)
#include "tst_hashingembeddings.moc"
