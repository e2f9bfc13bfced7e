// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
#pragma once

#include "vosk/vosk_export.h"

#include <QString>
#include <stdexcept>

namespace vosk {

// Every failure of the shared-dictionary service reaches its caller as this
// exception. what() is a complete sentence a person can read.
class VOSK_EXPORT Error : public std::runtime_error
{
public:
    // What a program may want to act on; most failures are General.
    enum class Kind {
        General,
        PasswordRequired, // the server asks for a password and none is stored for it
        WrongPassword, // the server refused the stored password
    };

    explicit Error(const QString &message) : std::runtime_error(message.toStdString()) { }
    // Out of line, so that the type information a catch matches on lives in the library alone.
    ~Error() override;
    // `location` is the server's "host:port", where the failure concerns one.
    Error(Kind kind, const QString &message, const QString &location)
        : std::runtime_error(message.toStdString())
        , m_kind(kind)
        , m_location(location)
    {
    }
    QString message() const { return QString::fromStdString(what()); }
    Kind kind() const { return m_kind; }
    QString location() const { return m_location; }

private:
    Kind m_kind = Kind::General;
    QString m_location;
};

} // namespace vosk
