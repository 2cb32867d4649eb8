/*
 * Draws the application's icons and pictures from code at whatever size is asked for. A name leads
 * through the table in `drawings` to a function, and `paint` maps that function's box onto the
 * target rectangle. `image` and the icon engine both end in `paint`, so placement and the fallback
 * colour are settled there. The drawing functions change pen and brush freely and leave it to
 * `paint` to put the painter back. The table is built on first use and only read afterwards.
 */
#include "widgets/Images.h"

#include "widgets/Style.h"

#include <QIconEngine>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>

#include <functional>
#include <initializer_list>
#include <map>

namespace plumora::images {
namespace {

// Every drawing works in a 24 x 24 box (the pictures in their own box) mapped onto the target rectangle.
using Drawing = std::function<void(QPainter&, const QColor&)>;

QPen strokePen(const QColor& colour, qreal width = 1.8)
{
    return QPen(colour, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
}

/// The open line through `points`, in order.
QPainterPath polyline(std::initializer_list<QPointF> points)
{
    QPainterPath path;
    // The first point has to open the path with `moveTo`, as a `lineTo` on an empty path would
    // start at (0, 0) and add a stray line. An empty list gives an empty path.
    for (const QPointF& point : points)
        if (path.elementCount() == 0)
            path.moveTo(point);
        else
            path.lineTo(point);
    return path;
}

/// The closed outline through `points`.
QPainterPath polygon(std::initializer_list<QPointF> points)
{
    QPainterPath path = polyline(points);
    // Closing the outline gives its last corner a proper join like the others, where merely
    // returning to the first point would leave two line ends.
    path.closeSubpath();
    return path;
}

void drawPlus(QPainter& p, const QColor& c)
{
    p.setPen(strokePen(c, 2));
    p.drawLine(QPointF(12, 5), QPointF(12, 19));
    p.drawLine(QPointF(5, 12), QPointF(19, 12));
}

void drawPencil(QPainter& p, const QColor& c)
{
    p.setPen(strokePen(c));
    p.drawPath(polygon({{15.5, 4.5}, {19.5, 8.5}, {9, 19}, {4.5, 19.5}, {5, 15}}));
    p.drawLine(QPointF(13.5, 6.5), QPointF(17.5, 10.5));
}

void drawLogout(QPainter& p, const QColor& c)
{
    p.setPen(strokePen(c));
    p.drawPath(polyline({{10, 4.5}, {5.5, 4.5}, {5.5, 19.5}, {10, 19.5}})); // the door
    p.drawLine(QPointF(10, 12), QPointF(19.5, 12));
    p.drawPath(polyline({{16, 8.5}, {19.5, 12}, {16, 15.5}}));
}

void drawCamera(QPainter& p, const QColor& c)
{
    p.setPen(strokePen(c));
    p.drawRoundedRect(QRectF(3, 7, 12.5, 10), 2.5, 2.5);
    p.drawPath(polyline({{15.5, 10.5}, {21, 7.5}, {21, 16.5}, {15.5, 13.5}})); // the lens
}

void drawMicrophone(QPainter& p, const QColor& c)
{
    p.setPen(strokePen(c));
    p.drawRoundedRect(QRectF(9, 3.5, 6, 11), 3, 3);
    QPainterPath cup;
    cup.moveTo(6, 11.5);
    // The control points at y = 19 pull the bottom of the cup down only to about 17.1. The stem
    // starts at 17.5, close enough for the two strokes to touch.
    cup.cubicTo(6, 19, 18, 19, 18, 11.5);
    p.drawPath(cup);
    p.drawLine(QPointF(12, 17.5), QPointF(12, 20.5));
    p.drawLine(QPointF(9, 20.5), QPointF(15, 20.5));
}

/// A device drawing struck through: the device is switched off.
Drawing switchedOff(void (*device)(QPainter&, const QColor&))
{
    // The device drawing sets its own pen, so the strike's heavier pen is set after it, and the
    // strike is drawn last to lie on top.
    return [device](QPainter& p, const QColor& c) {
        device(p, c);
        p.setPen(strokePen(c, 2));
        p.drawLine(QPointF(4, 4), QPointF(20, 20));
    };
}

void drawClose(QPainter& p, const QColor& c)
{
    p.setPen(strokePen(c, 2));
    p.drawLine(QPointF(7, 7), QPointF(17, 17));
    p.drawLine(QPointF(17, 7), QPointF(7, 17));
}

void drawReset(QPainter& p, const QColor& c)
{
    p.setPen(strokePen(c));
    // Qt counts arc angles in sixteenths of a degree, counter-clockwise from three o'clock. The
    // arc starts at 100 degrees, just left of the top, and sweeps 290 to end at 390, which is 30
    // degrees; this leaves a 70-degree gap at the upper right. The arrow's head sits at the
    // 100-degree end, so the two have to move together.
    p.drawArc(QRectF(5, 5, 14, 14), 100 * 16, 290 * 16);
    p.drawPath(polyline({{6.5, 4.5}, {9.8, 5.6}, {8.6, 9}})); // the arrow's head
}

void drawShare(QPainter& p, const QColor& c)
{
    p.setPen(strokePen(c));
    p.drawPath(polyline({{8.5, 10}, {6, 10}, {6, 20}, {18, 20}, {18, 10}, {15.5, 10}})); // the box
    p.drawLine(QPointF(12, 3.5), QPointF(12, 14.5));
    p.drawPath(polyline({{8.5, 7}, {12, 3.5}, {15.5, 7}}));
}

void drawPhone(QPainter& p, const QColor& c)
{
    p.setPen(strokePen(c));
    p.drawRoundedRect(QRectF(7, 2.5, 10, 19), 2.5, 2.5);
    p.drawLine(QPointF(10.5, 18.5), QPointF(13.5, 18.5));
}

void drawDownload(QPainter& p, const QColor& c)
{
    p.setPen(strokePen(c));
    p.drawLine(QPointF(12, 4), QPointF(12, 15));
    p.drawPath(polyline({{7.5, 10.5}, {12, 15}, {16.5, 10.5}}));
    p.drawLine(QPointF(5, 19.5), QPointF(19, 19.5));
}

// Ignores the icon colour: the cross is white on the palette's error colour, also when the icon is
// disabled.
void drawRemove(QPainter& p, const QColor&)
{
    p.setPen(Qt::NoPen);
    p.setBrush(style::palette().error);
    p.drawEllipse(QRectF(2, 2, 20, 20));
    p.setPen(strokePen(Qt::white, 2.2));
    p.drawLine(QPointF(8.5, 8.5), QPointF(15.5, 15.5));
    p.drawLine(QPointF(15.5, 8.5), QPointF(8.5, 15.5));
}

void drawWarning(QPainter& p, const QColor& c)
{
    p.setPen(strokePen(c));
    p.drawPath(polygon({{12, 3.5}, {21, 19.5}, {3, 19.5}}));
    p.drawLine(QPointF(12, 9.5), QPointF(12, 13.5));
    // The brush is set only after the triangle is drawn, so that the colour fills the dot and not
    // the triangle.
    p.setBrush(c);
    p.drawEllipse(QPointF(12, 16.6), 0.6, 0.6);
}

/// A friendly, faceless bust on a soft disc: the picture of "no avatar yet".
void drawBust(QPainter& p, const QColor& skin, const QColor& hair)
{
    p.setPen(Qt::NoPen);
    // The shoulders are a slightly darker shade of the skin, which sets them off from the head.
    // They run down to the bottom edge of the box, where the disc or the picture's border cuts
    // them.
    p.setBrush(skin.darker(108));
    QPainterPath shoulders;
    shoulders.moveTo(3.5, 24);
    shoulders.cubicTo(3.5, 17.5, 8, 15.5, 12, 15.5);
    shoulders.cubicTo(16, 15.5, 20.5, 17.5, 20.5, 24);
    shoulders.closeSubpath();
    p.drawPath(shoulders);
    p.setBrush(skin);
    p.drawEllipse(QRectF(7.3, 4.6, 9.4, 10.8));
    // The fringe comes after the head because it covers the top of it.
    p.setBrush(hair);
    QPainterPath fringe;
    fringe.moveTo(7.1, 9.4);
    fringe.cubicTo(6.6, 3.4, 17.4, 2.6, 16.9, 9.6);
    fringe.cubicTo(14.5, 7.2, 10.8, 8.6, 7.1, 9.4);
    p.drawPath(fringe);
}

/// The bust inside a disc that fills the box, cut off at the disc's edge.
void drawBustOnDisc(QPainter& p, const QBrush& disc, const QColor& skin, const QColor& hair)
{
    const QRectF box(0, 0, 24, 24);
    p.setPen(Qt::NoPen);
    p.setBrush(disc);
    p.drawEllipse(box);
    // At the bottom edge the shoulders span x = 3.5 to 20.5, where the disc has narrowed to a
    // point, so they would stick out without the clip. Saving and restoring confines the clip to
    // the bust.
    p.save();
    QPainterPath clip;
    clip.addEllipse(box);
    p.setClipPath(clip);
    drawBust(p, skin, hair);
    p.restore();
}

void drawNewAvatarBack(QPainter& p, const QColor&)
{
    QLinearGradient gradient(0, 0, 24, 24);
    gradient.setColorAt(0, QColor(0xB9, 0x9B, 0xF4));
    gradient.setColorAt(1, QColor(0x74, 0x4B, 0xD8));
    // Both whites are translucent, with alpha 200 and 120 of 255, so the gradient shows through
    // the bust.
    drawBustOnDisc(p, gradient, QColor(255, 255, 255, 200), QColor(255, 255, 255, 120));
}

void drawFigure(QPainter& p, const QColor&)
{
    drawBustOnDisc(p, style::palette().accentSoft, QColor(0xC9, 0xB8, 0xF3), QColor(0x9D, 0x82, 0xE6));
}

void drawDragAndDrop(QPainter& p, const QColor&)
{
    const style::Palette& colours = style::palette();
    QPen dashed(colours.accent, 0.45, Qt::DashLine, Qt::RoundCap);
    // Dash lengths count in pen widths: 4 and 3 at a width of 0.45 are 1.8 units of dash and 1.35
    // of gap. The round caps add half a width at each end, which leaves about 0.9 of visible gap.
    dashed.setDashPattern({4, 3});
    p.setPen(dashed);
    p.setBrush(colours.accentSoft);
    p.drawRoundedRect(QRectF(1, 1, 22, 22), 3, 3);
    // A photo card with a mountain and a sun, and an arrow dropping onto it.
    p.setPen(strokePen(colours.accent, 0.9));
    p.setBrush(Qt::white);
    p.drawRoundedRect(QRectF(6.5, 9, 11, 8.5), 1.2, 1.2);
    p.setBrush(colours.accent);
    p.setPen(Qt::NoPen);
    p.drawEllipse(QPointF(14.6, 11.6), 1, 1);
    p.drawPath(polygon({{7.3, 16.7}, {10.6, 12.6}, {13, 15.2}, {14.3, 14}, {16.7, 16.7}})); // the hills
    p.setPen(strokePen(colours.accent, 0.9));
    p.drawLine(QPointF(12, 3.6), QPointF(12, 7.2));
    // Filling a path closes it implicitly, so with the accent brush still set the open arrowhead
    // would become a solid triangle.
    p.setBrush(Qt::NoBrush);
    p.drawPath(polyline({{10.4, 5.8}, {12, 7.4}, {13.6, 5.8}}));
}

/// The welcome picture: a stylised avatar head with its live-tracking dots on a warm gradient.
void drawOnboarding(QPainter& p, const QColor&)
{
    // The lower corners lie about 19 units from the glow's centre, beyond its radius of 15. The
    // gradient carries its last colour on there, so the whole box is covered.
    QRadialGradient glow(12, 9, 15);
    glow.setColorAt(0, QColor(0xFF, 0xE3, 0xD1));
    glow.setColorAt(0.6, QColor(0xE6, 0xD9, 0xFB));
    glow.setColorAt(1, QColor(0xB9, 0x9B, 0xF4));
    p.setPen(Qt::NoPen);
    p.setBrush(glow);
    p.drawRect(QRectF(0, 0, 24, 24));
    drawBust(p, QColor(0xF4, 0xC7, 0xA8), QColor(0x4A, 0x33, 0x5E));
    p.setBrush(QColor(0x3A, 0x2A, 0x4A));
    p.drawEllipse(QPointF(10.2, 10.5), 0.55, 0.7);
    p.drawEllipse(QPointF(13.8, 10.5), 0.55, 0.7);
    p.setPen(QPen(QColor(0xB0, 0x5A, 0x5A), 0.45, Qt::SolidLine, Qt::RoundCap));
    p.setBrush(Qt::NoBrush);
    // From 200 degrees the arc sweeps 140 counter-clockwise through the bottom to 340, which makes
    // a smile.
    p.drawArc(QRectF(10.4, 11.4, 3.2, 1.9), 200 * 16, 140 * 16);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(255, 255, 255, 210));
    for (const QPointF point : {QPointF(8.2, 9.1), QPointF(15.8, 9.1), QPointF(9.1, 13.2), QPointF(14.9, 13.2),
                                QPointF(12, 14.7), QPointF(12, 8.2)})
        p.drawEllipse(point, 0.32, 0.32);
}

void drawLogo(QPainter& p, const QColor&)
{
    QLinearGradient gradient(0, 0, 24, 24);
    gradient.setColorAt(0, QColor(0x9B, 0x6B, 0xF2));
    gradient.setColorAt(1, QColor(0x5A, 0x2F, 0xC2));
    p.setPen(Qt::NoPen);
    p.setBrush(gradient);
    p.drawRoundedRect(QRectF(1, 1, 22, 22), 6.5, 6.5);
    p.setBrush(Qt::white);
    // A plum: round fruit with a leaf.
    p.drawEllipse(QRectF(6, 8, 12, 12));
    p.setBrush(QColor(0xC9, 0xF2, 0xC7));
    QPainterPath leaf;
    leaf.moveTo(12, 8.4);
    leaf.cubicTo(12.5, 5, 16, 4.2, 17.5, 4.6);
    leaf.cubicTo(16.8, 7.2, 14.5, 8.6, 12, 8.4);
    p.drawPath(leaf);
}

/// One lens of a pair of glasses, centred at `centre`: 0 round, 1 rounded square, 2 aviator, 3 cat-eye.
QPainterPath lens(int shape, QPointF centre)
{
    QPainterPath path;
    const qreal x = centre.x(), y = centre.y();
    // Each shape stays within 5.2 units to either side of its centre. Lenses centred at 6.6 and
    // 17.4 therefore end short of the middle at x = 12 and leave room for the bridge. A number
    // other than 0, 1 or 2 gives the cat-eye.
    switch (shape) {
    case 0: path.addEllipse(centre, 4.2, 4.2); break;
    case 1: path.addRoundedRect(QRectF(x - 4.6, y - 3.6, 9.2, 7.2), 1.8, 1.8); break;
    case 2:
        path.moveTo(x - 4.6, y - 3.2);
        path.lineTo(x + 4.6, y - 3.2);
        path.cubicTo(x + 5.2, y + 1.5, x + 2.5, y + 4.6, x, y + 4.4);
        path.cubicTo(x - 3.5, y + 4.2, x - 5.2, y + 0.5, x - 4.6, y - 3.2);
        break;
    default:
        path.moveTo(x - 4.8, y - 3.6);
        path.cubicTo(x - 1, y - 2.4, x + 3, y - 3.4, x + 5, y - 4.4);
        path.cubicTo(x + 5.2, y + 1, x + 3, y + 3.8, x, y + 3.8);
        path.cubicTo(x - 3.4, y + 3.8, x - 5.2, y + 0.8, x - 4.8, y - 3.6);
        break;
    }
    return path;
}

/// The catalogue's glasses: four lens shapes, each in four frames (black, tortoiseshell, gold, clear blue).
Drawing glassesDrawing(int number)
{
    return [number](QPainter& p, const QColor&) {
        static const QColor frames[] = {QColor(0x22, 0x1F, 0x2B), QColor(0x8A, 0x4B, 0x22), QColor(0xC8, 0x9B, 0x32),
                                        QColor(0x4F, 0x8F, 0xD8)};
        // The number counts through the frames first and then the shapes: 6 gives shape 1 and
        // frame 2, a gold rounded square. It must not be negative, since the remainder indexes
        // `frames`; numbers from 16 on would repeat the series.
        const int shape = (number / 4) % 4;
        const QColor frame = frames[number % 4];
        QColor glass = frame;
        // The glass is the frame's own colour at about a fifth of full opacity (50 of 255), so
        // what lies behind stays visible.
        glass.setAlpha(50);
        p.setPen(QPen(frame, shape == 2 ? 1.1 : 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.setBrush(glass);
        p.drawPath(lens(shape, {6.6, 12.5}));
        p.drawPath(lens(shape, {17.4, 12.5}).toReversed());
        p.setBrush(Qt::NoBrush);
        QPainterPath bridge;
        bridge.moveTo(10.6, 11.4);
        bridge.quadTo(12, 9.8, 13.4, 11.4);
        p.drawPath(bridge);
        p.drawLine(QPointF(2.2, 10.6), QPointF(0.8, 9.6));
        p.drawLine(QPointF(21.8, 10.6), QPointF(23.2, 9.6));
    };
}

void drawNoGlasses(QPainter& p, const QColor&)
{
    const QColor grey(0x9A, 0x96, 0xA8);
    p.setPen(strokePen(grey, 1.4));
    p.setBrush(Qt::NoBrush);
    p.drawPath(lens(0, {6.6, 12.5}));
    p.drawPath(lens(0, {17.4, 12.5}));
    p.drawLine(QPointF(10.6, 11.8), QPointF(13.4, 11.8));
    // The strike needs its own pen and comes last, so that it crosses over the grey outlines.
    p.setPen(strokePen(QColor(0xE5, 0x48, 0x4D), 1.8));
    p.drawLine(QPointF(4, 20), QPointF(20, 5));
}

struct Entry {
    Drawing draw;
    bool picture; ///< drawn in its own colours rather than in the icon colour
};

const std::map<QString, Entry>& drawings()
{
    static const std::map<QString, Entry> table{
        {"addIcon", {drawPlus, false}},
        {"editIcon", {drawPencil, false}},
        {"logoutIcon", {drawLogout, false}},
        {"arIcon", {drawCamera, false}},
        {"micIcon", {drawMicrophone, false}},
        {"videoEnabledIcon", {drawCamera, false}},
        {"videoDisabledIcon", {switchedOff(drawCamera), false}},
        {"audioEnabledIcon", {drawMicrophone, false}},
        {"audioDisabledIcon", {switchedOff(drawMicrophone), false}},
        {"close", {drawClose, false}},
        {"reset", {drawReset, false}},
        {"share", {drawShare, false}},
        {"phone", {drawPhone, false}},
        {"download", {drawDownload, false}},
        {"warning", {drawWarning, false}},
        {"remove", {drawRemove, true}},
        {"newAvatarBack", {drawNewAvatarBack, true}},
        {"figure", {drawFigure, true}},
        {"dragAndDrop", {drawDragAndDrop, true}},
        {"testImageOnboarding", {drawOnboarding, true}},
        {"logo", {drawLogo, true}},
        {"AppIcon", {drawLogo, true}},
        {"no_glasses", {drawNoGlasses, true}},
    };
    static const std::map<QString, Entry> all = [] {
        // The glasses are added to a copy, because `table` is const. `table` must stay declared
        // before `all`, whose initializer reads it.
        std::map<QString, Entry> withGlasses = table;
        // The names are padded to two digits: 7 becomes "glasses07" and 12 becomes "glasses12".
        for (int n = 0; n <= 15; ++n)
            withGlasses[QString("glasses%1").arg(n, 2, 10, QChar('0'))] = {glassesDrawing(n), true};
        return withGlasses;
    }();
    return all;
}

// Keeps only a name and a colour and draws on request, so no pixels of one size are ever stretched
// to another.
class VectorIconEngine : public QIconEngine {
public:
    VectorIconEngine(QString name, QColor colour) : name_(std::move(name)), colour_(colour) {}

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State) override
    {
        QColor colour = colour_.isValid() ? colour_ : style::palette().text;
        // The alpha is replaced, not multiplied, so a translucent icon colour also ends at 0.35.
        // Drawings that ignore the icon colour look the same when disabled.
        if (mode == QIcon::Disabled)
            colour.setAlphaF(0.35);
        // The qualifier is needed because the member `paint` hides the namespace's function of
        // that name.
        images::paint(*painter, name_, rect, colour);
    }
    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override
    {
        return scaledPixmap(size, mode, state, 1);
    }
    QPixmap scaledPixmap(const QSize& size, QIcon::Mode mode, QIcon::State state, qreal scale) override
    {
        // The pixmap is made in device pixels: 24 x 24 at scale 2 gives 48 x 48.
        QPixmap pixmap(size * scale);
        pixmap.fill(Qt::transparent);
        {
            QPainter painter(&pixmap);
            paint(&painter, QRect(QPoint(), size * scale), mode, state);
        }
        // The ratio is set only after painting. Set earlier, it would make the painter scale by it
        // as well, and a drawing already sized in device pixels would come out too large.
        pixmap.setDevicePixelRatio(scale);
        return pixmap;
    }
    // QIcon calls this when a shared icon needs its own engine; the caller owns the copy.
    QIconEngine* clone() const override { return new VectorIconEngine(name_, colour_); }
    QString key() const override { return QStringLiteral("plumora-vector"); }

private:
    QString name_;
    QColor colour_;
};

} // namespace

bool has(const QString& name)
{
    return drawings().count(name) != 0;
}

void paint(QPainter& painter, const QString& name, const QRectF& rect, QColor colour)
{
    const auto found = drawings().find(name);
    // An empty rectangle is turned away here too, as it would give a scale of zero or less.
    if (found == drawings().end() || rect.isEmpty())
        return;
    if (!colour.isValid())
        colour = style::palette().text;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // Icons keep their proportions, centred in the rectangle.
    const qreal side = std::min(rect.width(), rect.height());
    // Only the onboarding picture is stretched over the whole rectangle. The others get a centred
    // square: a rectangle of 100 x 40 at the origin gives a side of 40 starting at x = 30, and a
    // scale of 40 / 24.
    const bool fill = found->second.picture && name == "testImageOnboarding";
    const QRectF box = fill ? rect : QRectF(rect.center() - QPointF(side, side) / 2, QSizeF(side, side));
    // The move comes before the scaling, so that the offset counts in the caller's units and not
    // in box units.
    painter.translate(box.topLeft());
    painter.scale(box.width() / 24, box.height() / 24);
    found->second.draw(painter, colour);
    painter.restore();
}

QImage image(const QString& name, QSize size, qreal scale, QColor colour)
{
    if (!has(name) || size.isEmpty())
        return {};
    QImage picture(size * scale, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds undefined pixels, so it has to be cleared before anything is drawn over
    // it.
    picture.fill(Qt::transparent);
    {
        // The inner block ends the painter before the picture is changed further and returned. The
        // rectangle is in device pixels, as the ratio is still 1 at this point.
        QPainter painter(&picture);
        paint(painter, name, QRectF(QPointF(), QSizeF(size * scale)), colour);
    }
    picture.setDevicePixelRatio(scale);
    return picture;
}

QIcon icon(const QString& name, QColor colour)
{
    if (!has(name))
        return {};
    // The icon takes ownership of the engine.
    return QIcon(new VectorIconEngine(name, colour));
}

} // namespace plumora::images
