#pragma once
// How the gallery takes the picture of a screen: once the event loop has turned for a while and with every animation
// at its last frame, so that a picture does not depend on how fast the machine drew the frames before it.

#include <QImage>

class QWidget;

namespace plumora::gallery {

/// Runs the event loop for a while, so that layouts, posted work and pictures loaded in the background arrive.
void settle(int milliseconds = 60);

/// Brings each running animation under the widget to its last frame, as if it had played to the end. Endless ones
/// (a spinner) are the screen's to stop; one inside a group moves with its group.
void restAnimations(QWidget& widget);

/// The widget drawn once it has settled, with its animations at rest.
QImage picture(QWidget& widget);

} // namespace plumora::gallery
