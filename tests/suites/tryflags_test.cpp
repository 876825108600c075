// Runs tryflags as a child and checks its lines, streams and exit status.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <regex>

#include "child.h"
#include "lines.h"

using namespace probes_test;

namespace {

mode_t mode_of(const std::string &path)
{
	struct stat st;
	return lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

// Every case runs in a fresh directory holding a regular file "file" (with
// content), a directory "dir", a symbolic link "link" to the file, one
// "dirlink" to the directory and a FIFO "fifo" that nobody reads; "missing"
// and "new" do not exist.  The umask
// is 027 so that a mode shows that it was applied.
class TryflagsTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		write_file(dir / "file", "content\n", 0644);
		ASSERT_EQ(mkdir((dir / "dir").c_str(), 0755), 0);
		ASSERT_EQ(symlink("file", (dir / "link").c_str()), 0);
		ASSERT_EQ(symlink("dir", (dir / "dirlink").c_str()), 0);
		ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
	}
	// A probe that blocks (a FIFO opened without O_NONBLOCK) is killed.
	Result tryflags(const std::vector<std::string> &args, Options opt = {}, mode_t mask = 027)
	{
		opt.cwd = dir.path();
		opt.umask = mask;
		opt.kill_after_ms = 20000;
		return run(TRYFLAGS, "tryflags", args, opt);
	}
	ScratchDir dir;
};

struct Case {
	const char *name;
	std::vector<std::string> args;
	int status;
	std::string out;
	std::string err;
	std::function<void(const ScratchDir &)> after = nullptr;
};

std::ostream &operator<<(std::ostream &os, const Case &c)
{
	return os << c.name;
}

// clang-format off
const Case cases[] = {
	// Usage, parsing and allocation failures: status 255, usage text only
	// where the command line itself is wrong.
	{"no_arguments", {}, 255, "", tf_usage},
	{"only_a_file_name", {"file"}, 255, "", "Missing flag or file-name\n"},
	{"only_a_bad_option", {"-x"}, 255, "", "tryflags: invalid option -- 'x'\nBad parameters.\n" + tf_usage},
	{"bad_option", {"-x", "file"}, 255, "",
	 "tryflags: invalid option -- 'x'\nBad parameters.\n" + tf_usage},
	{"f_without_argument", {"file", "-f"}, 255, "",
	 "tryflags: option requires an argument -- 'f'\nBad parameters.\n" + tf_usage},
	{"m_without_argument", {"-f", "O_RDONLY", "file", "-m"}, 255, "",
	 "tryflags: option requires an argument -- 'm'\nBad parameters.\n" + tf_usage},
	{"no_file_name", {"-f", "O_RDONLY"}, 255, "", "Bad parameters.\n" + tf_usage},
	{"only_double_dash", {"-f", "O_RDONLY", "--"}, 255, "", "Bad parameters.\n" + tf_usage},
	{"no_f_option", {"-m", "644", "file"}, 255, "", "Missing flag or file-name\n"},
	{"lone_colon", {"-f", ":", "file"}, 255, "", "Missing flag or file-name\n"},
	{"empty_flags", {"-f", "", "file"}, 255, "", "Missing flag or file-name\n"},
	{"separators_only", {"-f", "|::|", "file"}, 255, "", "Missing flag or file-name\n"},
	{"lower_case_name", {"-f", "o_rdwr", "file"}, 255, "", "No such flag: o_rdwr\n"},
	{"zero", {"-f", "0", "file"}, 255, "", "No such flag: 0\n"},
	{"negative", {"-f", "-2", "file"}, 255, "", "No such flag: -2\n"},
	{"unknown_after_known", {"-f", "O_RDWR:O_BOGUS|O_CREAT", "new"}, 255, "",
	 "No such flag: O_BOGUS\n", [](const ScratchDir &d) { EXPECT_EQ(mode_of(d / "new"), 0u); }},
	{"empty_table_name", {"-f", "O_RDWR:", "file"}, 0, tf_ok("file", "O_RDWR"), ""},
	// A name matches whole: neither a beginning of one nor one with more
	// after it.
	{"beginning_of_a_name", {"-f", "O_RD", "file"}, 255, "", "No such flag: O_RD\n"},
	{"name_with_more_after_it", {"-f", "O_RDONLYX", "file"}, 255, "", "No such flag: O_RDONLYX\n"},
	{"sign_before_name", {"-f", "+O_RDWR", "file"}, 255, "", "No such flag: +O_RDWR\n"},
	{"unknown_stops_later_options", {"-f", "X", "-x"}, 255, "", "No such flag: X\n"},

	// Names: the flags text is the argument up to the end of its first name.
	{"name_list", {"-f", "O_WRONLY|O_CREAT|O_TRUNC", "new"}, 0, tf_ok("new", "O_WRONLY"), "",
	 [](const ScratchDir &d) { EXPECT_EQ(mode_of(d / "new"), S_IFREG | 0640u); }},
	{"leading_separator", {"-f", ":O_RDWR|O_EXCL", "file"}, 0, tf_ok("file", ":O_RDWR"), ""},
	{"separator_runs", {"-f", "O_RDONLY::||O_NONBLOCK", "file"}, 0, tf_ok("file", "O_RDONLY"), ""},
	{"repeated_name", {"-f", "O_RDWR:O_RDWR", "file"}, 0, tf_ok("file", "O_RDWR"), ""},
	{"rdonly", {"-f", "O_RDONLY", "file"}, 0, tf_ok("file", "O_RDONLY"), ""},
	{"largefile_adds_nothing", {"-f", "O_LARGEFILE", "file"}, 0, tf_ok("file", "O_LARGEFILE"), ""},
	{"filesystem_flag", {"-f", "O_ZEM_DELAY_CREATE:O_RDWR", "file"}, 0,
	 tf_ok("file", "O_ZEM_DELAY_CREATE"), ""},

	// The numeric form: a positive int, printed as typed.
	{"number", {"-f", "66", "new"}, 0, tf_ok("new", "66"), "",
	 [](const ScratchDir &d) { EXPECT_EQ(mode_of(d / "new"), S_IFREG | 0640u); }},
	{"number_with_trailing_text", {"-f", "12abc", "file"}, 0, tf_ok("file", "12abc"), ""},
	{"number_one", {"-f", "1", "file"}, 0, tf_ok("file", "1"), ""}, // the smallest positive number
	{"number_after_space_and_sign", {"-f", " +66", "new"}, 0, tf_ok("new", " +66"), ""},
	{"number_cut_to_int", {"-f", "4294967362", "new"}, 0, tf_ok("new", "4294967362"), "",
	 [](const ScratchDir &d) { EXPECT_NE(mode_of(d / "new"), 0u); }},
	{"number_cut_to_negative", {"-f", "2147483648", "file"}, 255, "", "No such flag: 2147483648\n"},
	{"number_beyond_long", {"-f", "99999999999999999999", "file"}, 255, "",
	 "No such flag: 99999999999999999999\n"},
	// Beyond 2^64 by the multiplication (19 * 10^18) or by the last digit's
	// addition (2^64 + 1): the value is the 64-bit end, whose low 32 bits
	// are -1, never the wrapped-around remainder (1 is O_WRONLY).
	{"number_beyond_2_64_by_multiplying", {"-f", "19000000000000000000", "file"}, 255, "",
	 "No such flag: 19000000000000000000\n"},
	{"number_beyond_2_64_by_adding", {"-f", "18446744073709551617", "file"}, 255, "",
	 "No such flag: 18446744073709551617\n"},
	{"number_after_carriage_return", {"-f", "\r66", "new"}, 0, tf_ok("new", "\r66"), "",
	 [](const ScratchDir &d) { EXPECT_EQ(mode_of(d / "new"), S_IFREG | 0640u); }},
	{"number_starting_with_9", {"-f", "9", "dir"}, 21, "", tf_failed("dir", "9", EISDIR)},
	{"hexadecimal_is_a_name", {"-f", "0x42", "new"}, 255, "", "No such flag: 0x42\n",
	 [](const ScratchDir &d) { EXPECT_EQ(mode_of(d / "new"), 0u); }},
	{"negative_with_low_bits_66", {"-f", "-4294967230", "new"}, 0, tf_ok("new", "-4294967230"), "",
	 [](const ScratchDir &d) { EXPECT_EQ(mode_of(d / "new"), S_IFREG | 0640u); }},

	// Repeated options: the last -f and the last -m win.
	{"last_f_wins", {"-f", "O_RDWR", "-f", "O_WRONLY", "dir"}, 21, "",
	 tf_failed("dir", "O_WRONLY", EISDIR)},
	{"colon_after_accepted_f", {"-f", "O_RDWR", "-f", ":", "dir"}, 0, tf_ok("dir", ":"), ""},
	// An empty -f after an accepted one: no name, so the flags word is 0
	// (O_RDONLY, which opens a directory) and the flags text is empty.
	{"empty_after_accepted_f", {"-f", "O_RDWR", "-f", "", "dir"}, 0, tf_ok("dir", ""), ""},
	{"last_m_wins", {"-m", "600", "-f", "O_RDWR:O_CREAT", "-m", "0755", "new"}, 0,
	 tf_ok("new", "O_RDWR", "755"), "",
	 [](const ScratchDir &d) { EXPECT_EQ(mode_of(d / "new"), S_IFREG | 0750u); }},

	// Argument order: options may follow the operand, "--" ends them, and
	// a second operand is ignored.
	{"options_after_name", {"file", "-f", "O_RDONLY"}, 0, tf_ok("file", "O_RDONLY"), ""},
	{"second_operand_ignored", {"-f", "O_RDONLY", "file", "missing"}, 0, tf_ok("file", "O_RDONLY"), ""},
	{"double_dash", {"-f", "O_RDONLY", "--", "-m"}, 2, "", tf_failed("-m", "O_RDONLY", ENOENT)},

	// What the filesystem answers: the status is the open's error number.
	{"missing_path", {"-f", "O_RDONLY", "missing"}, 2, "", tf_failed("missing", "O_RDONLY", ENOENT)},
	{"missing_parent", {"-f", "O_RDWR:O_CREAT", "none/new"}, 2, "",
	 tf_failed("none/new", "O_RDWR", ENOENT)},
	{"exclusive_on_existing", {"-f", "O_RDWR:O_CREAT:O_EXCL", "-m", "0755", "file"}, 17, "",
	 tf_failed("file", "O_RDWR", EEXIST, "755")},
	{"directory_for_writing", {"-f", "O_RDWR", "dir"}, 21, "", tf_failed("dir", "O_RDWR", EISDIR)},
	{"directory_flag_on_directory", {"-f", "O_RDONLY:O_DIRECTORY", "dir"}, 0,
	 tf_ok("dir", "O_RDONLY"), ""},
	{"directory_flag_on_file", {"-f", "O_RDONLY:O_DIRECTORY", "file"}, 20, "",
	 tf_failed("file", "O_RDONLY", ENOTDIR)},
	{"symlink_followed", {"-f", "O_RDONLY", "link"}, 0, tf_ok("link", "O_RDONLY"), ""},
	{"symlink_not_followed", {"-f", "O_RDONLY:O_NOFOLLOW", "link"}, 40, "",
	 tf_failed("link", "O_RDONLY", ELOOP)},
	{"directory_through_symlink", {"-f", "O_DIRECTORY", "dirlink"}, 0, tf_ok("dirlink", "O_DIRECTORY"), ""},
	// A FIFO without a reader: a non-blocking open for writing fails at
	// once, by either name of the bit.
	{"ndelay_on_fifo", {"-f", "O_WRONLY:O_NDELAY", "fifo"}, 6, "", tf_failed("fifo", "O_WRONLY", ENXIO)},
	{"nonblock_on_fifo", {"-f", "O_WRONLY|O_NONBLOCK", "fifo"}, 6, "", tf_failed("fifo", "O_WRONLY", ENXIO)},
	{"truncate", {"-f", "O_WRONLY:O_TRUNC", "file"}, 0, tf_ok("file", "O_WRONLY"), "",
	 [](const ScratchDir &d) { EXPECT_EQ(read_file(d / "file"), ""); }},

	// The mode: octal, shown whenever given, applied with the umask.
	{"mode_created", {"-f", "O_RDWR:O_CREAT", "-m", "0755", "new"}, 0, tf_ok("new", "O_RDWR", "755"), "",
	 [](const ScratchDir &d) { EXPECT_EQ(mode_of(d / "new"), S_IFREG | 0750u); }},
	{"default_mode", {"-f", "O_RDWR:O_CREAT", "new"}, 0, tf_ok("new", "O_RDWR"), "",
	 [](const ScratchDir &d) { EXPECT_EQ(mode_of(d / "new"), S_IFREG | 0640u); }},
	{"mode_without_creat_shown", {"-f", "O_RDONLY", "-m", "600", "file"}, 0,
	 tf_ok("file", "O_RDONLY", "600"), "",
	 [](const ScratchDir &d) { EXPECT_EQ(mode_of(d / "file"), S_IFREG | 0644u); }},
	{"mode_no_octal_digit", {"-f", "O_RDWR:O_CREAT", "-m", "9", "new"}, 0, tf_ok("new", "O_RDWR", "0"), "",
	 [](const ScratchDir &d) { EXPECT_EQ(mode_of(d / "new"), S_IFREG | 0u); }},
	{"mode_stops_at_x", {"-f", "O_RDONLY", "-m", "0x1ff", "file"}, 0, tf_ok("file", "O_RDONLY", "0"), ""},
	{"mode_negative", {"-f", "O_RDONLY", "-m", "-1", "file"}, 0,
	 tf_ok("file", "O_RDONLY", "37777777777"), ""},
	// 2 * 8^21 = 2^64: the end of the range, not the wrapped-around 0.
	{"mode_two_to_64", {"-f", "O_RDONLY", "-m", "2000000000000000000000", "file"}, 0,
	 tf_ok("file", "O_RDONLY", "37777777777"), ""},

	// A successful open exits 0 even after a conversion left ERANGE in
	// errno.
	{"success_after_out_of_range_mode", {"-f", "O_RDONLY", "-m", "7777777777777777777777777", "file"},
	 0, tf_ok("file", "O_RDONLY", "37777777777"), ""},
	{"failure_after_out_of_range_mode", {"-f", "O_RDONLY", "-m", "7777777777777777777777777", "missing"},
	 2, "", tf_failed("missing", "O_RDONLY", ENOENT, "37777777777")},
};
// clang-format on

class TryflagsCases : public TryflagsTest, public ::testing::WithParamInterface<Case> {};

TEST_P(TryflagsCases, LinesAndStatus)
{
	const Case &c = GetParam();
	Result r = tryflags(c.args);
	EXPECT_FALSE(r.signaled);
	EXPECT_EQ(r.status, c.status);
	EXPECT_EQ(r.out, c.out);
	EXPECT_EQ(r.err, c.err);
	if (c.after)
		c.after(dir);
}

INSTANTIATE_TEST_SUITE_P(Table, TryflagsCases, ::testing::ValuesIn(cases),
			 [](const auto &p) { return std::string(p.param.name); });

// Under umask 0 the mode that reaches the call is the file's mode.
TEST_F(TryflagsTest, ModesUnderUmaskZero)
{
	const struct {
		std::vector<std::string> args;
		mode_t mode;
	} runs[] = {
		{{"-f", "O_RDWR:O_CREAT", "new"}, 0644},
		{{"-f", "66", "new"}, 0644},
		{{"-f", "O_WRONLY:O_CREAT:O_EXCL", "-m", "4777", "new"}, 04777},
		{{"-f", "O_WRONLY:O_CREAT", "-m", "0", "new"}, 0},
	};
	for (const auto &[args, mode] : runs) {
		Result r = tryflags(args, {}, 0);
		EXPECT_EQ(r.status, 0) << describe(args) << r.err;
		EXPECT_EQ(mode_of(dir / "new"), S_IFREG | mode) << describe(args);
		unlink((dir / "new").c_str());
	}
}

// With standard input closed the file gets descriptor 0, which is a
// successful open like any other.
TEST_F(TryflagsTest, OpenGetsDescriptorZero)
{
	Options opt;
	opt.close_stdin = true;
	Result r = tryflags({"-f", "O_RDWR:O_CREAT", "new"}, opt);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, tf_ok("new", "O_RDWR"));
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(mode_of(dir / "new"), S_IFREG | 0640u);
}

// An unnamed file from a numeric O_TMPFILE gets the mode like O_CREAT does;
// that it reaches the call is checked in the trace below.
TEST_F(TryflagsTest, NumericTmpfileCreates)
{
	std::string word = std::to_string(O_TMPFILE | O_RDWR);
	Result r = tryflags({"-f", word, "-m", "600", "."});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, tf_ok(".", word, "600"));
	EXPECT_EQ(r.err, "");
}

TEST_F(TryflagsTest, CopyCannotBeAllocated)
{
#if PROBES_SANITIZE
	GTEST_SKIP() << "the malloc shim cannot be preloaded before the sanitizer runtime";
#elif PROBES_STATIC
	GTEST_SKIP() << "the malloc shim cannot be preloaded into a static tryflags";
#else
	// The shim fails exactly the allocation of the copy's size.
	std::string flags(4000, 'x');
	Options opt;
	opt.env = {"LD_PRELOAD=" FAILMALLOC, "FAILMALLOC_SIZE=4001"};
	Result r = tryflags({"-f", flags, "file"}, opt);
	EXPECT_EQ(r.status, 255);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, "Insufficient memory.\n");
#endif
}

// A successful open exits 0 whatever errno held before it: here a
// preloaded constructor leaves EACCES in it before main.
TEST_F(TryflagsTest, SuccessWithErrnoSetBeforeMain)
{
#if PROBES_SANITIZE
	GTEST_SKIP() << "a shim cannot be preloaded before the sanitizer runtime";
#elif PROBES_STATIC
	GTEST_SKIP() << "a shim cannot be preloaded into a static tryflags";
#else
	Options opt;
	opt.env = {"LD_PRELOAD=" FAILCALLS, "FAILCALLS=errno-before-main"};
	for (const std::vector<std::string> &args :
	     {std::vector<std::string>{"-f", "O_RDONLY", "file"},
	      std::vector<std::string>{"-f", "O_RDWR:O_CREAT", "-m", "600", "new"}}) {
		Result r = tryflags(args, opt);
		EXPECT_EQ(r.status, 0) << describe(args);
		EXPECT_EQ(r.err, "") << describe(args);
	}
	// The shim is in force: a failed open still reports its own error.
	Result r = tryflags({"-f", "O_RDONLY", "missing"}, opt);
	EXPECT_EQ(r.status, 2);
#endif
}

TEST_F(TryflagsTest, PermissionDeniedAsUnprivilegedUser)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root to run the child as another user";
	ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
	write_file(dir / "secret", "x", 0600);
	Options opt;
	opt.drop = true;
	opt.uid = 65534;
	opt.gid = 65534;
	Result r = tryflags({"-f", "O_RDONLY", "secret"}, opt);
	EXPECT_EQ(r.status, 13);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, tf_failed("secret", "O_RDONLY", EACCES));
}

// The flags word and the mode as they reach the call, witnessed by strace.
struct TraceCase {
	const char *name;
	std::vector<std::string> args;
	std::string call;                   // the open call's arguments after the path
	const char *not_emulated = nullptr; // why the case skips under qemu-user
};

// qemu-user translates the target's open flags into the host's, so the
// host's trace shows x86-64's values for every architecture, except:
const char *const drops_unknown_bits =
	"qemu-user drops the bit 0x1000000, unknown to it, before the host's call";
const char *const number_is_x86_64s = "the number is x86-64's O_TMPFILE | O_RDWR, and a numeric "
				      "flags word means the target's own flags";

std::ostream &operator<<(std::ostream &os, const TraceCase &c)
{
	return os << c.name;
}

// clang-format off
const TraceCase trace_cases[] = {
	{"rdonly", {"-f", "O_RDONLY", "file"}, "0"},
	{"sync", {"-f", "O_SYNC", "file"}, "0x101000"},
	{"filesystem_flag", {"-f", "O_ZEM_DELAY_CREATE:O_RDWR", "file"}, "0x1002102", drops_unknown_bits},
	{"every_standard_name",
	 {"-f", "O_WRONLY|O_NOCTTY|O_APPEND|O_NONBLOCK|O_NDELAY|O_DIRECT|O_LARGEFILE|O_NOFOLLOW", "file"},
	 "0x24d01"},
	{"directory", {"-f", "O_RDONLY:O_DIRECTORY", "dir"}, "0x10000"},
	{"create_default_mode", {"-f", "O_RDWR:O_CREAT", "new"}, "0x42, 0644"},
	{"create_exclusive_truncate", {"-f", "O_WRONLY:O_CREAT:O_EXCL:O_TRUNC", "-m", "755", "new"},
	 "0x2c1, 0755"},
	{"number", {"-f", "66", "-m", "0600", "new"}, "0x42, 0600"},
	{"mode_not_passed_without_creat", {"-f", "O_RDWR", "-m", "600", "file"}, "0x2"},
	{"tmpfile_gets_mode", {"-f", std::to_string(O_TMPFILE | O_RDWR), "-m", "600", "."}, "0x410002, 0600",
	 number_is_x86_64s},
	{"tmpfile_default_mode", {"-f", std::to_string(O_TMPFILE | O_WRONLY), "."}, "0x410001, 0644",
	 number_is_x86_64s},
};
// clang-format on

class TryflagsTrace : public TryflagsTest, public ::testing::WithParamInterface<TraceCase> {};

TEST_P(TryflagsTrace, CallGetsExactWord)
{
	if (!have_program("strace"))
		GTEST_SKIP() << "strace is not installed";
	const TraceCase &c = GetParam();
	if (emulated() && c.not_emulated != nullptr)
		GTEST_SKIP() << c.not_emulated;
	const std::string log = dir / "trace.log";
	Options opt;
	opt.wrapper = {"/usr/bin/strace", "-X", "raw", "-e", "trace=open,openat", "-o", log, "--"};
	opt.env = {"ASAN_OPTIONS=detect_leaks=0"}; // LeakSanitizer refuses to run under ptrace
	Result r = tryflags(c.args, opt);
	EXPECT_EQ(r.status, 0) << r.err;

	const std::string path = c.args.back();
	std::regex call("open(at)?\\((-100, )?\"" + path + "\", ([^)]*)\\)");
	std::string trace = read_file(log);
	std::smatch m;
	ASSERT_TRUE(std::regex_search(trace, m, call)) << trace;
	EXPECT_EQ(m[3].str(), c.call);
}

INSTANTIATE_TEST_SUITE_P(Table, TryflagsTrace, ::testing::ValuesIn(trace_cases),
			 [](const auto &p) { return std::string(p.param.name); });

// No memory error and no block left behind on any way out, the copy of the
// flags text included.
TEST_F(TryflagsTest, MemcheckCleanOnEveryPath)
{
#if PROBES_SANITIZE
	GTEST_SKIP() << "valgrind does not run sanitized programs";
#else
	if (!have_program("valgrind"))
		GTEST_SKIP() << "valgrind is not installed";
	// clang-format off
	const std::vector<std::pair<std::vector<std::string>, int>> runs = {
		{{"-f", "O_RDONLY", "file"}, 0},
		{{"-f", "O_RDWR:O_CREAT", "-m", "0755", "new"}, 0},
		{{"-f", "66", "-f", "O_RDWR|O_EXCL", "file"}, 0},
		{{"-f", "O_RDONLY", "missing"}, 2},
		{{"-f", "O_RDWR:O_BOGUS", "file"}, 255},
		{{"-f", ":", "file"}, 255},
		{{"-f", "O_RDONLY", "-x", "file"}, 255},
		{{"-f", "O_RDONLY"}, 255},
		{{}, 255},
	};
	// clang-format on
	for (const auto &[args, status] : runs) {
		const std::string log = dir / "memcheck.log";
		Options opt;
		opt.wrapper = memcheck(log);
		Result r = tryflags(args, opt);
		const std::string what = describe(args);
		EXPECT_EQ(r.status, status) << what;
		EXPECT_EQ(read_file(log), "") << what;
		unlink(log.c_str());
	}
#endif
}

} // namespace
