#pragma once
// What a check for updates found, told to the user. A newer release offers to open its page in the browser; nothing
// is downloaded or run by the application.

#include "network/Browser.h"
#include "network/UpdateChecker.h"

class QWidget;

namespace plumora {

/// A newer release is always told; that this release is current, or that the check failed, only after a check the
/// user asked for. Returns whether the user chose to open the release page, which then opens in the browser; when
/// no browser takes it, a warning says so later, from the event loop, and the page's address is on the clipboard.
bool presentUpdateOutcome(QWidget* parent, const UpdateOutcome& outcome, bool userInitiated);

/// How the release page is opened; the default (also after an empty opener) is the user's browser.
void setReleasePageOpener(BrowserOpener opener);

} // namespace plumora
