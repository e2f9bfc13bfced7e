// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
// Out-of-line destructors of the public classes that have no other function
// defined in a source file. Each gives its class one home for its virtual
// table and type information: libvosk, and not every library that throws,
// catches or implements it.

#include "vosk/Error.h"
#include "vosk/Subscriber.h"

namespace vosk {

Error::~Error() = default;

} // namespace vosk

IVoskShDictSubscriber::~IVoskShDictSubscriber() = default;
