#pragma once

#include <QtAgent/ConversationStore.h>

#include <QJsonObject>

#include <memory>

namespace HalvernQtLib::QtAgent {

/// Keeps conversations in two tables of an SQLite database file, created with the tables on
/// first use; the file may be shared with other stores and savers of this library.
///
/// Each store opens a database connection of its own under a unique name, so several stores,
/// also on the same file, never share or close each other's connection; the connection is
/// removed with the store. Ids, titles and messages only ever reach the database as bound
/// query parameters. append() and truncate() run in one transaction each, so they change all
/// or nothing. A file that is not a readable database fails every call with an error naming
/// the file; a damaged message fails messages() of its conversation only, and a damaged
/// conversation row is left out of list() and named in lastError(). Use a store from the
/// thread that created it: Qt's database connections belong to one thread.
class QTAGENT_SQL_EXPORT SqliteConversationStore : public ConversationStore
{
public:
    /// A store keeping its conversations in the SQLite database \a databaseFile.
    explicit SqliteConversationStore(const QString& databaseFile);
    /// Closes and removes the store's connection; the database stays.
    ~SqliteConversationStore() override;

    /// The database file.
    QString databaseFile() const;
    /// The name of this store's connection in QSqlDatabase's registry.
    QString connectionName() const;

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
