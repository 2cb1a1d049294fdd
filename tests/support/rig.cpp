/*
 * Runs terminal code on a worker thread in strict turns with the test: `turn_`, guarded by
 * `mutex_`, says which side may go on, and the side that passes it over sleeps on `changed_` until
 * it comes back. start() launches an operation and hands over; the device's quiescent callback
 * hands back when the terminal waits, and so does the end of the worker. The key methods queue
 * their input first and then resume the terminal.
 */
#include "support/rig.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "core/startup.h"

namespace kl::test {

Rig::Rig() {
  dev.onQuiescent = [this] { yieldToTest(); };
  ts.events = &events;
  dev.onPortChange = [this](const PortChange& change) { events.record(change); };
}

Rig::~Rig() {
  stopWorker();
}

// An operation still waiting on the test is ended by a Stop thrown out of its wait.
void Rig::stopWorker() {
  if (!worker_.joinable()) return;
  {
    std::unique_lock lock(mutex_);
    // Set together with the turn, so that yieldToTest() wakes to it and throws. The lock is
    // released before join(), since the worker needs it to finish.
    stopping_ = true;
    turn_ = Turn::terminal;
  }
  changed_.notify_all();
  worker_.join();
  stopping_ = false;
}

void Rig::start(std::function<void(TerminalState&)> operation) {
  stopWorker();
  finished_ = false;
  continuedAt_.reset();
  exitStatus_.reset();
  // The worker must wait for the hand-over below: were it let go here, a quick operation could
  // finish before the hand-over and the test would wait for ever.
  turn_ = Turn::test;
  worker_ = std::thread([this, operation = std::move(operation)] {
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [this] { return turn_ == Turn::terminal; });
    }
    try {
      if (!stopping_) operation(ts);
    } catch (const Stop&) {
    } catch (const ContinueAt& next) {
      continuedAt_ = next.entry;
    } catch (const ProgramExit& exit) {
      exitStatus_ = exit.status;
    } catch (const std::exception& failure) {
      ADD_FAILURE() << "terminal code failed: " << failure.what();
    }
    // The results above are written before the turn goes back, so the test that wakes sees them
    // together with finished_.
    std::unique_lock lock(mutex_);
    finished_ = true;
    turn_ = Turn::test;
    changed_.notify_all();
  });
  handOverAndWait();
}

void Rig::handOverAndWait() {
  std::unique_lock lock(mutex_);
  turn_ = Turn::terminal;
  changed_.notify_all();
  changed_.wait(lock, [this] { return turn_ == Turn::test; });
}

void Rig::yieldToTest() {
  std::unique_lock lock(mutex_);
  turn_ = Turn::test;
  changed_.notify_all();
  changed_.wait(lock, [this] { return turn_ == Turn::terminal; });
  if (stopping_) throw Stop{};
}

void Rig::run(std::function<void(TerminalState&)> operation) {
  start(std::move(operation));
}

void Rig::runMainLoop(LoopEntry entry) {
  start([entry](TerminalState& state) { kl::runMainLoop(state, entry); });
}

void Rig::runTerminal() {
  start([this](TerminalState& state) { exitStatus_ = kl::runTerminal(state); });
}

void Rig::resume() {
  // After the operation's end no worker is left to give the turn back, and the hand-over would
  // wait for ever.
  if (finished_) return;
  handOverAndWait();
}

void Rig::press(const std::string& key) {
  dev.pressKey(key);
  resume();
}

void Rig::press(std::initializer_list<std::string> keys) {
  for (const std::string& key : keys) dev.pressKey(key);
  resume();
}

void Rig::type(std::string_view text) {
  for (char byte : text) dev.pressKey(std::string(1, byte));
  resume();
}

void Rig::wait(double seconds) {
  if (finished_) {
    dev.advanceTo(dev.now() + seconds);
    return;
  }
  // The event does nothing; it is queued only for its time, so that the virtual clock has a point
  // to reach while the terminal waits.
  dev.schedule(seconds, [] {});
  resume();
}

std::string Rig::text(int row, int column, int length) const {
  std::string out;
  for (int c = column; c < column + length; ++c)
    out += static_cast<char>(readCell(console, row, c));
  return out;
}

std::string Rig::row(int row) const {
  return text(row, 1, kScreenColumns);
}

std::string Rig::trimmedRow(int row) const {
  std::string out = this->row(row);
  // On a blank row the search gives npos, and npos + 1 wraps to 0, so everything is erased; "AB"
  // and blanks gives 1 + 1 and keeps two characters.
  out.erase(out.find_last_not_of(' ') + 1);
  return out;
}

ColorPair Rig::colors(int row, int column) const {
  return cellColors(console, row, column);
}

int Rig::cursorRow() const {
  return kl::cursorRow(console);
}
int Rig::cursorColumn() const {
  return kl::cursorColumn(console);
}

}  // namespace kl::test
