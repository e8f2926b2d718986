#pragma once

#include <QtAgent/CheckpointSaver.h>

#include <memory>

namespace HalvernQtLib::QtAgent {

/// Keeps checkpoints as JSON files under one directory, created on the first save: a folder
/// per thread, named after a hash of the thread id, holding one file per checkpoint.
///
/// The folder name is the SHA-256 of the id's UTF-8 in hex, or for an id holding a lone
/// surrogate (which UTF-8 cannot spell) of its UTF-16 code units, so no two ids share a folder
/// and no id can name a path. The files are numbered in save order, `0000000000.json` on,
/// growing past ten digits when they must. Each save takes its number by creating the file
/// exclusively, so savers in several processes can share a directory: no save replaces
/// another's, and one that reports success is kept. Every file is written to a temporary file
/// first and renamed into place, so a failed or interrupted save leaves the earlier
/// checkpoints as they were; a failed write says why (the disk is full, the file too large)
/// and which file it was. A damaged file is never read or overwritten: history() leaves it out
/// and names it. An empty file is a save not written yet and is passed over. Every call reads
/// the files afresh, so a second saver (or program) on the same directory sees what this one
/// saved.
class QTAGENT_CORE_EXPORT JsonFileCheckpointSaver : public CheckpointSaver
{
public:
    /// A saver keeping its files under \a directory.
    explicit JsonFileCheckpointSaver(const QString& directory);
    /// Destroys the saver; the files stay.
    ~JsonFileCheckpointSaver() override;

    /// The directory the files are kept under.
    QString directory() const;

    bool save(const Checkpoint& checkpoint, QString* error = nullptr) override;
    QVector<Checkpoint> history(const QString& threadId) const override;
    bool removeThread(const QString& threadId, QString* error = nullptr) override;
    QStringList threadIds() const override;

private:
    class Private;
    std::unique_ptr<Private> d;
};

} // namespace HalvernQtLib::QtAgent
