// klsim's side of the host: a pseudo-terminal standing in for the serial line, under a symbolic
// link that kltest opens as its port; the control FIFO; the stop signals; and the one wait of
// klsim's poll loop.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kl {

struct PtyLink {
  int master = -1;
  int slave = -1;  // held open so that the line stays up while the terminal closes and reopens it
  std::string slavePath;
  std::string linkPath;
  int closeWatch = -1;  // reports every close of the terminal's side, so no poll is needed
};

// Make a pseudo-terminal in raw 8N1 at `baud` and a link to it at `path` (a link left dangling
// there by an earlier run is replaced). False, with the reason in `error`, when it cannot be made
// or the rate is not in the table of line speeds.
bool openPtyLink(PtyLink& link, const std::string& path, int baud, std::string& error);
// Remove the link, if it still leads to this pseudo-terminal, and close both sides.
void closePtyLink(PtyLink& link);
// Whether the link is up (made and not closed since).
bool ptyLinkOpen(const PtyLink& link);
// The speed the terminal has set on its side of the line; 0 when not in the table of line speeds.
int ptyLineSpeed(const PtyLink& link);
// Write the bytes to the terminal's side; returns how many the line took.
size_t writeToPty(PtyLink& link, std::string_view bytes);
// What the terminal has written, up to one buffer's worth; empty when nothing.
std::string readFromPty(PtyLink& link);
// After a close of the terminal's side: a real device drops the exclusive flag (TIOCEXCL) with
// its last close, but this side stays open here, so a program that died holding the flag would
// keep every later one out. The flag is cleared when no other process holds the line.
enum class ExclusiveAfterClose { notSet, stillHeld, cleared };
ExclusiveAfterClose releaseStaleExclusive(PtyLink& link);
// Whether the terminal's side is in exclusive mode.
bool ptyExclusive(const PtyLink& link);

// Make the control FIFO at `path` and open it. False, with the reason in `error`, when it cannot
// be made; `fd` is -1 when it was made but could not be opened.
bool makeControlFifo(const std::string& path, int& fd, std::string& error);
// Close an opened control FIFO and remove it.
void removeControlFifo(int fd, const std::string& path);
// Every byte the FIFO holds now.
std::string readControlFifo(int fd);

// Catch SIGINT, SIGTERM and SIGHUP (delivered only inside waitForLinkOrControl) and ignore
// SIGPIPE.
void catchStopSignals();
// The stop signal caught; 0 while none.
int stopSignalCaught();
// The signal's name, as "Terminated".
std::string signalDescription(int signal);

enum class LinkWaitOutcome { ready, interrupted, failed };
struct LinkWait {
  LinkWaitOutcome outcome = LinkWaitOutcome::ready;
  std::vector<bool> lineReadable;  // one for each link, in the order given
  std::vector<bool> lineClosed;    // a process closed the terminal's side
  bool controlReadable = false;
  std::string error;  // for `failed`
};
// Sleep until the terminal's side of a link that is up has bytes or is closed by a process, the
// control FIFO (when `controlFd` is not -1) has bytes, a stop signal arrives, or `seconds` have
// passed (infinity: no limit).
LinkWait waitForLinksOrControl(const std::vector<const PtyLink*>& links, int controlFd,
                               double seconds);

}  // namespace kl
