// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
#pragma once

// Runs the participant role named by "--role" in this child process, on our
// service; returns the process's exit code.
int runOurRole(int argc, char **argv);
