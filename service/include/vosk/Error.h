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
    explicit Error(const QString &message) : std::runtime_error(message.toStdString()) { }
    // Out of line, so that the type information a catch matches on lives in the library alone.
    ~Error() override;
    QString message() const { return QString::fromStdString(what()); }
};

} // namespace vosk
