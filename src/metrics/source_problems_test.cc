#include "metrics/source_problems.h"

#include <gtest/gtest.h>

namespace dravel {
namespace {

TEST(SourceProblemsTest, NamesTheFirstFailingDirectoryUntilItIsReachedOrNoLongerScanned) {
  // Whatever earlier tests left drops out after two passes without a report.
  noteSourcePassBegun();
  noteSourcePassBegun();
  EXPECT_EQ(sourceProblem(), "");
  noteSourceUnreachable("/srv/b", "mkdir /srv/b: Permission denied");
  noteSourceUnreachable("/srv/a", "open /srv/a: Permission denied");
  noteSourceUnreachable("/srv/c", "open /srv/c: Permission denied");
  EXPECT_EQ(sourceProblem(),
            "source directory /srv/a cannot be listed or created: open /srv/a: Permission denied "
            "(and 2 more)");
  noteSourceReachable("/srv/a");
  noteSourcePassBegun();
  // The next pass reports b again but no longer scans c.
  noteSourceUnreachable("/srv/b", "mkdir /srv/b: Permission denied");
  EXPECT_EQ(sourceProblem(),
            "source directory /srv/b cannot be listed or created: mkdir /srv/b: Permission denied "
            "(and 1 more)");
  noteSourcePassBegun();
  EXPECT_EQ(sourceProblem(),
            "source directory /srv/b cannot be listed or created: mkdir /srv/b: Permission denied");
  noteSourcePassBegun();
  EXPECT_EQ(sourceProblem(), "");
}

}  // namespace
}  // namespace dravel
