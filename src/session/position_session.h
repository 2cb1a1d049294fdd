// Positions for a session on the host: gpsd reached before the port is opened, then its socket in
// the host devices' wait, its changes recorded as gps events, its fixes on the record. The
// interactive session, the range test and the responder all start them the same way.
#pragma once

#include <memory>
#include <string>

#include "device/gps_client.h"
#include "device/host_devices.h"
#include "record/session_record.h"

namespace kl {

// Connects to gpsd when `options` ask for positions. False with the line for standard error
// ("kltest: cannot reach gpsd at localhost:2947: connection refused") when gpsd cannot be
// reached: the program then ends with kExitUnitUnusable, before the port is touched.
bool reachGpsd(const PositionOptions& options, std::unique_ptr<GpsClient>& client,
               std::string& error);

// Hands the client to `host` and wires it to `record`; nothing without a client. `host` and
// `record` must outlive the session.
void wirePositions(HostDevices& host, SessionRecord& record, std::unique_ptr<GpsClient> client);

}  // namespace kl
