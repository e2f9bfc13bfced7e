#include "Logging.h"

Q_LOGGING_CATEGORY(lcToolkit, "vistrel.toolkit", QtInfoMsg)
