#pragma once

#include <QByteArray>
#include <QList>
#include <optional>

// The allowlist a Permissions-Policy header (a structured-field dictionary) gives a feature:
// tokens as they stand, origins with a leading quote. None when the header does not name
// the feature, or cannot be read (the engine then ignores the whole header).
std::optional<QList<QByteArray>> permissionsAllowlist(const QByteArray &header,
                                                      const QByteArray &feature);
