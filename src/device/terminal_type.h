// Whether a terminal type can show the screen: the terminfo database knows it, and it can move
// the cursor and clear the screen. Asked before curses starts, so that a terminal that cannot be
// used is never written to.
#pragma once

namespace kl {

// `term` is a terminal type name; nullptr asks about TERM. `fd` is the terminal's descriptor.
bool terminalTypeCanShowScreen(const char* term, int fd);

}  // namespace kl
