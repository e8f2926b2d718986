#pragma once

#include <QtAgent/McpClient.h>

#include <QHash>
#include <QJsonObject>
#include <QMap>
#include <QSet>
#include <QString>
#include <QUrl>
#include <QVector>

#include <functional>
#include <memory>

namespace HalvernQtLib::QtAgent {

class McpClientPrivate;
struct McpOutcome;

// The lists a server offers (tools, resources with their templates, prompts): listed page by
// page before ready() and again when the server says one changed, each cut where it grows past
// what a client can hold, with what was cut said in the client's errorString().
class McpCatalog
{
public:
    enum class Kind
    {
        Tools,
        Resources, // with the resource templates
        Prompts,
    };

    explicit McpCatalog(McpClientPrivate& d);
    Q_DISABLE_COPY(McpCatalog)

    // Lists one catalog now; while connecting, the ones after it follow, then ready().
    void list(Kind kind);
    // The server said the catalog changed.
    void refresh(Kind kind);
    // The connection ended: nothing is listed, nothing is known.
    void clear();
    // How the server wrote the URI, so it gets back what it gave.
    QString wireUri(const QUrl& uri) const;

    QVector<McpToolInfo> tools;
    QVector<McpResourceInfo> resources;
    QVector<McpResourceTemplate> resourceTemplates;
    QVector<McpPromptInfo> prompts;

private:
    struct Progress
    {
        bool listing = false;
        bool again = false; // the server said it changed while it was being listed
    };
    // One paginated list as it is gathered.
    struct Listing
    {
        QString method; // "tools/list"
        QString key;    // "tools"
        QString noun;   // for texts: "tools"
        QVector<QJsonObject> items;
        qint64 bytes = 0;
        int pages = 0;
        QSet<QString> cursors;
        QString cut; // what was left out, for errorString()
    };
    // failure is null when the list is complete (or was cut, see cut). Called only while
    // current().
    using ListDone = std::function<void(const McpOutcome* failure, const Listing& listing)>;

    void listPage(const std::shared_ptr<Listing>& listing, const QString& cursor,
                  const ListDone& done);
    void listAll(const QString& method, const QString& key, const QString& noun,
                 const ListDone& done);
    bool offers(Kind kind) const;
    // Still connecting or ready.
    bool current() const;
    void listTools();
    void listResources();
    void listPrompts();
    // A catalog's listing ended; changed: with a new list (not a failed refresh).
    void listed(Kind kind, bool changed);
    void becomeReady();
    void setNote(const QString& noun, const QString& note);

    McpClientPrivate& d;
    Progress states[3];
    // Listed resources by URI, as the server wrote it.
    QHash<QUrl, QString> rawUris;
    // What each list left out, by noun; errorString() while ready.
    QMap<QString, QString> notes;
};

} // namespace HalvernQtLib::QtAgent
