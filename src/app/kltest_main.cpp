// kltest: the link-test terminal for Kestrel Link radio data-link units.
#include "record/recorded_session.h"

int main() {
  return kl::runInteractiveSession(kl::RecordOptions{});
}
