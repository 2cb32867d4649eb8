#include "Pictures.h"

#include "screens/CustomizationViews.h"
#include "widgets/ItemAnimationView.h"

#include <QVariantAnimation>
#include <gtest/gtest.h>

using namespace plumora;

namespace {

const QColor selection(255, 204, 0);

/// A freshly selected cell, whose disc has just begun its pop.
void select(AvatarCustomizationItemCell& cell)
{
    cell.setItem(CustomizationEmotion("Smile", "smile", std::nullopt, "🙂", std::nullopt));
    cell.setSelectionColor(selection);
    cell.setSelected(true);
}

} // namespace

TEST(GalleryPicture, ShowsASelectedCellAtRestHoweverFarItsPopHasPlayed)
{
    // The pop stands where a quick machine and where a slow one would have it when the picture is taken.
    AvatarCustomizationItemCell early, late;
    select(early);
    select(late);
    auto* pop = late.emojiBackground()->findChild<QVariantAnimation*>(ItemAnimationView::animationKey);
    ASSERT_NE(pop, nullptr);
    pop->setCurrentTime(250);

    const QImage first = gallery::picture(early);
    const QImage second = gallery::picture(late);
    EXPECT_TRUE(first == second);
    for (const AvatarCustomizationItemCell* cell : {&early, &late}) {
        EXPECT_EQ(cell->emojiBackground()->runningAnimation(), nullptr);
        EXPECT_EQ(cell->emojiBackground()->scale(), 1.0);
    }
    // At rest the disc reaches beyond the 38-point picture: a ring in the selection colour below it.
    EXPECT_EQ(first.pixelColor(early.width() / 2, early.height() / 2 + 21), selection);
}
