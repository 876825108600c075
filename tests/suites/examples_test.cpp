// Runs the example test scripts the way a suite would: on the scratch
// directory's filesystem and, as root, on loop-mounted filesystems.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <regex>
#include <sstream>

#include "child.h"
#include "mounts.h"

using namespace probes_test;

namespace {

std::vector<std::string> lines_of(const std::string &text)
{
	std::vector<std::string> lines;
	std::istringstream in(text);
	for (std::string line; std::getline(in, line);)
		lines.push_back(line);
	return lines;
}

bool has_line(const std::string &text, const std::string &line)
{
	const auto lines = lines_of(text);
	return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The text as a regular expression that matches it alone.
std::string escaped(const std::string &text)
{
	return std::regex_replace(text, std::regex("[.^$|()\\[\\]{}*+?\\\\]"), "\\$&");
}

Result example(const std::string &script, const std::vector<std::string> &args)
{
	Options opt;
	opt.env = {std::string("PATH=") + PROBES_BIN + ":/usr/sbin:/usr/bin:/sbin:/bin"};
	const std::string path = std::string(EXAMPLES) + "/" + script;
	return run(path, path, args, opt);
}

class OpenMatrix : public ::testing::Test {
protected:
	void SetUp() override { ASSERT_EQ(chmod(scratch.path().c_str(), 0755), 0); }
	ScratchDir scratch;
};

TEST_F(OpenMatrix, OneLinePerCase)
{
	Result r = example("open-matrix", {scratch.path()});
	ASSERT_EQ(r.status, 0) << r.err;
	const bool root = geteuid() == 0;
	const auto lines = lines_of(r.out);
	EXPECT_EQ(lines.size(), (root ? 5u : 4u) * 33u);
	const std::regex form(
		"(missing|file|dir|symlink|unreadable) O_[A-Z_:]+ (0|[0-9]+\\(E[A-Z]+\\))");
	for (const auto &line : lines)
		EXPECT_TRUE(std::regex_match(line, form)) << line;
	for (const char *line :
	     {"missing O_RDONLY 2(ENOENT)", "missing O_RDWR:O_CREAT 0",
	      "file O_RDWR:O_CREAT:O_EXCL 17(EEXIST)", "file O_RDONLY:O_DIRECTORY 20(ENOTDIR)",
	      "dir O_RDWR 21(EISDIR)", "dir O_RDONLY:O_DIRECTORY 0",
	      "symlink O_RDONLY:O_NOFOLLOW 40(ELOOP)", "symlink O_WRONLY:O_TRUNC 0"})
		EXPECT_TRUE(has_line(r.out, line)) << line;
	if (root) {
		EXPECT_TRUE(has_line(r.out, "unreadable O_RDONLY 13(EACCES)"));
		EXPECT_TRUE(has_line(r.out, "unreadable O_RDWR:O_CREAT 13(EACCES)"));
	}
}

TEST_F(OpenMatrix, SameFilesystemGivesNoDifference)
{
	const std::string other = scratch / "other";
	ASSERT_EQ(mkdir(other.c_str(), 0755), 0);
	Result r = example("open-matrix", {scratch.path(), other});
	EXPECT_EQ(r.status, 0) << r.err;
	const int cases = (geteuid() == 0 ? 5 : 4) * 33;
	EXPECT_EQ(r.out, "open-matrix: " + std::to_string(cases) + " cases compared, 0 differ\n");
}

// ramfs takes no direct I/O, so exactly the O_DIRECT opens of existing
// files (and the O_DIRECT creation) differ.
TEST_F(OpenMatrix, DifferencesAgainstRamfs)
{
	MOUNT_OR_SKIP(fs, "ramfs");
	ASSERT_EQ(chmod(fs.dir().c_str(), 0755), 0);
	const std::string here = scratch / "here";
	ASSERT_EQ(mkdir(here.c_str(), 0755), 0);
	if (!takes_direct_io(here))
		GTEST_SKIP() << "the scratch directory's filesystem refuses direct I/O as ramfs does "
				"(tmpfs before Linux 6.6)";
	Result r = example("open-matrix", {here, fs.dir()});
	EXPECT_EQ(r.status, 1) << r.err;
	EXPECT_TRUE(has_line(r.out, "file O_RDWR:O_DIRECT 0 22(EINVAL)")) << r.out;
	EXPECT_TRUE(has_line(r.out, "missing O_RDWR:O_CREAT:O_DIRECT 0 22(EINVAL)")) << r.out;
	auto lines = lines_of(r.out);
	ASSERT_FALSE(lines.empty());
	EXPECT_EQ(lines.back(), "open-matrix: 165 cases compared, " +
					std::to_string(lines.size() - 1) + " differ");
	lines.pop_back();
	for (const auto &line : lines)
		EXPECT_NE(line.find("O_DIRECT"), std::string::npos) << line;
}

// Other filesystems: the output has the difference form, and the status
// says whether there was any.
class OpenMatrixAgainst : public OpenMatrix, public ::testing::WithParamInterface<const char *> {};

TEST_P(OpenMatrixAgainst, DifferenceLinesAndStatus)
{
	MOUNT_OR_SKIP(fs, GetParam());
	ASSERT_EQ(chmod(fs.dir().c_str(), 0755), 0);
	const std::string here = scratch / "here";
	ASSERT_EQ(mkdir(here.c_str(), 0755), 0);
	Result r = example("open-matrix", {here, fs.dir()});
	auto lines = lines_of(r.out);
	ASSERT_FALSE(lines.empty());
	EXPECT_EQ(lines.back(), "open-matrix: 165 cases compared, " +
					std::to_string(lines.size() - 1) + " differ");
	EXPECT_EQ(r.status, lines.size() == 1 ? 0 : 1) << r.err;
	lines.pop_back();
	const std::string status = "(0|[0-9]+\\(E[A-Z]+\\))";
	const std::regex form("(missing|file|dir|symlink|unreadable) O_[A-Z_:]+ " + status + " " +
			      status);
	for (const auto &line : lines)
		EXPECT_TRUE(std::regex_match(line, form)) << line;
	std::cout << "open-matrix " << here << " against " << GetParam() << ":\n" << r.out;
}

INSTANTIATE_TEST_SUITE_P(Fs, OpenMatrixAgainst, ::testing::Values("tmpfs", "xfs", "btrfs"));

// What a sweep's summary says.
struct Sweep {
	bool parsed = false;
	unsigned long alignment = 0;
	bool from_statx = false;
	int passed = 0, refused = 0, skipped = 0, failed = 0;
	int cached = 0, ran = 0;
	bool looked = false; // whether fincore looked at the page cache
};

Sweep summary_of(const std::string &line)
{
	static const std::regex form(
		"dio-sweep: ([0-9]+) cases at direct-I/O alignment ([0-9]+) \\((statx "
		"STATX_DIOALIGN, read with (xfs_io|perl)|st_blksize, as the kernel states no "
		"STATX_DIOALIGN for the file)\\): ([0-9]+) passed, ([0-9]+) refused, ([0-9]+) "
		"skipped, ([0-9]+) failed; cached: (([0-9]+) of ([0-9]+) cases|not looked at \\(no "
		"fincore; util-linux\\))");
	Sweep s;
	std::smatch m;
	if (!std::regex_match(line, m, form))
		return s;
	s.parsed = true;
	s.alignment = std::stoul(m[2].str());
	s.from_statx = m[3].str().rfind("statx", 0) == 0;
	s.passed = std::stoi(m[5].str());
	s.refused = std::stoi(m[6].str());
	s.skipped = std::stoi(m[7].str());
	s.failed = std::stoi(m[8].str());
	s.looked = m[10].matched;
	s.cached = s.looked ? std::stoi(m[10].str()) : 0;
	s.ran = s.looked ? std::stoi(m[11].str()) : s.passed + s.refused + s.failed;
	EXPECT_EQ(std::stoi(m[1].str()), s.passed + s.refused + s.skipped + s.failed) << line;
	return s;
}

// The direct-I/O alignment the kernel states for a new file in dir
// (STATX_DIOALIGN), or else its st_blksize; and which of the two it is.
std::pair<unsigned long, bool> alignment_in(const std::string &dir)
{
	const std::string file = dir + "/alignment-probe";
	write_file(file, "");
	struct statx stx = {};
	const int rc = statx(AT_FDCWD, file.c_str(), 0, STATX_DIOALIGN | STATX_BASIC_STATS, &stx);
	unlink(file.c_str());
	if (rc != 0)
		return {0, false};
	if ((stx.stx_mask & STATX_DIOALIGN) != 0 && stx.stx_dio_offset_align != 0)
		return {stx.stx_dio_offset_align, true};
	return {stx.stx_blksize, false};
}

// A sweep with no failure: its status, the form of each case line and the
// summary, whose alignment is the one the kernel states for the directory.
Sweep expect_clean_sweep(const Result &r, const std::string &dir)
{
	EXPECT_EQ(r.status, 0) << r.out << r.err;
	const auto lines = lines_of(r.out);
	if (lines.empty()) {
		ADD_FAILURE() << "no output; " << r.err;
		return {};
	}
	const Sweep s = summary_of(lines.back());
	EXPECT_TRUE(s.parsed) << lines.back();
	EXPECT_EQ(s.failed, 0) << lines.back();
	const auto [alignment, from_statx] = alignment_in(dir);
	EXPECT_EQ(s.alignment, alignment) << lines.back();
	EXPECT_EQ(s.from_statx, from_statx) << lines.back();
	const std::regex form("[0-9]+ (1|17|256) (pass|refused|skipped: [^;]+)(; cached: [0-9]+ bytes)?");
	int cached = 0;
	for (size_t i = 0; i + 1 < lines.size(); i++) {
		EXPECT_TRUE(std::regex_match(lines[i], form)) << lines[i];
		cached += lines[i].find("; cached: ") != std::string::npos;
	}
	EXPECT_EQ(s.cached, cached) << r.out;
	EXPECT_EQ(s.ran, s.passed + s.refused) << lines.back();
	return s;
}

TEST(DioSweep, OnTheScratchDirectory)
{
	ScratchDir scratch;
	Result r = example("dio-sweep", {scratch.path()});
	if (takes_direct_io(scratch.path())) {
		expect_clean_sweep(r, scratch.path());
		return;
	}
	// tmpfs before Linux 6.6, say
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.out, "dio-sweep: the filesystem of " + scratch.path() +
				 " refuses O_DIRECT: opening a file there for direct I/O fails "
				 "with EINVAL, so nothing can be swept\n");
}

class DioSweepOn : public ::testing::TestWithParam<const char *> {
protected:
	ScratchDir scratch;
};

// On ext4 and xfs direct I/O of whole filesystem blocks leaves nothing in
// the page cache (xfs zeroes the end of a partial last block through the
// cache when the sweep extends a file to a smaller multiple); btrfs serves
// I/O smaller than its 4 KiB sectors through the cache.
TEST_P(DioSweepOn, Filesystem)
{
	MOUNT_OR_SKIP(fs, GetParam());
	if (!have_program("fincore"))
		GTEST_SKIP() << "fincore is not installed (util-linux-extra)";
	struct stat st;
	ASSERT_EQ(stat(fs.dir().c_str(), &st), 0);
	Result r = example("dio-sweep", {fs.dir()});
	const Sweep s = expect_clean_sweep(r, fs.dir());
	std::cout << "dio-sweep on " << GetParam() << ":\n" << r.out;
	EXPECT_GT(s.passed, 0);
	if (std::string(GetParam()) == "btrfs") {
		EXPECT_TRUE(std::regex_search(r.out, std::regex("(^|\n)512 1 pass; cached: [0-9]+ bytes\n")))
			<< r.out;
		return;
	}
	for (const auto &line : lines_of(r.out)) {
		std::smatch m;
		if (std::regex_match(line, m, std::regex("([0-9]+) [0-9]+ pass; cached: .*"))) {
			EXPECT_LT(std::stol(m[1].str()), st.st_blksize) << line;
		}
	}
}

INSTANTIATE_TEST_SUITE_P(Fs, DioSweepOn, ::testing::Values("ext4", "xfs", "btrfs"));

// xfs on 1 KiB blocks prefers 4 KiB I/O (st_blksize) but takes direct I/O
// of the device's 512-byte sectors: the sweep goes by the latter, where the
// kernel states it, so no size of the sweep may be refused.
TEST(DioSweep, AlignmentIsNotTheBlockSize)
{
	ScratchDir scratch;
	MOUNT_OR_SKIP(fs, "xfs-1k");
	Result r = example("dio-sweep", {fs.dir()});
	const Sweep s = expect_clean_sweep(r, fs.dir());
	if (!s.from_statx)
		GTEST_SKIP() << "this kernel states no direct-I/O alignment for xfs";
	EXPECT_EQ(s.alignment, 512u) << r.out;
	EXPECT_EQ(s.refused, 0) << r.out;
	EXPECT_TRUE(has_line(r.out, "512 17 pass")) << r.out;
}

// An EINVAL at a multiple of the alignment is a failure, not a refusal:
// a rawblock that refuses every write of 17 blocks.
TEST(DioSweep, RefusalAtTheAlignmentFails)
{
	ScratchDir scratch;
	const std::string fake = scratch / "rawblock";
	write_file(fake,
		   "#!/bin/sh\n"
		   "if [ \"$1\" = write ] && [ \"$4\" = 17 ]; then\n"
		   "\techo \"rawblock on $2 for 17x$5 bytes\"\n"
		   "\techo \"Write error Invalid argument (rc = -1, len = $((17 * $5)))\"\n"
		   "\texit 1\n"
		   "fi\n"
		   "exec " RAWBLOCK " \"$@\"\n",
		   0755);
	const std::string dir = scratch / "fs";
	ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
	Options opt;
	opt.env = {"RAWBLOCK=" + fake};
	const std::string script = std::string(EXAMPLES) + "/dio-sweep";
	Result r = run(script, script, {dir}, opt);
	EXPECT_EQ(r.status, 1) << r.out;
	const auto lines = lines_of(r.out);
	ASSERT_FALSE(lines.empty());
	const Sweep s = summary_of(lines.back());
	ASSERT_TRUE(s.parsed) << lines.back();
	const unsigned long a = s.alignment;
	int failed = 0;
	for (const auto &line : lines) {
		std::smatch m;
		if (!std::regex_match(line, m, std::regex("([0-9]+) 17 (.*)")))
			continue;
		const unsigned long size = std::stoul(m[1].str());
		const std::string len = std::to_string(17 * size);
		if (size % a != 0) {
			EXPECT_EQ(m[2].str(), "refused") << line;
			continue;
		}
		failed++;
		const std::regex fail("FAIL refused at a multiple of the direct-I/O alignment " +
				      std::to_string(a) + ": write " + escaped(dir) +
				      "/dio-sweep\\.[A-Za-z0-9]{6}/f 0 17 " + m[1].str() +
				      " -> Write error Invalid argument \\(rc = -1, len = " + len +
				      "\\)");
		EXPECT_TRUE(std::regex_match(m[2].str(), fail))
			<< line;
	}
	EXPECT_GT(failed, 0) << r.out;
	EXPECT_EQ(s.failed, failed) << r.out;
}

// tmpfs takes O_DIRECT (Linux 6.6 and later) and keeps every byte in the
// page cache, which each case notes; where it refuses O_DIRECT the sweep
// says that.
TEST(DioSweep, CachedOnTmpfs)
{
	ScratchDir scratch;
	MOUNT_OR_SKIP(fs, "tmpfs");
	if (!have_program("fincore"))
		GTEST_SKIP() << "fincore is not installed (util-linux-extra)";
	const std::string f = fs.dir() + "/direct";
	const int fd = open(f.c_str(), O_RDWR | O_CREAT | O_DIRECT, 0644);
	if (fd >= 0)
		close(fd);
	unlink(f.c_str());
	Result r = example("dio-sweep", {fs.dir()});
	if (fd < 0) {
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.out, "dio-sweep: the filesystem of " + fs.dir() +
					 " refuses O_DIRECT: opening a file there for direct I/O "
					 "fails with EINVAL, so nothing can be swept\n");
		return;
	}
	const Sweep s = expect_clean_sweep(r, fs.dir());
	EXPECT_GT(s.ran, 0) << r.out;
	EXPECT_EQ(s.cached, s.ran) << r.out;
}

// On 4 KiB sectors, direct I/O of 512 to 2048 bytes is refused unless the
// range happens to be 4 KiB aligned (256 blocks from block 0), which the
// sweep allows for sizes that are no multiple of the alignment.
TEST(DioSweep, RefusedBelowTheSectorSize)
{
	ScratchDir scratch;
	MOUNT_OR_SKIP(fs, "ext4-4k-sectors");
	Result r = example("dio-sweep", {fs.dir()});
	const Sweep s = expect_clean_sweep(r, fs.dir());
	EXPECT_EQ(s.alignment, 4096u);
	for (const char *line : {"512 1 refused", "1024 17 refused", "2048 17 refused",
				 "2048 256 pass", "4096 17 pass"})
		EXPECT_TRUE(has_line(r.out, line)) << line << "\n" << r.out;
}

TEST(Examples, AnswerHelp)
{
	for (const char *script : {"open-matrix", "dio-sweep"}) {
		Result r = example(script, {"--help"});
		EXPECT_EQ(r.status, 0) << script;
		EXPECT_EQ(r.out.rfind(std::string("usage: ") + script + " FS_DIR", 0), 0u) << r.out;
		EXPECT_EQ(r.err, "") << script;
	}
}

// ramfs refuses O_DIRECT at open, which the sweep finds out first and says
// in one line.
TEST(DioSweep, RamfsRefusesDirectIo)
{
	ScratchDir scratch;
	MOUNT_OR_SKIP(fs, "ramfs");
	Result r = example("dio-sweep", {fs.dir()});
	EXPECT_EQ(r.status, 1) << r.out;
	EXPECT_EQ(r.out, "dio-sweep: the filesystem of " + fs.dir() +
				 " refuses O_DIRECT: opening a file there for direct I/O fails "
				 "with EINVAL, so nothing can be swept\n");
	EXPECT_EQ(r.err, "");
}

// A full filesystem has room for no case: each says why it was skipped.
TEST(DioSweep, NothingRanOnAFullFilesystem)
{
	ScratchDir scratch;
	MOUNT_OR_SKIP(fs, "ext4-small");
	// Fill it, then give back 3 KiB: room for the sweep's directory only.
	const std::string fill = fs.dir() + "/fill";
	sh("dd if=/dev/zero of=" + fill + " bs=1024");
	struct stat st;
	ASSERT_EQ(stat(fill.c_str(), &st), 0);
	ASSERT_EQ(truncate(fill.c_str(), st.st_size - 3072), 0);
	Result r = example("dio-sweep", {fs.dir()});
	EXPECT_EQ(r.status, 1) << r.out;
	const auto lines = lines_of(r.out);
	ASSERT_GE(lines.size(), 2u) << r.out << r.err;
	for (size_t i = 0; i + 2 < lines.size(); i++)
		EXPECT_TRUE(std::regex_match(
			lines[i], std::regex("([0-9]+) (1|17|256) skipped: needs [0-9]+ "
					     "bytes free, has [0-9]+")))
			<< lines[i];
	const Sweep s = summary_of(lines[lines.size() - 2]);
	EXPECT_TRUE(s.parsed) << r.out;
	EXPECT_EQ(s.passed + s.refused + s.failed, 0) << r.out;
	EXPECT_EQ(s.ran, 0) << r.out;
	EXPECT_EQ(lines.back(), "dio-sweep: no case passed: every one was refused (EINVAL below "
				"the alignment) or skipped (no free space)");
}

// Both examples stop on a read-only filesystem with one line saying why.
TEST(Examples, ReadOnlyFilesystem)
{
	ScratchDir scratch;
	MOUNT_OR_SKIP(fs, "tmpfs");
	const std::string here = scratch / "here";
	ASSERT_EQ(mkdir(here.c_str(), 0755), 0);
	ASSERT_TRUE(fs.remount_read_only()) << strerror(errno);
	const std::string ro = fs.dir();
	Result r = example("dio-sweep", {ro});
	EXPECT_EQ(r.status, 2);
	EXPECT_EQ(r.out, "dio-sweep: " + ro +
				 " is on a read-only filesystem; rawblock opens its file "
				 "read-write, so nothing can be swept there\n");
	EXPECT_EQ(r.err, "");
	const std::string matrix_line = "open-matrix: " + ro +
					" is on a read-only filesystem, where the objects of the "
					"cases cannot be made; nothing was run\n";
	for (const auto &args : {std::vector<std::string>{ro}, std::vector<std::string>{here, ro}}) {
		r = example("open-matrix", args);
		EXPECT_EQ(r.status, 2) << describe(args);
		EXPECT_EQ(r.out, matrix_line) << describe(args);
		EXPECT_EQ(r.err, "") << describe(args);
	}
}

} // namespace
