#pragma once

#include <QtAgent/ConversationStore.h>

#include <QJsonObject>

#include <memory>

namespace HalvernQtLib::QtAgent {

/// Keeps conversations as JSON files in one directory, created on the first write: one file
/// per conversation, named after its id.
///
/// Ids are UUIDs the store makes; an id of any other form is refused before it comes near a
/// path, so no id or title can name a file outside the directory. Every write goes to a
/// temporary file that is renamed into place (QSaveFile), so a failed or interrupted write
/// leaves the conversation as it was. A damaged file is reported, never overwritten:
/// messages() and every change but remove() fail naming the file, list() leaves it out and
/// names it in lastError(), and remove() still deletes it. Files of other names in the
/// directory are ignored. Every call reads the files afresh, so a second store (or program)
/// on the same directory sees what this one wrote; when two write the same conversation, the
/// later write wins.
class QTAGENT_CORE_EXPORT JsonFileConversationStore : public ConversationStore
{
public:
    /// A store keeping its files in \a directory.
    explicit JsonFileConversationStore(const QString& directory);
    /// Destroys the store; the files stay.
    ~JsonFileConversationStore() override;

    /// The directory the files are kept in.
    QString directory() const;
    /// The file conversation \a id is kept in, or an empty text for a text that is not an id
    /// of this store; the file need not exist.
    QString filePath(const QString& id) const;

    /// \copydoc ConversationStore::create
    QString create(const QString& title, QString* error = nullptr) override;
    /// \copydoc ConversationStore::list
    QVector<ConversationInfo> list() const override;
    /// \copydoc ConversationStore::messages
    QVector<ChatMessage> messages(const QString& id) const override;
    /// \copydoc ConversationStore::append
    bool append(const QString& id, const QVector<ChatMessage>& messages,
                QString* error = nullptr) override;
    /// \copydoc ConversationStore::truncate
    bool truncate(const QString& id, int keep, QString* error = nullptr) override;
    /// \copydoc ConversationStore::rename
    bool rename(const QString& id, const QString& title, QString* error = nullptr) override;
    /// \copydoc ConversationStore::remove
    bool remove(const QString& id, QString* error = nullptr) override;

    /// Replaces the metadata kept with conversation \a id (see ConversationInfo::metadata);
    /// its update time stays.
    bool setMetadata(const QString& id, const QJsonObject& metadata, QString* error = nullptr);

private:
    class Private;
    std::unique_ptr<Private> d;
};

} // namespace HalvernQtLib::QtAgent
