#pragma once

#include <QString>
#include <stdexcept>

namespace vosk {

// Every failure of the shared-dictionary service reaches its caller as this
// exception. what() is a complete sentence a person can read.
class Error : public std::runtime_error
{
public:
    explicit Error(const QString &message) : std::runtime_error(message.toStdString()) { }
    QString message() const { return QString::fromStdString(what()); }
};

} // namespace vosk
