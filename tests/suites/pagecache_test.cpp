// Direct I/O that is really direct: as root, on loop-mounted ext4, xfs and
// btrfs, each rawblock action runs on a freshly mounted filesystem and the
// kernel is asked, not the probe, which way the data went: the folios of
// the file it dirtied during the run (its writeback tracepoint, for that
// file alone) and the pages of the file cached after it (mincore).  A
// direct transfer dirties none and leaves none.  btrfs writes a file that has data
// checksums through the page cache on newer kernels and then keeps or drops
// the pages, from run to run; so there a write is classified and stated,
// and the direct path is proved on a file without checksums (NOCOW, which
// btrfs writes in place).
#include <gtest/gtest.h>

#include <linux/fs.h>
#include <sys/ioctl.h>

#include "child.h"
#include "lines.h"
#include "mounts.h"
#include "pagecache.h"

using namespace probes_test;

namespace {

struct Fs {
	const char *name;
	const char *type;
	bool nocow;       // the file is made NOCOW while empty
	bool writes_vary; // writes may go through the cache, from run to run
};

std::ostream &operator<<(std::ostream &os, const Fs &f)
{
	return os << f.name;
}

class PageCache : public ::testing::TestWithParam<Fs> {
protected:
	ScratchDir scratch;
};

// The way a run took, from what the kernel did to the file's pages.
const char *path_of(long dirtied, long cached)
{
	if (cached > 0)
		return "through the cache, kept";
	return dirtied > 0 ? "through the cache, dropped" : "direct";
}

// 16 blocks of 64 KiB, aligned for every sector and page size: written,
// read back, written and read back at blocks 16-31, and read as a hole at
// blocks 32-47.  A buffered write and a buffered read of the file
// afterwards show that both counts see pages.
TEST_P(PageCache, EachActionIsDirect)
{
	const Fs &param = GetParam();
	MOUNT_OR_SKIP(fs, param.type);
	const std::string file = fs.dir() + "/f";
	write_file(file, "");
	if (param.nocow) {
		ASSERT_TRUE(make_nocow(file)) << "FS_IOC_SETFLAGS FS_NOCOW_FL: " << strerror(errno);
	}
	DirtiedFolios dirtied;
	if (!dirtied.start(file.c_str()))
		GTEST_SKIP() << "cannot count the folios a run dirties: " << dirtied.why();
	ASSERT_EQ(dirtied.stop(), 0) << dirtied.why();

	const struct {
		const char *action;
		const char *seek;
		bool writes;
	} steps[] = {{"write", "0", true},
		     {"read", "0", false},
		     {"rdwr", "16", true},
		     {"readhole", "32", false}};
	for (const auto &[action, seek, writes] : steps) {
		if (std::string(action) == "readhole") {
			ASSERT_EQ(truncate(file.c_str(), 48 * 65536), 0);
		}
		ASSERT_TRUE(fs.mount_again()) << fs.why();
		ASSERT_TRUE(dirtied.start(file.c_str())) << dirtied.why();
		Options opt;
		opt.cwd = fs.dir();
		Result r = run(RAWBLOCK, "rawblock", {action, "f", seek, "16", "65536"}, opt);
		const long d = dirtied.stop();
		const long cached = cached_pages(file.c_str());
		ASSERT_GE(d, 0) << dirtied.why();
		const char *way = path_of(d, cached);
		printf("%s %s: %s (%ld folios dirtied, %ld pages cached)\n", param.name, action,
		       way, d, cached);
		EXPECT_EQ(r.out, rb_progress("f", 16, 65536) + "PASS\n") << action;
		if (writes && param.writes_vary) {
			// Whichever way the kernel took: a page cached after a
			// write was dirtied by it (some folio was).
			EXPECT_TRUE(cached == 0 || d > 0) << action << ": " << way;
		} else {
			EXPECT_EQ(d, 0) << action << " dirtied folios of the file";
			EXPECT_EQ(cached, 0) << action << " left pages of the file cached";
		}
	}

	ASSERT_TRUE(fs.mount_again()) << fs.why();
	ASSERT_TRUE(dirtied.start(file.c_str())) << dirtied.why();
	const std::string block(65536, '\x5a');
	{
		int fd = open(file.c_str(), O_WRONLY);
		ASSERT_GE(fd, 0);
		EXPECT_EQ(pwrite(fd, block.data(), block.size(), 16 * 65536),
			  static_cast<ssize_t>(block.size()));
		close(fd);
	}
	EXPECT_GT(dirtied.stop(), 0) << "a buffered write: " << dirtied.why();
	ASSERT_TRUE(fs.mount_again()) << fs.why();
	EXPECT_EQ(read_file(file).size(), 48u * 65536);
	EXPECT_GT(cached_pages(file.c_str()), 0) << "a buffered read";
}

INSTANTIATE_TEST_SUITE_P(Fs, PageCache,
			 ::testing::Values(Fs{"ext4", "ext4", false, false},
					   Fs{"xfs", "xfs", false, false},
					   Fs{"btrfs", "btrfs", false, true},
					   Fs{"btrfs_nocow", "btrfs", true, false}),
			 [](const auto &p) { return std::string(p.param.name); });

} // namespace
