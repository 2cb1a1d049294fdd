// What the session's records need of the host: the local time of day with its UTC offset, the
// output files (checked at start, the log appended to line by line, the chart replaced whole),
// standard output that tells when it fails, and the device a port name leads to.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "device/devices.h"

namespace kl {

// A moment on the wall clock and the local time zone's offset from UTC at that moment.
struct WallTime {
  int64_t epochMilliseconds = 0;
  int utcOffsetSeconds = 0;
};
WallTime wallTimeNow();

// How an output file (the log, the chart, and every record file after them) takes its bytes.
enum class OutputWrite {
  append,   // lines added at the end, each whole or not at all
  replace,  // the whole contents at once, through a temporary file and a rename
};

// Reasons an output path is refused that no system call gives: negative, never an errno.
inline constexpr int kForeignSymlink = -10;  // a link of another user, in a directory not theirs
inline constexpr int kOutputIsTerminal = -11;
inline constexpr int kFifoWithoutReader = -12;
inline constexpr int kForeignFile = -13;  // another's file in a sticky world-writable directory

// An output file, found and checked when the session starts: the directory that holds it stays
// open from then on, so that no link put on the way later can turn the write elsewhere. A path
// that exists and is not a regular file (/dev/null, a FIFO, standard output) is opened at once
// and written in place; it is never replaced.
struct OutputFile {
  OutputFile() = default;
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  std::string path;  // as given
  OutputWrite how = OutputWrite::append;
  int directory = -1;    // the directory the path ends in
  std::string name;      // the file's name in it
  int fd = -1;           // open: the appended file, or a file written in place
  bool inPlace = false;  // not a regular file
  bool existed = false;
  // What the path leads to: the file (0 while there is none yet), and the directory.
  uint64_t fileDevice = 0;
  uint64_t fileInode = 0;
  uint64_t directoryDevice = 0;
  uint64_t directoryInode = 0;
  bool isOpen() const { return fd >= 0 || directory >= 0; }
};

// Find `path` and check that it can be written as `how` asks, before anything else starts. Every
// symlink on the path (its directories too) is followed only when it belongs to the user kltest
// runs as or to the owner of the directory that holds it. A terminal is refused, a directory
// too, and in a directory everyone may write to (sticky, as /tmp), a file to write into that is
// another user's or has a second hard link. The log is opened for appending here (given a line end
// first when its last line has none); a file to replace is tried by making and removing a temporary
// file beside it. Returns 0, or the errno or reason above, with `shown` naming the part of the path
// that failed when it is not the path itself.
int openOutputFile(std::string_view path, OutputWrite how, OutputFile& file, std::string& shown);
// The words for a failure of openOutputFile or of a write: the system's, or ours.
std::string outputErrorText(int error, std::string_view shown);
// Whether two opened outputs are the same file (by path, or by device and inode).
bool sameOutputFile(const OutputFile& a, const OutputFile& b);

// Append `line` whole: after a write the system took only in part, the file is cut back to where
// the line began. 0 or the errno.
int appendOutputLine(OutputFile& file, std::string_view line);
// Put `bytes` into the file: in place for one that is not regular, otherwise a temporary file in
// the held directory renamed over it (its owner, for root, and mode kept). On failure a regular
// file stays as it was. 0 or the errno.
int replaceOutputContents(OutputFile& file, std::string_view bytes);
void closeOutputFile(OutputFile& file);
// Closed, and the file removed when its open made it: the start is refused after all.
void abandonOutputFile(OutputFile& file);

// The system's words for an errno, as "No space left on device".
std::string systemReason(int error);

// The port change of an open of `spec` that gave `result` (not kPortAlreadyOpen): opened, or
// failed with the reason the devices keep for it.
PortChange portOpenChange(const DeviceServices& devices, std::string_view spec, DeviceError result,
                          double at);

// Text for standard output, flushed at once. After the first failure (a closed pipe, a full disk)
// nothing more is written; standardOutputError() gives its errno (0 while all is well).
void printStandardOutput(std::string_view text);
int standardOutputError();
// Says on standard error that standard output failed, with the reason; false when it did not.
bool reportStandardOutputFailure();

// Whether standard output is a terminal (the range test then rewrites its progress line).
bool standardOutputIsTerminal();

// The device file the port name leads to (COMn: as the serial port finds it, a link followed to
// its end); empty when the name leads nowhere.
std::string deviceForPort(std::string_view portName);

}  // namespace kl
