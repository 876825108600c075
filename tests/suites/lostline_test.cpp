// A result line that cannot be written is no success: with standard output
// on a full device or closed, each probe says so in one line on standard
// error and exits with its failure status.  With a standard stream closed
// the file under test gets that descriptor, and it never receives a line.
#include <gtest/gtest.h>

#include <sys/ioctl.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "child.h"
#include "lines.h"
#include "mounts.h"

using namespace probes_test;

namespace {

const std::string no_space = "Cannot write to standard output: No space left on device\n";
const std::string closed = "Cannot write to standard output: Bad file descriptor\n";
// A write that returned 0 without an error.
const std::string zero_written = "Cannot write to standard output: Write returned 0\n";

size_t page_size()
{
	return static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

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
	Result r = c.rawblock ? run(RAWBLOCK, "rawblock", c.args, opt)
			      : run(TRYFLAGS, "tryflags", c.args, opt);
	EXPECT_FALSE(r.signaled);
	EXPECT_EQ(r.status, c.status);
	EXPECT_EQ(r.err, c.err);
	EXPECT_EQ(read_file(dir + "/file"), content);
}

INSTANTIATE_TEST_SUITE_P(Table, LostLine, ::testing::ValuesIn(cases),
			 [](const auto &p) { return std::string(p.param.name); });

// Every outcome of rawblock whose line is lost: on a full device, and in a
// log that holds only what came before the line (a file size limit of the
// start line's length, or of nothing where no start line comes first).
// Each one says so on standard error and exits 1.  (On the full device an
// outcome after the start line never comes: the start line is the one
// lost, and the run ends there.)  The file holds 32 bytes
// of 0xBA, then zeros up to 4 KiB; the blocks are 16 bytes, which tmpfs
// takes through direct I/O, so that a write fits below that limit.  The
// limit applies to every run of a case, and it is what fails the write of
// write_error (beyond it).  cannot_stat needs the shim of failcalls.
struct Outcome {
	const char *name;
	std::vector<std::string> args;
	bool start;       // the start line comes first
	std::string line; // the line that is lost
	const char *fault = nullptr;
};

std::ostream &operator<<(std::ostream &os, const Outcome &c)
{
	return os << c.name;
}

enum class Sink { full, limited };

std::ostream &operator<<(std::ostream &os, Sink sink)
{
	return os << (sink == Sink::full ? "full device" : "log limited to the start line");
}

// clang-format off
const Outcome outcomes[] = {
	{"long_usage", {"read", "file", "0"}, false, rb_long_usage},
	{"short_usage", {"READ", "file", "0", "1", "16"}, false, rb_short_usage},
	{"cannot_open", {"read", "none/file", "0", "1", "16"}, false,
	 "Cannot open none/file:  No such file or directory\n"},
	{"cannot_stat", {"read", "file", "0", "1"}, false, "Cannot stat file:  Input/output error\n",
	 "fstat-eio"},
	{"no_memory", {"read", "file", "0", "1", "0"}, true, "No memory Invalid argument\n"},
	{"lseek64_failed", {"write", "file", "-1", "1", "16"}, true, "lseek64 failed: Invalid argument\n"},
	{"write_error", {"write", "file", "4", "1", "16"}, true,
	 "Write error File too large (rc = -1, len = 16)\n"},
	{"cannot_seek", {"read", "file", "-1", "1", "16"}, true, "Cannot seek Invalid argument\n"},
	{"read_error", {"read", "file", "1000", "1", "16"}, true, "Read error: Success rc = 0\n"},
	{"data_mismatch", {"readhole", "file", "0", "1", "16"}, true, "Data mismatch\n"},
	{"write_pass", {"write", "file", "0", "1", "16"}, true, "PASS\n"},
	{"read_pass", {"read", "file", "0", "2", "16"}, true, "PASS\n"},
	{"rdwr_pass", {"rdwr", "file", "1", "1", "16"}, true, "PASS\n"},
	{"readhole_pass", {"readhole", "file", "10", "1", "16"}, true, "PASS\n"},
};
// clang-format on

// Whether a preloaded shim reaches the rawblock that runs: not a sanitized
// one (its runtime must come first), a static one (this build's, or a
// static cross-built one run natively), nor one under an emulator.
bool shim_reaches_rawblock()
{
	return !PROBES_SANITIZE && !PROBES_STATIC && !emulated() && !probe_is_static(RAWBLOCK);
}

// A tmpfs of the scratch directory, for a case that needs direct I/O of
// any length; "" when there is one, else why not.
std::string mount_tmpfs(const ScratchDir &scratch, std::unique_ptr<Mount> &fs)
{
	if (std::string why = skip_reason("tmpfs"); !why.empty())
		return why;
	fs = std::make_unique<Mount>(scratch, "tmpfs");
	if (!fs->ok())
		return fs->why();
	if (!takes_direct_io(fs->dir()))
		return "tmpfs takes no direct I/O before Linux 6.6";
	return "";
}

class LostResult : public ::testing::TestWithParam<std::tuple<Outcome, Sink>> {
protected:
	ScratchDir scratch;
};

TEST_P(LostResult, SaidOnStandardError)
{
	const auto &[c, sink] = GetParam();
	if (c.fault != nullptr && !shim_reaches_rawblock())
		GTEST_SKIP() << "the shim cannot be preloaded into this rawblock";
	std::unique_ptr<Mount> fs;
	if (std::string why = mount_tmpfs(scratch, fs); !why.empty())
		GTEST_SKIP() << why;
	const std::string dir = fs->dir();
	write_file(dir + "/file", std::string(32, '\xba'));
	ASSERT_EQ(truncate((dir + "/file").c_str(), 4096), 0);
	const std::string start = c.start ? rb_progress(c.args[1], c.args[3], c.args[4]) : "";

	Options opt;
	opt.cwd = dir;
	opt.file_size_limit = start.size();
	if (c.fault != nullptr)
		opt.env = {"LD_PRELOAD=" FAILCALLS, std::string("FAILCALLS=") + c.fault};
	// The run reaches the outcome: with standard output captured, the line
	// is there.
	Result r = run(RAWBLOCK, "rawblock", c.args, opt);
	ASSERT_EQ(r.out, start + c.line);
	ASSERT_EQ(r.status, c.line == "PASS\n" ? 0 : 1);

	write_file(dir + "/log", "");
	opt.stdout_path = sink == Sink::full ? "/dev/full" : dir + "/log";
	r = run(RAWBLOCK, "rawblock", c.args, opt);
	EXPECT_FALSE(r.signaled);
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, sink == Sink::full ? no_space
					    : "Cannot write to standard output: File too large\n");
	EXPECT_EQ(read_file(dir + "/log"), sink == Sink::full ? "" : start);
}

INSTANTIATE_TEST_SUITE_P(Table, LostResult,
			 ::testing::Combine(::testing::ValuesIn(outcomes),
					    ::testing::Values(Sink::full, Sink::limited)),
			 [](const auto &p) {
				 return std::string(std::get<0>(p.param).name) +
					(std::get<1>(p.param) == Sink::full ? "_full" : "_limited");
			 });

// Standard output, standard error or both on a log that takes nothing:
// every write to it returns 0 and sets no error (faultfs with short-write
// 0, as any FUSE filesystem whose write handler returns 0 does).  Every
// outcome of both probes ends at once: a line that cannot be written is
// given up, never tried again.  rawblock's outcomes are those above (on
// tmpfs, with the same file size limit); tryflags' run in the scratch
// directory, which holds "file".  Where only standard error takes nothing,
// standard output is as always; where standard output does, a probe whose
// run has a line there says so on standard error and fails (rawblock 1,
// tryflags 255); a probe whose lines all go to standard error keeps its
// status either way.  The guard kills a probe that has not ended, which
// fails the case.
struct ZeroCase {
	std::string name;
	bool rawblock;
	std::vector<std::string> args;
	int status;
	std::string out;
	std::string err;
	bool start = false; // rawblock's start line comes first
	const char *fault = nullptr;
};

std::ostream &operator<<(std::ostream &os, const ZeroCase &c)
{
	return os << c.name;
}

enum class Takes { nothing_on_stdout, nothing_on_stderr, nothing_on_both };

std::ostream &operator<<(std::ostream &os, Takes takes)
{
	return os << (takes == Takes::nothing_on_stdout   ? "stdout takes nothing"
		      : takes == Takes::nothing_on_stderr ? "stderr takes nothing"
							  : "both take nothing");
}

// clang-format off
const ZeroCase tryflags_outcomes[] = {
	{"success", false, {"-f", "O_RDWR", "-m", "600", "file"}, 0, tf_ok("file", "O_RDWR", "600"), ""},
	{"failed_open", false, {"-f", "O_RDONLY", "missing"}, 2, "", tf_failed("missing", "O_RDONLY", ENOENT)},
	{"usage", false, {}, 255, "", tf_usage},
	{"no_such_flag", false, {"-f", "O_RDWR:O_BOGUS", "file"}, 255, "", "No such flag: O_BOGUS\n"},
	{"bad_parameters", false, {"-f", "O_RDONLY"}, 255, "", "Bad parameters.\n" + tf_usage},
	{"bad_option", false, {"-x", "file"}, 255, "",
	 "tryflags: invalid option -- 'x'\nBad parameters.\n" + tf_usage},
	{"missing_argument", false, {"file", "-f"}, 255, "",
	 "tryflags: option requires an argument -- 'f'\nBad parameters.\n" + tf_usage},
	{"missing_flag", false, {"file"}, 255, "", "Missing flag or file-name\n"},
};
// clang-format on

std::vector<ZeroCase> zero_cases()
{
	std::vector<ZeroCase> v;
	for (const Outcome &o : outcomes) {
		const std::string start =
			o.start ? rb_progress(o.args[1], o.args[3], o.args[4]) : "";
		v.push_back({std::string("rawblock_") + o.name, true, o.args,
			     o.line == "PASS\n" ? 0 : 1, start + o.line, "", o.start, o.fault});
	}
	for (const ZeroCase &c : tryflags_outcomes) {
		v.push_back(c);
		v.back().name = "tryflags_" + c.name;
	}
	return v;
}

class ZeroWrite : public ::testing::TestWithParam<std::tuple<ZeroCase, Takes>> {
protected:
	ScratchDir scratch;
};

TEST_P(ZeroWrite, EndsAtOnce)
{
	const auto &[c, takes] = GetParam();
	if (c.fault != nullptr && !shim_reaches_rawblock())
		GTEST_SKIP() << "the shim cannot be preloaded into this rawblock";
	std::unique_ptr<Mount> tmpfs;
	std::string dir = scratch.path();
	if (c.rawblock) {
		if (std::string why = mount_tmpfs(scratch, tmpfs); !why.empty())
			GTEST_SKIP() << why;
		dir = tmpfs->dir();
		write_file(dir + "/file", std::string(32, '\xba'));
		ASSERT_EQ(truncate((dir + "/file").c_str(), 4096), 0);
	} else {
		write_file(dir + "/file", "");
	}
	FaultFs fs(scratch);
	if (!fs.ok())
		GTEST_SKIP() << fs.why();
	const std::string log = fs.dir() + "/log";
	write_file(log, "");
	ASSERT_TRUE(fs.inject("short-write 0"));

	Options opt;
	opt.cwd = dir;
	opt.kill_after_ms = 5000;
	// The limit that fails write_error's write (a write at the log's
	// start stays below it).
	if (c.start)
		opt.file_size_limit = rb_progress(c.args[1], c.args[3], c.args[4]).size();
	if (c.fault != nullptr)
		opt.env = {"LD_PRELOAD=" FAILCALLS, std::string("FAILCALLS=") + c.fault};
	if (takes != Takes::nothing_on_stderr)
		opt.stdout_path = log;
	if (takes != Takes::nothing_on_stdout)
		opt.stderr_path = log;
	Result r = c.rawblock ? run(RAWBLOCK, "rawblock", c.args, opt)
			      : run(TRYFLAGS, "tryflags", c.args, opt);
	ASSERT_FALSE(r.signaled) << "killed after " << opt.kill_after_ms
				 << " ms: the probe did not end";
	const bool out_lost = takes != Takes::nothing_on_stderr && !c.out.empty();
	EXPECT_EQ(r.status, out_lost ? (c.rawblock ? 1 : 255) : c.status);
	switch (takes) {
	case Takes::nothing_on_stdout:
		EXPECT_EQ(r.err, c.err + (out_lost ? zero_written : ""));
		break;
	case Takes::nothing_on_stderr:
		EXPECT_EQ(r.out, c.out);
		break;
	case Takes::nothing_on_both:
		break;
	}
	EXPECT_EQ(read_file(log), "");
}

INSTANTIATE_TEST_SUITE_P(Table, ZeroWrite,
			 ::testing::Combine(::testing::ValuesIn(zero_cases()),
					    ::testing::Values(Takes::nothing_on_stdout,
							      Takes::nothing_on_stderr,
							      Takes::nothing_on_both)),
			 [](const auto &p) {
				 const Takes takes = std::get<1>(p.param);
				 return std::get<0>(p.param).name +
					(takes == Takes::nothing_on_stdout   ? "_stdout"
					 : takes == Takes::nothing_on_stderr ? "_stderr"
									     : "_both");
			 });

// A PASS into a pipe whose reader goes away after the start line, SIGPIPE
// ignored (as a shell pipeline whose reader ended may leave it): the write
// fails, and the run must not pass.  The pipe holds one page and is filled
// up to the start line's length before the run, so that the start line
// fills it exactly and nothing after it fits: the reader is closed once
// the pipe is full, whether the probe is then still at its I/O or already
// waiting to write its PASS.
class ClosedPipe : public ::testing::TestWithParam<std::vector<std::string>> {
protected:
	ScratchDir scratch;
};

TEST_P(ClosedPipe, AfterTheStartLine)
{
	const std::vector<std::string> &args = GetParam();
	std::unique_ptr<Mount> fs;
	if (std::string why = mount_tmpfs(scratch, fs); !why.empty())
		GTEST_SKIP() << why;
	const std::string dir = fs->dir();
	write_file(dir + "/file", std::string(8192, '\xba'));
	ASSERT_EQ(truncate((dir + "/file").c_str(), 16384), 0);
	const std::string start = rb_progress(args[1], args[3], args[4]);

	int p[2];
	ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
	const int size = fcntl(p[1], F_SETPIPE_SZ, static_cast<int>(page_size()));
	ASSERT_GT(size, static_cast<int>(start.size()));
	const std::string fill(static_cast<size_t>(size) - start.size(), '-');
	ASSERT_EQ(write(p[1], fill.data(), fill.size()), static_cast<ssize_t>(fill.size()));
	close(p[1]);

	std::atomic<bool> done{false};
	std::atomic<bool> reader_closed{false};
	std::thread reader([&] {
		for (;;) {
			int queued = 0;
			if (ioctl(p[0], FIONREAD, &queued) == 0 && queued == size) {
				close(p[0]);
				reader_closed = true;
				return;
			}
			if (done)
				return;
			usleep(1000);
		}
	});
	Options opt;
	opt.cwd = dir;
	// The pipe opened anew for writing, through the reader's descriptor
	// (which the child loses at its exec).
	opt.stdout_path = "/proc/self/fd/" + std::to_string(p[0]);
	opt.ignore_sigpipe = true;
	Result r = run(RAWBLOCK, "rawblock", args, opt);
	done = true;
	reader.join();
	if (!reader_closed)
		close(p[0]);
	ASSERT_TRUE(reader_closed) << "the start line never filled the pipe: " << r.err;
	EXPECT_FALSE(r.signaled);
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, "Cannot write to standard output: Broken pipe\n");
}

INSTANTIATE_TEST_SUITE_P(
	Table, ClosedPipe,
	::testing::Values(std::vector<std::string>{"write", "file", "2", "1", "4096"},
			  std::vector<std::string>{"read", "file", "0", "2", "4096"},
			  std::vector<std::string>{"rdwr", "file", "3", "1", "4096"},
			  std::vector<std::string>{"readhole", "file", "2", "2", "4096"}),
	[](const auto &p) { return p.param[0]; });

// A line longer than the probe's buffer on the stack is formatted into one
// from the heap and written from there: a 6000-byte file name, refused by
// open, on a full device, is lost all the same.
TEST(LostLinePart, LongerThanTheBuffer)
{
	ScratchDir dir;
	const std::string name(6000, 'n');
	Options opt;
	opt.cwd = dir.path();
	Result r = run(RAWBLOCK, "rawblock", {"read", name, "0", "1", "4096"}, opt);
	ASSERT_EQ(r.out, "Cannot open " + name + ":  File name too long\n");
	opt.stdout_path = "/dev/full";
	r = run(RAWBLOCK, "rawblock", {"read", name, "0", "1", "4096"}, opt);
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, no_space);
}

// rawblock formats a line into a buffer of its own and takes one from the
// heap for a longer line: a line that ends just inside, at or just past the
// end of that buffer comes out whole, its newline included.  The usage line
// carries the program name as invoked, so its length is chosen through it.
TEST(LostLinePart, LinesAtTheBufferEdge)
{
	ScratchDir dir;
	Options opt;
	opt.cwd = dir.path();
	const std::string rest = " <read/write/rdwr> file seek nr_blocks [blocksize]\n";
	for (size_t length = 250; length <= 260; length++) {
		const std::string argv0(length - rest.size() - 7, 'r');
		const std::string line = "Usage: " + argv0 + rest;
		ASSERT_EQ(line.size(), length);
		Result r = run(RAWBLOCK, argv0, {"READ", "file", "0", "1"}, opt);
		EXPECT_EQ(r.status, 1) << length;
		EXPECT_EQ(r.out, line) << length;
		EXPECT_EQ(r.err, "") << length;
	}
}

// Standard error closed, or both standard streams (as a caller's ">&- 2>&-"
// leaves them): the file under test takes the lowest free descriptor and
// must still get only its blocks, never a line.  With standard output
// there the run is as always; with both closed the start line is lost and
// nothing moves.
struct ClosedCase {
	const char *name;
	std::vector<std::string> args;
	int status;       // with standard error alone closed
	std::string last; // the line after the start line then
	off_t written_at; // the range the action writes (0xBA), or -1
	size_t written_size;
};

std::ostream &operator<<(std::ostream &os, const ClosedCase &c)
{
	return os << c.name;
}

// clang-format off
const ClosedCase closed_cases[] = {
	{"write", {"write", "file", "4", "2", "4096"}, 0, "PASS", 4 * 4096, 8192},
	{"read", {"read", "file", "0", "4", "4096"}, 0, "PASS", -1, 0},
	{"rdwr", {"rdwr", "file", "6", "2", "4096"}, 0, "PASS", 6 * 4096, 8192},
	{"readhole", {"readhole", "file", "4", "4", "4096"}, 0, "PASS", -1, 0},
	{"readhole_over_data", {"readhole", "file", "0", "1", "4096"}, 1, "Data mismatch", -1, 0},
	{"cannot_seek", {"read", "file", "-1", "1", "4096"}, 1, "Cannot seek Invalid argument", -1, 0},
};
// clang-format on

class ClosedStreams : public ::testing::TestWithParam<std::tuple<ClosedCase, bool>> {
protected:
	ScratchDir scratch;
};

TEST_P(ClosedStreams, FileGetsNoLine)
{
	const auto &[c, both] = GetParam();
	std::unique_ptr<Mount> fs;
	if (std::string why = mount_tmpfs(scratch, fs); !why.empty())
		GTEST_SKIP() << why;
	const std::string dir = fs->dir();
	std::string content = std::string(16384, '\xba') + std::string(16384, '\0');
	write_file(dir + "/file", content);
	Options opt;
	opt.cwd = dir;
	opt.close_stdout = both;
	opt.close_stderr = true;
	Result r = run(RAWBLOCK, "rawblock", c.args, opt);
	EXPECT_FALSE(r.signaled);
	if (both) {
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.out, "");
	} else {
		EXPECT_EQ(r.status, c.status);
		EXPECT_EQ(r.out, rb_progress(c.args[1], c.args[3], c.args[4]) + c.last + "\n");
		if (c.written_at >= 0)
			content.replace(static_cast<size_t>(c.written_at), c.written_size,
					std::string(c.written_size, '\xba'));
	}
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(read_file(dir + "/file"), content);
}

INSTANTIATE_TEST_SUITE_P(Table, ClosedStreams,
			 ::testing::Combine(::testing::ValuesIn(closed_cases), ::testing::Bool()),
			 [](const auto &p) {
				 return std::string(std::get<0>(p.param).name) +
					(std::get<1>(p.param) ? "_both_closed" : "_stderr_closed");
			 });

// Part of the output reaches a log that may hold no more (a file size
// limit): rawblock's start line and not its result line, or the first bytes
// of tryflags' report.  The probe says why the rest was lost, and fails.
TEST(LostLinePart, RawblockResultAfterTheStartLine)
{
	ScratchDir dir;
	SKIP_WITHOUT_DIRECT_IO(dir.path());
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
		opt.wrapper = {"/usr/bin/strace",
			       "-o",
			       "/dev/null",
			       "-e",
			       "trace=writev",
			       "-e",
			       "inject=writev:retval=" + std::to_string(skipped) + ":when=1",
			       "--"};
		opt.env = {
			"ASAN_OPTIONS=detect_leaks=0"}; // LeakSanitizer refuses to run under ptrace
		Result r = run(TRYFLAGS, "tryflags", {"-f", "O_RDWR", "-m", "600", "file"}, opt);
		EXPECT_EQ(r.status, 0) << skipped << r.err;
		EXPECT_EQ(read_file(dir / "log"), report.substr(skipped)) << skipped;
	}
}

// The same for rawblock: a short write of its start line (made up by strace,
// which skips the call and returns the count) is finished from the byte
// where it stopped, and the run goes on to its PASS.
TEST(LostLinePart, RawblockShortWriteFinished)
{
	if (!have_program("strace"))
		GTEST_SKIP() << "strace is not installed";
	ScratchDir dir;
	SKIP_WITHOUT_DIRECT_IO(dir.path());
	write_file(dir / "file", "");
	const std::string start = rb_progress("file", 1, 4096);
	for (size_t skipped : {1ul, 12ul, start.size() - 1}) {
		write_file(dir / "log", "");
		Options opt;
		opt.cwd = dir.path();
		opt.stdout_path = dir / "log";
		opt.wrapper = {"/usr/bin/strace", "-o", "/dev/null", "-e", "trace=write", "-e",
			       "inject=write:retval=" + std::to_string(skipped) + ":when=1", "--"};
		opt.env = {"ASAN_OPTIONS=detect_leaks=0"}; // LeakSanitizer refuses to run under ptrace
		Result r = run(RAWBLOCK, "rawblock", {"write", "file", "0", "1", "4096"}, opt);
		EXPECT_EQ(r.status, 0) << skipped << r.err;
		EXPECT_EQ(read_file(dir / "log"), start.substr(skipped) + "PASS\n") << skipped;
	}
}

// A write call that returns 0, which moves nothing and sets no error (made
// up by strace), at the first call that writes the report: the report is
// lost, and the run says so on standard error and fails with 255 at once,
// rather than trying again for ever or passing with a report cut short.  A
// call that fails (EIO) loses the report too: 255 and the error.  Which
// call writes the report (write or writev) is learnt from a traced run; the
// message after a failure comes in a later call, which a zero made up for
// the calls after the first may take as well: the message is then lost
// too, and the status is the same.
TEST(LostLinePart, TryflagsReportCallReturnsZeroOrFails)
{
	if (!have_program("strace"))
		GTEST_SKIP() << "strace is not installed";
	ScratchDir dir;
	write_file(dir / "file", "");
	const std::vector<std::string> args = {"-f", "O_RDWR", "-m", "600", "file"};
	const std::string report = tf_ok("file", "O_RDWR", "600");
	Options opt;
	opt.cwd = dir.path();
	opt.env = {"ASAN_OPTIONS=detect_leaks=0"}; // LeakSanitizer refuses to run under ptrace
	opt.wrapper = {"/usr/bin/strace", "-o", dir / "trace", "-e", "trace=write,writev", "--"};
	Result r = run(TRYFLAGS, "tryflags", args, opt);
	ASSERT_EQ(r.out, report);
	const std::string trace = read_file(dir / "trace");
	const std::string call = trace.rfind("writev(1,", 0) == 0  ? "writev"
				 : trace.rfind("write(1,", 0) == 0 ? "write"
								   : "";
	ASSERT_NE(call, "") << "the first call is not the report's:\n" << trace;

	for (const std::string inject :
	     {"retval=0:when=1", "retval=0:when=1..3", "error=EIO:when=1"}) {
		opt.wrapper = {"/usr/bin/strace",
			       "-o",
			       "/dev/null",
			       "-e",
			       "trace=" + call,
			       "-e",
			       "inject=" + call + ":" + inject,
			       "--"};
		r = run(TRYFLAGS, "tryflags", args, opt);
		EXPECT_FALSE(r.signaled) << inject;
		EXPECT_EQ(r.status, 255) << inject;
		EXPECT_EQ(r.out, "") << inject;
		if (inject.rfind("error=EIO", 0) == 0) {
			EXPECT_EQ(r.err, "Cannot write to standard output: Input/output error\n");
		} else if (inject == "retval=0:when=1" || !r.err.empty()) {
			EXPECT_EQ(r.err, zero_written) << inject;
		}
	}
}

TEST(LostLinePart, TryflagsReportCutShort)
{
	ScratchDir dir;
	write_file(dir / "file", "");
	for (const std::vector<std::string> &args :
	     {std::vector<std::string>{"-f", "O_RDONLY", "file"},
	      {"-f", "O_RDWR", "-m", "0", "file"}}) {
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
