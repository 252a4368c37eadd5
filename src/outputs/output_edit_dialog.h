#pragma once
// One entry of "outputs" edited as a form: the type, the name and the
// type's keys; taken only when it makes a target.
#include "outputs/output_target.h"

#include <QDialog>

#include <nlohmann/json.hpp>

#include <map>
#include <string>

class QComboBox;
class QFormLayout;
class QLabel;
class QLineEdit;

namespace tarn {

class OutputEditDialog : public QDialog {
    Q_OBJECT
public:
    // An empty entry is a new one.
    explicit OutputEditDialog(const nlohmann::ordered_json& entry, QWidget* parent = nullptr);

    // The entry as the form says it; keys of the entry that the form does
    // not show are kept.
    nlohmann::ordered_json entry() const;
    // Why the form makes no target; empty when it makes one.
    QString problem() const;
    void _accept();

    QComboBox* type_box() const { return type_; }
    QLineEdit* name_edit() const { return name_; }
    QLineEdit* field(const std::string& key) const;
    QLabel* error_label() const { return error_; }

private:
    void build_fields();

    nlohmann::ordered_json original_;
    QComboBox* type_ = nullptr;
    QLineEdit* name_ = nullptr;
    QFormLayout* form_ = nullptr;
    std::map<std::string, QLineEdit*> fields_;
    std::map<std::string, QString> typed_;  // what was typed, kept across a change of type
    QLabel* error_ = nullptr;
};

// "Name · Typ · Adresse" of an entry for a list; the reason for one that
// makes no target.
QString output_entry_summary(const nlohmann::ordered_json& entry);

}  // namespace tarn
