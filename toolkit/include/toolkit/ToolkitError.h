// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
#pragma once

#include "toolkit/toolkit_export.h"

#include <QString>
#include <stdexcept>

namespace toolkit {

// A failure of a toolkit operation, such as addressing an element that does not exist.
class TOOLKIT_EXPORT ToolkitError : public std::runtime_error
{
public:
    explicit ToolkitError(const QString &message) : std::runtime_error(message.toStdString()) { }
    // Out of line, so that the type information a catch matches on lives in the library alone.
    ~ToolkitError() override;
};

} // namespace toolkit
