// Kept apart: the terminfo header defines a macro for every capability name.
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "support/pty_terminal.h"

#define NCURSES_NOMACROS 1
#include <curses.h>
#include <term.h>

namespace kl::test {

std::string terminfoString(const std::string& term, const char* name) {
  TERMINAL* const previous = cur_term;
  const int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  int error = 0;
  std::string value;
  if (setupterm(term.c_str(), fd, &error) == OK) {
    const char* text = tigetstr(name);
    if (text != nullptr && text != reinterpret_cast<const char*>(-1)) value = text;
    del_curterm(cur_term);
  }
  set_curterm(previous);
  if (fd >= 0) ::close(fd);
  return value;
}

}  // namespace kl::test
