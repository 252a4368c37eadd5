// The operator's side of the outputs: the form of one entry and the
// window's rows (the settings dialog's list: test_settings_dialog.cpp).
#include "outputs/output_edit_dialog.h"
#include "outputs/output_rows_view.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>

using namespace tarn;
using nlohmann::ordered_json;

namespace {

void choose(QComboBox* box, const char* type) { box->setCurrentIndex(box->findData(QString(type))); }

TEST(OutputForms, TheFormMakesAnEntryKeepsWhatItDoesNotShowAndRefusesOneThatIsNoTarget) {
    OutputEditDialog dialog(
        ordered_json{{"type", "osc"}, {"name", "Licht"}, {"host", "10.0.0.5"}, {"timeout_ms", 500}});
    EXPECT_EQ(dialog.field("host")->text(), "10.0.0.5");
    // Another type keeps what was typed under the same key.
    choose(dialog.type_box(), "vmix");
    EXPECT_EQ(dialog.field("host")->text(), "10.0.0.5");
    EXPECT_EQ(dialog.field("password")->echoMode(), QLineEdit::Password);

    dialog._accept();
    EXPECT_NE(dialog.result(), QDialog::Accepted);
    EXPECT_EQ(dialog.error_label()->text(), "\"input\" fehlt");

    dialog.field("input")->setText("Bauchbinde");
    dialog.field("port")->setText("8090");
    dialog.field("password")->setText(" geheim ");
    dialog._accept();
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_EQ(dialog.entry(), (ordered_json{{"type", "vmix"},
                                            {"name", "Licht"},
                                            {"host", "10.0.0.5"},
                                            {"timeout_ms", 500},
                                            {"port", 8090},
                                            {"input", "Bauchbinde"},
                                            {"password", " geheim "}}));
}

TEST(OutputForms, ARowShowsTheTargetsStateAndItsErrorAsPlainText) {
    OutputRowsView view;
    EXPECT_TRUE(view.isHidden());
    TargetRow row{"casparcg", "<b>Grafik</b>", "10.0.0.22:5250", {}};
    row.status.state = TargetState::Failing;
    row.status.last_error = "<i>Verbindung abgelehnt</i>";
    row.status.last_error_at = QDateTime(QDate(2026, 5, 4), QTime(10, 41, 7));
    view.set_rows({row});
    EXPECT_FALSE(view.isHidden());
    QStringList texts;
    for (const QLabel* label : view.findChildren<QLabel*>()) {
        EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
        texts << label->text();
    }
    EXPECT_TRUE(texts.contains(QString::fromUtf8("<b>Grafik</b> · CasparCG")));
    EXPECT_TRUE(texts.contains("10:41:07 <i>Verbindung abgelehnt</i>"));
    EXPECT_TRUE(texts.contains(QString::fromUtf8("noch nichts gesendet")));
    view.set_rows({});
    EXPECT_TRUE(view.isHidden());
}

}  // namespace
