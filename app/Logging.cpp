/*
 * Defines lcApp, whose debug messages stay off unless logging rules enable them.
 */
#include "Logging.h"

Q_LOGGING_CATEGORY(lcApp, "vistrel.app", QtInfoMsg)
