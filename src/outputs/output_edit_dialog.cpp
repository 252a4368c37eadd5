/*
 * Edits one "outputs" entry: a type box and a name above a form rebuilt from target_fields
 * whenever the type changes. Text typed into any field is kept in typed_ across type switches.
 * entry() writes the form over a copy of the original entry, so keys the form does not show
 * survive. problem() tests the result with parse_target_setup and make_driver, and _accept hands
 * that answer to accept_or_say. output_entry_summary uses the same two steps to build a list line.
 */
#include "outputs/output_edit_dialog.h"

#include "ui/theme.h"

#include <QComboBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

namespace tarn {

namespace {

// A missing key gives an empty string, and a string is returned as it stands. An integer gives its
// decimal digits, and anything else gives its JSON text, so true becomes "true".
QString value_text(const nlohmann::ordered_json& entry, const std::string& key) {
    const auto it = entry.find(key);
    if (it == entry.end()) return {};
    if (it->is_string()) return QString::fromStdString(it->get<std::string>());
    if (it->is_number_integer()) return QString::number(it->get<long long>());
    return QString::fromStdString(it->dump());
}

}  // namespace

QString output_entry_summary(const nlohmann::ordered_json& entry) {
    const Result<TargetSetup> setup = parse_target_setup(entry);
    // An entry that does not parse shows only its reason.
    if (!setup) return QString::fromUtf8("Ungültig: %1").arg(QString::fromStdString(setup.error()));
    QString label = setup->type;
    for (const TargetType& t : target_types()) {
        // When no known type matches, the raw type string stays as the label.
        if (setup->type == t.type) label = QString::fromUtf8(t.label);
    }
    const auto driver = make_driver(*setup);
    const QString where =
        driver ? (*driver)->address() : QString::fromUtf8("Ungültig: %1").arg(QString::fromStdString(driver.error()));
    return QString::fromUtf8("%1 · %2 · %3").arg(setup->name, label, where);
}

OutputEditDialog::OutputEditDialog(const nlohmann::ordered_json& entry, QWidget* parent)
    : QDialog(parent), original_(entry.is_object() ? entry : nlohmann::ordered_json::object()) {
    setWindowTitle(QString::fromUtf8("Ausgang"));
    setMinimumWidth(460);
    // A form of many short fields: smaller than the event dialog's one field.
    setStyleSheet(QSS() +
                  "QLabel { font-size: 12px; } QLineEdit, QComboBox { font-size: 12px; padding: 2px 8px; "
                  "min-height: 24px; max-height: 28px; }");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(12);
    layout->addWidget(plain_label(QString::fromUtf8("Ausgang"), "dialog-title", this));

    auto* head = new QFormLayout();
    type_ = new QComboBox(this);
    for (const TargetType& t : target_types()) type_->addItem(QString::fromUtf8(t.label), QString(t.type));
    // The type is matched in lower case; an unknown or missing type falls back to the first one.
    const int at = type_->findData(value_text(original_, "type").toLower());
    type_->setCurrentIndex(at < 0 ? 0 : at);
    name_ = new QLineEdit(value_text(original_, "name"), this);
    name_->setPlaceholderText(QString::fromUtf8("z. B. Regie-OBS"));
    head->addRow(QString::fromUtf8("Typ"), type_);
    head->addRow(QString::fromUtf8("Name"), name_);
    layout->addLayout(head);

    form_ = new QFormLayout();
    layout->addLayout(form_);
    // Every key of the entry is seeded, so fields of any type start with the stored values.
    for (const auto& [key, value] : original_.items()) typed_[key] = value_text(original_, key);
    build_fields();
    connect(type_, &QComboBox::currentIndexChanged, this, [this] { build_fields(); });

    error_ = add_form_foot(this, layout,
                           QString::fromUtf8("Es wird nur an den hier genannten Rechner gesendet. Passwörter "
                                             "bleiben in der privaten Konfigurationsdatei."),
                           [this] { _accept(); });
}

void OutputEditDialog::build_fields() {
    // Saves the current texts before the rows are deleted, so switching back to a type restores
    // them.
    for (const auto& [key, edit] : fields_) typed_[key] = edit->text();
    while (form_->rowCount() > 0) form_->removeRow(0);
    fields_.clear();
    for (const TargetField& f : target_fields(type_->currentData().toString())) {
        // operator[] inserts an empty text for a key not seen yet.
        auto* edit = new QLineEdit(typed_[f.key], this);
        edit->setObjectName(QString("field_") + f.key);
        if (f.kind == TargetField::Secret) edit->setEchoMode(QLineEdit::Password);
        QString label = QString::fromUtf8(f.label);
        if (f.required) label += " *";
        form_->addRow(label, edit);
        fields_[f.key] = edit;
    }
}

QLineEdit* OutputEditDialog::field(const std::string& key) const {
    const auto it = fields_.find(key);
    return it == fields_.end() ? nullptr : it->second;
}

nlohmann::ordered_json OutputEditDialog::entry() const {
    nlohmann::ordered_json out = original_;
    out["type"] = type_->currentData().toString().toStdString();
    out["name"] = name_->text().trimmed().toStdString();
    for (const TargetField& f : target_fields(type_->currentData().toString())) {
        const QString text = fields_.at(f.key)->text().trimmed();
        // An emptied field removes the key, instead of storing an empty string.
        if (text.isEmpty()) {
            out.erase(f.key);
        } else if (f.kind == TargetField::Number) {
            bool ok = false;
            const long long n = text.toLongLong(&ok);
            // For example, "4455" is stored as the number 4455, while "44a" is kept as the string.
            out[f.key] = ok ? nlohmann::ordered_json(n) : nlohmann::ordered_json(text.toStdString());
        } else {
            // Secrets keep their untrimmed text, so blanks around a password survive; other fields
            // are trimmed.
            out[f.key] = (f.kind == TargetField::Secret ? fields_.at(f.key)->text() : text).toStdString();
        }
    }
    return out;
}

QString OutputEditDialog::problem() const {
    // The same two steps OutputHub::configure uses to build a target.
    const Result<TargetSetup> setup = parse_target_setup(entry());
    if (!setup) return QString::fromStdString(setup.error());
    const auto driver = make_driver(*setup);
    return driver ? QString() : QString::fromStdString(driver.error());
}

void OutputEditDialog::_accept() { accept_or_say(this, error_, problem()); }

}  // namespace tarn
