// Whether a browser took a page: what the desktop's opener answers, run as a stand-in on the search path.

#include "NetworkTestSupport.h"

#include "network/Browser.h"

#include <QElapsedTimer>
#include <QFile>
#include <gtest/gtest.h>

#include <optional>

namespace plumora {
namespace {

using testing_support::waitFor;

/// Puts an `xdg-open` that runs `script` (none when empty) first on the search path, for as long as it lives.
class StandInOpener {
public:
    explicit StandInOpener(const std::string& script) : path_(qgetenv("PATH"))
    {
        if (!script.empty()) {
            const std::string program = folder_ / "xdg-open";
            test_support::writeFile(program, "#!/bin/sh\n" + script + "\n");
            QFile::setPermissions(QString::fromStdString(program), QFile::ReadOwner | QFile::ExeOwner);
        }
        // Without a stand-in, the search path names only the empty folder: there is no opener at all.
        qputenv("PATH", QByteArray::fromStdString(folder_.path()) + (script.empty() ? "" : ":" + path_));
    }
    ~StandInOpener() { qputenv("PATH", path_); }

private:
    test_support::TemporaryDirectory folder_;
    QByteArray path_;
};

TEST(Browser, ReportsWhetherTheOpenerFoundOne)
{
    const struct {
        const char* what;
        std::string script;
        bool opened;
    } cases[] = {
        {"opened and ended", "exit 0", true},
        {"no browser set up", "echo 'no method available' >&2; exit 3", false},
        {"a browser kept in the foreground", "sleep 5", true},
        {"no opener installed", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const StandInOpener opener(c.script);
        int answers = 0;
        std::optional<bool> opened;
        openInBrowser(QUrl("http://127.0.0.1:8765/accounts/register/?next=a%20b"), [&](bool tookPage) {
            ++answers;
            opened = tookPage;
        });
        EXPECT_FALSE(opened) << "the answer comes from the event loop";
        ASSERT_TRUE(waitFor([&] { return opened.has_value(); }, 10'000));
        EXPECT_EQ(*opened, c.opened);
        QElapsedTimer more;
        more.start();
        while (more.elapsed() < 200)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        EXPECT_EQ(answers, 1);
    }
}

} // namespace
} // namespace plumora
