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

// Where no case could run (no direct I/O, or no room), the sweep does not
// pass and says so in its last line.
void expect_no_case_ran(const Result &r)
{
	EXPECT_EQ(r.status, 1) << r.out;
	EXPECT_TRUE(std::regex_search(r.out, std::regex("\n[^\n]*no case ran[^\n]*\n$"))) << r.out;
}

void expect_clean_sweep(const Result &r)
{
	EXPECT_EQ(r.status, 0) << r.out << r.err;
	const auto lines = lines_of(r.out);
	ASSERT_FALSE(lines.empty());
	EXPECT_TRUE(std::regex_match(
		lines.back(),
		std::regex("dio-sweep: (36|39) cases on block size [0-9]+: [0-9]+ passed, "
			   "[0-9]+ refused, [0-9]+ skipped, 0 failed")))
		<< lines.back();
	const std::regex form("[0-9]+ (1|17|256) (pass|refused|skipped)");
	for (size_t i = 0; i + 1 < lines.size(); i++)
		EXPECT_TRUE(std::regex_match(lines[i], form)) << lines[i];
}

TEST(DioSweep, OnTheScratchDirectory)
{
	ScratchDir scratch;
	Result r = example("dio-sweep", {scratch.path()});
	if (takes_direct_io(scratch.path()))
		expect_clean_sweep(r);
	else // tmpfs before Linux 6.6
		expect_no_case_ran(r);
}

class DioSweepOn : public ::testing::TestWithParam<const char *> {
protected:
	ScratchDir scratch;
};

TEST_P(DioSweepOn, Filesystem)
{
	MOUNT_OR_SKIP(fs, GetParam());
	Result r = example("dio-sweep", {fs.dir()});
	if (takes_direct_io(fs.dir()))
		expect_clean_sweep(r);
	else // tmpfs before Linux 6.6
		expect_no_case_ran(r);
	std::cout << "dio-sweep on " << GetParam() << ":\n" << r.out;
}

INSTANTIATE_TEST_SUITE_P(Fs, DioSweepOn, ::testing::Values("ext4", "xfs", "btrfs", "tmpfs"));

// On 4 KiB sectors, direct I/O of 512 to 2048 bytes is refused unless the
// range happens to be 4 KiB aligned (256 blocks from block 0), which the
// sweep allows below the filesystem's block size.
TEST(DioSweep, RefusedBelowTheSectorSize)
{
	ScratchDir scratch;
	MOUNT_OR_SKIP(fs, "ext4-4k-sectors");
	Result r = example("dio-sweep", {fs.dir()});
	expect_clean_sweep(r);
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

// Where no case could run, the sweep does not pass: ramfs takes no direct
// I/O, and a full filesystem has no room for any case.
TEST(DioSweep, NothingRanOnRamfs)
{
	ScratchDir scratch;
	MOUNT_OR_SKIP(fs, "ramfs");
	Result r = example("dio-sweep", {fs.dir()});
	expect_no_case_ran(r);
	for (const auto &line : lines_of(r.out))
		EXPECT_TRUE(std::regex_match(
			line, std::regex("[0-9]+ (1|17|256) (refused|skipped)|dio-sweep: .*")))
			<< line;
}

TEST(DioSweep, NothingRanOnAFullFilesystem)
{
	ScratchDir scratch;
	MOUNT_OR_SKIP(fs, "tmpfs-small");
	// Fill it, leaving too little for even the smallest case.
	sh("dd if=/dev/zero of=" + fs.dir() + "/fill bs=4096 count=1000");
	Result r = example("dio-sweep", {fs.dir()});
	expect_no_case_ran(r);
}

} // namespace
