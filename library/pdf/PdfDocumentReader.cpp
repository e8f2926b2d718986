#include "PdfDocumentReader.h"

#include <QJsonObject>
#include <QRectF>
#include <QVariant>

#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
#include <poppler-qt6.h>
#else
#include <poppler-qt5.h>
#endif

#include <memory>

namespace HalvernQtLib::QtAgent {

namespace {

// Poppler-Qt 5 hands out raw pointers the caller owns, Poppler-Qt 6 unique pointers.
template <typename T>
std::unique_ptr<T> owned(T* pointer)
{
    return std::unique_ptr<T>(pointer);
}

template <typename T>
std::unique_ptr<T> owned(std::unique_ptr<T> pointer)
{
    return pointer;
}

// Poppler reports what it meets in a damaged file through qDebug by default; the library logs
// nothing, and a damaged file is already reported as a skip with its reason.
void ignorePopplerMessage(const QString&, const QVariant&) {}

} // namespace

PdfDocumentReader::PdfDocumentReader()
{
    static const bool silenced = [] {
        Poppler::setDebugErrorFunction(ignorePopplerMessage, QVariant());
        return true;
    }();
    Q_UNUSED(silenced)
}

PdfDocumentReader::~PdfDocumentReader() = default;

QStringList PdfDocumentReader::suffixes() const
{
    return {QStringLiteral("pdf")};
}

QVector<Document> PdfDocumentReader::read(const QString&, const QByteArray& content,
                                          QString* error) const
{
    const auto document = owned(Poppler::Document::loadFromData(content));
    if (!document) {
        *error = QStringLiteral("not a readable PDF");
        return {};
    }
    if (document->isLocked()) {
        *error = QStringLiteral("encrypted PDF (it needs a password)");
        return {};
    }
    const QString title = document->info(QStringLiteral("Title")).trimmed();
    QVector<Document> pages;
    for (int number = 0; number < document->numPages(); ++number) {
        const auto page = owned(document->page(number));
        if (!page)
            continue;
        const QString text = page->text(QRectF());
        if (text.trimmed().isEmpty())
            continue;
        QJsonObject metadata{{QLatin1String("page"), number + 1}};
        if (!title.isEmpty())
            metadata.insert(QLatin1String("title"), title);
        pages.append(Document{QString(), text, metadata});
    }
    return pages;
}

} // namespace HalvernQtLib::QtAgent
