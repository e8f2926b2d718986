/*
 * Builds a dialog from a server's request, either a form made from its JSON schema or a link to
 * confirm, and passes the user's answer back to the request. The constructor creates an editor for
 * each schema property and records it as a Field; content() later reads these through
 * Private::value() and leaves out what the user neither touched nor got as a default. accept()
 * validates that content before answering, while reject() and decline() answer at once. The done
 * flag, shared by all closing paths and by the handler for a destroyed request, is set before an
 * answer is sent, so later calls do nothing.
 */
#include "ElicitationDialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include <limits>

namespace HalvernQtLib::QtAgent {

namespace {

// The server wrote these texts; as rich text they could dress up the question.
QLabel* plainLabel(const QString& text, const QString& objectName, QWidget* parent)
{
    auto* label = new QLabel(parent);
    label->setObjectName(objectName);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setText(text);
    return label;
}

} // namespace

class ElicitationDialog::Private
{
public:
    // Ties a schema property to its editor. Its position in fields matters, because the change
    // handlers find it by index.
    struct Field
    {
        QString key;
        QJsonObject property;
        QWidget* editor = nullptr;
        // Set by the editor's change signal. It separates a value the user chose from one the
        // widget merely starts with, such as the 0 in a spin box.
        bool touched = false;
    };

    QJsonValue value(const Field& field) const;

    // Not owned. The QPointer becomes null when the request is deleted, which the closing methods
    // check before answering.
    QPointer<McpElicitation> request;
    QVector<Field> fields;
    QLabel* error = nullptr;
    // May be replaced by an empty function; accept() then opens nothing but still accepts the
    // request.
    std::function<void(const QUrl&)> opener = [](const QUrl& url) {
        QDesktopServices::openUrl(url);
    };
    // True once the dialog has answered or the request has gone. A failed validation leaves it
    // false so the user can correct the form and submit again.
    bool done = false;
};

// Finds the value by the editor's widget class. Undefined means there is nothing to send, and
// content() then drops the field.
QJsonValue ElicitationDialog::Private::value(const Field& field) const
{
    const QString type = field.property.value(QLatin1String("type")).toString();
    if (auto* line = qobject_cast<QLineEdit*>(field.editor))
        return line->text();
    if (auto* box = qobject_cast<QCheckBox*>(field.editor))
        return box->isChecked();
    if (auto* spin = qobject_cast<QSpinBox*>(field.editor))
        return spin->value();
    if (auto* spin = qobject_cast<QDoubleSpinBox*>(field.editor))
        return spin->value();
    if (auto* combo = qobject_cast<QComboBox*>(field.editor)) {
        // The "（请选择）" entry carries no data, so its invalid QVariant turns into Undefined instead
        // of an empty string.
        const QVariant data = combo->currentData();
        return data.isValid() ? QJsonValue(data.toString()) : QJsonValue(QJsonValue::Undefined);
    }
    if (auto* list = qobject_cast<QListWidget*>(field.editor)) {
        // With nothing ticked this gives an empty array, not Undefined, so a user who unticks
        // everything sends an explicit empty choice.
        QJsonArray chosen;
        for (int i = 0; i < list->count(); ++i) {
            if (list->item(i)->checkState() == Qt::Checked)
                chosen.append(list->item(i)->data(Qt::UserRole).toString());
        }
        return chosen;
    }
    Q_UNUSED(type)
    return QJsonValue(QJsonValue::Undefined);
}

ElicitationDialog::ElicitationDialog(McpElicitation* request, QWidget* parent)
    : QDialog(parent)
    , d(std::make_unique<Private>())
{
    d->request = request;
    setWindowTitle(tr("MCP 服务器的询问"));
    resize(480, 360);
    auto* layout = new QVBoxLayout(this);
    QLabel* message = plainLabel(request ? request->message() : QString(),
                                 QStringLiteral("elicitationMessage"), this);
    message->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
    layout->addWidget(message);
    auto* buttons = new QDialogButtonBox(this);
    // False for a null request too. Neither a form nor a link is then built, and only the decline
    // and cancel buttons remain.
    const bool url = request && request->mode() == QLatin1String("url");

    if (url) {
        QLabel* link =
            plainLabel(request->url().toString(), QStringLiteral("elicitationUrl"), this);
        // The address can be selected and copied but not clicked, which leaves the button as the
        // way to open it.
        link->setTextInteractionFlags(Qt::TextSelectableByMouse);
        QFont font = link->font();
        font.setBold(true);
        link->setFont(font);
        layout->addWidget(link);
        layout->addWidget(plainLabel(tr("只有在您确认后才会在浏览器中打开此链接。"),
                                     QStringLiteral("elicitationUrlNote"), this));
        QPushButton* open = buttons->addButton(tr("打开链接"), QDialogButtonBox::AcceptRole);
        open->setObjectName(QStringLiteral("elicitationOpen"));
        open->setAutoDefault(false);
    } else if (request) {
        auto* form = new QFormLayout;
        const QJsonObject schema = request->requestedSchema();
        const QJsonObject properties = schema.value(QLatin1String("properties")).toObject();
        QStringList required;
        for (const QJsonValue& key : schema.value(QLatin1String("required")).toArray())
            required.append(key.toString());
        // QJsonObject keeps its keys sorted, so the fields appear in key order: "age" comes before
        // "name" however the server wrote them.
        for (auto it = properties.begin(); it != properties.end(); ++it) {
            Private::Field field;
            field.key = it.key();
            field.property = it.value().toObject();
            const QJsonObject& property = field.property;
            const QString type = property.value(QLatin1String("type")).toString();
            const QJsonValue initial = property.value(QLatin1String("default"));
            // The index this field will have once it is appended below. The handler captures it
            // rather than a pointer, because a growing QVector may move its elements.
            const int index = d->fields.size();
            const auto touch = [this, index] {
                d->fields[index].touched = true;
            };
            // The order of the tests matters. A choice can also have the type "string", so the
            // options are looked at before the type; otherwise it would become a free text line.
            // Types not named here end up as a text line too.
            QWidget* editor = nullptr;
            if (McpElicitation::isMultiSelect(property)) {
                auto* list = new QListWidget(this);
                const QJsonArray chosen = initial.toArray();
                for (const McpElicitation::Option& option : McpElicitation::options(property)) {
                    auto* item = new QListWidgetItem(option.second, list);
                    item->setData(Qt::UserRole, option.first);
                    item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable);
                    item->setCheckState(chosen.contains(QJsonValue(option.first)) ? Qt::Checked
                                                                                  : Qt::Unchecked);
                }
                list->setMaximumHeight(100);
                // Connected only after the items are filled, since adding data and check states
                // also emits itemChanged and would mark the field as touched.
                connect(list, &QListWidget::itemChanged, this, touch);
                editor = list;
            } else if (!McpElicitation::options(property).isEmpty()) {
                auto* combo = new QComboBox(this);
                // Without a default in the schema the box starts on an entry that stands for no
                // choice, so the first real option is not taken for the user's answer.
                if (!initial.isString())
                    combo->addItem(tr("（请选择）"));
                for (const McpElicitation::Option& option : McpElicitation::options(property)) {
                    combo->addItem(option.second, option.first);
                    if (option.first == initial.toString())
                        combo->setCurrentIndex(combo->count() - 1);
                }
                // activated() comes only from the user and also when the entry already shown is
                // picked again, so confirming the visible option counts as an answer.
                connect(combo, QOverload<int>::of(&QComboBox::activated), this, touch);
                editor = combo;
            } else if (type == QLatin1String("boolean")) {
                auto* box = new QCheckBox(this);
                box->setChecked(initial.toBool());
                connect(box, &QCheckBox::toggled, this, touch);
                editor = box;
            } else if (type == QLatin1String("integer")) {
                auto* spin = new QSpinBox(this);
                // A missing bound falls back to the limit of int. The range comes before the value
                // because setValue() clamps to it.
                spin->setRange(
                    property.value(QLatin1String("minimum")).toInt(std::numeric_limits<int>::min()),
                    property.value(QLatin1String("maximum"))
                        .toInt(std::numeric_limits<int>::max()));
                // Without a default the box starts at 0, or at the minimum when that is positive:
                // a minimum of 5 shows 5. The value is set before connecting, so that 5 is not
                // sent unless the user changes the box.
                spin->setValue(initial.toInt(spin->minimum() > 0 ? spin->minimum() : 0));
                connect(spin, QOverload<int>::of(&QSpinBox::valueChanged), this, touch);
                editor = spin;
            } else if (type == QLatin1String("number")) {
                auto* spin = new QDoubleSpinBox(this);
                // Must come before the range and the value, as QDoubleSpinBox rounds both to its
                // decimals. With its usual two, a default of 0.1234 would become 0.12.
                spin->setDecimals(4);
                spin->setRange(property.value(QLatin1String("minimum")).toDouble(-1e12),
                               property.value(QLatin1String("maximum")).toDouble(1e12));
                spin->setValue(initial.toDouble(spin->minimum() > 0 ? spin->minimum() : 0));
                connect(spin, QOverload<double>::of(&QDoubleSpinBox::valueChanged), this, touch);
                editor = spin;
            } else {
                auto* line = new QLineEdit(this);
                line->setText(initial.toString());
                // A missing maxLength would read as 0 and leave a field that takes no text, hence
                // the test for the key.
                if (property.contains(QLatin1String("maxLength")))
                    line->setMaxLength(property.value(QLatin1String("maxLength")).toInt());
                const QString format = property.value(QLatin1String("format")).toString();
                if (format == QLatin1String("date"))
                    line->setPlaceholderText(QStringLiteral("YYYY-MM-DD"));
                else if (format == QLatin1String("date-time"))
                    line->setPlaceholderText(QStringLiteral("YYYY-MM-DDThh:mm:ssZ"));
                else if (format == QLatin1String("email"))
                    line->setPlaceholderText(QStringLiteral("name@example.com"));
                else if (format == QLatin1String("uri"))
                    line->setPlaceholderText(QStringLiteral("https://"));
                // textEdited() reports only typing by the user; textChanged() would also report
                // text set by code.
                connect(line, &QLineEdit::textEdited, this, touch);
                editor = line;
            }
            editor->setObjectName(QStringLiteral("elicitationField_%1").arg(field.key));
            editor->setToolTip(property.value(QLatin1String("description")).toString());
            field.editor = editor;
            // Appended for every property, whichever editor it got, so that the index captured by
            // touch stays right.
            d->fields.append(field);
            QString title = property.value(QLatin1String("title")).toString();
            if (title.isEmpty())
                title = field.key;
            editor->setAccessibleName(title);
            // The star goes only into the visible label; the accessible name was set before it. A
            // required "Email" is shown as "Email *".
            if (required.contains(field.key))
                title += QStringLiteral(" *");
            auto* label = new QLabel(title, this);
            label->setTextFormat(Qt::PlainText);
            form->addRow(label, editor);
        }
        layout->addLayout(form);
        QPushButton* submit = buttons->addButton(tr("提交"), QDialogButtonBox::AcceptRole);
        submit->setObjectName(QStringLiteral("elicitationSubmit"));
        // Enter in a text line submits the form.
        submit->setDefault(true);
    }
    layout->addStretch(1);
    d->error = plainLabel(QString(), QStringLiteral("elicitationError"), this);
    d->error->setStyleSheet(QStringLiteral("color: #c0392b;"));
    d->error->hide();
    layout->addWidget(d->error);

    // QDialogButtonBox emits neither accepted() nor rejected() for this role, so the button's
    // click is connected by itself below. This keeps declining apart from cancelling.
    QPushButton* decline = buttons->addButton(tr("拒绝"), QDialogButtonBox::DestructiveRole);
    decline->setObjectName(QStringLiteral("elicitationDecline"));
    decline->setAutoDefault(false);
    QPushButton* cancel = buttons->addButton(tr("取消"), QDialogButtonBox::RejectRole);
    cancel->setObjectName(QStringLiteral("elicitationCancel"));
    cancel->setAutoDefault(false);
    if (url)
        cancel->setDefault(true); // Enter must not open a page the server chose
    connect(buttons, &QDialogButtonBox::accepted, this, &ElicitationDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &ElicitationDialog::reject);
    connect(decline, &QPushButton::clicked, this, &ElicitationDialog::decline);
    layout->addWidget(buttons);

    if (request) {
        // The request is already being destroyed here, so the base reject() is called directly:
        // the dialog's own would try to cancel it. After an answer done is set and nothing
        // happens.
        connect(request, &QObject::destroyed, this, [this] {
            if (!d->done) {
                d->done = true;
                QDialog::reject();
            }
        });
    }
}

ElicitationDialog::~ElicitationDialog() = default;

// An untouched field is sent only if the schema has a default. For example, a text typed and then
// cleared is left out when there is no default, but sent as "" when there is one, because clearing
// a default is a decision.
QJsonObject ElicitationDialog::content() const
{
    QJsonObject out;
    for (const Private::Field& field : d->fields) {
        const bool hasDefault = field.property.contains(QLatin1String("default"));
        if (!field.touched && !hasDefault)
            continue;
        const QJsonValue value = d->value(field);
        if (value.isUndefined())
            continue;
        // An emptied text field without a default says nothing.
        if (value.isString() && value.toString().isEmpty() && !hasDefault)
            continue;
        out.insert(field.key, value);
    }
    return out;
}

// isHidden() asks whether the label itself was hidden. isVisible() would also be false while the
// dialog is not on screen, and the message would be lost.
QString ElicitationDialog::errorText() const
{
    return d->error->isHidden() ? QString() : d->error->text();
}

void ElicitationDialog::setUrlOpener(std::function<void(const QUrl&)> opener)
{
    d->opener = std::move(opener);
}

// Form mode answers and closes only when validate() returns an empty text. If the request is
// already gone there is nobody to answer, and the dialog closes as rejected.
void ElicitationDialog::accept()
{
    if (d->done)
        return;
    if (!d->request) {
        d->done = true;
        QDialog::reject();
        return;
    }
    if (d->request->mode() == QLatin1String("url")) {
        // Set before the opener runs, so a second click or a close during that call cannot send
        // another answer.
        d->done = true;
        const QUrl url = d->request->url();
        if (d->opener)
            d->opener(url);
        d->request->accept();
        QDialog::accept();
        return;
    }
    const QJsonObject answer = content();
    const QString why = d->request->validate(answer);
    if (!why.isEmpty()) {
        d->error->setText(why);
        d->error->show();
        return;
    }
    d->done = true;
    d->request->accept(answer);
    QDialog::accept();
}

// QDialog also comes here for Escape and for closing the window, so each of these cancels the
// request.
void ElicitationDialog::reject()
{
    if (d->done)
        return;
    d->done = true;
    if (d->request)
        d->request->cancel();
    QDialog::reject();
}

void ElicitationDialog::decline()
{
    if (d->done)
        return;
    d->done = true;
    if (d->request)
        d->request->decline();
    // Declining and cancelling both end with the result Rejected; only the request learns which of
    // the two it was.
    QDialog::reject();
}

} // namespace HalvernQtLib::QtAgent
