#pragma once

#include <QString>

namespace plumora {

/// The error of a missing connection (the name keeps its historical spelling).
enum class ReachbilityError { internetIsNotAvailable };

/// The string table's "waiting.connection_alert" text.
QString localizedDescription(ReachbilityError error);

/// Answers at once, without sending anything, whether a request to the web service can leave the machine.
class Reachability {
public:
    /// True when the service's host is loopback (the local service needs no network), else when some interface
    /// other than loopback is up and running with an address.
    static bool isConnectedToNetwork();
};

} // namespace plumora
