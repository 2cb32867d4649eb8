#pragma once
// Web pages shown in the user's browser, with word back on whether one took the page: the desktop's opener starts
// whatever it finds, and when it finds no browser the user must be told, or a click seems to do nothing.

#include <QUrl>

#include <functional>

namespace plumora {

/// Runs once with whether a browser took the page.
using PageOpened = std::function<void(bool opened)>;
/// Shows a page and reports through its second argument, once, on the caller's thread.
using BrowserOpener = std::function<void(const QUrl& page, PageOpened opened)>;

/// Opens `page` with `xdg-open` without waiting for it. `opened` runs from the event loop: false when the opener does
/// not start or ends in failure (no browser is set up, or none takes the page), true when it ends well or is still
/// running after a few seconds, as it is while a browser that it started in the foreground stays open.
void openInBrowser(const QUrl& page, PageOpened opened);

/// For a page that no browser took: puts its address on the clipboard, to be pasted into a browser by hand, and
/// gives the text that tells the user so.
QString copyForBrowser(const QUrl& page);

} // namespace plumora
