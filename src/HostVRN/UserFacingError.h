#pragma once

#include <QString>
#include <exception>
#include <string>

// A failure the user must see: message() is the sentence shown, as it stands.
// Each area derives its own error type (CameraError, APIError, ...).
class UserFacingError : public std::exception {
public:
    explicit UserFacingError(QString message)
        : m_message(std::move(message)), m_utf8(m_message.toStdString()) {}

    const QString &message() const noexcept { return m_message; }
    const char *what() const noexcept override { return m_utf8.c_str(); }

private:
    QString m_message;
    std::string m_utf8;
};
