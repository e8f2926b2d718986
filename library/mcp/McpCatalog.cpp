/*
 * Fetches a server's tools, resources with their templates, and prompts page by page, and keeps
 * the results along with notes on what was cut or failed. list() starts one kind, listAll()
 * gathers its pages through listPage(), and the handler stores the records and reports to
 * listed(). While the state is Listing, listed() starts the next kind until becomeReady()
 * announces the client; after that, refresh() lists single kinds again. The listing and again
 * flags of each kind keep its runs from overlapping.
 */
#include "McpCatalog_p.h"

#include "McpClient_p.h"
#include "McpContent_p.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>
#include <QStringList>

namespace HalvernQtLib::QtAgent {

namespace {

using State = McpClientPrivate::State;

// What one list of a server may hold: a server that hands out cursors for ever, or a million
// tools, must not keep the client listing for ever or fill its memory. What is cut is said in
// errorString().
constexpr int maxListPages = 1000;
constexpr int maxListItems = 10000;
// 16 * 1024 * 1024 is 16777216 bytes. The message in listPage() spells out "16 MiB" itself, so the
// two must change together.
constexpr qint64 maxListBytes = 16 * 1024 * 1024;

// The items of a list as records, leaving out those the client cannot use.
template <typename Entry, typename Keep>
QVector<Entry> entries(const QVector<QJsonObject>& items, const McpRedactor& redactor,
                       Entry (*convert)(const QJsonObject&, const McpRedactor&), Keep keep)
{
    // keep judges the converted record, not the JSON, so a name or address that the conversion
    // leaves empty drops the item here.
    QVector<Entry> found;
    found.reserve(items.size());
    for (const QJsonObject& item : items) {
        const Entry entry = convert(item, redactor);
        if (keep(entry))
            found.append(entry);
    }
    return found;
}

// Tools and prompts are called by name: one without is of no use.
template <typename Entry>
bool named(const Entry& entry)
{
    // Trimming serves the test only: a name of blanks is dropped, while a name with blanks around
    // it is kept as it came.
    return !entry.name.trimmed().isEmpty();
}

} // namespace

McpCatalog::McpCatalog(McpClientPrivate& d)
    : d(d)
{}

// Asks for one page and, from its answer, for the next, until no cursor comes, a limit is hit or a
// request fails; done is then called once. The callbacks share ownership of listing, which keeps
// the gathered items alive between requests.
void McpCatalog::listPage(const std::shared_ptr<Listing>& listing, const QString& cursor,
                          const ListDone& done)
{
    QJsonObject params;
    if (!cursor.isEmpty())
        params.insert(QStringLiteral("cursor"), cursor);
    d.send(
        listing->method, params,
        [this, listing, done](const McpOutcome& outcome) {
            if (!outcome.ok) {
                // One failed page fails the whole list: the handlers look at the failure first and
                // do not use the pages gathered before it. The outcome is passed by address, so
                // done must not keep the pointer.
                done(&outcome, *listing);
                return;
            }
            Listing& gathered = *listing;
            const QString server = d.config.name;
            for (const QJsonValue& value : outcome.result.value(gathered.key).toArray()) {
                if (!value.isObject())
                    continue;
                // Tested before appending, so a list of exactly 10000 items passes without a note
                // and only the next object sets cut. A cut also stops the paging below.
                if (gathered.items.size() >= maxListItems) {
                    gathered.cut = QStringLiteral("MCP server '%1' lists more than %2 %3; only "
                                                  "the first %2 are used.")
                                       .arg(server, QString::number(maxListItems), gathered.noun);
                    break;
                }
                const QJsonObject item = value.toObject();
                const qint64 size = QJsonDocument(item).toJson(QJsonDocument::Compact).size();
                // The size is that of the item written again as compact JSON, so the server's
                // white space does not count. With 16777000 bytes gathered, an item of 300 would
                // make 16777300, over the limit: it is left out, and so is everything after it.
                if (gathered.bytes + size > maxListBytes) {
                    gathered.cut =
                        QStringLiteral("MCP server '%1' lists over 16 MiB of %2; only the first "
                                       "%3 are used.")
                            .arg(server, gathered.noun, QString::number(gathered.items.size()));
                    break;
                }
                gathered.bytes += size;
                gathered.items.append(item);
            }
            const QString next = outcome.result.value(QLatin1String("nextCursor")).toString();
            // A missing nextCursor, or one that is not a string, reads as empty and ends the list.
            if (gathered.cut.isEmpty() && !next.isEmpty()) {
                // Catches loops of any length: if the pages answer with cursors A, B and then A,
                // the third answer stops the listing, with the items of that page kept.
                if (gathered.cursors.contains(next)) {
                    gathered.cut = QStringLiteral("MCP server '%1' repeated a cursor while "
                                                  "listing its %2; the list may be incomplete.")
                                       .arg(server, gathered.noun);
                } else if (gathered.pages + 1 >= maxListPages) {
                    // pages grows only when another page is requested, so the + 1 stands for the
                    // page just handled.
                    gathered.cut = QStringLiteral("MCP server '%1' lists its %2 on more than %3 "
                                                  "pages; only the first %3 are used.")
                                       .arg(server, gathered.noun, QString::number(maxListPages));
                } else {
                    gathered.cursors.insert(next);
                    ++gathered.pages;
                    listPage(listing, next, done);
                    return;
                }
            }
            done(nullptr, gathered);
        },
        d.config.requestTimeoutMs);
}

void McpCatalog::listAll(const QString& method, const QString& key, const QString& noun,
                         const ListDone& done)
{
    auto gathering = std::make_shared<Listing>();
    gathering->method = method;
    gathering->key = key;
    gathering->noun = noun;
    // A list that comes back once the connection ended is of no use.
    listPage(gathering, QString(), [this, done](const McpOutcome* failure, const Listing& listing) {
        // An answer dropped here never reaches listed(), so the listing flag of its kind stays set
        // until clear() resets it.
        if (current())
            done(failure, listing);
    });
}

bool McpCatalog::offers(Kind catalog) const
{
    switch (catalog) {
    case Kind::Tools:
        // Listed whatever the server declares: servers that offer tools without saying so
        // are common.
        return true;
    case Kind::Resources:
        // The key alone decides; an empty object as its value still counts as offering.
        return d.capabilities.contains(QLatin1String("resources"));
    case Kind::Prompts:
        return d.capabilities.contains(QLatin1String("prompts"));
    }
    return false;
}

void McpCatalog::list(Kind catalog)
{
    states[int(catalog)].listing = true;
    // Cleared at the start, so that a change reported while this run is under way sets it anew and
    // leads to one more run.
    states[int(catalog)].again = false;
    switch (catalog) {
    case Kind::Tools:
        listTools();
        return;
    case Kind::Resources:
        listResources();
        return;
    case Kind::Prompts:
        listPrompts();
        return;
    }
}

void McpCatalog::listTools()
{
    listAll(
        QStringLiteral("tools/list"), QStringLiteral("tools"), QStringLiteral("tools"),
        [this](const McpOutcome* failure, const Listing& gathered) {
            if (failure) {
                // The path through failConnection() does not pass listed(), so the flag is cleared
                // here.
                states[int(Kind::Tools)].listing = false;
                if (d.state == State::Listing) {
                    d.failConnection(QStringLiteral("MCP server '%1' could not list its tools: %2")
                                         .arg(d.config.name, failure->text()));
                    return;
                }
                // A refresh that fails keeps the list we have.
                listed(Kind::Tools, false);
                return;
            }
            tools = entries(gathered.items, d.redactor, &McpContent::toolInfo, named<McpToolInfo>);
            // An empty cut removes the note of an earlier run, so a complete list clears its own
            // warning.
            setNote(gathered.noun, gathered.cut);
            listed(Kind::Tools, true);
        });
}

void McpCatalog::listResources()
{
    // The resources first, then the templates; resourcesChanged() once both are in.
    listAll(
        QStringLiteral("resources/list"), QStringLiteral("resources"), QStringLiteral("resources"),
        [this](const McpOutcome* failure, const Listing& gathered) {
            if (failure) {
                // A server's resources are not worth its tools: the connection goes on.
                setNote(gathered.noun, QStringLiteral("MCP server '%1' could not list its "
                                                      "resources: %2")
                                           .arg(d.config.name, failure->text()));
                // Nothing was replaced, so no signal is due, and the templates are not asked for
                // either.
                listed(Kind::Resources, false);
                return;
            }
            QVector<McpResourceInfo> found;
            // QUrl can change the spelling of an address, such as the case of its scheme, so the
            // server's own text is kept for wireUri().
            QHash<QUrl, QString> raw;
            for (const QJsonObject& item : gathered.items) {
                const McpResourceInfo info = McpContent::resourceInfo(item, d.redactor);
                if (info.uri.isEmpty())
                    continue;
                found.append(info);
                raw.insert(info.uri, item.value(QLatin1String("uri")).toString());
            }
            resources = found;
            rawUris = raw;
            setNote(gathered.noun, gathered.cut);
            // The listing flag stays set across both requests, so a refresh() between them only
            // marks another run.
            listAll(QStringLiteral("resources/templates/list"), QStringLiteral("resourceTemplates"),
                    QStringLiteral("resource templates"),
                    [this](const McpOutcome* failure, const Listing& gathered) {
                        if (!failure) {
                            resourceTemplates =
                                entries(gathered.items, d.redactor, &McpContent::resourceTemplate,
                                        [](const McpResourceTemplate& entry) {
                                            return !entry.uriTemplate.isEmpty();
                                        });
                            setNote(gathered.noun, gathered.cut);
                        } else if (!(failure->hasError &&
                                     failure->code == McpClientPrivate::methodNotFound)) {
                            // Servers without templates often just do not know the method.
                            setNote(gathered.noun,
                                    QStringLiteral("MCP server '%1' could not list its resource "
                                                   "templates: %2")
                                        .arg(d.config.name, failure->text()));
                        }
                        // Reported as changed even when the templates failed, because the
                        // resources were already replaced above.
                        listed(Kind::Resources, true);
                    });
        });
}

void McpCatalog::listPrompts()
{
    listAll(QStringLiteral("prompts/list"), QStringLiteral("prompts"), QStringLiteral("prompts"),
            [this](const McpOutcome* failure, const Listing& gathered) {
                if (failure) {
                    setNote(gathered.noun,
                            QStringLiteral("MCP server '%1' could not list its prompts: %2")
                                .arg(d.config.name, failure->text()));
                    listed(Kind::Prompts, false);
                    return;
                }
                prompts = entries(gathered.items, d.redactor, &McpContent::promptInfo,
                                  named<McpPromptInfo>);
                setNote(gathered.noun, gathered.cut);
                listed(Kind::Prompts, true);
            });
}

void McpCatalog::listed(Kind catalog, bool changed)
{
    states[int(catalog)].listing = false;
    if (d.state == State::Listing) {
        // While connecting the catalogs are listed one after the other, then ready() comes.
        for (int next = int(catalog) + 1; next <= int(Kind::Prompts); ++next) {
            // A server that declares only prompts goes from tools straight to prompts. After the
            // last kind the loop has nothing left and the client becomes ready.
            if (offers(Kind(next))) {
                list(Kind(next));
                return;
            }
        }
        becomeReady();
        return;
    }
    const QPointer<McpClient> alive(d.q);
    if (changed && catalog == Kind::Tools)
        emit d.q->toolsChanged();
    else if (changed && catalog == Kind::Resources)
        emit d.q->resourcesChanged();
    else if (changed && catalog == Kind::Prompts)
        emit d.q->promptsChanged();
    // A slot may have deleted the client, so alive is tested before d is touched. However many
    // changes came in during the run, they lead to one new listing, also when this run failed.
    if (alive && d.state == State::Ready && states[int(catalog)].again)
        list(catalog);
}

void McpCatalog::refresh(Kind catalog)
{
    if (d.state == State::Listing) {
        // Listed again once ready, in case it was listed before the change.
        states[int(catalog)].again = true;
        return;
    }
    if (d.state != State::Ready || !offers(catalog))
        return;
    if (states[int(catalog)].listing)
        states[int(catalog)].again = true;
    else
        list(catalog);
}

void McpCatalog::becomeReady()
{
    // Set before ready() is emitted, so that a slot calling refresh() starts a listing at once.
    d.state = State::Ready;
    d.sendLogLevel();
    const QPointer<McpClient> alive(d.q);
    emit d.q->ready();
    for (int catalog = int(Kind::Tools); alive && catalog <= int(Kind::Prompts); ++catalog) {
        // The state is read again on each round, since a slot or a listing may have ended the
        // connection. A kind already being listed is left to listed(), which sees its again flag.
        if (d.state == State::Ready && states[catalog].again && !states[catalog].listing &&
            offers(Kind(catalog)))
            list(Kind(catalog));
    }
}

void McpCatalog::setNote(const QString& noun, const QString& note)
{
    if (note.isEmpty())
        notes.remove(noun);
    else
        notes.insert(noun, note);
    // Built anew from the notes on each call, so it replaces whatever text was there and is empty
    // once no note is left.
    d.error = QStringList(notes.values()).join(QLatin1Char('\n'));
}

QString McpCatalog::wireUri(const QUrl& uri) const
{
    // An address that was not in the last list has no original text and is sent in its encoded
    // form.
    const auto it = rawUris.constFind(uri);
    return it != rawUris.constEnd() ? it.value() : uri.toString(QUrl::FullyEncoded);
}

bool McpCatalog::current() const
{
    return d.state == State::Listing || d.state == State::Ready;
}

void McpCatalog::clear()
{
    // Resets the flags too: a listing flag left set would make refresh() wait for an answer that
    // no longer counts. No signal is emitted here.
    for (Progress& state : states)
        state = Progress();
    notes.clear();
    resources.clear();
    resourceTemplates.clear();
    prompts.clear();
    rawUris.clear();
    tools.clear();
}

} // namespace HalvernQtLib::QtAgent
