// Direct I/O that is really direct: as root, on loop-mounted ext4, xfs and
// btrfs, each rawblock action run on a freshly mounted filesystem leaves no
// page of its file in the page cache.  The kernel is asked (mincore over a
// shared mapping of the file), not the probe.  (btrfs writes a file with
// data checksums through the page cache and drops the pages afterwards,
// which a count after the run cannot see.)
#include <gtest/gtest.h>

#include "child.h"
#include "lines.h"
#include "mounts.h"
#include "pagecache.h"

using namespace probes_test;

namespace {

class PageCache : public ::testing::TestWithParam<const char *> {
protected:
	ScratchDir scratch;
};

// 16 blocks of 64 KiB, aligned for every sector and page size: written,
// read back, written and read back at blocks 16-31, and read as a hole at
// blocks 32-47.  A buffered read of the file afterwards shows that the
// count sees cached pages at all.
TEST_P(PageCache, NoActionLeavesAPageCached)
{
	MOUNT_OR_SKIP(fs, GetParam());
	const std::string file = fs.dir() + "/f";
	const struct {
		const char *action;
		const char *seek;
	} steps[] = {{"write", "0"}, {"read", "0"}, {"rdwr", "16"}, {"readhole", "32"}};
	for (const auto &[action, seek] : steps) {
		if (std::string(action) == "readhole") {
			ASSERT_EQ(truncate(file.c_str(), 48 * 65536), 0);
		}
		ASSERT_TRUE(fs.mount_again()) << fs.why();
		Options opt;
		opt.cwd = fs.dir();
		Result r = run(RAWBLOCK, "rawblock", {action, "f", seek, "16", "65536"}, opt);
		EXPECT_EQ(r.out, rb_progress("f", 16, 65536) + "PASS\n") << action;
		EXPECT_EQ(cached_pages(file.c_str()), 0) << action;
	}
	EXPECT_EQ(read_file(file).size(), 48u * 65536);
	EXPECT_GT(cached_pages(file.c_str()), 0);
}

INSTANTIATE_TEST_SUITE_P(Fs, PageCache, ::testing::Values("ext4", "xfs", "btrfs"),
			 [](const auto &p) { return std::string(p.param); });

} // namespace
