/*
 * Checks the shared widgets and drawing helpers: rounding, colours and image scaling, cropping and
 * fading views, named pictures, the tracking error row, the pop animation, file drops, and the
 * avatar view. Most tests set a value and read back the computed result without waiting. The
 * avatar view tests need an exposed window and compare frame counts before and after a change, so
 * the order of their steps matters.
 */
#include "widgets/AvatarView.h"
#include "widgets/DNDView.h"
#include "widgets/Images.h"
#include "widgets/ItemAnimationView.h"
#include "widgets/TrackingErrorView.h"
#include "widgets/ViewExtensions.h"
#include "widgets/Views.h"

#include "scene/Geometry.h"
#include "scene/Material.h"
#include "scene/Scene.h"

#include <test_support/Files.h>

#include <QLabel>
#include <QMimeData>
#include <QPainter>
#include <QToolButton>
#include <QtTest/QTest>
#include <gtest/gtest.h>

#include <algorithm>

using namespace plumora;

TEST(ViewExtensions, CornerRadiusIsCutToHundredthsAndNeverNegative)
{
    // The value is cut, not rounded, and the sign is dropped: 12.345 gives 12.34, and -0.019 is
    // 1.9 hundredths, which leaves 0.01.
    EXPECT_DOUBLE_EQ(cornerRadiusFor(12.345), 12.34);
    EXPECT_DOUBLE_EQ(cornerRadiusFor(-3), 3);
    EXPECT_DOUBLE_EQ(cornerRadiusFor(-0.019), 0.01);
    QWidget view;
    setCornerRadius(&view, 7.999);
    EXPECT_DOUBLE_EQ(cornerRadius(&view), 7.99);
}

TEST(ViewExtensions, ColourFromHexIgnoresHigherBits)
{
    // Only the low 24 bits name the colour: EA is 234, 6E is 110 and 22 is 34. The result is
    // opaque.
    const QColor colour = colorWithHex(0xFFEA6E22);
    EXPECT_EQ(colour.red(), 234);
    EXPECT_EQ(colour.green(), 110);
    EXPECT_EQ(colour.blue(), 34);
    EXPECT_EQ(colour.alpha(), 255);
}

TEST(ViewExtensions, TintKeepsAlphaAndResizeStretches)
{
    QImage source(4, 2, QImage::Format_ARGB32);
    source.fill(Qt::transparent);
    source.setPixelColor(0, 0, QColor(10, 200, 30, 255));
    // The tint replaces the colour but takes its alpha from the source: the one opaque pixel turns
    // pure red, and its clear neighbour stays clear.
    const QImage tint = tinted(source, QColor(255, 0, 0));
    EXPECT_EQ(tint.pixelColor(0, 0), QColor(255, 0, 0));
    EXPECT_EQ(tint.pixelColor(1, 0).alpha(), 0);

    QImage wide(400, 200, QImage::Format_RGB32);
    wide.fill(Qt::white);
    // Both sides are cut to whole pixels, so 100.9 by 100.2 becomes 100 by 100. The 2:1 source is
    // stretched into the square, not cropped.
    const auto square = resized(wide, QSizeF(100.9, 100.2));
    ASSERT_TRUE(square);
    EXPECT_EQ(square->size(), QSize(100, 100));
    EXPECT_FALSE(resized(QImage(), QSizeF(10, 10)));
    // A width of 0.5 is cut to 0, and a size without area gives no image, just as a null source
    // does.
    EXPECT_FALSE(resized(wide, QSizeF(0.5, 10)));
}

TEST(ViewExtensions, SubviewsAreAddedInOrderAndAllRemoved)
{
    QWidget view;
    auto* a = new QWidget;
    auto* b = new QWidget;
    auto* c = new QWidget;
    addSubviews(&view, {a, b, c});
    // findChildren() lists children in the order they were added, so comparing the lists checks
    // the order as well as the membership.
    ASSERT_EQ(view.findChildren<QWidget*>(Qt::FindDirectChildrenOnly), (QList<QWidget*>{a, b, c}));
    removeSubviews(&view);
    EXPECT_TRUE(view.findChildren<QWidget*>(Qt::FindDirectChildrenOnly).isEmpty());
}

TEST(Views, FillImageViewCropsTheLongerSideAroundTheCentre)
{
    FillImageView view;
    view.resize(100, 100);
    QImage wide(400, 200, QImage::Format_RGB32);
    view.setImage(wide);
    // A square view can show 200 of the 400 columns at full height, so (400 - 200) / 2 = 100 are
    // cut off on each side.
    EXPECT_EQ(view.sourceRect(), QRectF(100, 0, 200, 200));
    view.resize(100, 50);
    // At 100 by 50 the view has the image's own 2:1 shape, so nothing is cropped.
    EXPECT_EQ(view.sourceRect(), QRectF(0, 0, 400, 200));
}

TEST(Views, FadeIsBuiltFromTheWidthAtInstallTime)
{
    FadingScrollView view;
    view.resize(200, 60);
    view.installFadeMask();
    // The fade is 20 pixels at each end: 20 / 200 = 0.1 here, and 20 / 400 = 0.05 after the second
    // install.
    EXPECT_EQ(view.gradientLocations(), (std::array<double, 4>{0, 0.1, 0.9, 1}));
    view.resize(400, 60);
    // Resizing alone leaves the stops as they were; whoever changes the width must install the
    // mask again.
    EXPECT_EQ(view.gradientLocations(), (std::array<double, 4>{0, 0.1, 0.9, 1}));
    view.installFadeMask();
    EXPECT_EQ(view.gradientLocations(), (std::array<double, 4>{0, 0.05, 0.95, 1}));
}

TEST(Images, EveryNamedPictureDrawsSomethingAtHighScale)
{
    for (const char* name :
         {"addIcon", "editIcon", "logoutIcon", "arIcon", "micIcon", "newAvatarBack", "dragAndDrop", "figure",
          "testImageOnboarding", "close", "reset", "share", "phone", "download", "remove", "warning", "logo"}) {
        // A size of 24 at scale 2 gives 48 pixels a side.
        const QImage picture = images::image(name, QSize(24, 24), 2);
        ASSERT_EQ(picture.size(), QSize(48, 48)) << name;
        int opaque = 0;
        for (int y = 0; y < picture.height(); ++y)
            for (int x = 0; x < picture.width(); ++x)
                opaque += picture.pixelColor(x, y).alpha() > 0;
        // More than 20 of the 2304 pixels must have some alpha, which a blank picture would fail.
        EXPECT_GT(opaque, 20) << name;
    }
    // An unknown name gives a null image or icon, not a placeholder.
    EXPECT_TRUE(images::image("noSuchPicture", QSize(24, 24)).isNull());
    EXPECT_TRUE(images::icon("noSuchPicture").isNull());
}

TEST(TrackingErrorView, ShowsWarningsAndErrorsAndHidesWithoutOne)
{
    QWidget window;
    auto* row = new TrackingErrorView(&window);
    // A child counts as visible only when its window is shown, so the window is opened first. The
    // row still starts hidden, as it has no error.
    window.show();
    EXPECT_EQ(row->type(), TrackingErrorType::video);
    EXPECT_FALSE(row->isVisible());
    row->setError(TrackingError{false, "To enable head tracking please select a camera in the Camera menu."});
    EXPECT_TRUE(row->isVisible());
    EXPECT_EQ(row->titleLabel()->text(), "Warning");
    EXPECT_EQ(row->warningLabel()->text(), "To enable head tracking please select a camera in the Camera menu.");
    // The flag alone picks the title, and an empty message is shown as it is.
    row->setError(TrackingError{true, ""});
    EXPECT_EQ(row->titleLabel()->text(), "Error");
    EXPECT_EQ(row->warningLabel()->text(), "");
    row->setError(std::nullopt);
    EXPECT_FALSE(row->isVisible());
    // Clearing the error hides the row but leaves its last title in place.
    EXPECT_EQ(row->titleLabel()->text(), "Error");

    row->setError(TrackingError{false, "hint"});
    QEvent enter(QEvent::Enter), leave(QEvent::Leave);
    // sendEvent() delivers at once, so hovering can be checked without a real pointer or a wait.
    QApplication::sendEvent(row->imageView(), &enter);
    EXPECT_TRUE(row->errorView()->isVisible());
    QApplication::sendEvent(row->imageView(), &leave);
    EXPECT_FALSE(row->errorView()->isVisible());
}

TEST(ItemAnimationView, PopStartsLargeAndIsReplacedByTheNextOne)
{
    ItemAnimationView disc;
    EXPECT_EQ(disc.runningAnimation(), nullptr);
    disc.animate();
    const QVariantAnimation* first = disc.runningAnimation();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->objectName(), ItemAnimationView::animationKey);
    EXPECT_NEAR(first->startValue().toDouble(), 3.14159265, 1e-6);
    EXPECT_DOUBLE_EQ(first->endValue().toDouble(), 1.0);
    // Large at the start, below its size on the spring's way back, at rest at the end.
    EXPECT_NEAR(disc.scale(), 3.14159265, 1e-6);
    // Stepping the animation by hand makes the test independent of the clock; the getter returns a
    // const pointer, hence the cast.
    auto* pop = const_cast<QVariantAnimation*>(first);
    pop->setCurrentTime(50);
    EXPECT_GT(disc.scale(), 1.5);
    double smallest = disc.scale();
    for (int time = 0; time <= pop->duration(); time += 10) {
        pop->setCurrentTime(time);
        smallest = std::min(smallest, disc.scale());
    }
    EXPECT_LT(smallest, 0.9);
    EXPECT_NEAR(disc.scale(), 1.0, 0.05);
    disc.animate();
    EXPECT_NE(disc.runningAnimation(), first);
}

namespace {

// Makes the protected dropEvent() callable from a test and records what the base class reports
// back: the accepted files and how often the drag state changed.
class RecordingDropView : public DNDView {
public:
    QList<QUrl> dropped;
    int stateChanges = 0;
    void drop(QDropEvent* event) { dropEvent(event); }

protected:
    void handleDroppedURLs(const QList<QUrl>& urls, QPointF) override { dropped = urls; }
    void dragStateChanged() override { ++stateChanges; }
};

} // namespace

TEST(DNDView, OnlyImageFilesPassTheFilterInPasteboardOrder)
{
    const test_support::TemporaryDirectory folder;
    QImage picture(8, 8, QImage::Format_RGB32);
    picture.fill(Qt::red);
    ASSERT_TRUE(picture.save(QString::fromStdString(folder / "a.png")));
    ASSERT_TRUE(picture.save(QString::fromStdString(folder / "b.jpg")));
    test_support::writeFile(folder / "notes.txt", "not a picture");
    // The suffix promises a picture but the content is text. The filter must turn it down, so a
    // check of the file name alone would not pass.
    test_support::writeFile(folder / "fake.png", "not a picture either");

    RecordingDropView view;
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(QString::fromStdString(folder / "notes.txt")),
                  QUrl::fromLocalFile(QString::fromStdString(folder / "b.jpg")),
                  QUrl::fromLocalFile(QString::fromStdString(folder / "fake.png")),
                  QUrl::fromLocalFile(QString::fromStdString(folder / "a.png"))});
    // The list holds b.jpg before a.png, so a result sorted by name would fail the checks below.
    const auto accepted = view.acceptedURLs(&data);
    ASSERT_EQ(accepted.size(), 2);
    EXPECT_TRUE(accepted[0].path().endsWith("b.jpg"));
    EXPECT_TRUE(accepted[1].path().endsWith("a.png"));

    QMimeData text;
    text.setUrls({QUrl::fromLocalFile(QString::fromStdString(folder / "notes.txt"))});
    EXPECT_FALSE(view.shouldAllowDrag(&text));

    // The event keeps only a pointer to the data, so the data must outlive it. The drop comes with
    // no drag-enter before it and still has to report one state change.
    QDropEvent drop(QPointF(3, 4), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    view.drop(&drop);
    EXPECT_EQ(view.dropped, accepted);
    EXPECT_FALSE(view.isReceivingDrag());
    EXPECT_EQ(view.stateChanges, 1);
}

// The view draws only what can be seen and has changed: a second step of a scene that stands still draws nothing,
// a moved node, a new size or a new material value draws again, and a hidden, transparent or minimized view draws
// nothing, however much the scene moves.
TEST(AvatarView, DrawsOnlyAChangedSceneThatCanBeSeen)
{
    const auto viewer = SCN3DAvatarViewer::make({0, 0, 160, 120});
    auto quad = scene::Node::make("quad");
    quad->geometry = scene::Geometry::plane(0.3f, 0.3f);
    auto material = std::make_shared<scene::Material>();
    material->lightingModel = scene::LightingModel::constant;
    quad->geometry->materials.push_back(material);
    viewer->sceneView.scene->rootNode()->addChild(quad);
    QWidget window;
    window.resize(160, 120);
    auto* view = new AvatarView(viewer, &window);
    view->resize(160, 120);
    window.show();
    // The view draws only when it can be seen, so nothing can be counted before the window system
    // has exposed the window.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    // Asks for a frame and then completes it, so that the count can be read straight afterwards.
    const auto draw = [view] {
        view->renderNow();
        view->finishFrame();
    };

    draw();
    const int first = view->framesDrawn();
    // Showing the window may already have drawn, so the starting count is open and the later
    // checks are relative to it.
    EXPECT_GE(first, 1);
    draw();
    EXPECT_EQ(view->framesDrawn(), first) << "nothing changed";
    quad->setPosition({0.01f, 0, 0});
    draw();
    EXPECT_EQ(view->framesDrawn(), first + 1) << "a node moved";
    material->setValue("tint", {1, 0, 0, 1});
    draw();
    EXPECT_EQ(view->framesDrawn(), first + 2) << "a material value changed";
    view->resize(120, 90);
    // There is no renderNow() here: the resize has to start the frame by itself, and this call
    // only completes it.
    view->finishFrame();
    EXPECT_EQ(view->framesDrawn(), first + 3) << "a new size";
    // The frame is in device pixels: at a ratio of 2, a view of 120 by 90 gives 240 by 180.
    EXPECT_EQ(view->lastFrame().size(), QSize(120, 90) * view->devicePixelRatioF());

    view->setAlpha(0);
    quad->setPosition({0.02f, 0, 0});
    draw();
    EXPECT_EQ(view->framesDrawn(), first + 3) << "transparent";
    view->setAlpha(1);
    // The node moved while the view was transparent. That change must not be lost, so the first
    // draw after the alpha returns adds a frame.
    draw();
    EXPECT_EQ(view->framesDrawn(), first + 4);

    view->hide();
    quad->setPosition({0.03f, 0, 0});
    draw();
    EXPECT_EQ(view->framesDrawn(), first + 4) << "hidden";
    // The view is shown again first, so that the minimized window is the only thing left to
    // prevent drawing.
    view->show();
    window.showMinimized();
    QTest::qWait(50);
    ASSERT_TRUE(window.isMinimized());
    draw();
    EXPECT_EQ(view->framesDrawn(), first + 4) << "minimized";
    window.showNormal();
    QTest::qWait(50);
    // The move made while hidden is still waiting, and it accounts for this one extra frame.
    draw();
    EXPECT_EQ(view->framesDrawn(), first + 5) << "shown again, the moved node is drawn";
}

// While the call's frames bring the view's part, the view paints that part and draws nothing of its own, however
// much the scene moves; once they stop for longer than their gaps, it draws its own again. Hidden, it asks for none.
TEST(AvatarView, ShowsItsPartOfTheCallsFramesInsteadOfDrawing)
{
    const auto viewer = SCN3DAvatarViewer::make({0, 0, 160, 120});
    auto quad = scene::Node::make("quad");
    quad->geometry = scene::Geometry::plane(0.3f, 0.3f);
    quad->geometry->materials.push_back(std::make_shared<scene::Material>());
    viewer->sceneView.scene->rootNode()->addChild(quad);
    QWidget window;
    window.resize(160, 120);
    auto* view = new AvatarView(viewer, &window);
    view->resize(160, 120);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    view->renderNow();
    view->finishFrame();
    const int drawn = view->framesDrawn();
    // The viewer's callback is set while the view can be seen; whoever has call frames can test it
    // to learn whether they are wanted.
    ASSERT_TRUE(viewer->showsCallFrames);

    // A call frame whose part is green and the rest red: the view paints green only.
    auto call = std::make_shared<scene::Image>();
    call->width = 720, call->height = 480;
    // Four bytes a pixel, row by row, so pixel (x, y) starts at (y * 720 + x) * 4.
    call->rgba.resize(720 * 480 * 4);
    for (int y = 0; y < 480; ++y)
        for (int x = 0; x < 720; ++x) {
            std::uint8_t* p = &call->rgba[static_cast<size_t>((y * 720 + x) * 4)];
            // Columns 40 to 679 are green, exactly the 640 by 480 part named below. Part and view
            // are both 4:3, so the green fills the view to its edges.
            const bool inside = x >= 40 && x < 680;
            p[0] = inside ? 0 : 255, p[1] = inside ? 255 : 0, p[2] = 0, p[3] = 255;
        }
    viewer->showsCallFrames(call, Rect{40, 0, 640, 480});
    EXPECT_TRUE(view->showsCallFrames());
    const QImage painted = view->grab().toImage();
    // Two points near opposite corners and the centre: red at either corner would mean that the
    // part was cut out wrongly.
    for (const QPoint at : {QPoint(1, 1), QPoint(80, 60), QPoint(158, 118)})
        EXPECT_EQ(painted.pixelColor(at), QColor(0, 255, 0)) << at.x();
    // This move would normally cost a frame, but the count must stay the same while call frames
    // are shown.
    quad->setPosition({0.05f, 0, 0});
    view->renderNow();
    view->finishFrame();
    EXPECT_EQ(view->framesDrawn(), drawn);

    // With no new call frame for 600 ms the view has to fall back to its own drawing, and the
    // waiting move then adds one frame.
    QTest::qWait(600);
    EXPECT_FALSE(view->showsCallFrames());
    view->renderNow();
    view->finishFrame();
    EXPECT_EQ(view->framesDrawn(), drawn + 1);

    // Hiding must clear the callback, so that the sender stops preparing frames nobody sees.
    view->hide();
    EXPECT_FALSE(viewer->showsCallFrames);
}
