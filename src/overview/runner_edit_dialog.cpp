/*
 * Edits one stage runner entry through four line edits and checks it with the same
 * parse_runner_entry the overview uses. entry() starts from the original JSON and only sets or
 * erases the four keys the form shows. problem() parses that result, and _accept() closes the
 * dialog only when problem() is empty; otherwise the reason appears in the foot's error label.
 */
#include "overview/runner_edit_dialog.h"

#include "overview/stage_overview.h"
#include "ui/theme.h"

#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

namespace tarn {

QString runner_entry_summary(const nlohmann::ordered_json& entry) {
    const Result<RunnerEntry> runner = parse_runner_entry(entry);
    // An entry the overview would skip is still listed, with the reason it fails.
    if (!runner) return QString::fromUtf8("Ungültig: %1").arg(QString::fromStdString(runner.error()));
    QString summary =
        runner->name.isEmpty() ? runner->address : runner->name + QString::fromUtf8(" · ") + runner->address;
    if (!runner->fingerprint.isEmpty()) summary += QString::fromUtf8(" · Zertifikat festgelegt");
    // An entry without a token is marked as display-only.
    if (runner->token.isEmpty()) summary += QString::fromUtf8(" · ohne Token: nur Anzeige");
    return summary;
}

RunnerEditDialog::RunnerEditDialog(const nlohmann::ordered_json& entry, QWidget* parent)
    : QDialog(parent), original_(entry.is_object() ? entry : nlohmann::ordered_json::object()) {
    setWindowTitle(QString::fromUtf8("Stage-Runner"));
    setMinimumWidth(460);
    setStyleSheet(QSS() +
                  "QLabel { font-size: 12px; } QLineEdit { font-size: 12px; padding: 2px 8px; min-height: 24px; "
                  "max-height: 28px; }");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(12);
    layout->addWidget(plain_label(QString::fromUtf8("Stage-Runner"), "dialog-title", this));

    auto* form = new QFormLayout();
    // Each edit is filled from the entry's text for its key and gets the object name
    // "field_<key>".
    auto field = [&](const char* key, const char* label, const char* placeholder) {
        auto* edit = new QLineEdit(QString::fromStdString(text_field(original_, key)), this);
        edit->setObjectName(QString("field_") + key);
        edit->setPlaceholderText(QString::fromUtf8(placeholder));
        form->addRow(QString::fromUtf8(label), edit);
        return edit;
    };
    name_ = field("name", "Name", "z. B. Saal 2");
    address_ = field("address", "Adresse *", "https://10.0.0.12:8790");
    token_ = field("token", "Token", "");
    token_->setEchoMode(QLineEdit::Password);
    fingerprint_ = field("fingerprint", "Fingerabdruck", "SHA-256 des Zertifikats (nur https)");
    layout->addLayout(form);

    error_ = add_form_foot(this, layout,
                           QString::fromUtf8("Ohne Token zeigt die Übersicht die Bühne nur an. Der Token bleibt "
                                             "in der privaten Konfigurationsdatei."),
                           [this] { _accept(); });
}

nlohmann::ordered_json RunnerEditDialog::entry() const {
    nlohmann::ordered_json out = original_;
    const std::pair<const char*, QString> fields[] = {{"name", name_->text().trimmed()},
                                                      {"address", address_->text().trimmed()},
                                                      {"token", token_->text()},
                                                      {"fingerprint", fingerprint_->text().trimmed()}};
    for (const auto& [key, text] : fields) {
        // An emptied field removes its key instead of storing "", so clearing the fingerprint
        // unpins the runner.
        if (text.isEmpty()) out.erase(key);
        else out[key] = text.toStdString();
    }
    return out;
}

QString RunnerEditDialog::problem() const {
    const Result<RunnerEntry> runner = parse_runner_entry(entry());
    return runner ? QString() : QString::fromStdString(runner.error());
}

void RunnerEditDialog::_accept() { accept_or_say(this, error_, problem()); }

}  // namespace tarn
