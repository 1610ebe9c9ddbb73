// Closing the main window ends the program at once with status 0, wherever
// it stands: in the event loop, in a message box, the help box, the file
// dialog, or endgrf's dispatch. What the program wrote to stdio is kept.
#include "runproc.h"
#include "tmpdir.h"

#include <gtest/gtest.h>

TEST(KitClose, EndsProcessWithStatusZeroWherever)
{
    for (const char *where : {"loop", "quit", "event", "message", "help", "file", "endgrf"}) {
        SCOPED_TRACE(where);
        TmpDir tmp;
        ProcResult r = runproc(CLOSEPROG, {where, tmp.file("data.txt")}, tmp.path,
                               {"QT_QPA_PLATFORM=offscreen"}, 30);
        EXPECT_FALSE(r.timedout);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "before");
        EXPECT_EQ(tmp.read("data.txt"), "data line\n");
    }
}
