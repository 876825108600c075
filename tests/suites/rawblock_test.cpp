// Runs rawblock as a child and checks its lines, exit status and the file it
// leaves behind, on the scratch directory's filesystem and, as root, on
// loop-mounted ext4, xfs and btrfs, tmpfs and ramfs.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <functional>
#include <regex>
#include <sstream>

#include "child.h"
#include "lines.h"
#include "mounts.h"

using namespace probes_test;

namespace {

Result rawblock(const std::string &dir, const std::vector<std::string> &args, Options opt = {})
{
	opt.cwd = dir;
	return run(RAWBLOCK, "rawblock", args, opt);
}

bool exists(const std::string &path)
{
	struct stat st;
	return lstat(path.c_str(), &st) == 0;
}

// The file's bytes from offset for n bytes (fewer at its end).
std::string bytes_at(const std::string &path, off_t offset, size_t n)
{
	std::string s(n, '\0');
	int fd = open(path.c_str(), O_RDONLY);
	ssize_t got = fd < 0 ? -1 : pread(fd, s.data(), n, offset);
	if (fd >= 0)
		close(fd);
	s.resize(got < 0 ? 0 : static_cast<size_t>(got));
	return s;
}

void put_byte(const std::string &path, off_t offset, unsigned char byte)
{
	int fd = open(path.c_str(), O_WRONLY);
	ASSERT_GE(fd, 0);
	ASSERT_EQ(pwrite(fd, &byte, 1, offset), 1);
	ASSERT_EQ(fsync(fd), 0);
	close(fd);
}

// Lines and statuses.  Every case runs in a fresh directory; "file" holds
// 4 blocks of 4096 bytes of 0xBA at blocks 0-3, then a hole up to 1 MiB,
// "big" is a hole of 3 GiB, and "{bs}" in the expected output stands for
// the file's st_blksize.
struct Case {
	const char *name;
	std::vector<std::string> args;
	int status;
	std::string out;
	std::function<void(const std::string &dir)> after = nullptr;
	rlim_t file_size_limit = RLIM_INFINITY;
	std::string out_32_bit = ""; // where a 32-bit rawblock says otherwise
	// The bytes the case maps at once, where that can be more than the
	// machine has: where this process cannot map so many (less memory and
	// swap than that), neither can rawblock, and out_32_bit is its line too.
	unsigned long long maps = 0;
};

std::ostream &operator<<(std::ostream &os, const Case &c)
{
	return os << c.name;
}

const std::string file_4x4096 = rb_progress("file", 4, 4096);

auto no_file(const char *name)
{
	return [name](const std::string &dir) { EXPECT_FALSE(exists(dir + "/" + name)) << name; };
}

// clang-format off
const Case cases[] = {
	// Usage: the long list for a wrong argument count, the short one for a
	// bad action word or no blocks; nothing is opened or created.
	{"no_arguments", {}, 1, rb_long_usage},
	{"three_arguments", {"write", "new", "0"}, 1, rb_long_usage, no_file("new")},
	{"six_arguments", {"write", "new", "0", "1", "4096", "x"}, 1, rb_long_usage, no_file("new")},
	{"upper_case_action", {"READ", "new", "0", "1"}, 1, rb_short_usage, no_file("new")},
	{"longer_action", {"reads", "new", "0", "1"}, 1, rb_short_usage, no_file("new")},
	{"action_after_write", {"writes", "new", "0", "1"}, 1, rb_short_usage, no_file("new")}, // sorts after every action
	{"empty_action", {"", "new", "0", "1"}, 1, rb_short_usage, no_file("new")},
	{"zero_blocks", {"write", "new", "0", "0"}, 1, rb_short_usage, no_file("new")},
	{"blocks_low_32_bits_zero", {"write", "new", "0", "0x100000000"}, 1, rb_short_usage, no_file("new")},
	{"blocks_not_a_number", {"write", "new", "0", "many"}, 1, rb_short_usage, no_file("new")},
	// 2^63 converted unsigned has low 32 bits 0 (signed, it would end at
	// 2^63 - 1, whose low 32 bits are -1).
	{"blocks_two_to_63", {"read", "new", "0", "9223372036854775808", "4096"}, 1, rb_short_usage,
	 no_file("new")},

	// Opening: always read-write and created when missing.
	{"cannot_open", {"read", "none/new", "0", "1"}, 1,
	 "Cannot open none/new:  No such file or directory\n"},
	{"directory", {"read", ".", "0", "1"}, 1, "Cannot open .:  Is a directory\n"},
	{"read_creates_missing_file", {"read", "new", "0", "1", "4096"}, 1,
	 rb_progress("new", 1, 4096) + "Read error: Success rc = 0\n",
	 [](const std::string &dir) { EXPECT_TRUE(exists(dir + "/new")); }},

	// The actions over written blocks and over the hole after them.
	{"write_new_file", {"write", "new", "0", "4", "4096"}, 0, rb_progress("new", 4, 4096) + "PASS\n",
	 [](const std::string &dir) { EXPECT_EQ(read_file(dir + "/new"), std::string(16384, '\xba')); }},
	{"write_default_block_size", {"write", "new", "0", "4"}, 0, rb_progress("new", "4", "{bs}") + "PASS\n"},
	{"write_at_offset", {"write", "file", "8", "2", "4096"}, 0, rb_progress("file", 2, 4096) + "PASS\n",
	 [](const std::string &dir) {
		 EXPECT_EQ(bytes_at(dir + "/file", 8 * 4096, 8192), std::string(8192, '\xba'));
		 EXPECT_EQ(bytes_at(dir + "/file", 7 * 4096, 4096), std::string(4096, '\0'));
	 }},
	{"read_written", {"read", "file", "0", "4", "4096"}, 0, file_4x4096 + "PASS\n"},
	{"rdwr", {"rdwr", "file", "10", "4", "4096"}, 0, file_4x4096 + "PASS\n",
	 [](const std::string &dir) {
		 EXPECT_EQ(bytes_at(dir + "/file", 10 * 4096, 16384), std::string(16384, '\xba'));
	 }},
	{"readhole_over_data", {"readhole", "file", "0", "4", "4096"}, 1, file_4x4096 + "Data mismatch\n"},
	{"readhole_over_hole", {"readhole", "file", "4", "4", "4096"}, 0, file_4x4096 + "PASS\n"},
	{"readhole_over_data_and_hole", {"readhole", "file", "3", "4", "4096"}, 1,
	 file_4x4096 + "Data mismatch\n"},
	{"read_over_hole", {"read", "file", "4", "4", "4096"}, 1, file_4x4096 + "Data mismatch\n"},
	{"read_over_data_and_hole", {"read", "file", "2", "4", "4096"}, 1, file_4x4096 + "Data mismatch\n"},

	// Past the end of the file the read comes up short.
	{"read_past_end", {"read", "file", "256", "4", "4096"}, 1, file_4x4096 + "Read error: Success rc = 0\n"},
	{"readhole_across_end", {"readhole", "file", "254", "4", "4096"}, 1,
	 file_4x4096 + "Read error: Success rc = 8192\n"},

	// Block -1: seek lands before the start of the file.
	{"write_block_minus_one", {"write", "file", "-1", "4", "4096"}, 1,
	 file_4x4096 + "lseek64 failed: Invalid argument\n"},
	{"rdwr_block_minus_one", {"rdwr", "file", "-1", "4", "4096"}, 1,
	 file_4x4096 + "lseek64 failed: Invalid argument\n"},
	{"read_block_minus_one", {"read", "file", "-1", "4", "4096"}, 1,
	 file_4x4096 + "Cannot seek Invalid argument\n"},
	{"readhole_block_minus_one", {"readhole", "file", "0xffffffff", "4", "4096"}, 1,
	 file_4x4096 + "Cannot seek Invalid argument\n"},

	// A length of zero or one that does not fit in memory.
	{"block_size_zero", {"write", "file", "0", "4", "0"}, 1, rb_progress("file", 4, 0) + "No memory Invalid argument\n"},
	{"negative_blocks", {"read", "file", "0", "-1", "4096"}, 1,
	 rb_progress("file", -1, 4096) + "No memory Cannot allocate memory\n"},
	// -1 blocks of one byte is a length of -1, never the 4 GiB - 1 of the
	// count taken as unsigned.
	{"negative_blocks_of_one_byte", {"read", "file", "0", "-1", "1"}, 1,
	 rb_progress("file", -1, 1) + "No memory Cannot allocate memory\n"},
	// 2 blocks of 2^62 bytes: a length of 2^63, computed modulo 2^64 and
	// read back as negative (never a signed multiplication that overflows,
	// which the sanitizers' build would stop at).
	{"length_two_to_63", {"read", "file", "0", "2", "0x4000000000000000"}, 1,
	 rb_progress("file", 2, 0x4000000000000000ull) + "No memory Cannot allocate memory\n"},
	// -1048575 blocks of 4096 bytes: a length of -(4 GiB - 4096), whose low
	// 32 bits make one block; refused on 64-bit and on 32-bit alike, never
	// mapped as that one block.
	{"negative_length_low_bits_one_block", {"read", "file", "0", "-1048575", "4096"}, 1,
	 rb_progress("file", -1048575, 4096) + "No memory Cannot allocate memory\n", nullptr, RLIM_INFINITY,
	 rb_progress("file", -1048575, 4096) + "No memory Cannot allocate memory\n"},
	// 4 GiB and a block: mapped on 64-bit, so the read at the end of the
	// file comes up short; beyond a 32-bit address space, never cut down to
	// a mapping of its low 32 bits (one block).
	{"range_beyond_32_bits", {"read", "file", "256", "0x100001", "4096"}, 1,
	 rb_progress("file", 0x100001, 4096) + "Read error: Success rc = 0\n", nullptr, RLIM_INFINITY,
	 rb_progress("file", 0x100001, 4096) + "No memory Cannot allocate memory\n", 0x100001ull * 4096},

	// Beyond 2 GiB, which only the large-file open takes on a 32-bit
	// platform (a plain one fails with EOVERFLOW): block 655360 is 2.5 GiB.
	{"readhole_beyond_2_gib", {"readhole", "big", "655360", "2", "4096"}, 0,
	 rb_progress("big", 2, 4096) + "PASS\n"},
	{"rdwr_beyond_2_gib", {"rdwr", "big", "655362", "2", "4096"}, 0, rb_progress("big", 2, 4096) + "PASS\n",
	 [](const std::string &dir) {
		 EXPECT_EQ(bytes_at(dir + "/big", 655362ll * 4096, 8192), std::string(8192, '\xba'));
		 EXPECT_EQ(bytes_at(dir + "/big", 655361ll * 4096, 4096), std::string(4096, '\0'));
	 }},

	// Short and failed writes, forced by a file size limit.
	{"short_write", {"write", "file", "0", "4", "4096"}, 1,
	 file_4x4096 + "Write error Success (rc = 8192, len = 16384)\n", nullptr, 8192},
	{"failed_write", {"rdwr", "file", "2", "4", "4096"}, 1,
	 file_4x4096 + "Write error File too large (rc = -1, len = 16384)\n", nullptr, 8192},

	// Number bases as strtoul takes them.
	{"hexadecimal", {"read", "file", "0x1", "0x2", "0x1000"}, 0, rb_progress("file", 2, 4096) + "PASS\n"},
	{"octal", {"readhole", "file", "010", "02", "010000"}, 0, rb_progress("file", 2, 4096) + "PASS\n"},
	{"decimal_with_trailing_text", {"read", "file", "1k", "2blocks", "4096B"}, 0,
	 rb_progress("file", 2, 4096) + "PASS\n"},
};
// clang-format on

// Whether a private anonymous mapping of so many bytes is granted here.
bool can_map(unsigned long long bytes)
{
	if (bytes > SIZE_MAX)
		return false;
	void *p = mmap(nullptr, static_cast<size_t>(bytes), PROT_READ | PROT_WRITE,
		       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (p == MAP_FAILED)
		return false;
	munmap(p, static_cast<size_t>(bytes));
	return true;
}

class RawblockCases : public ::testing::TestWithParam<Case> {
protected:
	void SetUp() override
	{
		const std::string file = dir / "file";
		write_file(file, std::string(16384, '\xba'));
		ASSERT_EQ(truncate(file.c_str(), 1 << 20), 0);
		write_file(dir / "big", "");
		ASSERT_EQ(truncate((dir / "big").c_str(), 3ll << 30), 0) << strerror(errno);
		struct stat st;
		ASSERT_EQ(stat(file.c_str(), &st), 0);
		blksize = static_cast<unsigned long>(st.st_blksize);
	}
	ScratchDir dir;
	unsigned long blksize = 0;
};

TEST_P(RawblockCases, LinesAndStatus)
{
	const Case &c = GetParam();
	Options opt;
	opt.file_size_limit = c.file_size_limit;
	Result r = rawblock(dir.path(), c.args, opt);
	const bool unmapped = rawblock_is_32_bit() || (c.maps != 0 && !can_map(c.maps));
	const std::string &expected = !c.out_32_bit.empty() && unmapped ? c.out_32_bit : c.out;
	std::string out = replace_all(expected, "{bs}", std::to_string(blksize));
	int status = c.status;
	// Where the filesystem refuses direct I/O (tmpfs before Linux 6.6),
	// every case that gets as far as the open ends there.
	const bool refused = out.rfind("rawblock on ", 0) == 0 && !takes_direct_io(dir.path());
	if (refused) {
		out = rb_no_direct_io(c.args[1]);
		status = 1;
	}
	EXPECT_FALSE(r.signaled);
	EXPECT_EQ(r.status, status);
	EXPECT_EQ(r.out, out);
	EXPECT_EQ(r.err, "");
	if (c.after && !refused)
		c.after(dir.path());
}

INSTANTIATE_TEST_SUITE_P(Table, RawblockCases, ::testing::ValuesIn(cases),
			 [](const auto &p) { return std::string(p.param.name); });

// A changed first, middle or last byte of a range makes a read or a
// readhole report "Data mismatch" on every architecture's vector code of
// the check (the table also runs under qemu-user): lengths of whole 64-byte
// rounds, and odd ones that end in 16-byte vectors and single bytes, or
// have only those.  Odd
// lengths need a filesystem that takes them as direct I/O: tmpfs, from
// Linux 6.6 on (/dev/shm); where it does not, those cases skip.
struct ChangedByte {
	const char *action;
	int blocks;
	int size;
	const char *where; // "none", "first", "middle" or "last"
};

std::ostream &operator<<(std::ostream &os, const ChangedByte &c)
{
	return os << c.action << "_" << c.blocks << "x" << c.size << "_" << c.where;
}

std::vector<ChangedByte> changed_byte_cases()
{
	std::vector<ChangedByte> v;
	// Rounds only; bytes only; vectors only; a round and a vector, whose
	// last byte is in the vector; rounds, vectors and bytes; rounds and bytes.
	const std::pair<int, int> lengths[] = {{2, 4096}, {1, 8},   {1, 48}, {5, 16},
					       {1, 191},  {3, 100}, {17, 61}};
	for (const char *action : {"read", "readhole"})
		for (const auto &[blocks, size] : lengths)
			for (const char *where : {"none", "first", "middle", "last"})
				v.push_back({action, blocks, size, where});
	return v;
}

// A directory on /dev/shm when tmpfs there takes direct I/O of odd lengths.
class ChangedByteDir {
public:
	ChangedByteDir()
	{
		char tmpl[] = "/dev/shm/probes.XXXXXX";
		if (mkdtemp(tmpl) == nullptr)
			return;
		path_ = tmpl;
		const std::string f = path_ + "/probe";
		int fd = open(f.c_str(), O_RDWR | O_CREAT | O_DIRECT, 0644);
		if (fd < 0)
			return;
		char byte = 0;
		ok_ = pwrite(fd, &byte, 1, 0) == 1;
		close(fd);
		unlink(f.c_str());
	}
	~ChangedByteDir()
	{
		if (path_.empty())
			return;
		std::error_code ec;
		std::filesystem::remove_all(path_, ec);
	}
	ChangedByteDir(const ChangedByteDir &) = delete;
	ChangedByteDir &operator=(const ChangedByteDir &) = delete;
	bool ok() const { return ok_; }
	const std::string &path() const { return path_; }

private:
	std::string path_;
	bool ok_ = false;
};

class RawblockChangedByte : public ::testing::TestWithParam<ChangedByte> {
protected:
	ScratchDir scratch;
};

TEST_P(RawblockChangedByte, IsReported)
{
	const ChangedByte &c = GetParam();
	const size_t len = static_cast<size_t>(c.blocks) * static_cast<size_t>(c.size);
	ChangedByteDir shm;
	std::string dir = scratch.path();
	if (c.size % 512 != 0) {
		if (!shm.ok())
			GTEST_SKIP() << "no tmpfs that takes direct I/O of " << c.size
				     << " bytes on /dev/shm (tmpfs takes O_DIRECT from Linux 6.6)";
		dir = shm.path();
	}
	SKIP_WITHOUT_DIRECT_IO(dir);
	const std::string where = c.where;
	const unsigned char pad = std::string(c.action) == "read" ? 0xba : 0x00;
	std::string data(len, static_cast<char>(pad));
	const size_t at = where == "first" ? 0 : where == "middle" ? len / 2 : len - 1;
	if (where != "none")
		data[at] = static_cast<char>(pad ^ 0x01);
	write_file(dir + "/file", data);
	Result r = rawblock(
		dir, {c.action, "file", "0", std::to_string(c.blocks), std::to_string(c.size)});
	const std::string start = rb_progress("file", c.blocks, static_cast<unsigned>(c.size));
	EXPECT_FALSE(r.signaled);
	EXPECT_EQ(r.out, start + (where == "none" ? "PASS\n" : "Data mismatch\n"));
	EXPECT_EQ(r.status, where == "none" ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(Table, RawblockChangedByte, ::testing::ValuesIn(changed_byte_cases()),
			 [](const auto &p) {
				 std::ostringstream name;
				 name << p.param;
				 return name.str();
			 });

// One changed byte anywhere in the range is caught: at the first and the
// last byte and on either side of every 16-byte vector and 64-byte round
// that the check steps through.
TEST(RawblockCheck, SingleChangedByteIsCaught)
{
	ScratchDir dir;
	SKIP_WITHOUT_DIRECT_IO(dir.path());
	const std::string file = dir / "file";
	const std::vector<off_t> offsets = {0,    1,    15,   16,   17,   31,  32,   47,
					    48,   63,   64,   65,   127,  128, 4095, 4096,
					    8127, 8128, 8175, 8176, 8190, 8191};
	for (const char *action : {"read", "readhole"}) {
		const unsigned char pad = std::string(action) == "read" ? 0xba : 0x00;
		write_file(file, std::string(8192, static_cast<char>(pad)));
		Result r = rawblock(dir.path(), {action, "file", "0", "2", "4096"});
		ASSERT_EQ(r.out, rb_progress("file", 2, 4096) + "PASS\n") << action;
		for (off_t at : offsets) {
			for (unsigned char other : {static_cast<unsigned char>(pad ^ 0x01),
						    static_cast<unsigned char>(pad ^ 0x80)}) {
				put_byte(file, at, other);
				r = rawblock(dir.path(), {action, "file", "0", "2", "4096"});
				EXPECT_EQ(r.status, 1) << action << " at " << at;
				EXPECT_EQ(r.out, rb_progress("file", 2, 4096) + "Data mismatch\n")
					<< action << " at " << at;
				put_byte(file, at, pad);
			}
		}
	}
}

// No memory error and no leaked block on the main paths.
TEST(RawblockMemcheck, CleanOnMainPaths)
{
#if PROBES_SANITIZE
	GTEST_SKIP() << "valgrind does not run sanitized programs";
#else
	if (!have_program("valgrind"))
		GTEST_SKIP() << "valgrind is not installed";
	ScratchDir dir;
	SKIP_WITHOUT_DIRECT_IO(dir.path());
	// clang-format off
	const std::vector<std::pair<std::vector<std::string>, int>> runs = {
		{{"write", "file", "0", "8", "4096"}, 0},  {{"read", "file", "0", "8", "4096"}, 0},
		{{"rdwr", "file", "2", "8", "4096"}, 0},   {{"readhole", "file", "20", "8", "4096"}, 1},
		{{"readhole", "file", "0", "8", "4096"}, 1}, {{"read", "file", "-1", "1"}, 1},
		{{"write", "file", "0", "1", "0"}, 1},    {{"bogus", "file", "0", "1"}, 1},
		{{}, 1},
	};
	// clang-format on
	for (const auto &[args, status] : runs) {
		const std::string log = dir / "memcheck.log";
		Options opt;
		opt.wrapper = memcheck(log);
		Result r = rawblock(dir.path(), args, opt);
		const std::string what = describe(args);
		EXPECT_EQ(r.status, status) << what << ": " << r.out;
		EXPECT_EQ(read_file(log), "") << what;
		unlink(log.c_str());
	}
#endif
}

// The system calls, witnessed by strace: the open's flags and mode, and
// one write and one read of the whole range on the file's descriptor.
TEST(RawblockTrace, OneWriteAndOneReadOfTheWholeRange)
{
	if (!have_program("strace"))
		GTEST_SKIP() << "strace is not installed";
	ScratchDir dir;
	SKIP_WITHOUT_DIRECT_IO(dir.path());
	const std::string log = dir / "trace.log";
	Options opt;
	opt.wrapper = {"/usr/bin/strace", "-X", "raw", "-o", log, "--"};
	opt.env = {"ASAN_OPTIONS=detect_leaks=0"}; // LeakSanitizer refuses to run under ptrace
	Result r = rawblock(dir.path(), {"rdwr", "file", "3", "16", "4096"}, opt);
	ASSERT_EQ(r.out, rb_progress("file", 16, 4096) + "PASS\n");

	std::string trace = read_file(log);
	std::smatch m;
	ASSERT_TRUE(std::regex_search(
		trace, m, std::regex("openat\\(-100, \"file\", ([^,]*), ([^)]*)\\) += (\\d+)")))
		<< trace;
	EXPECT_EQ(m[1].str(), "0x4042");
	EXPECT_EQ(m[2].str(), "0644");
	const std::string fd = m[3].str();
	std::string after_open = m.suffix();

	std::regex io("\n(read|write|pread64|pwrite64|readv|writev|preadv|pwritev|preadv2|pwritev2|"
		      "lseek)\\(" +
		      fd + ", ([^\n]*)\\) += (-?\\d+|0x[0-9a-f]+)");
	std::vector<std::string> calls;
	for (auto it = std::sregex_iterator(after_open.begin(), after_open.end(), io);
	     it != std::sregex_iterator(); ++it) {
		std::string name = (*it)[1].str();
		std::string args = (*it)[2].str();
		std::string size = name == "lseek" ? args : args.substr(args.rfind(", ") + 2);
		calls.push_back(name + " " + size + " = " + (*it)[3].str());
	}
	const std::vector<std::string> expected = {"lseek 12288, 0 = 12288", "write 65536 = 65536",
						   "lseek 12288, 0 = 12288", "read 65536 = 65536"};
	EXPECT_EQ(calls, expected) << trace;
}

struct FsCase {
	const char *type;
	unsigned long blksize; // expected st_blksize, 0 for whatever it is
	bool takes_100_byte_blocks;
};

std::ostream &operator<<(std::ostream &os, const FsCase &c)
{
	return os << c.type;
}

class RawblockOnFilesystem : public ::testing::TestWithParam<FsCase> {
protected:
	ScratchDir scratch;
};

TEST_P(RawblockOnFilesystem, EveryActionPasses)
{
	const FsCase &c = GetParam();
	MOUNT_OR_SKIP(fs, c.type);
	const std::string d = fs.dir();

	Result r = rawblock(d, {"write", "f", "0", "16"});
	if (!takes_direct_io(d)) { // tmpfs before Linux 6.6
		EXPECT_EQ(r.out, rb_no_direct_io("f"));
		EXPECT_EQ(r.status, 1);
		return;
	}
	struct stat st;
	ASSERT_EQ(stat((d + "/f").c_str(), &st), 0);
	const unsigned long bs = static_cast<unsigned long>(st.st_blksize);
	if (c.blksize != 0) {
		EXPECT_EQ(bs, c.blksize);
	}
	EXPECT_EQ(r.out, rb_progress("f", 16, bs) + "PASS\n");
	EXPECT_EQ(r.status, 0);

	const std::string block = std::to_string(bs);
	const struct {
		std::vector<std::string> args;
		std::string last;
	} steps[] = {
		{{"read", "f", "0", "16"}, "PASS"},
		{{"rdwr", "f", "16", "16"}, "PASS"},
		{{"read", "f", "0", "32"}, "PASS"},
		{{"readhole", "f", "0", "16"}, "Data mismatch"},
		{{"readhole", "f", "40", "8"}, "PASS"},
		{{"read", "f", "40", "8"}, "Data mismatch"},
		{{"rdwr", "f", "100", "3", block}, "PASS"},
		{{"readhole", "f", "64", "36", block}, "PASS"},
	};
	ASSERT_EQ(truncate((d + "/f").c_str(), static_cast<off_t>(128 * bs)), 0);
	for (const auto &step : steps) {
		r = rawblock(d, step.args);
		EXPECT_EQ(r.out, rb_progress("f", std::stoi(step.args[3]), bs) + step.last + "\n")
			<< step.args[0] << " " << step.args[2];
		EXPECT_EQ(r.status, step.last == "PASS" ? 0 : 1);
	}
	EXPECT_EQ(bytes_at(d + "/f", 0, 32 * bs), std::string(32 * bs, '\xba'));
}

// Direct I/O of a block that is no multiple of the device's sector: ext4
// and xfs refuse it, btrfs and tmpfs take it (btrfs falls back to buffered
// I/O).
TEST_P(RawblockOnFilesystem, UnalignedBlockSize)
{
	const FsCase &c = GetParam();
	MOUNT_OR_SKIP(fs, c.type);
	Result r = rawblock(fs.dir(), {"write", "f", "0", "1", "100"});
	if (!takes_direct_io(fs.dir())) {
		EXPECT_EQ(r.out, rb_no_direct_io("f"));
		EXPECT_EQ(r.status, 1);
	} else if (c.takes_100_byte_blocks) {
		EXPECT_EQ(r.out, rb_progress("f", 1, 100) + "PASS\n");
		r = rawblock(fs.dir(), {"read", "f", "0", "1", "100"});
		EXPECT_EQ(r.out, rb_progress("f", 1, 100) + "PASS\n");
		EXPECT_EQ(r.status, 0);
	} else {
		EXPECT_EQ(r.out, rb_progress("f", 1, 100) +
					 "Write error Invalid argument (rc = -1, len = 100)\n");
		EXPECT_EQ(r.status, 1);
	}
}

TEST_P(RawblockOnFilesystem, ReadOnlyMount)
{
	const FsCase &c = GetParam();
	MOUNT_OR_SKIP(fs, c.type);
	// Without direct I/O the write fails at the open, after creating the
	// file; read-only, the open fails first for that reason all the same.
	ASSERT_EQ(rawblock(fs.dir(), {"write", "f", "0", "1"}).status,
		  takes_direct_io(fs.dir()) ? 0 : 1);
	ASSERT_TRUE(fs.remount_read_only()) << strerror(errno);
	for (const char *action : {"read", "write", "readhole"}) {
		Result r = rawblock(fs.dir(), {action, "f", "0", "1"});
		EXPECT_EQ(r.out, "Cannot open f:  Read-only file system\n") << action;
		EXPECT_EQ(r.status, 1);
	}
}

INSTANTIATE_TEST_SUITE_P(Fs, RawblockOnFilesystem,
			 ::testing::Values(FsCase{"ext4", 1024, false}, FsCase{"xfs", 0, false},
					   FsCase{"btrfs", 0, true}, FsCase{"tmpfs", 0, true}),
			 [](const auto &p) { return std::string(p.param.type); });

class RawblockFaults : public ::testing::Test {
protected:
	ScratchDir scratch;
};

// An offset beyond the filesystem's largest file (16 TiB here) is refused
// by the seek, as a negative one is.
TEST_F(RawblockFaults, OffsetBeyondMaximumFileSize)
{
	MOUNT_OR_SKIP(fs, "ext4");
	const std::string start = rb_progress("f", 1, 65536);
	Result r = rawblock(fs.dir(), {"write", "f", "268435456", "1", "65536"});
	EXPECT_EQ(r.out, start + "lseek64 failed: Invalid argument\n");
	r = rawblock(fs.dir(), {"read", "f", "268435456", "1", "65536"});
	EXPECT_EQ(r.out, start + "Cannot seek Invalid argument\n");
}

TEST_F(RawblockFaults, RamfsRefusesDirectIo)
{
	MOUNT_OR_SKIP(fs, "ramfs");
	Result r = rawblock(fs.dir(), {"write", "f", "0", "1", "4096"});
	EXPECT_EQ(r.out, "Cannot open f:  Invalid argument\n");
	EXPECT_EQ(r.status, 1);
}

TEST_F(RawblockFaults, FullFilesystem)
{
	MOUNT_OR_SKIP(fs, "ext4-small");
	Result r = rawblock(fs.dir(), {"write", "f", "0", "8192", "1024"});
	EXPECT_EQ(r.out.rfind(rb_progress("f", 8192, 1024) + "Write error ", 0), 0u) << r.out;
	EXPECT_EQ(r.status, 1);
}

// Lengths that are no multiple of 16 or 64 reach the 16-byte vectors and
// the byte-wise tail of the check; tmpfs takes such direct I/O.  Each
// length is checked with one changed byte on both sides of each boundary,
// for read and readhole: 300 (four rounds, two vectors, 12 bytes), 143
// (two rounds, no vector, 15 bytes) and 191 (two rounds, two vectors, 15
// bytes: 63 over a round).
TEST_F(RawblockFaults, ChangedByteInAnOddLength)
{
	MOUNT_OR_SKIP(fs, "tmpfs");
	SKIP_WITHOUT_DIRECT_IO(fs.dir());
	const std::string file = fs.dir() + "/f";
	const struct {
		int blocks;
		int size;
		std::vector<off_t> offsets;
	} lengths[] = {
		{3, 100, {0, 255, 256, 271, 272, 287, 288, 298, 299}},
		{1, 143, {0, 127, 128, 141, 142}},
		{1, 191, {0, 63, 64, 127, 128, 143, 144, 175, 176, 189, 190}},
	};
	for (const auto &[blocks, size, offsets] : lengths) {
		const std::string b = std::to_string(blocks), n = std::to_string(size);
		const std::string start =
			rb_progress("f", blocks, static_cast<unsigned long long>(size));
		for (const char *action : {"read", "readhole"}) {
			const unsigned char pad = std::string(action) == "read" ? 0xba : 0x00;
			write_file(file, std::string(static_cast<size_t>(blocks * size),
						     static_cast<char>(pad)));
			Result r = rawblock(fs.dir(), {action, "f", "0", b, n});
			ASSERT_EQ(r.out, start + "PASS\n") << action << " " << n;
			for (off_t at : offsets) {
				put_byte(file, at, static_cast<unsigned char>(pad ^ 0x01));
				r = rawblock(fs.dir(), {action, "f", "0", b, n});
				EXPECT_EQ(r.out, start + "Data mismatch\n")
					<< action << " " << n << " at " << at;
				put_byte(file, at, pad);
			}
		}
	}
}

// Under umask 0 a new file has exactly the mode rawblock gives it; with
// standard input closed it gets descriptor 0 and the work goes on.
TEST(RawblockFiles, ModeAndDescriptorZero)
{
	ScratchDir dir;
	SKIP_WITHOUT_DIRECT_IO(dir.path());
	Options opt;
	opt.umask = 0;
	Result r = rawblock(dir.path(), {"write", "new", "0", "1", "4096"}, opt);
	EXPECT_EQ(r.out, rb_progress("new", 1, 4096) + "PASS\n");
	struct stat st;
	ASSERT_EQ(stat((dir / "new").c_str(), &st), 0);
	EXPECT_EQ(st.st_mode, S_IFREG | 0644u);

	opt = {};
	opt.close_stdin = true;
	for (const char *action : {"rdwr", "read"}) {
		r = rawblock(dir.path(), {action, "zero", "0", "2", "4096"}, opt);
		EXPECT_EQ(r.out, rb_progress("zero", 2, 4096) + "PASS\n") << action;
	}
}

} // namespace
