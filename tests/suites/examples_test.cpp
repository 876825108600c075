// Runs the example test scripts the way a suite would: on the scratch
// directory's filesystem and, as root, on loop-mounted filesystems.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>
#include <set>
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
	std::string source; // where the alignment came from, as the summary says
	int passed = 0, refused = 0, skipped = 0, failed = 0;
	bool traced = false;  // whether the tracepoints counted the cases' folios
	bool fincore = false; // whether fincore counted their cached bytes
	std::string why;      // why they were not traced
	// The cases of each path: direct, dropped, kept; "cache" where fincore
	// could not tell kept from dropped, "untold" where tracing could not
	// tell direct from dropped.
	std::map<std::string, int> paths;
	int ran = 0;
};

Sweep summary_of(const std::string &line)
{
	static const std::regex form(
		"dio-sweep: ([0-9]+) cases at direct-I/O alignment ([0-9]+) \\((statx "
		"STATX_DIOALIGN, read with (xfs_io|perl)|st_blksize, as (?:the kernel states no "
		"STATX_DIOALIGN for the file|neither xfs_io nor perl could ask the kernel for "
		"STATX_DIOALIGN))\\): ([0-9]+) passed, ([0-9]+) refused, ([0-9]+) "
		"skipped, ([0-9]+) failed; paths: (.*)");
	static const std::regex both("([0-9]+) direct, ([0-9]+) through the cache and dropped, "
				     "([0-9]+) through the cache and kept");
	static const std::regex no_fincore("([0-9]+) direct, ([0-9]+) through the cache, kept "
					   "or dropped not told \\(no fincore; util-linux\\)");
	static const std::regex untraced("([0-9]+) through the cache and kept, ([0-9]+) direct or "
					 "dropped, not told apart \\(not traced: ([^()]+)\\)");
	static const std::regex neither("not looked at \\(not traced: ([^();]+); no fincore; util-linux\\)");
	Sweep s;
	std::smatch m, p;
	if (!std::regex_match(line, m, form))
		return s;
	s.alignment = std::stoul(m[2].str());
	s.source = m[3].str();
	s.from_statx = s.source.rfind("statx", 0) == 0;
	s.passed = std::stoi(m[5].str());
	s.refused = std::stoi(m[6].str());
	s.skipped = std::stoi(m[7].str());
	s.failed = std::stoi(m[8].str());
	const std::string paths = m[9].str();
	if (std::regex_match(paths, p, both)) {
		s.traced = s.fincore = true;
		s.paths = {{"direct", std::stoi(p[1].str())},
			   {"dropped", std::stoi(p[2].str())},
			   {"kept", std::stoi(p[3].str())}};
	} else if (std::regex_match(paths, p, no_fincore)) {
		s.traced = true;
		s.paths = {{"direct", std::stoi(p[1].str())}, {"cache", std::stoi(p[2].str())}};
	} else if (std::regex_match(paths, p, untraced)) {
		s.fincore = true;
		s.why = p[3].str();
		s.paths = {{"kept", std::stoi(p[1].str())}, {"untold", std::stoi(p[2].str())}};
	} else if (std::regex_match(paths, p, neither)) {
		s.why = p[1].str();
	} else {
		return s;
	}
	s.parsed = true;
	s.ran = s.passed + s.refused + s.failed;
	if (!s.paths.empty()) {
		int sum = 0;
		for (const auto &[path, n] : s.paths)
			sum += n;
		EXPECT_EQ(sum, s.ran) << line;
	}
	EXPECT_EQ(std::stoi(m[1].str()), s.passed + s.refused + s.skipped + s.failed) << line;
	return s;
}

// A case line: its size, count, result, and path where one is told, with
// the numbers it gives.
struct Case {
	bool parsed = false;
	unsigned long size = 0;
	int count = 0;
	std::string result;
	std::string path; // direct, dropped, kept, cache or ""
	long bytes = 0, dirtied = 0, added = 0;
};

Case case_of(const std::string &line)
{
	static const std::regex form("([0-9]+) (1|17|256) (pass|refused|skipped: [^;]+|FAIL .*?)"
				     "(; (direct( \\([0-9]+ added, none dirtied\\))?|through the cache and dropped \\(([0-9]+) dirtied, "
				     "([0-9]+) added\\)|through the cache and kept \\(([0-9]+) bytes "
				     "cached(; ([0-9]+) dirtied, ([0-9]+) added)?\\)|through the cache "
				     "\\(([0-9]+) dirtied, ([0-9]+) added\\)))?");
	Case c;
	std::smatch m;
	if (!std::regex_match(line, m, form))
		return c;
	c.parsed = true;
	c.size = std::stoul(m[1].str());
	c.count = std::stoi(m[2].str());
	c.result = m[3].str();
	const auto num = [&](std::size_t i) { return m[i].matched ? std::stol(m[i].str()) : 0L; };
	if (!m[4].matched)
		return c;
	if (m[5].str().rfind("direct", 0) == 0) {
		c.path = "direct";
	} else if (m[7].matched) {
		c.path = "dropped";
		c.dirtied = num(7);
		c.added = num(8);
	} else if (m[9].matched) {
		c.path = "kept";
		c.bytes = num(9);
		c.dirtied = num(11);
		c.added = num(12);
	} else {
		c.path = "cache";
		c.dirtied = num(13);
		c.added = num(14);
	}
	return c;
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

// A sweep's case lines and summary, checked against each other: the form
// of each line, a path on each case that ran exactly where the summary
// says what can be seen, numbers that fit the path, and the summary's
// count of each path.
struct Swept {
	Sweep summary;
	std::vector<Case> cases;
};

Swept swept(const Result &r)
{
	Swept out;
	const auto lines = lines_of(r.out);
	if (lines.empty()) {
		ADD_FAILURE() << "no output; " << r.err;
		return out;
	}
	out.summary = summary_of(lines.back());
	EXPECT_TRUE(out.summary.parsed) << lines.back();
	const Sweep &s = out.summary;
	std::map<std::string, int> paths;
	int ran = 0;
	for (size_t i = 0; i + 1 < lines.size(); i++) {
		const Case c = case_of(lines[i]);
		if (!c.parsed) {
			if (i + 2 == lines.size() && lines[i].rfind("dio-sweep: ", 0) == 0)
				break; // a summary with the last word after it
			ADD_FAILURE() << lines[i];
			continue;
		}
		out.cases.push_back(c);
		if (c.result.rfind("skipped", 0) == 0) {
			EXPECT_EQ(c.path, "") << lines[i];
			continue;
		}
		ran++;
		if (c.path == "dropped") {
			EXPECT_GT(c.dirtied, 0) << lines[i];
		}
		if (c.path == "cache") {
			EXPECT_GT(c.dirtied + c.added, 0) << lines[i];
		}
		if (c.path == "kept") {
			EXPECT_GT(c.bytes, 0) << lines[i];
			EXPECT_EQ(s.traced, lines[i].find(" dirtied, ") != std::string::npos) << lines[i];
		}
		// Each path only where what tells it was seen.
		const std::set<std::string> told =
			s.traced && s.fincore ? std::set<std::string>{"direct", "dropped", "kept"}
			: s.traced            ? std::set<std::string>{"direct", "cache"}
			: s.fincore           ? std::set<std::string>{"kept", ""}
					      : std::set<std::string>{""};
		EXPECT_EQ(told.count(c.path), 1u) << lines[i];
		paths[c.path.empty() ? "untold" : c.path]++;
	}
	EXPECT_EQ(ran, s.ran) << r.out;
	for (const auto &[path, n] : s.paths) {
		EXPECT_EQ(paths[path], n) << path << "\n" << r.out;
	}
	return out;
}

// A sweep with no failure: its status, its lines, and the summary, whose
// alignment is the one the kernel states for the directory.
Swept expect_clean_sweep(const Result &r, const std::string &dir)
{
	EXPECT_EQ(r.status, 0) << r.out << r.err;
	const Swept out = swept(r);
	const Sweep &s = out.summary;
	EXPECT_EQ(s.failed, 0) << r.out;
	const auto [alignment, from_statx] = alignment_in(dir);
	EXPECT_EQ(s.alignment, alignment) << r.out;
	EXPECT_EQ(s.from_statx, from_statx) << r.out;
	for (const Case &c : out.cases)
		EXPECT_TRUE(c.result == "pass" || c.result == "refused" ||
			    c.result.rfind("skipped: ", 0) == 0)
			<< c.size << " " << c.count << " " << c.result;
	return out;
}

// Skips a test that needs the paths told apart where the sweep could not
// trace them, with the reason it gave.
#define SKIP_UNLESS_TRACED(s)                                                                      \
	if (!(s).traced || !(s).fincore)                                                           \
		GTEST_SKIP() << "the sweep could not tell every path: "                          \
			     << ((s).traced ? "no fincore (util-linux)" : "not traced: " + (s).why)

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

// ext4 and xfs move direct I/O of whole filesystem blocks without the page
// cache (xfs zeroes the end of a partial last block through it when the
// sweep extends a file to a smaller multiple, and either may take smaller
// transfers through it); btrfs moves a transfer smaller than its 4 KiB
// sectors through the cache, and from Linux 6.12 any write to a file with
// checksums, keeping some of the pages or none: either is what the kernel
// may do.
TEST_P(DioSweepOn, Filesystem)
{
	MOUNT_OR_SKIP(fs, GetParam());
	struct stat st;
	ASSERT_EQ(stat(fs.dir().c_str(), &st), 0);
	Result r = example("dio-sweep", {fs.dir()});
	const Swept w = expect_clean_sweep(r, fs.dir());
	std::cout << "dio-sweep on " << GetParam() << ":\n" << r.out;
	EXPECT_GT(w.summary.passed, 0);
	SKIP_UNLESS_TRACED(w.summary);
	int direct = 0;
	for (const Case &c : w.cases) {
		if (c.result != "pass")
			continue;
		if (std::string(GetParam()) == "btrfs") {
			if (c.size < 4096) {
				EXPECT_TRUE(c.path == "dropped" || c.path == "kept")
					<< c.size << " " << c.count << " " << c.path;
			}
			continue;
		}
		if (c.size % static_cast<unsigned long>(st.st_blksize) == 0) {
			EXPECT_EQ(c.path, "direct") << c.size << " " << c.count;
			direct++;
		}
	}
	if (std::string(GetParam()) != "btrfs") {
		EXPECT_GT(direct, 0) << r.out;
	}
}

INSTANTIATE_TEST_SUITE_P(Fs, DioSweepOn, ::testing::Values("ext4", "xfs", "btrfs"));

// The folios counted are those of the case's own files: a neighbour on the
// same filesystem written through the cache at each step leaves ext4's
// whole-block cases direct, and is seen by the same tracepoints.
TEST(DioSweep, CountsTheCaseFilesAlone)
{
	ScratchDir scratch;
	MOUNT_OR_SKIP(fs, "ext4");
	const std::string fake = scratch / "rawblock";
	const std::string neighbour = fs.dir() + "/neighbour";
	write_file(fake,
		   "#!/bin/sh\n"
		   "rm -f " + neighbour + "\n"
		   "dd if=/dev/zero of=" + neighbour + " bs=4096 count=4 status=none\n"
		   "exec " RAWBLOCK " \"$@\"\n",
		   0755);
	Options opt;
	opt.env = {"RAWBLOCK=" + fake, "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
	const std::string script = std::string(EXAMPLES) + "/dio-sweep";
	Result r = run(script, script, {fs.dir()}, opt);
	const Swept w = expect_clean_sweep(r, fs.dir());
	SKIP_UNLESS_TRACED(w.summary);
	struct stat st;
	ASSERT_EQ(stat(fs.dir().c_str(), &st), 0);
	int direct = 0;
	for (const Case &c : w.cases)
		if (c.result == "pass" && c.size % static_cast<unsigned long>(st.st_blksize) == 0) {
			EXPECT_EQ(c.path, "direct") << c.size << " " << c.count << "\n" << r.out;
			direct++;
		}
	EXPECT_GT(direct, 0) << r.out;
}

// A rawblock that, after its first write of each case, rewrites the
// file's first 512 bytes through the page cache and drops the file's pages
// again: each case went through the cache and was dropped, with a folio
// dirtied.
TEST(DioSweep, ThroughTheCacheAndDropped)
{
	ScratchDir scratch;
	MOUNT_OR_SKIP(fs, "ext4");
	const std::string fake = scratch / "rawblock";
	write_file(fake,
		   "#!/bin/sh\n"
		   RAWBLOCK " \"$@\" || exit\n"
		   "if [ \"$1\" = write ] && [ \"$3\" = 0 ]; then\n"
		   "\tdd if=\"$2\" of=\"$2\" bs=512 count=1 conv=notrunc,fsync status=none &&\n"
		   "\tdd if=/dev/null of=\"$2\" oflag=nocache conv=notrunc,fdatasync count=0 status=none\n"
		   "fi\n",
		   0755);
	Options opt;
	opt.env = {"RAWBLOCK=" + fake, "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
	const std::string script = std::string(EXAMPLES) + "/dio-sweep";
	Result r = run(script, script, {fs.dir()}, opt);
	const Swept w = expect_clean_sweep(r, fs.dir());
	SKIP_UNLESS_TRACED(w.summary);
	EXPECT_EQ(w.summary.paths.at("dropped"), w.summary.ran) << r.out;
	for (const Case &c : w.cases)
		if (c.result == "pass") {
			EXPECT_GE(c.dirtied, 1) << c.size << " " << c.count;
		}
}

// A tracefs mount of the test's own, detached however the test ends, so
// that the scratch directory's removal never reaches into it.
class TracefsMount {
public:
	explicit TracefsMount(const std::string &dir) : dir_(dir)
	{
		mkdir(dir_.c_str(), 0755);
		mounted_ = mount("nodev", dir_.c_str(), "tracefs", 0, nullptr) == 0;
		if (!mounted_)
			why_ = std::string("cannot mount tracefs: ") + strerror(errno);
		else if (access((dir_ + "/instances").c_str(), W_OK) != 0)
			why_ = "tracefs has no instances";
	}
	~TracefsMount()
	{
		if (mounted_)
			umount2(dir_.c_str(), MNT_DETACH);
	}
	TracefsMount(const TracefsMount &) = delete;
	TracefsMount &operator=(const TracefsMount &) = delete;
	const std::string &why() const { return why_; }

private:
	std::string dir_, why_;
	bool mounted_ = false;
};

// The sweep finds its filesystem's device by a page it writes through the
// cache into a probe file, which the tracepoints see by inode number alone.
// A fake dd writes the same page of a file of the same inode number on a
// second ext4 just before the sweep's first probe page, as a sweep on that
// filesystem may at the same time: the sweep must still count its own
// filesystem's folios.  The fake rawblock dirties a folio of each
// 512-byte case, and stops the other cases at once.
TEST(DioSweep, ProbeSharedWithAnotherFilesystem)
{
	ScratchDir scratch;
	MOUNT_OR_SKIP(fs, "ext4");
	ScratchDir other;
	Mount twin(other, "ext4");
	if (!twin.ok())
		GTEST_SKIP() << twin.why();
	const std::string bin = scratch / "bin", log = scratch / "twin";
	ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
	write_file(bin + "/dd",
		   "#!/bin/sh\n"
		   "probe=\n"
		   "for a; do case $a in of=*/buffered) probe=${a#of=} ;; esac; done\n"
		   "if [ -n \"$probe\" ] && [ ! -e " + log + " ]; then\n"
		   "\tino=$(stat -c %i \"$probe\") i=0 t=\n"
		   "\twhile [ $i -lt 1000 ]; do\n"
		   "\t\ti=$((i + 1)) t=" + twin.dir() + "/t$i\n"
		   "\t\t: >\"$t\" && [ \"$(stat -c %i \"$t\")\" = \"$ino\" ] && break\n"
		   "\tdone\n"
		   "\t(for a; do shift; case $a in of=*) a=of=$t ;; esac; set -- \"$@\" \"$a\"; done\n"
		   "\t /bin/dd \"$@\") && echo \"$ino $(stat -c %i \"$t\") $PPID\" >" + log + "\n"
		   "fi\n"
		   "exec /bin/dd \"$@\"\n",
		   0755);
	const std::string fake = scratch / "rawblock";
	write_file(fake,
		   "#!/bin/sh\n"
		   "case $2 in */f | */h) [ \"$5\" = 512 ] || { echo stopped; exit 1; } ;; esac\n"
		   RAWBLOCK " \"$@\" || exit\n"
		   "if [ \"$1\" = write ] && [ \"$3\" = 0 ]; then\n"
		   "\t/bin/dd if=\"$2\" of=\"$2\" bs=512 count=1 conv=notrunc,fsync status=none &&\n"
		   "\t/bin/dd if=/dev/null of=\"$2\" oflag=nocache conv=notrunc,fdatasync count=0 status=none\n"
		   "fi\n",
		   0755);
	const std::string tracefs = scratch / "tracefs";
	TracefsMount traced(tracefs);
	if (!traced.why().empty())
		GTEST_SKIP() << traced.why();
	Options opt;
	opt.env = {"RAWBLOCK=" + fake, "PATH=" + bin + ":/usr/sbin:/usr/bin:/sbin:/bin",
		   "TRACEFS=" + tracefs};
	const std::string script = std::string(EXAMPLES) + "/dio-sweep";
	Result r = run(script, script, {fs.dir()}, opt);
	EXPECT_EQ(r.status, 1) << r.out << r.err;
	const Swept w = swept(r);
	ASSERT_EQ(w.summary.why.find("more than one device"), std::string::npos) << r.out;
	SKIP_UNLESS_TRACED(w.summary);
	std::istringstream noted(read_file(log));
	long ino = -1, twin_ino = -2, sweep = 0;
	noted >> ino >> twin_ino >> sweep;
	ASSERT_EQ(ino, twin_ino) << "no file of the probe's inode number on the twin";
	// and the sweep took its instances down when it ended
	ASSERT_GT(sweep, 1);
	const std::string prefix = "dio-sweep-" + std::to_string(sweep) + "-";
	for (const auto &e : std::filesystem::directory_iterator(tracefs + "/instances"))
		EXPECT_NE(e.path().filename().string().rfind(prefix, 0), 0u) << e.path() << " is left";
	int dropped = 0;
	for (const Case &c : w.cases) {
		if (c.size != 512)
			continue;
		EXPECT_EQ(c.result, "pass") << c.count << "\n" << r.out;
		EXPECT_EQ(c.path, "dropped") << c.count << "\n" << r.out;
		dropped += c.path == "dropped" && c.dirtied >= 1;
	}
	EXPECT_EQ(dropped, 3) << r.out;
}

// A sweep stopped by a signal takes its tracefs instances down: the fake
// rawblock notes the instances of the sweep that runs it (by the process
// ID in their names) at the first case and sends the sweep SIGTERM.
TEST(DioSweep, StoppedSweepLeavesNoInstance)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root to trace";
	ScratchDir scratch;
	MOUNT_OR_SKIP(fs, "ext4");
	const std::string tracefs = scratch / "tracefs", list = scratch / "instances";
	TracefsMount traced(tracefs);
	if (!traced.why().empty())
		GTEST_SKIP() << traced.why();
	const std::string fake = scratch / "rawblock";
	write_file(fake,
		   "#!/bin/sh\n"
		   "case $2 in */f)\n"
		   "\tp=$PPID\n"
		   "\twhile [ \"${p:-1}\" -gt 1 ]; do\n"
		   "\t\tif l=$(ls -d \"$TRACEFS\"/instances/dio-sweep-\"$p\"-* 2>/dev/null); then\n"
		   "\t\t\techo \"$l\" >" + list + " && kill -TERM \"$p\"\n"
		   "\t\t\tbreak\n"
		   "\t\tfi\n"
		   "\t\tp=$(sed -n 's/^PPid:[[:space:]]*//p' /proc/\"$p\"/status)\n"
		   "\tdone ;;\n"
		   "esac\n"
		   "exec " RAWBLOCK " \"$@\"\n",
		   0755);
	Options opt;
	opt.env = {"RAWBLOCK=" + fake, "TRACEFS=" + tracefs};
	const std::string script = std::string(EXAMPLES) + "/dio-sweep";
	Result r = run(script, script, {fs.dir()}, opt);
	EXPECT_EQ(r.status, 128 + SIGTERM) << r.out << r.err;
	const auto instances = lines_of(read_file(list));
	EXPECT_FALSE(instances.empty()) << "the sweep was not stopped with instances up\n" << r.out;
	for (const std::string &inst : instances) {
		struct stat st;
		EXPECT_NE(stat(inst.c_str(), &st), 0) << inst << " is left";
	}
	const std::string left = capture("ls -A " + fs.dir());
	EXPECT_EQ(left, "lost+found") << "the sweep's directory is left";
}

// Where the sweep cannot trace, it says why once, in the summary, and
// tells only the cases whose pages it finds cached.
struct Untraced {
	const char *name;
	bool as_nobody;
	const char *tracefs; // TRACEFS, or nullptr
	const char *why;
};

class DioSweepUntraced : public ::testing::TestWithParam<Untraced> {};

TEST_P(DioSweepUntraced, SaysWhyOnce)
{
	const Untraced &u = GetParam();
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root to run the sweep as another user";
	ScratchDir scratch;
	ASSERT_EQ(chmod(scratch.path().c_str(), 0755), 0);
	MOUNT_OR_SKIP(fs, "tmpfs"); // quick, and traced as root where tracefs is
	const std::string dir = fs.dir();
	ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
	Options opt;
	opt.env = {std::string("PATH=") + PROBES_BIN + ":/usr/sbin:/usr/bin:/sbin:/bin"};
	if (u.tracefs != nullptr)
		opt.env.push_back(std::string("TRACEFS=") + u.tracefs);
	if (u.as_nobody) {
		opt.uid = opt.gid = 65534;
		opt.drop = true;
	}
	if (!takes_direct_io(dir))
		GTEST_SKIP() << "tmpfs refuses direct I/O before Linux 6.6";
	// bash runs the script by its path, which a descriptor of the
	// script's own, executed after the uid changed, could not give it.
	const std::string script = std::string(EXAMPLES) + "/dio-sweep";
	Result r = run("/bin/bash", "bash", {script, dir}, opt);
	const Swept w = expect_clean_sweep(r, dir);
	EXPECT_FALSE(w.summary.traced) << r.out;
	EXPECT_EQ(w.summary.why, u.why) << r.out;
	EXPECT_EQ(r.out.find("not traced"), r.out.rfind("not traced")) << r.out;
	for (const Case &c : w.cases)
		EXPECT_TRUE(c.path == "" || c.path == "kept") << c.size << " " << c.path;
}

INSTANTIATE_TEST_SUITE_P(
	Why, DioSweepUntraced,
	::testing::Values(Untraced{"NotRoot", true, nullptr, "not root"},
			  Untraced{"NoTracefs", false, "/nonexistent", "no tracefs at /nonexistent"}),
	[](const ::testing::TestParamInfo<Untraced> &param) { return std::string(param.param.name); });

// xfs on 1 KiB blocks prefers 4 KiB I/O (st_blksize) but takes direct I/O
// of the device's 512-byte sectors: the sweep goes by the latter, where the
// kernel states it, so no size of the sweep may be refused.
TEST(DioSweep, AlignmentIsNotTheBlockSize)
{
	ScratchDir scratch;
	MOUNT_OR_SKIP(fs, "xfs-1k");
	Result r = example("dio-sweep", {fs.dir()});
	const Sweep s = expect_clean_sweep(r, fs.dir()).summary;
	if (!s.from_statx)
		GTEST_SKIP() << "this kernel states no direct-I/O alignment for xfs";
	EXPECT_EQ(s.alignment, 512u) << r.out;
	EXPECT_EQ(s.refused, 0) << r.out;
	EXPECT_TRUE(std::regex_search(r.out, std::regex("(^|\n)512 17 pass(;|\n)"))) << r.out;
}

// Where neither xfs_io nor perl can ask the kernel for the alignment, the
// sweep goes by st_blksize and says so, not that the kernel states none (it
// does state 512 for xfs on 1 KiB blocks).
TEST(DioSweep, AlignmentThatNoToolCanAskFor)
{
	ScratchDir scratch;
	MOUNT_OR_SKIP(fs, "xfs-1k");
	const std::string bin = scratch / "bin";
	ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
	capture("for f in /usr/sbin/* /usr/bin/* /sbin/* /bin/*; do n=${f##*/}; "
		"case $n in perl* | xfs_io) continue ;; esac; "
		"[ -e " + bin + "/$n ] || ln -s \"$f\" " + bin + "/$n; done");
	Options opt;
	opt.env = {std::string("PATH=") + PROBES_BIN + ":" + bin};
	const std::string script = std::string(EXAMPLES) + "/dio-sweep";
	Result r = run(script, script, {fs.dir()}, opt);
	EXPECT_EQ(r.status, 0) << r.out << r.err;
	const Sweep s = swept(r).summary;
	EXPECT_EQ(s.source,
		  "st_blksize, as neither xfs_io nor perl could ask the kernel for STATX_DIOALIGN")
		<< r.out;
	const std::string probe = fs.dir() + "/blksize-probe";
	write_file(probe, "");
	struct stat st;
	ASSERT_EQ(stat(probe.c_str(), &st), 0);
	EXPECT_EQ(s.alignment, static_cast<unsigned long>(st.st_blksize)) << r.out;
	EXPECT_EQ(s.failed, 0) << r.out;
}

// A fake rawblock in scratch that answers EINVAL, as the kernel words it,
// to each call the shell condition picks out, and runs the real one for the
// others.
std::string refusing_rawblock(const ScratchDir &scratch, const std::string &condition)
{
	const std::string fake = scratch / "rawblock";
	write_file(fake,
		   "#!/bin/sh\n"
		   "if " + condition + "; then\n"
		   "\t: >>\"$2\"\n" // the open, which creates the file, succeeded
		   "\techo \"rawblock on $2 for $4x$5 bytes\"\n"
		   "\tcase $1 in\n"
		   "\twrite|rdwr) echo \"Write error Invalid argument (rc = -1, len = $(($4 * $5)))\" ;;\n"
		   "\t*) echo \"Read error: Invalid argument rc = -1\" ;;\n"
		   "\tesac\n"
		   "\texit 1\n"
		   "fi\n"
		   "exec " RAWBLOCK " \"$@\"\n",
		   0755);
	return fake;
}

Result sweep_with(const std::string &fake, const std::string &dir)
{
	Options opt;
	opt.env = {"RAWBLOCK=" + fake, "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
	const std::string script = std::string(EXAMPLES) + "/dio-sweep";
	return run(script, script, {dir}, opt);
}

// An EINVAL at a multiple of the alignment is a failure, not a refusal:
// a rawblock that refuses every write of 17 blocks.
TEST(DioSweep, RefusalAtTheAlignmentFails)
{
	ScratchDir scratch;
	const std::string fake =
		refusing_rawblock(scratch, "[ \"$1\" = write ] && [ \"$4\" = 17 ]");
	const std::string dir = scratch / "fs";
	ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
	Result r = sweep_with(fake, dir);
	EXPECT_EQ(r.status, 1) << r.out;
	const Swept w = swept(r);
	ASSERT_TRUE(w.summary.parsed) << r.out;
	const unsigned long a = w.summary.alignment;
	int failed = 0;
	for (const Case &c : w.cases) {
		if (c.count != 17)
			continue;
		const std::string len = std::to_string(17 * c.size);
		if (c.size % a != 0) {
			EXPECT_EQ(c.result, "refused") << c.size;
			continue;
		}
		failed++;
		const std::regex fail("FAIL refused an aligned transfer \\(offset 0 and length " + len +
				      " are multiples of the direct-I/O alignment " +
				      std::to_string(a) + "\\): write " + escaped(dir) +
				      "/dio-sweep\\.[A-Za-z0-9]{6}/f 0 17 " + std::to_string(c.size) +
				      " -> Write error Invalid argument \\(rc = -1, len = " + len +
				      "\\)");
		EXPECT_TRUE(std::regex_match(c.result, fail)) << c.result;
	}
	EXPECT_GT(failed, 0) << r.out;
	EXPECT_EQ(w.summary.failed, failed) << r.out;
}

// The kernel judges each call's offset and length, not its block size: on
// 4 KiB sectors 256 blocks of 512 bytes from block 0 are aligned, 17 are
// not.  A filesystem refusing every transfer below 4 KiB refuses aligned
// ones, which fail; where the kernel itself judges, none fails (the sizes'
// multiples that are aligned pass).
TEST(DioSweep, AlignmentIsJudgedPerCall)
{
	ScratchDir scratch;
	MOUNT_OR_SKIP(fs, "ext4-4k");
	const std::string fake = refusing_rawblock(scratch, "[ \"$5\" -lt 4096 ]");
	Result r = sweep_with(fake, fs.dir());
	EXPECT_EQ(r.status, 1) << r.out;
	const Swept w = swept(r);
	ASSERT_EQ(w.summary.alignment, 4096u) << r.out;
	std::map<std::string, std::string> results;
	for (const Case &c : w.cases)
		results[std::to_string(c.size) + " " + std::to_string(c.count)] = c.result;
	const std::string sweep_dir = escaped(fs.dir()) + "/dio-sweep\\.[A-Za-z0-9]{6}";
	for (const char *size : {"512", "1024", "2048"}) {
		const std::string key = std::string(size) + " ";
		EXPECT_EQ(results[key + "1"], "refused") << r.out;
		EXPECT_EQ(results[key + "17"], "refused") << r.out;
		const std::string len = std::to_string(256 * std::stoul(size));
		EXPECT_TRUE(std::regex_match(
			results[key + "256"],
			std::regex("FAIL refused an aligned transfer \\(offset 0 and length " + len +
				   " are multiples of the direct-I/O alignment 4096\\): write " +
				   sweep_dir + "/f 0 256 " + size +
				   " -> Write error Invalid argument \\(rc = -1, len = " + len + "\\)")))
			<< results[key + "256"];
	}
	EXPECT_EQ(w.summary.failed, 3) << r.out;
	EXPECT_EQ(results["4096 17"], "pass") << r.out;
}

// A filesystem that takes the O_DIRECT open and refuses every transfer at
// every size (minix) gets one line saying so.
TEST(DioSweep, RefusesEveryTransfer)
{
	ScratchDir scratch;
	const std::string fake = refusing_rawblock(scratch, "true");
	const std::string dir = scratch / "fs";
	ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
	if (!takes_direct_io(dir))
		GTEST_SKIP() << "the scratch directory's filesystem refuses direct I/O at open";
	Result r = sweep_with(fake, dir);
	EXPECT_EQ(r.status, 1) << r.out;
	EXPECT_EQ(r.out, "dio-sweep: the filesystem of " + dir +
				 " takes the O_DIRECT open but refuses every direct write with "
				 "EINVAL (one block at offset 0, at each size from 512 to 1048576 "
				 "bytes), so nothing can be swept\n");
	EXPECT_EQ(r.err, "");
}

// tmpfs takes O_DIRECT (Linux 6.6 and later) and keeps every byte in the
// page cache, which each case tells; where it refuses O_DIRECT the sweep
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
	const Sweep s = expect_clean_sweep(r, fs.dir()).summary;
	EXPECT_GT(s.ran, 0) << r.out;
	EXPECT_EQ(s.paths.at("kept"), s.ran) << r.out;
}

// On 4 KiB sectors, direct I/O of 512 to 2048 bytes is refused unless the
// range happens to be 4 KiB aligned (256 blocks from block 0), which the
// sweep allows for sizes that are no multiple of the alignment.
TEST(DioSweep, RefusedBelowTheSectorSize)
{
	ScratchDir scratch;
	MOUNT_OR_SKIP(fs, "ext4-4k");
	Result r = example("dio-sweep", {fs.dir()});
	const Swept w = expect_clean_sweep(r, fs.dir());
	EXPECT_EQ(w.summary.alignment, 4096u);
	std::map<std::string, std::string> results;
	for (const Case &c : w.cases)
		results[std::to_string(c.size) + " " + std::to_string(c.count)] = c.result;
	for (const auto &[key, result] :
	     std::vector<std::pair<std::string, std::string>>{{"512 1", "refused"},
							      {"1024 17", "refused"},
							      {"2048 17", "refused"},
							      {"2048 256", "pass"},
							      {"4096 17", "pass"}})
		EXPECT_EQ(results[key], result) << key << "\n" << r.out;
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
