/*
 * Optionally connects to gpsd, then lets the host devices own the connection and pass its fixes
 * and changes to the session record. With positions disabled the client stays empty, and the
 * wiring then does nothing.
 */
#include "session/position_session.h"

#include "device/host_clock.h"

namespace kl {

bool reachGpsd(const PositionOptions& options, std::unique_ptr<GpsClient>& client,
               std::string& error) {
  if (!options.enabled) return true;
  client = std::make_unique<GpsClient>();
  const std::string failure = openGpsClient(*client, options.gpsd, HostClock::monotonicSeconds());
  if (failure.empty()) return true;
  // Dropping the client here means a failed connection leaves nothing to wire.
  client.reset();
  error = "kltest: " + failure;
  return false;
}

void wirePositions(HostDevices& host, SessionRecord& record, std::unique_ptr<GpsClient> client) {
  if (!client) return;
  host.attachGps(std::move(client));
  record.positions.fixNow = [&host] { return host.gpsFixNow(); };
  host.onGpsChange = [&record](const GpsChange& change) {
    record.record(GpsEvent{.at = HostClock::monotonicSeconds(), .change = change});
  };
  host.onGpsFix = [&record](const GpsFix& fix) {
    takeTrackFix(record.positions, fix, record.wallClock());
  };
}

}  // namespace kl
