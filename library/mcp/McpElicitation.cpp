/*
 * Holds one request of a server for input from the user, checks the reply against the schema that
 * came with it and hands a result object to the respond callback. The first of accept(),
 * decline(), cancel() and withdraw() to take effect sets the answered flag, and later ones do
 * nothing. In form mode accept() runs validate() first and then sends the content with the
 * schema's defaults filled in. Answering and withdrawing both emit answered and schedule the
 * object's deletion, so it must be created with new.
 */
#include "McpElicitation.h"

#include <QDate>
#include <QDateTime>
#include <QJsonArray>
#include <QRegularExpression>

#include <cmath>

namespace HalvernQtLib::QtAgent {

class McpElicitation::Private
{
public:
    QString message;
    QString mode;
    QJsonObject schema;
    QUrl url;
    QString elicitationId;
    // Called at most once: answer() moves it out before the call, and withdraw() drops it
    // uncalled.
    std::function<void(const QJsonObject&)> respond;
    // Set before the callback or the signal runs, so a second answer from inside one of them is
    // ignored.
    bool answered = false;
};

namespace {

// The name used in error texts: the title if there is one, else the key. Key "age" with title
// "Your age" gives 'Your age'.
QString fieldName(const QString& key, const QJsonObject& property)
{
    const QString title = property.value(QLatin1String("title")).toString();
    return QStringLiteral("'%1'").arg(title.isEmpty() ? key : title);
}

bool fitsFormat(const QString& format, const QString& text)
{
    if (format == QLatin1String("email")) {
        static const QRegularExpression email(QStringLiteral("^[^@\\s]+@[^@\\s]+\\.[^@\\s]+$"));
        return email.match(text).hasMatch();
    }
    if (format == QLatin1String("uri")) {
        const QUrl url(text, QUrl::StrictMode);
        // A relative reference such as "docs/index" is a valid QUrl, so the scheme is asked for as
        // well.
        return url.isValid() && !url.scheme().isEmpty();
    }
    if (format == QLatin1String("date"))
        return QDate::fromString(text, Qt::ISODate).isValid();
    if (format == QLatin1String("date-time"))
        return QDateTime::fromString(text, Qt::ISODate).isValid();
    return true; // a format we do not know is the server's to check
}

// Like the other check functions, returns an empty string when the value fits and otherwise the
// sentence to show. Both bounds are inclusive: with a minimum of 1, 1 passes and 0.5 does not.
QString checkNumber(const QString& name, const QJsonObject& property, const QJsonValue& value,
                    bool integer)
{
    // Nothing is converted: the string "42" is refused.
    if (!value.isDouble())
        return QStringLiteral("%1 must be a number.").arg(name);
    const double number = value.toDouble();
    // JSON has a single number type, so 3.0 counts as whole and 3.5 does not.
    if (integer && number != std::floor(number))
        return QStringLiteral("%1 must be a whole number.").arg(name);
    if (property.contains(QLatin1String("minimum")) &&
        number < property.value(QLatin1String("minimum")).toDouble())
        return QStringLiteral("%1 must be at least %2.")
            .arg(name, QString::number(property.value(QLatin1String("minimum")).toDouble()));
    if (property.contains(QLatin1String("maximum")) &&
        number > property.value(QLatin1String("maximum")).toDouble())
        return QStringLiteral("%1 must be at most %2.")
            .arg(name, QString::number(property.value(QLatin1String("maximum")).toDouble()));
    return QString();
}

QString checkString(const QString& name, const QJsonObject& property, const QJsonValue& value)
{
    if (!value.isString())
        return QStringLiteral("%1 must be a text.").arg(name);
    const QString text = value.toString();
    const QVector<McpElicitation::Option> options = McpElicitation::options(property);
    // Where there are options, they alone decide, and the length and format checks below are not
    // reached. The comparison is with the option's value, not with the title shown for it.
    if (!options.isEmpty()) {
        for (const McpElicitation::Option& option : options) {
            if (option.first == text)
                return QString();
        }
        return QStringLiteral("%1 must be one of the options.").arg(name);
    }
    const int minLength = property.value(QLatin1String("minLength")).toInt(0);
    if (text.size() < minLength)
        return QStringLiteral("%1 needs at least %2 characters.")
            .arg(name, QString::number(minLength));
    // A missing maxLength would read as 0 and refuse any text, hence the contains() test.
    // minLength needs none, since 0 sets no limit.
    if (property.contains(QLatin1String("maxLength")) &&
        text.size() > property.value(QLatin1String("maxLength")).toInt())
        return QStringLiteral("%1 takes at most %2 characters.")
            .arg(name, QString::number(property.value(QLatin1String("maxLength")).toInt()));
    const QString format = property.value(QLatin1String("format")).toString();
    // An empty text passes every format, so a field left blank is not refused for its format; a
    // minLength of 1 is what forbids it.
    if (!text.isEmpty() && !fitsFormat(format, text))
        return QStringLiteral("%1 is not a valid %2.").arg(name, format);
    return QString();
}

QString checkField(const QString& key, const QJsonObject& property, const QJsonValue& value)
{
    const QString name = fieldName(key, property);
    const QString type = property.value(QLatin1String("type")).toString();
    if (type == QLatin1String("boolean"))
        return value.isBool() ? QString() : QStringLiteral("%1 must be yes or no.").arg(name);
    if (type == QLatin1String("number") || type == QLatin1String("integer"))
        return checkNumber(name, property, value, type == QLatin1String("integer"));
    if (type == QLatin1String("array")) {
        if (!value.isArray())
            return QStringLiteral("%1 must be a list of options.").arg(name);
        const QJsonArray chosen = value.toArray();
        QStringList allowed;
        for (const McpElicitation::Option& option : McpElicitation::options(property))
            allowed.append(option.first);
        for (const QJsonValue& item : chosen) {
            // isString() is needed because toString() makes an empty string of a number, which
            // could match an option with an empty value.
            if (!allowed.contains(item.toString()) || !item.isString())
                return QStringLiteral("%1 must be one of the options.").arg(name);
        }
        if (chosen.size() < property.value(QLatin1String("minItems")).toInt(0))
            return QStringLiteral("%1 needs at least %2 choices.")
                .arg(name, QString::number(property.value(QLatin1String("minItems")).toInt()));
        if (property.contains(QLatin1String("maxItems")) &&
            chosen.size() > property.value(QLatin1String("maxItems")).toInt())
            return QStringLiteral("%1 takes at most %2 choices.")
                .arg(name, QString::number(property.value(QLatin1String("maxItems")).toInt()));
        return QString();
    }
    // Any other type, or none at all, is checked as a string.
    return checkString(name, property, value);
}

} // namespace

McpElicitation::McpElicitation(const QJsonObject& params,
                               std::function<void(const QJsonObject&)> respond, QObject* parent)
    : QObject(parent)
    , d(std::make_unique<Private>())
{
    d->message = params.value(QLatin1String("message")).toString();
    // A request that names no mode is a form.
    d->mode = params.value(QLatin1String("mode")).toString(QStringLiteral("form"));
    if (d->mode == QLatin1String("url")) {
        d->url = QUrl(params.value(QLatin1String("url")).toString(), QUrl::StrictMode);
        d->elicitationId = params.value(QLatin1String("elicitationId")).toString();
    } else {
        d->schema = params.value(QLatin1String("requestedSchema")).toObject();
    }
    d->respond = std::move(respond);
}

McpElicitation::~McpElicitation() = default;

QString McpElicitation::message() const
{
    return d->message;
}

QString McpElicitation::mode() const
{
    return d->mode;
}

QJsonObject McpElicitation::requestedSchema() const
{
    return d->schema;
}

QUrl McpElicitation::url() const
{
    return d->url;
}

QString McpElicitation::elicitationId() const
{
    return d->elicitationId;
}

bool McpElicitation::isAnswered() const
{
    return d->answered;
}

// A key already in content wins over the default, even if its value is null, since only the key is
// looked up. With defaults a=5 and b=2, content a=1 becomes a=1, b=2.
QJsonObject McpElicitation::withDefaults(const QJsonObject& content) const
{
    QJsonObject out = content;
    const QJsonObject properties = d->schema.value(QLatin1String("properties")).toObject();
    for (auto it = properties.begin(); it != properties.end(); ++it) {
        const QJsonObject property = it.value().toObject();
        if (!out.contains(it.key()) && property.contains(QLatin1String("default")))
            out.insert(it.key(), property.value(QLatin1String("default")));
    }
    return out;
}

// Returns the first problem found, or an empty string when content can be accepted. Missing
// required fields are reported before wrong values; QJsonObject keeps its keys sorted, so the
// values are checked in key order, not in the order of the schema.
QString McpElicitation::validate(const QJsonObject& content) const
{
    if (d->mode != QLatin1String("form"))
        return QString();
    // Defaults go in first, so a required field that has one may be left out. They are checked
    // like typed values: a default above its own maximum is refused.
    const QJsonObject filled = withDefaults(content);
    const QJsonObject properties = d->schema.value(QLatin1String("properties")).toObject();
    for (const QJsonValue& required : d->schema.value(QLatin1String("required")).toArray()) {
        const QString key = required.toString();
        if (!filled.contains(key))
            return QStringLiteral("%1 is required.")
                .arg(fieldName(key, properties.value(key).toObject()));
    }
    for (auto it = filled.begin(); it != filled.end(); ++it) {
        // Keys that the schema does not list are refused, not dropped.
        if (!properties.contains(it.key()))
            return QStringLiteral("'%1' is not asked for.").arg(it.key());
        const QString why = checkField(it.key(), properties.value(it.key()).toObject(), it.value());
        if (!why.isEmpty())
            return why;
    }
    return QString();
}

void McpElicitation::accept(const QJsonObject& content)
{
    if (d->answered)
        return;
    if (d->mode != QLatin1String("form")) {
        answer(QStringLiteral("accept"), QJsonObject());
        return;
    }
    // Content that does not fit leaves the request open, with no reply and no signal; the caller
    // learns the reason from validate().
    if (!validate(content).isEmpty())
        return;
    answer(QStringLiteral("accept"), withDefaults(content));
}

void McpElicitation::decline()
{
    answer(QStringLiteral("decline"), QJsonObject());
}

void McpElicitation::cancel()
{
    answer(QStringLiteral("cancel"), QJsonObject());
}

void McpElicitation::answer(const QString& action, const QJsonObject& content)
{
    if (d->answered)
        return;
    d->answered = true;
    QJsonObject result{{QStringLiteral("action"), action}};
    // Only an accepted form carries content; declining sends just {"action": "decline"}.
    if (action == QLatin1String("accept") && d->mode == QLatin1String("form"))
        result.insert(QStringLiteral("content"), content);
    // Moved into a local, so the callback and whatever it captured are released when this function
    // returns, not when the object is finally deleted.
    const auto respond = std::move(d->respond);
    d->respond = nullptr;
    if (respond)
        respond(result);
    emit answered(action);
    // Deletion waits for the event loop, so slots connected directly to answered can still read
    // this object.
    deleteLater();
}

// Ends the request without calling respond. Listeners get the same "cancel" as from cancel(), so
// they cannot tell the two apart by the signal.
void McpElicitation::withdraw()
{
    if (d->answered)
        return;
    d->answered = true;
    d->respond = nullptr;
    emit answered(QStringLiteral("cancel"));
    deleteLater();
}

// Returns pairs of value and title, in the order listed. {"const": "r", "title": "Red"} gives
// ("r", "Red"); a multi-select field keeps its list one level down, under items.
QVector<McpElicitation::Option> McpElicitation::options(const QJsonObject& property)
{
    const QJsonObject source =
        isMultiSelect(property) ? property.value(QLatin1String("items")).toObject() : property;
    QVector<Option> out;
    for (const char* key : {"oneOf", "anyOf"}) {
        for (const QJsonValue& item : source.value(QLatin1String(key)).toArray()) {
            const QJsonObject option = item.toObject();
            const QString value = option.value(QLatin1String("const")).toString();
            const QString title = option.value(QLatin1String("title")).toString();
            out.append({value, title.isEmpty() ? value : title});
        }
    }
    const QJsonArray values = source.value(QLatin1String("enum")).toArray();
    const QJsonArray names = source.value(QLatin1String("enumNames")).toArray();
    for (int i = 0; i < values.size(); ++i) {
        const QString value = values.at(i).toString();
        // enumNames may be shorter than enum or missing: at() past the end gives an undefined
        // value, so the title falls back to the value. enum ["r", "g"] with enumNames ["Red"]
        // gives ("r", "Red") and ("g", "g").
        const QString title = names.at(i).toString();
        out.append({value, title.isEmpty() ? value : title});
    }
    return out;
}

bool McpElicitation::isMultiSelect(const QJsonObject& property)
{
    return property.value(QLatin1String("type")).toString() == QLatin1String("array");
}

// Returns why a form cannot be built from the schema, or an empty string when it can. A schema
// without any properties passes.
QString McpElicitation::unsupported(const QJsonObject& schema)
{
    if (schema.value(QLatin1String("type")).toString() != QLatin1String("object"))
        return QStringLiteral("The requested schema is not an object.");
    const QJsonObject properties = schema.value(QLatin1String("properties")).toObject();
    static const QStringList primitive = {QStringLiteral("string"), QStringLiteral("number"),
                                          QStringLiteral("integer"), QStringLiteral("boolean")};
    for (auto it = properties.begin(); it != properties.end(); ++it) {
        const QJsonObject property = it.value().toObject();
        const QString type = property.value(QLatin1String("type")).toString();
        if (primitive.contains(type))
            continue;
        // A list is supported only as a choice among given options. Free lists and nested objects
        // fall through to the error, and so does a field without a type, although checkField()
        // would treat that one as a string.
        if (isMultiSelect(property) && !options(property).isEmpty())
            continue;
        return QStringLiteral("The field '%1' is not a text, number, yes/no or choice.")
            .arg(it.key());
    }
    return QString();
}

} // namespace HalvernQtLib::QtAgent
