// The calls whose answer depends on the kernel, on whatever filesystem holds
// TMPDIR (the guests run this on each filesystem they mount) and, as root,
// on the filesystems mounts.h mounts.  Every expectation is asked of the
// kernel at run time: the same open or transfer made here first, the
// file's st_blksize, the page size, the folios a call dirtied in its own
// file and the pages it left cached.  A probe's line or status that is
// not the kernel's answer fails; so does a transfer that is not direct
// where the README says it is (ext4, xfs, a btrfs NOCOW file; a btrfs
// read).  Which way a transfer took is recorded as the property "class".
#include <gtest/gtest.h>

#include <tuple>

#include "asked.h"

using namespace probes_test;

namespace {

// The places and a case's name after them ("tmpdir" stays out).
template <class T> std::string name_of(const ::testing::TestParamInfo<std::tuple<Place, T>> &p)
{
	const Place &place = std::get<0>(p.param);
	const std::string name = std::get<1>(p.param).name;
	return place.mount == nullptr && !place.nocow ? name : std::string(place.name) + "_" + name;
}

// Opens whose answer is the kernel's: tryflags prints it and exits with
// its errno.
class KernelOpen : public ::testing::TestWithParam<std::tuple<Place, OpenCall>> {
protected:
	ScratchDir scratch;
	At at;
};

TEST_P(KernelOpen, AsTheKernelAnswers)
{
	const auto &[place, call] = GetParam();
	ENTER_OR_SKIP(at, scratch, place);
	RecordProperty("class", check_open(at.dir(), call));
}

const OpenCall opens[] = {
	// O_DIRECT: tmpfs refuses it before Linux 6.6.
	{"direct_open", "O_RDWR:O_CREAT:O_DIRECT", O_RDWR | O_CREAT | O_DIRECT, "", "f", ""},
	// O_TMPFILE as this architecture's number, and as x86-64's (the same
	// open only where the two agree).
	{"tmpfile", std::to_string(O_TMPFILE | O_RDWR), O_TMPFILE | O_RDWR, "", ".", "600"},
	{"tmpfile_x86_64_number", "4259842", 4259842, "", ".", "600"},
	// The errors of a mismatched object.
	{"directory_flag_on_file", "O_RDONLY:O_DIRECTORY", O_RDONLY | O_DIRECTORY, "file", "f", ""},
	{"nofollow_on_link", "O_RDONLY:O_NOFOLLOW", O_RDONLY | O_NOFOLLOW, "link", "l", ""},
};

INSTANTIATE_TEST_SUITE_P(Tmpdir, KernelOpen,
			 ::testing::Combine(::testing::Values(tmpdir), ::testing::ValuesIn(opens)),
			 name_of<OpenCall>);
INSTANTIATE_TEST_SUITE_P(Mounted, KernelOpen,
			 ::testing::Combine(::testing::ValuesIn(mounted),
					    ::testing::ValuesIn(opens)),
			 name_of<OpenCall>);

// Transfers whose answer is the kernel's: rawblock prints what the same
// calls made here got, and each PASS is read back after a drop.
struct Transfer {
	const char *name;
	const char *action;
	long long seek;
	long long count;
	const char *block; // "" for the file's st_blksize
	long long sparse;  // the file is first truncated to this size
};

std::ostream &operator<<(std::ostream &os, const Transfer &t)
{
	return os << t.name;
}

class KernelTransfer : public ::testing::TestWithParam<std::tuple<Place, Transfer>> {
protected:
	ScratchDir scratch;
	At at;
};

TEST_P(KernelTransfer, AsTheKernelAnswers)
{
	const auto &[place, t] = GetParam();
	ENTER_OR_SKIP(at, scratch, place);
	const std::string action = t.action;
	const long long block = t.block[0] != '\0' ? strtoll(t.block, nullptr, 0) : 0;
	const auto bytes = static_cast<unsigned long long>(block * t.count);
	if (bytes > 16 << 20 && free_bytes(at.dir()) < 2 * bytes)
		GTEST_SKIP() << "needs " << (2 * bytes >> 20) << " MiB free on " << at.type();
	const std::string probe = at / "f", kernel = at / "k";
	for (const std::string &f : {probe, kernel}) {
		write_file(f, "");
		if (t.sparse > 0) {
			ASSERT_EQ(truncate(f.c_str(), static_cast<off_t>(t.sparse)), 0)
				<< strerror(errno);
		}
	}
	std::vector<std::string> args = {t.action, "f", std::to_string(t.seek),
					 std::to_string(t.count)};
	if (t.block[0] != '\0')
		args.push_back(t.block);
	Options opt;
	opt.cwd = at.dir();
	const Result r = run(RAWBLOCK, "rawblock", args, opt);
	const Answer a = kernel_rawblock(kernel, "f", action, t.seek, t.count, t.block);
	unlink(kernel.c_str());
	EXPECT_EQ(r.out, a.out) << describe(args);
	EXPECT_EQ(r.status, a.status) << describe(args);
	RecordProperty("class", a.status == 0 ? "pass" : a.failure());
	if (r.status != 0 || a.status != 0)
		return;
	struct stat st;
	ASSERT_EQ(stat(probe.c_str(), &st), 0);
	const long long size = block != 0 ? block : static_cast<long long>(st.st_blksize);
	// Read back from the disk where the kernel drops the pages (tmpfs's
	// pages are the file).
	RecordProperty("undropped", std::to_string(drop_pages(probe)));
	EXPECT_EQ(
		range_holds(probe, t.seek * size, t.count * size, action == "readhole" ? 0 : 0xBA),
		"same")
		<< "PASS, but the range read back differs";
}

const Transfer transfers[] = {
	// Direct I/O taken at all (tmpfs before 6.6 refuses the open).
	{"direct_write_4096", "write", 0, 1, "4096", 0},
	// The default block is st_blksize (xfs's is the page where that is larger).
	{"default_block", "rdwr", 0, 16, "", 0},
	// 512-byte direct I/O: taken on 512-byte sectors, refused on 4096-byte ones.
	{"rdwr_512", "rdwr", 3, 1, "512", 0},
	{"write_512", "write", 3, 1, "512", 0},
	{"rdwr_4096", "rdwr", 3, 4, "4096", 0},
	// 64 MiB in one call each way, and a hole.
	{"rdwr_64MiB", "rdwr", 0, 16384, "4096", 0},
	{"readhole_sparse", "readhole", 8, 16, "4096", 1 << 20},
};

INSTANTIATE_TEST_SUITE_P(Tmpdir, KernelTransfer,
			 ::testing::Combine(::testing::Values(tmpdir),
					    ::testing::ValuesIn(transfers)),
			 name_of<Transfer>);
INSTANTIATE_TEST_SUITE_P(Mounted, KernelTransfer,
			 ::testing::Combine(::testing::ValuesIn(mounted),
					    ::testing::ValuesIn(transfers)),
			 name_of<Transfer>);

// Direct transfers leave the page cache alone: in a file of 48 blocks of
// 64 KiB (0-31 written, 32-47 a hole) whose pages were written back and
// dropped, one action on 16 blocks, then the folios of the file it dirtied
// and its pages cached.  A buffered write and read show that both counts
// see pages.
struct Action {
	const char *name;
	long long seek;
	bool claimed_on_btrfs; // direct on btrfs even with data checksums
};

std::ostream &operator<<(std::ostream &os, const Action &a)
{
	return os << a.name;
}

class KernelPageCache : public ::testing::TestWithParam<std::tuple<Place, Action>> {
protected:
	ScratchDir scratch;
	At at;
	DirtiedFolios &dirtied = shared_dirtied();

	// The file as each action finds it, its pages dropped.
	void prepare(const std::string &file)
	{
		write_file(file, "");
		if (at.nocow()) {
			ASSERT_TRUE(make_nocow(file))
				<< "FS_IOC_SETFLAGS FS_NOCOW_FL: " << strerror(errno);
		}
		ASSERT_TRUE(fill(file, 32 * 65536, 0xBA)) << strerror(errno);
		ASSERT_EQ(truncate(file.c_str(), 48 * 65536), 0) << strerror(errno);
	}
};

TEST_P(KernelPageCache, TheFilesPages)
{
	const auto &[place, act] = GetParam();
	ENTER_OR_SKIP(at, scratch, place);
	const std::string action = act.name;
	const std::string file = at / "f", kernel = at / "k";
	const std::string why = can_count(dirtied, at.dir());
	if (!why.empty())
		GTEST_SKIP() << "cannot count the folios a call dirties: " << why;
	prepare(file);
	if (HasFatalFailure())
		return;
	// The pages that stay after fsync, close and POSIX_FADV_DONTNEED (an
	// NFS file's until the COMMIT at close): none where the README claims
	// direct transfers; tmpfs's pages are the file.
	const long stayed = drop_pages(file);
	RecordProperty("prepared_cached", std::to_string(stayed));
	if (at.claims_direct()) {
		ASSERT_EQ(stayed, 0) << "the file's pages stay cached after the preparation's drop";
	}
	const long page = page_size();
	if (action == "buffered") {
		const std::string data(16 * 65536, '\xba');
		ASSERT_TRUE(dirtied.start(file.c_str())) << dirtied.why();
		int fd = open(file.c_str(), O_WRONLY);
		ASSERT_GE(fd, 0);
		EXPECT_EQ(
			pwrite(fd, data.data(), data.size(), static_cast<off_t>(act.seek * 65536)),
			static_cast<ssize_t>(data.size()));
		fsync(fd);
		close(fd);
		const long d = dirtied.stop();
		EXPECT_EQ(read_file(file).size(), 48u * 65536);
		const long cached = pages_cached(file);
		RecordProperty("dirtied", std::to_string(d));
		RecordProperty("cached", std::to_string(cached));
		if (at.type() == "ext4" || at.type() == "xfs" || at.type() == "btrfs") {
			EXPECT_GT(d, 0) << "a buffered write dirtied no folio: " << dirtied.why();
			EXPECT_EQ(cached, 48 * 65536 / page) << "a buffered read of the whole file";
		}
		return;
	}
	prepare(kernel);
	if (HasFatalFailure())
		return;
	ASSERT_TRUE(dirtied.start(file.c_str())) << dirtied.why();
	const std::vector<std::string> args = {action, "f", std::to_string(act.seek), "16",
					       "65536"};
	Options opt;
	opt.cwd = at.dir();
	const Result r = run(RAWBLOCK, "rawblock", args, opt);
	const long d = dirtied.stop();
	const long cached = pages_cached(file);
	ASSERT_GE(d, 0) << dirtied.why();
	const Answer a = kernel_rawblock(kernel, "f", action, act.seek, 16, "65536");
	unlink(kernel.c_str());
	EXPECT_EQ(r.out, a.out) << describe(args);
	EXPECT_EQ(r.status, a.status) << describe(args);
	const bool writes = action == "write" || action == "rdwr";
	const std::string way = path_class(writes, d, cached, 16 * 65536 / page);
	RecordProperty("class", a.status == 0 ? way : a.failure());
	RecordProperty("dirtied", std::to_string(d));
	RecordProperty("cached", std::to_string(cached));
	if (r.status != 0 || a.status != 0)
		return;
	if (at.claims_direct() || (at.type() == "btrfs" && act.claimed_on_btrfs)) {
		EXPECT_EQ(d, 0) << action << " dirtied folios of the file on " << at.type();
		EXPECT_EQ(cached, 0) << action << " left pages of the file cached on " << at.type();
	}
	RecordProperty("undropped", std::to_string(drop_pages(file)));
	EXPECT_EQ(range_holds(file, act.seek * 65536, 16 * 65536, action == "readhole" ? 0 : 0xBA),
		  "same")
		<< "PASS, but the range read back differs";
}

const Action actions[] = {
	{"write", 32, false},   {"read", 0, true},       {"rdwr", 16, false},
	{"readhole", 32, true}, {"buffered", 16, false},
};

INSTANTIATE_TEST_SUITE_P(Tmpdir, KernelPageCache,
			 ::testing::Combine(::testing::Values(tmpdir, tmpdir_nocow),
					    ::testing::ValuesIn(actions)),
			 name_of<Action>);
INSTANTIATE_TEST_SUITE_P(Mounted, KernelPageCache,
			 ::testing::Combine(::testing::Values(mounted[0], mounted[1], mounted[2],
							      mounted[3], mounted_nocow,
							      mounted[4]),
					    ::testing::ValuesIn(actions)),
			 name_of<Action>);

} // namespace
