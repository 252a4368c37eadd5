#pragma once
#include <QByteArray>
#include <QString>

#include <utility>
#include <vector>

namespace tarn::outputs {

// CasparCG's template data for flash and HTML templates:
// <templateData><componentData id="f0"><data id="text" value="…"/></componentData>…</templateData>
QString template_data(const std::vector<std::pair<QString, QString>>& fields);

// An AMCP parameter in quotes, with quote, backslash and line breaks escaped
// the way the server reads them back.
QString amcp_quoted(const QString& text);

}  // namespace tarn::outputs
