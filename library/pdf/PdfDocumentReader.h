#pragma once

#include <QtAgent/DocumentReader.h>
#include <QtAgent/QtAgentGlobal.h>

namespace HalvernQtLib::QtAgent {

/// \brief Reads the text of PDF files, page by page, through Poppler-Qt (QtAgent::Pdf).
///
/// Each page with text becomes one part with its number in "page" (from 1), and the PDF's own
/// title, when it has one, in "title"; the indexer splits pages one by one, so every chunk
/// cites one page. Scanned pages (images without a text layer) give no text, and a PDF without
/// any text is skipped as such. Encrypted PDFs and files that are not PDFs fail with a reason.
///
/// Poppler reads separate documents on several threads at once, so one reader serves every
/// indexer and job.
///
/// \code
/// DocumentIndexer indexer;
/// indexer.addReader(std::make_shared<PdfDocumentReader>());
/// \endcode
class QTAGENT_PDF_EXPORT PdfDocumentReader : public DocumentReader
{
public:
    /// A reader; it keeps no state. The first one turns off Poppler's messages on the debug
    /// output, since the library logs nothing.
    PdfDocumentReader();
    /// Destroys the reader.
    ~PdfDocumentReader() override;

    /// {"pdf"}.
    QStringList suffixes() const override;
    /// The pages' text; see the class.
    QVector<Document> read(const QString& path, const QByteArray& content,
                           QString* error) const override;
};

} // namespace HalvernQtLib::QtAgent
