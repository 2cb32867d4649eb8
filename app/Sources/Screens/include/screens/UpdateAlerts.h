#pragma once
// What a check for updates found, told to the user. A newer release offers to open its page in the browser; nothing
// is downloaded or run by the application.

#include "network/UpdateChecker.h"

class QWidget;

namespace plumora {

/// A newer release is always told; that this release is current, or that the check failed, only after a check the
/// user asked for. Returns whether the user chose to open the release page (which then opens in the browser).
bool presentUpdateOutcome(QWidget* parent, const UpdateOutcome& outcome, bool userInitiated);

/// Opens the address in the browser; the application's own presenter unless replaced (for tests).
std::function<void(const QUrl&)>& releasePageOpener();

} // namespace plumora
