#pragma once

#include <QString>
#include <stdexcept>

namespace toolkit {

// A failure of a toolkit operation, such as addressing an element that does not exist.
class ToolkitError : public std::runtime_error
{
public:
    explicit ToolkitError(const QString &message) : std::runtime_error(message.toStdString()) { }
};

} // namespace toolkit
