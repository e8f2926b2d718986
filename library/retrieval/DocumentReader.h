#pragma once

#include <QtAgent/Document.h>
#include <QtAgent/QtAgentGlobal.h>

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVector>

namespace HalvernQtLib::QtAgent {

/// \brief Reads the text out of files of some kind (PDF, ...) for DocumentIndexer.
///
/// The indexer reads plain text itself (UTF-8 with or without a byte-order mark, and UTF-16
/// with one); a reader adds another kind of file, chosen by the file's suffix. QtAgent::Pdf's
/// PdfDocumentReader is one.
///
/// read() runs on the indexer's worker threads, possibly for several files at once: it must
/// not touch objects of the GUI thread, and its state must be safe to read from several
/// threads. The indexer keeps a reader alive for as long as a job may call it.
class QTAGENT_CORE_EXPORT DocumentReader
{
public:
    /// Destroys the reader.
    virtual ~DocumentReader();

    /// The suffixes of the files the reader takes, in lower case without the dot ("pdf").
    virtual QStringList suffixes() const = 0;

    /// The text of the file at path, whose bytes are content, in parts: one Document per page
    /// of a paged file (with its number, from 1, in "page"), a single one otherwise. Only text
    /// and metadata count; the indexer sets ids, "source" and "hash", and "title" where the
    /// reader gives none. A file without text gives no parts. On failure returns nothing and
    /// says why in error.
    virtual QVector<Document> read(const QString& path, const QByteArray& content,
                                   QString* error) const = 0;
};

} // namespace HalvernQtLib::QtAgent
