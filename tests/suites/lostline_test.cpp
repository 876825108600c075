// A result line that cannot be written is no success: with standard output
// on a full device or closed, each probe says so in one line on standard
// error and exits with its failure status.  With a standard stream closed
// the file under test gets that descriptor, and it never receives a line.
#include <gtest/gtest.h>

#include "child.h"
#include "lines.h"
#include "mounts.h"

using namespace probes_test;

namespace {

const std::string no_space = "Cannot write to standard output: No space left on device\n";
const std::string closed = "Cannot write to standard output: Bad file descriptor\n";

enum Streams {
	stdout_full,
	stdout_closed,
	stdout_full_stderr_closed, // the line on standard error is lost as well
};

struct Case {
	const char *name;
	bool rawblock;
	std::vector<std::string> args;
	Streams streams;
	int status;
	std::string err;
};

std::ostream &operator<<(std::ostream &os, const Case &c)
{
	return os << c.name;
}

// Every case runs in a fresh directory whose "file" holds 16 KiB of 'x'.
// rawblock's run on tmpfs, which takes direct I/O of any length, so that a
// line that reached the file would be seen there.
// clang-format off
const Case cases[] = {
	// tryflags: the success report is lost; the file it opened gets
	// descriptor 1 (or 2) and must stay as it was.
	{"tryflags_full", false, {"-f", "O_RDONLY", "file"}, stdout_full, 255, no_space},
	{"tryflags_full_mode", false, {"-f", "O_RDWR", "-m", "600", "file"}, stdout_full, 255, no_space},
	{"tryflags_closed", false, {"-f", "O_RDWR", "file"}, stdout_closed, 255, closed},
	{"tryflags_closed_append", false, {"-f", "O_WRONLY:O_APPEND", "-m", "644", "file"}, stdout_closed,
	 255, closed},
	{"tryflags_full_stderr_closed", false, {"-f", "O_RDWR", "file"}, stdout_full_stderr_closed, 255, ""},
	// A failure is reported on standard error, which works.
	{"tryflags_failure_full", false, {"-f", "O_RDONLY", "missing"}, stdout_full, 2,
	 tf_failed("missing", "O_RDONLY", ENOENT)},

	// rawblock: the start line is lost, so nothing moves; every action.
	{"rawblock_write_full", true, {"write", "file", "0", "1", "4096"}, stdout_full, 1, no_space},
	{"rawblock_read_full", true, {"read", "file", "0", "1", "4096"}, stdout_full, 1, no_space},
	{"rawblock_rdwr_full", true, {"rdwr", "file", "0", "1", "4096"}, stdout_full, 1, no_space},
	{"rawblock_readhole_full", true, {"readhole", "file", "0", "1", "4096"}, stdout_full, 1, no_space},
	{"rawblock_write_closed", true, {"write", "file", "0", "1", "4096"}, stdout_closed, 1, closed},
	{"rawblock_read_closed", true, {"read", "file", "0", "1", "4096"}, stdout_closed, 1, closed},
	{"rawblock_rdwr_closed", true, {"rdwr", "file", "0", "1", "4096"}, stdout_closed, 1, closed},
	{"rawblock_readhole_closed", true, {"readhole", "file", "0", "1", "4096"}, stdout_closed, 1, closed},
	{"rawblock_write_full_stderr_closed", true, {"write", "file", "0", "1", "4096"},
	 stdout_full_stderr_closed, 1, ""},
	{"rawblock_read_full_stderr_closed", true, {"read", "file", "0", "1", "4096"},
	 stdout_full_stderr_closed, 1, ""},
	// Failure and usage lines are result lines too.
	{"rawblock_usage_full", true, {"read", "file", "0"}, stdout_full, 1, no_space},
	{"rawblock_bad_seek_closed", true, {"read", "file", "-1", "1", "4096"}, stdout_closed, 1, closed},
};
// clang-format on

class LostLine : public ::testing::TestWithParam<Case> {
protected:
	ScratchDir scratch;
};

TEST_P(LostLine, SaidOnStandardErrorAndNoLineInTheFile)
{
	const Case &c = GetParam();
	std::string dir = scratch.path();
	std::unique_ptr<Mount> fs;
	if (c.rawblock) {
		if (std::string why = skip_reason("tmpfs"); !why.empty())
			GTEST_SKIP() << why;
		fs = std::make_unique<Mount>(scratch, "tmpfs");
		if (!fs->ok())
			GTEST_SKIP() << fs->why();
		dir = fs->dir();
	}
	const std::string content(16384, 'x');
	write_file(dir + "/file", content);

	Options opt;
	opt.cwd = dir;
	opt.stdout_path = c.streams == stdout_closed ? "" : "/dev/full";
	opt.close_stdout = c.streams == stdout_closed;
	opt.close_stderr = c.streams == stdout_full_stderr_closed;
	// glibc's dprintf leaks its buffer when its write fails.
	if (opt.close_stderr)
		opt.env = {"ASAN_OPTIONS=detect_leaks=0"};
	Result r = c.rawblock ? run(RAWBLOCK, "rawblock", c.args, opt)
			      : run(TRYFLAGS, "tryflags", c.args, opt);
	EXPECT_FALSE(r.signaled);
	EXPECT_EQ(r.status, c.status);
	EXPECT_EQ(r.err, c.err);
	EXPECT_EQ(read_file(dir + "/file"), content);
}

INSTANTIATE_TEST_SUITE_P(Table, LostLine, ::testing::ValuesIn(cases),
			 [](const auto &p) { return std::string(p.param.name); });

// Part of the output reaches a log that may hold no more (a file size
// limit): rawblock's start line and not its result line, or the first bytes
// of tryflags' report.  The probe says why the rest was lost, and fails.
TEST(LostLinePart, RawblockResultAfterTheStartLine)
{
	ScratchDir dir;
	write_file(dir / "file", std::string(4096, '\xba'));
	ASSERT_EQ(truncate((dir / "file").c_str(), 8192), 0);
	const std::string start = rb_progress("file", 1, 4096);
	for (const char *seek : {"0", "1"}) {
		const std::string action = std::string(seek) == "0" ? "read" : "readhole";
		write_file(dir / "log", "");
		Options opt;
		opt.cwd = dir.path();
		opt.stdout_path = dir / "log";
		opt.file_size_limit = start.size();
		Result r = run(RAWBLOCK, "rawblock", {action, "file", seek, "1", "4096"}, opt);
		EXPECT_EQ(r.status, 1) << action;
		EXPECT_EQ(r.err, "Cannot write to standard output: File too large\n") << action;
		EXPECT_EQ(read_file(dir / "log"), start) << action;
		// Without the limit the same run passes.
		opt.file_size_limit = RLIM_INFINITY;
		r = run(RAWBLOCK, "rawblock", {action, "file", seek, "1", "4096"}, opt);
		EXPECT_EQ(r.status, 0) << action << r.err;
		EXPECT_EQ(read_file(dir / "log"), start + "PASS\n") << action;
	}
}

// A short write that is no failure (made up by strace, which skips the
// call and returns the count): the rest of the report follows in further
// calls, from the byte where the first one stopped, and the run succeeds.
TEST(LostLinePart, TryflagsShortWriteFinished)
{
	if (!have_program("strace"))
		GTEST_SKIP() << "strace is not installed";
	ScratchDir dir;
	write_file(dir / "file", "");
	const std::string report = tf_ok("file", "O_RDWR", "600");
	const std::string head = "Succeed in opening file \"";
	for (size_t skipped : {1ul, head.size(), report.size() - 1}) {
		write_file(dir / "log", "");
		Options opt;
		opt.cwd = dir.path();
		opt.stdout_path = dir / "log";
		opt.wrapper = {"/usr/bin/strace", "-o", "/dev/null", "-e", "trace=writev", "-e",
			       "inject=writev:retval=" + std::to_string(skipped) + ":when=1", "--"};
		opt.env = {"ASAN_OPTIONS=detect_leaks=0"}; // LeakSanitizer refuses to run under ptrace
		Result r = run(TRYFLAGS, "tryflags", {"-f", "O_RDWR", "-m", "600", "file"}, opt);
		EXPECT_EQ(r.status, 0) << skipped << r.err;
		EXPECT_EQ(read_file(dir / "log"), report.substr(skipped)) << skipped;
	}
}

// A write that returns 0 (made up by strace, on the first call that writes
// whichever it is) stores nothing and says no error: the report is lost,
// and the run fails at once rather than trying again for ever.
TEST(LostLinePart, TryflagsWriteOfNothingFails)
{
	if (!have_program("strace"))
		GTEST_SKIP() << "strace is not installed";
	ScratchDir dir;
	write_file(dir / "file", "");
	write_file(dir / "log", "");
	Options opt;
	opt.cwd = dir.path();
	opt.stdout_path = dir / "log";
	opt.wrapper = {"/usr/bin/strace", "-o", "/dev/null", "-e", "trace=write,writev", "-e",
		       "inject=write,writev:retval=0:when=1", "--"};
	opt.env = {"ASAN_OPTIONS=detect_leaks=0"}; // LeakSanitizer refuses to run under ptrace
	Result r = run(TRYFLAGS, "tryflags", {"-f", "O_RDWR", "-m", "600", "file"}, opt);
	EXPECT_EQ(r.status, 255);
	EXPECT_EQ(r.err.rfind("Cannot write to standard output: ", 0), 0u) << r.err;
	EXPECT_EQ(read_file(dir / "log"), "");
}

TEST(LostLinePart, TryflagsReportCutShort)
{
	ScratchDir dir;
	write_file(dir / "file", "");
	for (const std::vector<std::string> &args :
	     {std::vector<std::string>{"-f", "O_RDONLY", "file"}, {"-f", "O_RDWR", "-m", "0", "file"}}) {
		const std::string report = tf_ok("file", args[1], args.size() == 5 ? "0" : "");
		for (size_t limit : {1ul, report.size() - 1}) {
			write_file(dir / "log", "");
			Options opt;
			opt.cwd = dir.path();
			opt.stdout_path = dir / "log";
			opt.file_size_limit = limit;
			Result r = run(TRYFLAGS, "tryflags", args, opt);
			EXPECT_EQ(r.status, 255) << limit << describe(args);
			EXPECT_EQ(r.err, "Cannot write to standard output: File too large\n");
			EXPECT_EQ(read_file(dir / "log"), report.substr(0, limit));
		}
	}
}

} // namespace
