#include "device/terminal_type.h"

#include <cstdint>

// Alone in this file: term.h defines a macro for every capability name (lines, columns, ...).
#define NCURSES_WIDECHAR 1
#define NCURSES_NOMACROS 1
#include <curses.h>
#include <term.h>

namespace kl {

namespace {

bool hasString(const char* name) {
  const char* value = tigetstr(name);
  return value != nullptr && reinterpret_cast<std::intptr_t>(value) != -1 && *value != '\0';
}

}  // namespace

bool terminalTypeCanShowScreen(const char* term, int fd) {
  // Whatever terminal was current stays current: only the type asked about is loaded.
  TERMINAL* const before = cur_term;
  int error = 0;
  if (setupterm(term, fd, &error) != OK) {
    set_curterm(before);
    return false;
  }
  const bool usable = hasString("cup") && hasString("clear");
  TERMINAL* const probe = set_curterm(before);
  del_curterm(probe);
  return usable;
}

}  // namespace kl
