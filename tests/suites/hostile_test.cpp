// Hostile command lines for both probes: huge, odd and boundary arguments
// end with the line and status the command line calls for (and, in the
// sanitizer build, with no report), and thousands of random command lines
// drawn from each grammar end by a normal exit with a known line.
#include <gtest/gtest.h>

#include <random>
#include <regex>

#include "child.h"
#include "lines.h"
#include "mounts.h"

using namespace probes_test;

namespace {

// The longest single argument Linux passes: 128 KiB with its terminator.
const std::string huge(131071, 'A');
// Far above any 64-bit value, so a conversion that stops at its maximum leaves the low 32 bits all
// ones. That is why the block-count case below expects this number to print as -1.
const std::string huge_number = [] {
	std::string s(131071, '0'); // 10^131070
	s[0] = '1';
	return s;
}();
// Also stops at the 64-bit maximum when converted, so the mode case expects the low 32 bits, all
// ones, which print in octal as 37777777777.
const std::string huge_octal(131071, '7');

// GoogleTest builds a new fixture for each test, so every test starts with its own scratch
// directory, while the many probe runs inside one test share it.
class Hostile : public ::testing::Test {
protected:
	void SetUp() override
	{
		// 16384 bytes make 4 blocks of 4096 or 16 of 1024, and the RawblockEveryByte limits are
		// computed from that size. The fill byte is the data a rawblock read must find to print
		// PASS.
		write_file(dir / "file", std::string(16384, '\xba'));
		// Gives the random command lines a directory to name as an operand and an existing parent
		// for "dir/new".
		mkdir((dir / "dir").c_str(), 0755);
	}
	Result tryflags(const std::vector<std::string> &args)
	{
		Options opt;
		// The probes print a file name as it was given, so running them inside the scratch
		// directory lets the cases use relative names and expect lines free of the random path.
		opt.cwd = dir.path();
		return run(TRYFLAGS, "tryflags", args, opt);
	}
	Result rawblock(const std::vector<std::string> &args)
	{
		Options opt;
		opt.cwd = dir.path();
		return run(RAWBLOCK, "rawblock", args, opt);
	}
	ScratchDir dir;
};

// The args serve only the table-driven tests. The every-byte tests may leave them empty, because
// expect_case never reads them and the command line is passed to the probe separately.
struct Case {
	std::string name;
	std::vector<std::string> args;
	int status;
	std::string out;
	std::string err;
};

// Compares both streams byte for byte, so a stray line on the wrong stream fails too. The checks
// are EXPECT, not ASSERT, so one bad case reports all its differences and the loop goes on to the
// next.
void expect_case(const Case &c, const Result &r)
{
	EXPECT_FALSE(r.signaled) << c.name;
	EXPECT_EQ(r.status, c.status) << c.name;
	EXPECT_EQ(r.out, c.out) << c.name;
	EXPECT_EQ(r.err, c.err) << c.name;
}

// A flag number counts by its low 32 bits read as an int, and is taken here when that is positive:
// 4294967298 is 2^32 + 2 and opens as 2, while 2147483648 turns negative and 4294967296 becomes 0.
// Modes are cut likewise: octal 40000000000 is 2^32 and prints 0, and -37777777777 is -(2^32 - 1)
// and prints 1. A refused open exits with its errno, such as 36 for ENAMETOOLONG, and a bad
// command line with 255. No case creates or truncates a file, so their order is free.
TEST_F(Hostile, TryflagsArguments)
{
	// clang-format off
	const std::vector<Case> cases = {
		// Huge arguments.
		{"huge_name", {"-f", huge, "file"}, 255, "", "No such flag: " + huge + "\n"},
		{"huge_number", {"-f", huge_number, "file"}, 255, "", "No such flag: " + huge_number + "\n"},
		{"huge_mode", {"-f", "O_RDONLY", "-m", huge_octal, "file"}, 0, tf_ok("file", "O_RDONLY", "37777777777"), ""},
		{"huge_file_name", {"-f", "O_RDONLY", huge}, 36, "", tf_failed(huge, "O_RDONLY", ENAMETOOLONG)},
		{"huge_separator_run", {"-f", std::string(131071, ':'), "file"}, 255, "", "Missing flag or file-name\n"},
		// Flag numbers at the int and long boundaries.
		{"int_min", {"-f", "-2147483648", "file"}, 255, "", "No such flag: -2147483648\n"},
		{"two_to_31", {"-f", "2147483648", "file"}, 255, "", "No such flag: 2147483648\n"},
		{"two_to_32", {"-f", "4294967296", "file"}, 255, "", "No such flag: 4294967296\n"},
		{"two_to_32_plus_2", {"-f", "4294967298", "file"}, 0, tf_ok("file", "4294967298"), ""},
		{"two_to_63", {"-f", "9223372036854775808", "file"}, 255, "", "No such flag: 9223372036854775808\n"},
		{"two_to_64", {"-f", "18446744073709551616", "file"}, 255, "", "No such flag: 18446744073709551616\n"},
		{"below_long_min", {"-f", "-9223372036854775809", "file"}, 255, "", "No such flag: -9223372036854775809\n"},
		// Modes at the boundaries of the 32-bit mode and the long.
		{"mode_max", {"-f", "O_RDONLY", "-m", "37777777777", "file"}, 0, tf_ok("file", "O_RDONLY", "37777777777"), ""},
		{"mode_two_to_32", {"-f", "O_RDONLY", "-m", "40000000000", "file"}, 0, tf_ok("file", "O_RDONLY", "0"), ""},
		{"mode_long_max", {"-f", "O_RDONLY", "-m", "777777777777777777777", "file"}, 0,
		 tf_ok("file", "O_RDONLY", "37777777777"), ""},
		{"mode_two_to_63", {"-f", "O_RDONLY", "-m", "1000000000000000000000", "file"}, 0,
		 tf_ok("file", "O_RDONLY", "37777777777"), ""},
		{"mode_negative_max", {"-f", "O_RDONLY", "-m", "-37777777777", "file"}, 0, tf_ok("file", "O_RDONLY", "1"), ""},
		// Signs and white space.
		{"number_with_plus", {"-f", "+2", "file"}, 0, tf_ok("file", "+2"), ""},
		{"number_after_tab_newline", {"-f", "\t\n 2", "file"}, 0, tf_ok("file", "\t\n 2"), ""},
		{"double_sign", {"-f", "+-2", "file"}, 255, "", "No such flag: +-2\n"},
		{"space_before_name", {"-f", " O_RDWR", "file"}, 255, "", "No such flag:  O_RDWR\n"},
		{"space_after_name", {"-f", "O_RDWR ", "file"}, 255, "", "No such flag: O_RDWR \n"},
		{"mode_with_sign_and_space", {"-f", "O_RDONLY", "-m", " +17", "file"}, 0, tf_ok("file", "O_RDONLY", "17"), ""},
		// Empty strings.
		{"empty_flags", {"-f", "", "file"}, 255, "", "Missing flag or file-name\n"},
		{"empty_mode", {"-f", "O_RDONLY", "-m", "", "file"}, 0, tf_ok("file", "O_RDONLY", "0"), ""},
		{"empty_file_name", {"-f", "O_RDONLY", ""}, 2, "", tf_failed("", "O_RDONLY", ENOENT)},
		{"empty_first_operand", {"", "-f", "O_RDONLY", "file"}, 2, "", tf_failed("", "O_RDONLY", ENOENT)},
		{"lone_dash", {"-f", "O_RDONLY", "-"}, 2, "", tf_failed("-", "O_RDONLY", ENOENT)},
	};
	// clang-format on
	for (const auto &c : cases)
		expect_case(c, tryflags(c.args));
}

// Every byte value inside a name and inside a number.
TEST_F(Hostile, TryflagsEveryByte)
{
	// Starts at 1 because a zero byte would end the argument string.
	for (int b = 1; b <= 0xff; b++) {
		const std::string byte(1, static_cast<char>(b));
		const std::string name = "O_RD" + byte + "WR";
		// A colon or bar splits the flags, so the first unknown piece is "O_RD". Any other byte
		// stays part of the name and must come back unchanged in the message.
		const std::string first = b == ':' || b == '|' ? "O_RD" : name;
		expect_case({"name byte " + std::to_string(b),
			     {"-f", name, "file"},
			     255,
			     "",
			     "No such flag: " + first + "\n"},
			    tryflags({"-f", name, "file"}));

		// Succeeds for every byte: a digit gives 606 to 696, a separator gives 6 twice, and
		// anything else ends the number at 6. With Linux's usual flag values 606 contains O_TRUNC
		// (512) and empties the file, so nothing later in this test may depend on its contents.
		const std::string number = "6" + byte + "6";
		expect_case({"number byte " + std::to_string(b),
			     {"-f", number, "file"},
			     0,
			     tf_ok("file", number),
			     ""},
			    tryflags({"-f", number, "file"}));

		const std::string mode = "6" + byte + "4";
		// The mode is read as octal and stops at the first other character: byte '7' shows 674,
		// while '8' shows only 6.
		const std::string shown = b >= '0' && b <= '7' ? "6" + byte + "4" : "6";
		expect_case({"mode byte " + std::to_string(b),
			     {},
			     0,
			     tf_ok("file", "O_RDONLY", shown),
			     ""},
			    tryflags({"-f", "O_RDONLY", "-m", mode, "file"}));
	}
}

// Seek and block count are cut to 32 bits after an unsigned 64-bit conversion that stops at its
// maximum: 2^63 has low bits of 0 and reads block 0, while 2^64 stops at 2^64 - 1 and becomes seek
// -1. The size keeps 64 bits, so two blocks of 2^63 bytes wrap to 0 and fail like an empty size.
// The start line follows the open and precedes the seek, so cases that fail earlier lack it. The
// one write case fails at its seek, so the file stays as SetUp made it.
TEST_F(Hostile, RawblockArguments)
{
	// Where the filesystem refuses direct I/O, every open would fail and none of the lines
	// expected after it could appear.
	SKIP_WITHOUT_DIRECT_IO(dir.path());
	const std::string p4096 = rb_progress("file", "1", "4096");
	// clang-format off
	const std::vector<Case> cases = {
		// Huge arguments.
		{"huge_action", {huge, "file", "0", "1"}, 1, rb_short_usage, ""},
		{"huge_file_name", {"read", huge, "0", "1"}, 1, "Cannot open " + huge + ":  File name too long\n", ""},
		{"huge_seek", {"read", "file", huge_number, "1", "4096"}, 1, p4096 + "Cannot seek Invalid argument\n", ""},
		{"huge_blocks", {"read", "file", "0", huge_number, "4096"}, 1,
		 rb_progress("file", "-1", "4096") + "No memory Cannot allocate memory\n", ""},
		// Seek at the boundaries: cut to 32 bits.
		{"seek_int_max", {"read", "file", "2147483647", "1", "4096"}, 1, p4096 + "Read error: Success rc = 0\n", ""},
		{"seek_two_to_31", {"read", "file", "2147483648", "1", "4096"}, 1, p4096 + "Cannot seek Invalid argument\n", ""},
		{"seek_int_min", {"write", "file", "-2147483648", "1", "4096"}, 1, p4096 + "lseek64 failed: Invalid argument\n", ""},
		{"seek_two_to_32", {"read", "file", "4294967296", "1", "4096"}, 0, p4096 + "PASS\n", ""},
		{"seek_two_to_63", {"read", "file", "9223372036854775808", "1", "4096"}, 0, p4096 + "PASS\n", ""},
		{"seek_two_to_64", {"read", "file", "18446744073709551616", "1", "4096"}, 1, p4096 + "Cannot seek Invalid argument\n", ""},
		// Block counts and sizes at the boundaries.
		{"blocks_two_to_32", {"read", "file", "0", "4294967296", "4096"}, 1, rb_short_usage, ""},
		{"blocks_two_to_32_plus_1", {"read", "file", "0", "4294967297", "4096"}, 0, p4096 + "PASS\n", ""},
		{"blocks_int_min", {"read", "file", "0", "2147483648", "4096"}, 1,
		 rb_progress("file", "-2147483648", "4096") + "No memory Cannot allocate memory\n", ""},
		{"size_two_to_63", {"read", "file", "0", "1", "9223372036854775808"}, 1,
		 rb_progress("file", "1", "9223372036854775808") + "No memory Cannot allocate memory\n", ""},
		{"size_two_to_64_minus_1", {"read", "file", "0", "1", "18446744073709551615"}, 1,
		 rb_progress("file", "1", "18446744073709551615") + "No memory Cannot allocate memory\n", ""},
		{"size_two_to_64", {"read", "file", "0", "1", "18446744073709551616"}, 1,
		 rb_progress("file", "1", "18446744073709551615") + "No memory Cannot allocate memory\n", ""},
		{"size_times_blocks_wraps", {"read", "file", "0", "2", "9223372036854775808"}, 1,
		 rb_progress("file", "2", "9223372036854775808") + "No memory Invalid argument\n", ""},
		// Signs and white space.
		{"blocks_with_space_and_plus", {"read", "file", "0", " +2", "4096"}, 0, rb_progress("file", "2", "4096") + "PASS\n", ""},
		{"blocks_minus_zero", {"read", "file", "0", "-0", "4096"}, 1, rb_short_usage, ""},
		{"seek_space_minus_one", {"readhole", "file", " -1", "1", "4096"}, 1, p4096 + "Cannot seek Invalid argument\n", ""},
		{"size_tab_hex", {"read", "file", "0", "1", "\t0x1000"}, 0, p4096 + "PASS\n", ""},
		// Empty strings.
		{"empty_action", {"", "file", "0", "1"}, 1, rb_short_usage, ""},
		{"empty_file", {"read", "", "0", "1"}, 1, "Cannot open :  No such file or directory\n", ""},
		{"empty_seek", {"read", "file", "", "1", "4096"}, 0, p4096 + "PASS\n", ""},
		{"empty_blocks", {"read", "file", "0", ""}, 1, rb_short_usage, ""},
		{"empty_size", {"read", "file", "0", "1", ""}, 1, rb_progress("file", "1", "0") + "No memory Invalid argument\n", ""},
	};
	// clang-format on
	for (const auto &c : cases)
		expect_case(c, rawblock(c.args));
}

TEST_F(Hostile, RawblockEveryByte)
{
	SKIP_WITHOUT_DIRECT_IO(dir.path());
	for (int b = 1; b <= 0xff; b++) {
		const std::string byte(1, static_cast<char>(b));
		// No inserted byte can give a valid action; even 'a' and 'd' make "reaad" and "readd".
		expect_case({"action byte " + std::to_string(b), {}, 1, rb_short_usage, ""},
			    rawblock({"rea" + byte + "d", "file", "0", "1"}));
		const bool digit = b >= '0' && b <= '9';
		const std::string blocks = digit ? "1" + byte : "1";
		// "16" asks for 16 * 1024 = 16384 bytes, exactly the file, and passes. "17" asks for 17408
		// and gets a short read of 16384, the rc in the error line. A byte that is no digit ends
		// the number at 1 block.
		const bool fits = !digit || b <= '6'; // 17 to 19 blocks go past the file's 16
		Result r = rawblock({"read", "file", "0", "1" + byte, "1024"});
		expect_case({"blocks byte " + std::to_string(b),
			     {},
			     fits ? 0 : 1,
			     rb_progress("file", blocks, "1024") +
				     (fits ? "PASS\n" : "Read error: Success rc = 16384\n"),
			     ""},
			    r);
	}
}

// Random command lines from each grammar: no signal, one known form.
std::string pick(std::mt19937 &rng, const std::vector<std::string> &from)
{
	// The distribution includes both ends, hence the - 1. The list must not be empty, or the bound
	// would wrap. The result is a copy, so callers can pass a temporary list.
	return from[std::uniform_int_distribution<size_t>(0, from.size() - 1)(rng)];
}

// Joins zero to four words with separators, so the result may be empty or hold empty pieces.
std::string random_flags(std::mt19937 &rng)
{
	// Mixes names, wrong names and numbers at the edges: 4294967362 is 2^32 + 66, which cut to 32
	// bits is 66, or O_RDWR with O_CREAT.
	static const std::vector<std::string> words = {
		"O_RDONLY",    "O_WRONLY",    "O_RDWR",     "O_CREAT",
		"O_EXCL",      "O_NOCTTY",    "O_TRUNC",    "O_APPEND",
		"O_NONBLOCK",  "O_NDELAY",    "O_SYNC",     "O_DIRECT",
		"O_LARGEFILE", "O_DIRECTORY", "O_NOFOLLOW", "O_ZEM_DELAY_CREATE",
		"o_rdwr",      "O_BOGUS",     "",           "0",
		"-2",          "66",          "12abc",      "4294967362",
		"2147483648",  " 2",          "+64"};
	std::string s;
	const int n = std::uniform_int_distribution<int>(0, 4)(rng);
	for (int i = 0; i < n; i++) {
		// Later words always get a separator, the first only one time in ten, to cover strings
		// that begin with one.
		if (i > 0 || std::bernoulli_distribution(0.1)(rng))
			s += pick(rng, {":", "|", "::", ":|"});
		s += pick(rng, words);
	}
	return s;
}

TEST_F(Hostile, RandomTryflagsCommandLines)
{
	// The fixed seed makes a failing command line come up again on the next run with the same
	// standard library.
	std::mt19937 rng(20261220);
	const std::vector<std::string> modes = {
		"0644", "755", "9", "0x1ff", "-1", "", "7777777777777777777777777", "+17"};
	const std::vector<std::string> files = {"file",    "dir", "missing", "new",
						"dir/new", "",    "-",       "none/x"};
	// regex_match must cover the whole output, so the empty first alternative stands for a silent
	// stream on success. Option complaints may repeat, since several bad options can precede one
	// usage text.
	const std::regex err_forms(
		"|No such flag: [^\n]*\n|Missing flag or file-name\n"
		"|Error in opening file \"[^\"]*\"\\(flags=[^\n]*\\) [0-9]+: [^\n]+\n"
		"|(tryflags: (invalid option|option requires an argument) -- '.'\n)*(Bad "
		"parameters.\n)?"
		"Usage: tryflags -f flags \\[ -m mode \\] filename \ne\\.g\\. tryflags -f "
		"O_RDWR:O_CREAT -m 0755 /etc/passwd\n");
	const std::regex out_forms("|Succeed in opening file \"[^\"]*\"\\(flags=[^\n]*\\)\n");
	const int runs = 2000;
	for (int i = 0; i < runs; i++) {
		std::vector<std::string> args;
		const int n = std::uniform_int_distribution<int>(0, 6)(rng);
		for (int j = 0; j < n; j++) {
			// Weights out of ten: three for -f with flags, one for -m with a mode, three for a
			// file, one for a loose option and two for a flag string standing as an operand.
			switch (std::uniform_int_distribution<int>(0, 9)(rng)) {
			case 0:
			case 1:
			case 2:
				args.push_back("-f");
				args.push_back(random_flags(rng));
				break;
			case 3:
				args.push_back("-m");
				args.push_back(pick(rng, modes));
				break;
			case 4:
			case 5:
			case 6:
				args.push_back(pick(rng, files));
				break;
			case 7:
				// Separate "-f" and "-m" may swallow the next argument or end the line without a
				// value, and "--" turns later options into operands.
				args.push_back(
					pick(rng, {"-f", "-m", "--", "-x", "-fO_RDONLY", "-m644"}));
				break;
			default:
				args.push_back(random_flags(rng));
				break;
			}
		}
		Result r = tryflags(args);
		const std::string what = describe(args);
		// Fatal, unlike the checks after it, because the exit status means nothing once a signal
		// ended the probe.
		ASSERT_FALSE(r.signaled) << what;
		EXPECT_TRUE(std::regex_match(r.err, err_forms)) << what << "\n" << r.err;
		EXPECT_TRUE(std::regex_match(r.out, out_forms)) << what << "\n" << r.out;
		EXPECT_TRUE(r.out.empty() || r.err.empty()) << what;
		// Success and a report on standard output must go together, so a usage text or an error
		// must exit with a nonzero status.
		EXPECT_EQ(r.status == 0, !r.out.empty()) << what;
		// Both names are meant to be absent until an O_CREAT makes them, so they are removed after
		// each run. Mostly there is nothing to remove, and that failure is ignored.
		unlink((dir / "new").c_str());
		unlink((dir / "dir/new").c_str());
	}
	RecordProperty("runs", runs);
}

// Needs no direct I/O check, because a refused open is one of the accepted forms.
TEST_F(Hostile, RandomRawblockCommandLines)
{
	std::mt19937 rng(20261221);
	const std::vector<std::string> actions = {"read", "write", "rdwr", "readhole",
						  "READ", "",      "reads"};
	const std::vector<std::string> files = {"file", "new", "dir", "", "none/x", "hole"};
	const std::vector<std::string> numbers = {"0",          "1",    "2",   "3",  "17",
						  "-1",         "0x10", "010", "",   "4294967296",
						  "4294967297", "x",    " 1",  "+2", "2147483648"};
	const std::vector<std::string> sizes = {"512",    "1024",  "4096", "0", "100",
						"0x1000", "65536", "",     "-1"};
	// There is no empty alternative here: rawblock must always print something, and a start line
	// must be followed by exactly one outcome. Block counts may be negative, as 2147483648 becomes
	// -2147483648.
	const std::regex forms(
		"Usage: rawblock <read/write/rdwr(/readhole)?> file seek nr_blocks "
		"\\[blocksize\\]\n"
		"|Cannot open [^\n]*:  [^\n]+\n"
		"|rawblock on [^\n]* for -?[0-9]+x[0-9]+ bytes\n"
		"(PASS|Data mismatch|Write error [^\n]+ \\(rc = -?[0-9]+, len = -?[0-9]+\\)"
		"|Read error: [^\n]+ rc = -?[0-9]+|lseek64 failed: [^\n]+|Cannot seek [^\n]+|No "
		"memory [^\n]+"
		"|Cannot stat [^\n]*:  [^\n]+)\n");
	const int runs = 2000;
	for (int i = 0; i < runs; i++) {
		std::vector<std::string> args;
		// Nine lines in ten have the four or five arguments rawblock takes, so most get past the
		// usage check; the rest cover too few and too many.
		const int n = std::bernoulli_distribution(0.9)(rng)
				      ? std::uniform_int_distribution<int>(4, 5)(rng)
				      : std::uniform_int_distribution<int>(0, 7)(rng);
		for (int j = 0; j < n; j++) {
			switch (j) {
			case 0:
				args.push_back(pick(rng, actions));
				break;
			case 1:
				args.push_back(pick(rng, files));
				break;
			case 4:
				args.push_back(pick(rng, sizes));
				break;
			// Seek and block count, and also any surplus arguments after the size.
			default:
				args.push_back(pick(rng, numbers));
				break;
			}
		}
		// True at i = 0 as well, so "hole" exists before the first command line can name it.
		if (i % 50 == 0) { // (re)make "hole" a sparse file of 1 MiB
			int fd = open((dir / "hole").c_str(), O_WRONLY | O_CREAT, 0644);
			ASSERT_GE(fd, 0);
			ASSERT_EQ(ftruncate(fd, 1 << 20), 0);
			close(fd);
		}
		Result r = rawblock(args);
		const std::string what = describe(args);
		ASSERT_FALSE(r.signaled) << what;
		EXPECT_TRUE(std::regex_match(r.out, forms)) << what << "\n" << r.out;
		EXPECT_EQ(r.err, "") << what;
		// The length test must come first: for output shorter than 5 bytes the subtraction would
		// wrap and compare would throw.
		const bool pass =
			r.out.size() >= 5 && r.out.compare(r.out.size() - 5, 5, "PASS\n") == 0;
		EXPECT_EQ(r.status, pass ? 0 : 1) << what << "\n" << r.out;
	}
	RecordProperty("runs", runs);
}

} // namespace
