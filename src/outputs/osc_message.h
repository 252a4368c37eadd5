#pragma once
#include <QByteArray>
#include <QString>

namespace tarn::outputs {

// One OSC 1.0 message with a single string argument (type tag ",s").
QByteArray osc_message(const QByteArray& address, const QString& argument);

}  // namespace tarn::outputs
