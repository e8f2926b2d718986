/*
 * Turns conversations into JSON files and back for the store's public methods. An id is checked
 * for its form before it becomes a path, the file is read and its fields validated, and a change
 * is made in memory and then written out as a whole new file. The helpers hand back a problem as
 * text, empty meaning success, and the public methods pass that text to fail() or call succeed().
 * No conversation is cached between calls; the state kept here is the directory.
 */
#include "JsonFileConversationStore.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QSaveFile>
#include <QUuid>

namespace HalvernQtLib::QtAgent {

namespace {

// This name and the version below are written into each file by toJson() and compared by
// fromJson(), so changing either makes files already on disk count as damaged.
const QString formatName = QStringLiteral("qtagent-conversation");
constexpr int formatVersion = 1;
const QString fileSuffix = QStringLiteral(".json");

// Only the exact form the store writes counts, so two spellings of one UUID (braces, upper
// case) cannot name two files, and nothing else can reach a path at all.
bool isConversationId(const QString& id)
{
    const QUuid uuid = QUuid::fromString(QStringView(id));
    // A null UUID is what text that does not parse yields, but the all-zero UUID is null too and
    // would pass the comparison without this test.
    return !uuid.isNull() && uuid.toString(QUuid::WithoutBraces) == id;
}

// "notes.json" gives an empty text because "notes" is no id, and so does an id followed by
// ".JSON", since endsWith() is case-sensitive by default.
QString idOfFileName(const QString& fileName)
{
    if (!fileName.endsWith(fileSuffix))
        return QString();
    const QString id = fileName.left(fileName.size() - fileSuffix.size());
    return isConversationId(id) ? id : QString();
}

QString stampText(const QDateTime& stamp)
{
    // UTC with milliseconds reads back in fromJson() as the same instant, whatever time zone the
    // machine is set to.
    return stamp.toUTC().toString(Qt::ISODateWithMs);
}

// One file in memory. The messages stay the JSON that was read, so a rewrite puts existing entries
// back as they were instead of passing them through ChatMessage and back.
struct Conversation
{
    ConversationInfo info;
    QJsonArray messages;
};

// Keys and value types must match what fromJson() demands, or the store could not read its own
// files. Empty metadata and an empty message list are written too, because a missing key is
// refused. Other top-level keys found in a file are not carried over when it is rewritten.
QJsonObject toJson(const Conversation& conversation)
{
    QJsonObject json;
    json.insert(QLatin1String("format"), formatName);
    json.insert(QLatin1String("version"), formatVersion);
    json.insert(QLatin1String("id"), conversation.info.id);
    json.insert(QLatin1String("title"), conversation.info.title);
    json.insert(QLatin1String("created"), stampText(conversation.info.created));
    json.insert(QLatin1String("updated"), stampText(conversation.info.updated));
    json.insert(QLatin1String("metadata"), conversation.info.metadata);
    json.insert(QLatin1String("messages"), conversation.messages);
    return json;
}

// Empty when the object is a conversation with the id its file is named after, otherwise what
// is wrong with it. The messages are only checked to be an array here.
QString fromJson(const QJsonObject& json, const QString& id, Conversation* conversation)
{
    if (json.value(QLatin1String("format")).toString() != formatName)
        return QStringLiteral("not a conversation");
    // toInt() yields 0 for a missing, non-numeric or fractional value, so "1" as a text or 1.5 is
    // refused just like version 2.
    if (json.value(QLatin1String("version")).toInt() != formatVersion)
        return QStringLiteral("unknown version %1")
            .arg(json.value(QLatin1String("version")).toVariant().toString());
    for (const char* key : {"id", "title", "created", "updated"}) {
        if (!json.value(QLatin1String(key)).isString())
            return QStringLiteral("\"%1\" is missing or not a text").arg(QLatin1String(key));
    }
    if (!json.value(QLatin1String("metadata")).isObject())
        return QStringLiteral("\"metadata\" is missing or not an object");
    if (!json.value(QLatin1String("messages")).isArray())
        return QStringLiteral("\"messages\" is missing or not an array");
    // Catches a file that was copied or renamed to another id; accepting it would let one
    // conversation appear under two ids.
    if (json.value(QLatin1String("id")).toString() != id)
        return QStringLiteral("it holds another conversation");

    ConversationInfo& info = conversation->info;
    info.id = id;
    info.title = json.value(QLatin1String("title")).toString();
    info.created =
        QDateTime::fromString(json.value(QLatin1String("created")).toString(), Qt::ISODateWithMs)
            .toUTC();
    info.updated =
        QDateTime::fromString(json.value(QLatin1String("updated")).toString(), Qt::ISODateWithMs)
            .toUTC();
    info.metadata = json.value(QLatin1String("metadata")).toObject();
    conversation->messages = json.value(QLatin1String("messages")).toArray();
    // The conversation is already filled in when the dates are checked, so a caller must look at
    // the returned text before using it.
    if (!info.created.isValid())
        return QStringLiteral("\"created\" is not a date and time");
    if (!info.updated.isValid())
        return QStringLiteral("\"updated\" is not a date and time");
    return QString();
}

} // namespace

// Holds the directory and does the reading and writing of files. Its methods return error text
// instead of setting the store's error, which lets list() collect several problems in one call.
class JsonFileConversationStore::Private
{
public:
    QString directory;

    // Does not check the id; callers must have done so. For write() the id comes from create() or
    // from a conversation that read() accepted.
    QString pathOf(const QString& id) const { return QDir(directory).filePath(id + fileSuffix); }

    // Empty on success, otherwise the whole error text.
    QString read(const QString& id, Conversation* conversation) const
    {
        if (!isConversationId(id))
            return QStringLiteral("'%1' is not a conversation id.").arg(id);
        const QString path = pathOf(id);
        QFile file(path);
        // Tested separately from open() so that an unknown id gets its own message rather than a
        // system error about the file.
        if (!file.exists())
            return QStringLiteral("No conversation '%1' in '%2'.").arg(id, directory);
        if (!file.open(QIODevice::ReadOnly))
            return QStringLiteral("Cannot read conversation file '%1': %2")
                .arg(path, file.errorString());
        QJsonParseError parseError;
        const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &parseError);
        QString problem;
        // The parser's error has to be looked at first: a failed parse leaves a null document,
        // which is not an object either, and the more exact reason would be lost.
        if (parseError.error != QJsonParseError::NoError)
            problem = parseError.errorString();
        else if (!document.isObject())
            problem = QStringLiteral("not a conversation");
        else
            problem = fromJson(document.object(), id, conversation);
        if (!problem.isEmpty())
            return QStringLiteral("Conversation file '%1' is damaged: %2.").arg(path, problem);
        return QString();
    }

    // As read(), and every message decoded too. Every write reads this way first, so a file
    // with a damaged message is reported rather than rewritten.
    QString readMessages(const QString& id, Conversation* conversation,
                         QVector<ChatMessage>* messages) const
    {
        const QString problem = read(id, conversation);
        if (!problem.isEmpty())
            return problem;
        messages->reserve(conversation->messages.size());
        for (int i = 0; i < conversation->messages.size(); ++i) {
            QString messageProblem;
            const QJsonValue value = conversation->messages.at(i);
            ChatMessage message = messageFromJson(value.toObject(), &messageProblem);
            // toObject() turns a non-object into an empty object, so whatever messageFromJson()
            // said about that is replaced here with the real reason. The index reported below
            // counts from 0.
            if (!value.isObject())
                messageProblem = QStringLiteral("not an object");
            if (!messageProblem.isEmpty())
                return QStringLiteral("Conversation file '%1' is damaged: message %2: %3")
                    .arg(pathOf(id))
                    .arg(i)
                    .arg(messageProblem);
            messages->append(std::move(message));
        }
        return QString();
    }

    QString write(const Conversation& conversation) const
    {
        // mkpath() also creates missing parents and succeeds when the folder exists, so no
        // separate test is needed.
        if (!QDir().mkpath(directory))
            return QStringLiteral("Cannot create conversation folder '%1'.").arg(directory);
        const QString path = pathOf(conversation.info.id);
        QSaveFile file(path);
        if (!file.open(QIODevice::WriteOnly))
            return QStringLiteral("Cannot write conversation file '%1': %2")
                .arg(path, file.errorString());
        // The whole conversation is serialized on each write, so even a new title costs time in
        // proportion to all its messages.
        const QByteArray bytes = QJsonDocument(toJson(conversation)).toJson(QJsonDocument::Compact);
        // A short write or a failed flush leaves the temporary file uncommitted; QSaveFile then
        // removes it and the conversation stays as it was.
        if (file.write(bytes) != bytes.size() || !file.commit())
            return QStringLiteral("Cannot write conversation file '%1': %2")
                .arg(path, file.errorString());
        return QString();
    }
};

// Touches no disk. The path is kept as given, so a relative one is resolved against the working
// directory at the time of each call.
JsonFileConversationStore::JsonFileConversationStore(const QString& directory)
    : d(std::make_unique<Private>())
{
    d->directory = directory;
}

// Defined here because destroying the unique_ptr needs the complete Private type, which the header
// only declares.
JsonFileConversationStore::~JsonFileConversationStore() = default;

QString JsonFileConversationStore::directory() const
{
    return d->directory;
}

QString JsonFileConversationStore::filePath(const QString& id) const
{
    return isConversationId(id) ? d->pathOf(id) : QString();
}

QString JsonFileConversationStore::create(const QString& title, QString* error)
{
    Conversation conversation;
    conversation.info.id = newConversationId();
    conversation.info.title = title;
    conversation.info.created = nextStamp();
    // Copied rather than stamped again, so a new conversation has equal creation and update times.
    conversation.info.updated = conversation.info.created;
    const QString problem = d->write(conversation);
    if (!problem.isEmpty()) {
        fail(problem, error);
        return QString();
    }
    succeed(error);
    return conversation.info.id;
}

// Checks each file with read() only, without decoding messages, so a conversation with a damaged
// message is still listed although messages() fails for it.
QVector<ConversationInfo> JsonFileConversationStore::list() const
{
    QVector<ConversationInfo> conversations;
    QStringList problems;
    // The filter is only a rough first cut; idOfFileName() decides. A directory that does not
    // exist yet yields no names, hence an empty list and success.
    const QStringList names =
        QDir(d->directory).entryList({QLatin1Char('*') + fileSuffix}, QDir::Files);
    for (const QString& name : names) {
        const QString id = idOfFileName(name);
        if (id.isEmpty())
            continue;
        Conversation conversation;
        const QString problem = d->read(id, &conversation);
        if (problem.isEmpty())
            conversations.append(conversation.info);
        else
            problems.append(problem);
    }
    sortMostRecentFirst(conversations);
    if (problems.isEmpty())
        succeed();
    else
        fail(problems.join(QLatin1Char(' ')));
    return conversations;
}

QVector<ChatMessage> JsonFileConversationStore::messages(const QString& id) const
{
    Conversation conversation;
    QVector<ChatMessage> messages;
    const QString problem = d->readMessages(id, &conversation, &messages);
    // Messages decoded before the damaged one are dropped, so the result is never a partial
    // conversation. An empty result alone does not tell failure from a conversation without
    // messages.
    if (!problem.isEmpty()) {
        fail(problem);
        return {};
    }
    succeed();
    return messages;
}

bool JsonFileConversationStore::append(const QString& id, const QVector<ChatMessage>& messages,
                                       QString* error)
{
    // Checked for the whole batch before the file is read, so an objection leaves nothing written.
    const QString unstorable = checkStorable(messages);
    if (!unstorable.isEmpty())
        return fail(unstorable, error);
    Conversation conversation;
    QVector<ChatMessage> existing;
    QString problem = d->readMessages(id, &conversation, &existing);
    if (!problem.isEmpty())
        return fail(problem, error);
    // Comes after the read so that an empty batch still fails for an unknown or damaged
    // conversation; otherwise the file and its update time stay untouched.
    if (messages.isEmpty())
        return succeed(error);
    // Added to the raw array; the decoded messages in existing served only to prove the file
    // sound.
    for (const ChatMessage& message : messages)
        conversation.messages.append(messageToJson(message));
    conversation.info.updated = nextStamp();
    problem = d->write(conversation);
    if (!problem.isEmpty())
        return fail(problem, error);
    return succeed(error);
}

bool JsonFileConversationStore::truncate(const QString& id, int keep, QString* error)
{
    if (keep < 0)
        return fail(QStringLiteral("Cannot keep %1 messages.").arg(keep), error);
    Conversation conversation;
    QVector<ChatMessage> existing;
    QString problem = d->readMessages(id, &conversation, &existing);
    if (!problem.isEmpty())
        return fail(problem, error);
    // Nothing to drop, so neither the file nor the update time changes.
    if (keep >= conversation.messages.size())
        return succeed(error);
    // Drops from the end: with 5 messages and keep 2, three are removed and those at index 0 and 1
    // remain. A keep of 0 empties the conversation but leaves its file.
    while (conversation.messages.size() > keep)
        conversation.messages.removeLast();
    conversation.info.updated = nextStamp();
    problem = d->write(conversation);
    if (!problem.isEmpty())
        return fail(problem, error);
    return succeed(error);
}

bool JsonFileConversationStore::rename(const QString& id, const QString& title, QString* error)
{
    Conversation conversation;
    QVector<ChatMessage> existing;
    QString problem = d->readMessages(id, &conversation, &existing);
    if (!problem.isEmpty())
        return fail(problem, error);
    // The update time is left alone here; only append() with messages and a truncate() that drops
    // some move it.
    conversation.info.title = title;
    problem = d->write(conversation);
    if (!problem.isEmpty())
        return fail(problem, error);
    return succeed(error);
}

bool JsonFileConversationStore::remove(const QString& id, QString* error)
{
    // Repeats the id and existence checks of read() instead of calling it, because read() would
    // refuse a damaged file and make it impossible to delete.
    if (!isConversationId(id))
        return fail(QStringLiteral("'%1' is not a conversation id.").arg(id), error);
    QFile file(d->pathOf(id));
    if (!file.exists())
        return fail(QStringLiteral("No conversation '%1' in '%2'.").arg(id, d->directory), error);
    if (!file.remove())
        return fail(QStringLiteral("Cannot remove conversation file '%1': %2")
                        .arg(file.fileName(), file.errorString()),
                    error);
    return succeed(error);
}

bool JsonFileConversationStore::setMetadata(const QString& id, const QJsonObject& metadata,
                                            QString* error)
{
    Conversation conversation;
    QVector<ChatMessage> existing;
    QString problem = d->readMessages(id, &conversation, &existing);
    if (!problem.isEmpty())
        return fail(problem, error);
    // Replaces the object as a whole without merging, so a caller who wants to keep old keys must
    // include them.
    conversation.info.metadata = metadata;
    problem = d->write(conversation);
    if (!problem.isEmpty())
        return fail(problem, error);
    return succeed(error);
}

} // namespace HalvernQtLib::QtAgent
