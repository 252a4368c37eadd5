#pragma once
// One entry of "stage_runners" edited as a form: name, address of the
// runner's control, its token and, for a certificate no authority signed,
// its SHA-256 fingerprint; taken only when the overview can use it.
#include <QDialog>

#include <nlohmann/json.hpp>

class QLabel;
class QLineEdit;

namespace tarn {

class RunnerEditDialog : public QDialog {
    Q_OBJECT
public:
    // An empty entry is a new one.
    explicit RunnerEditDialog(const nlohmann::ordered_json& entry, QWidget* parent = nullptr);

    // The entry as the form says it; keys the form does not show are kept.
    nlohmann::ordered_json entry() const;
    // Why the overview could not use it; empty when it can.
    QString problem() const;
    void _accept();

    QLineEdit* name_edit() const { return name_; }
    QLineEdit* address_edit() const { return address_; }
    QLineEdit* token_edit() const { return token_; }
    QLineEdit* fingerprint_edit() const { return fingerprint_; }
    QLabel* error_label() const { return error_; }

private:
    nlohmann::ordered_json original_;
    QLineEdit* name_ = nullptr;
    QLineEdit* address_ = nullptr;
    QLineEdit* token_ = nullptr;
    QLineEdit* fingerprint_ = nullptr;
    QLabel* error_ = nullptr;
};

// "Name · Adresse" of an entry for a list (never its token), with
// "Zertifikat festgelegt" for a pinned one; the reason for one the overview
// leaves out.
QString runner_entry_summary(const nlohmann::ordered_json& entry);

}  // namespace tarn
