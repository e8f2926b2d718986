/*
 * Tests the PDF reader on files generated in memory, so no fixture files are needed. One helper
 * renders the pages and another strips whitespace from extracted text before it is compared. The
 * tests move from the reader alone, through its error message for unreadable input, to a folder
 * indexing job that uses it to fill a vector store.
 */
#include <QtAgent/DocumentIndexer.h>
#include <QtAgent/HashingEmbeddings.h>
#include <QtAgent/InMemoryVectorStore.h>
#include <QtAgent/IndexJob.h>
#include <QtAgent/PdfDocumentReader.h>

#include "JobWatcher.h"

#include <QPainter>
#include <QPdfWriter>
#include <QtTest>

using namespace HalvernQtLib::QtAgent;
using QtAgentTestSupport::JobWatcher;

namespace {

// A PDF with one line of text per page, written by Qt itself; an empty text leaves the page
// blank, as a scanned page without a text layer reads.
QByteArray pdfWithPages(const QStringList& pages, const QString& title = QString())
{
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    {
        // The scope matters: painter is destroyed before writer, which ends the painting and
        // completes the PDF in buffer. Reading buffer.data() any earlier would give an unfinished
        // file.
        QPdfWriter writer(&buffer);
        writer.setTitle(title);
        QPainter painter(&writer);
        painter.setFont(QFont(QStringLiteral("WenQuanYi Micro Hei"), 12));
        for (int i = 0; i < pages.size(); ++i) {
            // The writer already starts on a first page, so three texts need only two newPage()
            // calls.
            if (i > 0)
                writer.newPage();
            if (!pages.at(i).isEmpty())
                painter.drawText(QPointF(200, 400), pages.at(i));
        }
    }
    return buffer.data();
}

// Drops all whitespace, since extraction may space or break the words differently from the drawn
// line: "Reset the password first" becomes "Resetthepasswordfirst".
QString simplified(const QString& text)
{
    return text.simplified().remove(QLatin1Char(' '));
}

} // namespace

class PdfDocumentReaderTest : public QObject
{
    Q_OBJECT

private slots:
    void readsEachPageWithItsNumberAndTheTitle();
    void failures_data();
    void failures();
    void indexerStoresPdfChunksWithTheirPage();
};

void PdfDocumentReaderTest::readsEachPageWithItsNumberAndTheTitle()
{
    const QByteArray pdf = pdfWithPages({QStringLiteral("Reset the password first"), QString(),
                                         QStringLiteral("设备报告 export report")},
                                        QStringLiteral("Handbook"));
    PdfDocumentReader reader;
    QCOMPARE(reader.suffixes(), QStringList{QStringLiteral("pdf")});
    QString error;
    const QVector<Document> pages = reader.read(QStringLiteral("/x/handbook.pdf"), pdf, &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    // The blank page gives no part; the others keep their own numbers.
    QCOMPARE(pages.size(), 2);
    QCOMPARE(simplified(pages.at(0).text), QStringLiteral("Resetthepasswordfirst"));
    QCOMPARE(pages.at(0).metadata.value(QLatin1String("page")).toInt(), 1);
    QCOMPARE(simplified(pages.at(1).text), QStringLiteral("设备报告exportreport"));
    // The second part comes from the third page: numbers follow the position in the PDF, not in
    // the result.
    QCOMPARE(pages.at(1).metadata.value(QLatin1String("page")).toInt(), 3);
    QCOMPARE(pages.at(1).metadata.value(QLatin1String("title")).toString(),
             QStringLiteral("Handbook"));
}

// Qt Test pairs this table with failures() by name and runs that slot once per row.
void PdfDocumentReaderTest::failures_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("error");
    QTest::newRow("not a pdf") << QByteArray("plain text, no PDF at all")
                               << QStringLiteral("not a readable PDF");
    // Keeps only the first 40 bytes of a valid PDF, so the start is genuine but the rest is lost.
    QTest::newRow("cut off") << pdfWithPages({QStringLiteral("text")}).left(40)
                             << QStringLiteral("not a readable PDF");
}

void PdfDocumentReaderTest::failures()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, error);
    PdfDocumentReader reader;
    QString reason;
    QVERIFY(reader.read(QStringLiteral("/x/broken.pdf"), content, &reason).isEmpty());
    QCOMPARE(reason, error);
}

void PdfDocumentReaderTest::indexerStoresPdfChunksWithTheirPage()
{
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("manual.pdf"));
    {
        // The scope closes the file, so its bytes are on disk before the indexer opens it.
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(pdfWithPages(
            {QStringLiteral("Chapter one words"), QStringLiteral("Chapter two words")}));
    }
    {
        QFile file(folder.filePath(QStringLiteral("scan.pdf")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        // A single blank page has no text to index, so the job should finish and list this file as
        // skipped instead of failing.
        file.write(pdfWithPages({QString()}));
    }
    HashingEmbeddings embeddings(32);
    InMemoryVectorStore store;
    DocumentIndexer indexer;
    indexer.setEmbeddings(&embeddings);
    indexer.setVectorStore(&store);
    indexer.addReader(std::make_shared<PdfDocumentReader>());
    IndexJob* job = indexer.indexFolder(folder.path(), {QStringLiteral("*.pdf")});
    JobWatcher watcher(job);
    QVERIFY(watcher.waitForEnded());
    QCOMPARE(watcher.outcome(), JobWatcher::Outcome::Finished);
    QCOMPARE(job->skipped().size(), 1);
    QCOMPARE(QFileInfo(job->skipped().first().first).fileName(), QStringLiteral("scan.pdf"));
    QCOMPARE(job->skipped().first().second, QStringLiteral("no text"));

    const QVector<Document> chunks = store.chunks();
    QCOMPARE(chunks.size(), 2);
    // Chunk ids count from 0 and pages from 1, so the second chunk is "#1" on page 2.
    QCOMPARE(chunks.at(1).id, path + QStringLiteral("#1"));
    QCOMPARE(chunks.at(1).metadata.value(QLatin1String("page")).toInt(), 2);
    // No title was given to the helper here, and the file name is expected in its place.
    QCOMPARE(chunks.at(1).metadata.value(QLatin1String("title")).toString(),
             QStringLiteral("manual.pdf"));
    QCOMPARE(simplified(chunks.at(1).text), QStringLiteral("Chaptertwowords"));
}

// Supplies main() with the application object that drawing text with QFont needs. The moc include
// must follow because the Q_OBJECT class is declared in this .cpp.
QTEST_MAIN(PdfDocumentReaderTest)
#include "tst_pdfdocumentreader.moc"
