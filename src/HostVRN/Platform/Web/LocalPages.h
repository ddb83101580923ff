#pragma once

#include <QString>
#include <QUrl>

// The application's own pages, served to embedded pages over a secure scheme of ours that
// reaches only their resource folder.
namespace LocalPages {

inline constexpr char scheme[] = "hostvrn";
inline constexpr char host[] = "local";
inline const QString resourceFolder = QStringLiteral(":/HostVRN/LocalPages");

// Tells the web engine about the scheme; must run before the application object exists.
void registerScheme();
// The address of one of the pages; empty when the application lacks it.
QUrl address(const QString &fileName);
// The resource behind an address of the scheme; empty for anything outside the folder.
QString resourcePath(const QUrl &url);

} // namespace LocalPages
