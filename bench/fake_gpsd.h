// A stand-in for gpsd on a loopback port, served by the bench's loop: VERSION when a client
// connects, DEVICES and WATCH after its ?WATCH, then a 3D TPV once a second, a receiver driving
// north from a start point at walking pace. What kltest --gps costs needs no receiver.
#pragma once

#include <memory>

#include "harness.h"

namespace bench {

class FakeGpsd {
 public:
  explicit FakeGpsd(Loop& loop);
  ~FakeGpsd();
  FakeGpsd(const FakeGpsd&) = delete;
  FakeGpsd& operator=(const FakeGpsd&) = delete;

  bool listening() const;
  int port() const;
  // TPV reports written to clients so far.
  long reports() const;

  struct State;

 private:
  Loop& loop_;
  std::shared_ptr<State> state_;
};

}  // namespace bench
