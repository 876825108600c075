// rawblock on a filesystem that misbehaves (fixtures/faultfs.cpp, on FUSE):
// failed, short, lost, misdirected, stale and changed transfers, a read that
// never returns, and direct I/O refused.  Each must end with its own line,
// never with PASS.  As root only; the filesystem is unmounted with
// fusermount3 -u however a case ends.
#include <gtest/gtest.h>

#include "child.h"
#include "lines.h"
#include "mounts.h"

using namespace probes_test;

namespace {

// One rawblock run, after injecting a fault ("" keeps the one before).
struct Step {
	std::string fault;
	std::vector<std::string> args;
	std::string last; // the line after the start line
	int status;
};

struct FaultCase {
	const char *name;
	std::vector<Step> steps;
};

std::ostream &operator<<(std::ostream &os, const FaultCase &c)
{
	return os << c.name;
}

const std::string B = "4096";

// Every case starts on a fresh filesystem holding "f": blocks 0-3 of the
// byte 0x11, never 0xBA, and blocks 4-7 of zeros, in blocks of 4096 bytes.
// clang-format off
const FaultCase cases[] = {
	// Without a fault every action gives its verdict, so the faults below
	// are what the other lines come from.
	{"behaving", {{"none", {"write", "f", "0", "4", B}, "PASS", 0},
		      {"", {"read", "f", "0", "4", B}, "PASS", 0},
		      {"", {"rdwr", "f", "4", "2", B}, "PASS", 0},
		      {"", {"readhole", "f", "6", "2", B}, "PASS", 0},
		      {"", {"readhole", "f", "0", "1", B}, "Data mismatch", 1}}},

	// Errors: the call's own message and rc -1.
	{"read_eio", {{"read-eio", {"read", "f", "0", "2", B}, "Read error: Input/output error rc = -1", 1}}},
	{"readhole_eio", {{"read-eio", {"readhole", "f", "4", "2", B}, "Read error: Input/output error rc = -1", 1}}},
	{"write_eio", {{"write-eio", {"write", "f", "0", "2", B}, "Write error Input/output error (rc = -1, len = 8192)", 1}}},
	{"write_enospc", {{"write-enospc", {"write", "f", "0", "2", B}, "Write error No space left on device (rc = -1, len = 8192)", 1}}},
	{"rdwr_enospc", {{"write-enospc", {"rdwr", "f", "0", "2", B}, "Write error No space left on device (rc = -1, len = 8192)", 1}}},

	// Short transfers that set no error: "Success" and the real count.
	{"short_read", {{"none", {"write", "f", "0", "2", B}, "PASS", 0},
			{"short-read 4096", {"read", "f", "0", "2", B}, "Read error: Success rc = 4096", 1}}},
	{"short_readhole", {{"short-read 100", {"readhole", "f", "4", "2", B}, "Read error: Success rc = 100", 1}}},
	{"short_write", {{"short-write 4096", {"write", "f", "0", "2", B}, "Write error Success (rc = 4096, len = 8192)", 1}}},

	// One byte changed on its way back: first, middle and last byte.
	{"changed_first_byte", {{"none", {"write", "f", "0", "8", B}, "PASS", 0},
				{"flip-read 0", {"read", "f", "0", "8", B}, "Data mismatch", 1}}},
	{"changed_middle_byte", {{"none", {"write", "f", "0", "8", B}, "PASS", 0},
				 {"flip-read 16411", {"read", "f", "0", "8", B}, "Data mismatch", 1}}},
	{"changed_last_byte", {{"none", {"write", "f", "0", "8", B}, "PASS", 0},
			       {"flip-read 32767", {"read", "f", "0", "8", B}, "Data mismatch", 1}}},
	{"changed_byte_in_hole", {{"flip-read 16384", {"readhole", "f", "4", "4", B}, "Data mismatch", 1}}},
	{"changed_byte_in_rdwr", {{"flip-read 8191", {"rdwr", "f", "0", "2", B}, "Data mismatch", 1}}},

	// A write acknowledged and never stored.
	{"lost_write", {{"lost-write", {"write", "f", "0", "2", B}, "PASS", 0},
			{"none", {"read", "f", "0", "2", B}, "Data mismatch", 1}}},
	{"lost_write_in_rdwr", {{"lost-write", {"rdwr", "f", "0", "2", B}, "Data mismatch", 1}}},

	// A write stored one block further on: its own range lacks it, and the
	// hole it landed on holds it.
	{"misdirected_write", {{"none", {"readhole", "f", "4", "1", B}, "PASS", 0},
			       {"misdirect-write 4096", {"write", "f", "3", "1", B}, "PASS", 0},
			       {"none", {"read", "f", "3", "1", B}, "Data mismatch", 1},
			       {"", {"readhole", "f", "4", "1", B}, "Data mismatch", 1}}},

	// A read that returns the file as it was before the last write.
	{"stale_read", {{"none", {"write", "f", "0", "2", B}, "PASS", 0},
			{"stale-read", {"read", "f", "0", "2", B}, "Data mismatch", 1}}},
	{"stale_read_in_rdwr", {{"stale-read", {"rdwr", "f", "0", "2", B}, "Data mismatch", 1}}},

	// Direct I/O refused at open: no start line.
	{"direct_io_refused", {{"refuse-direct", {"read", "f", "0", "1", B}, "Cannot open f:  Invalid argument", 1}}},
	{"direct_io_refused_on_create", {{"refuse-direct", {"write", "g", "0", "1", B}, "Cannot open g:  Invalid argument", 1}}},
};
// clang-format on

class FaultFsCases : public ::testing::TestWithParam<FaultCase> {
protected:
	ScratchDir scratch;
};

#define FAULTFS_OR_SKIP(var)                                                                       \
	FaultFs var(scratch);                                                                      \
	if (!var.ok())                                                                             \
		GTEST_SKIP() << var.why();

void prepare(const FaultFs &fs)
{
	write_file(fs.dir() + "/f", std::string(16384, '\x11') + std::string(16384, '\0'));
}

TEST_P(FaultFsCases, Verdict)
{
	FAULTFS_OR_SKIP(fs);
	prepare(fs);
	int n = 0;
	for (const Step &step : GetParam().steps) {
		n++;
		if (!step.fault.empty()) {
			ASSERT_TRUE(fs.inject(step.fault)) << step.fault;
		}
		Options opt;
		opt.cwd = fs.dir();
		Result r = run(RAWBLOCK, "rawblock", step.args, opt);
		const std::string start =
			step.last.rfind("Cannot open", 0) == 0
				? ""
				: rb_progress(step.args[1], step.args[3], step.args[4]);
		EXPECT_EQ(r.out, start + step.last + "\n")
			<< "step " << n << " " << describe(step.args);
		EXPECT_EQ(r.status, step.status) << "step " << n;
		EXPECT_EQ(r.err, "");
	}
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultFsCases, ::testing::ValuesIn(cases),
			 [](const auto &p) { return std::string(p.param.name); });

// A read that never returns: the start line is in the log (a pipe) when
// the probe is killed, which is as soon as the filesystem says that the
// probe's read has reached it and is blocked.
TEST(FaultFsHang, StartLineIsOutBeforeTheIo)
{
	ScratchDir scratch;
	FAULTFS_OR_SKIP(fs);
	prepare(fs);
	ASSERT_TRUE(fs.inject("block-read"));
	for (const char *action : {"read", "readhole", "rdwr"}) {
		Options opt;
		opt.cwd = fs.dir();
		opt.kill_when_readable = fs.blocked_reads();
		Result r = run(RAWBLOCK, "rawblock", {action, "f", "0", "1", B}, opt);
		EXPECT_TRUE(r.signaled) << action;
		EXPECT_EQ(r.out, rb_progress("f", 1, 4096)) << action;
	}
}

} // namespace
