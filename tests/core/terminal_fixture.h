// The terminal-core fixtures moved to support/terminal_fixture.h; this name stays for the tests
// that include it from here.
#pragma once

#include "support/terminal_fixture.h"
