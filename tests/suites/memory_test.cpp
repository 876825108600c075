// rawblock's buffer as the kernel has it: private anonymous memory in small
// pages, one populate before a write instead of a fault per page, and before
// a read nothing of the buffer present but its first page (the direct read
// brings in the rest).
// What the kernel did is read from its counters and tables, never from
// time: the page faults the child took in user mode (a software perf
// event; a populate and the pages a direct transfer pins come in through
// the kernel and do not count there, unlike the rusage minor faults, which
// count those too), and, from a preloaded shim at the transfer itself,
// which of the buffer's pages are present (mincore) and the flags and huge
// pages of every mapping it covers (/proc/self/smaps: a call on part of the
// buffer splits its mapping).
#include <gtest/gtest.h>

#include <linux/perf_event.h>
#include <sys/mman.h>
#include <sys/syscall.h>

#include <sstream>

#include "child.h"
#include "mounts.h"

using namespace probes_test;

namespace {

// 32 MiB in blocks of 4096 bytes: "file" holds that much of 0xBA, then as
// much of hole.
const long long blocks = 8192;
const std::string size = "4096";

size_t page_size()
{
	return static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

size_t buffer_pages()
{
	return static_cast<size_t>(blocks) * 4096 / page_size();
}

// Whether this kernel has transparent huge pages, so that MADV_NOHUGEPAGE
// takes and shows as "nh" in smaps (without them the call fails).
bool kernel_has_huge_pages()
{
	struct stat st;
	return stat("/sys/kernel/mm/transparent_hugepage", &st) == 0;
}

// Whether this kernel populates a range on request (5.14 and later).
bool kernel_populates()
{
#ifdef MADV_POPULATE_WRITE
	const size_t len = page_size();
	void *p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (p == MAP_FAILED)
		return false;
	const bool ok = madvise(p, len, MADV_POPULATE_WRITE) == 0;
	munmap(p, len);
	return ok;
#else
	return false;
#endif
}

class Buffer : public ::testing::Test {
protected:
	void SetUp() override
	{
		if (emulated())
			GTEST_SKIP() << "the emulator's memory is not the program's";
		if (!takes_direct_io(dir.path()))
			GTEST_SKIP() << "the scratch directory's filesystem takes no direct I/O";
		const std::string file = dir / "file";
		write_file(file, std::string(static_cast<size_t>(blocks) * 4096, '\xba'));
		ASSERT_EQ(truncate(file.c_str(), 2 * blocks * 4096), 0);
	}
	ScratchDir dir;
};

// The page faults that the children started while it lives take in user
// mode, from their exec on (inherited, enabled on exec).
class ChildFaults {
public:
	ChildFaults()
	{
		perf_event_attr attr;
		memset(&attr, 0, sizeof(attr));
		attr.type = PERF_TYPE_SOFTWARE;
		attr.size = sizeof(attr);
		attr.config = PERF_COUNT_SW_PAGE_FAULTS;
		attr.disabled = 1;
		attr.inherit = 1;
		attr.enable_on_exec = 1;
		attr.exclude_kernel = 1;
		attr.exclude_hv = 1;
		fd_ = static_cast<int>(
			syscall(SYS_perf_event_open, &attr, 0, -1, -1, PERF_FLAG_FD_CLOEXEC));
		if (fd_ < 0)
			why_ = std::string("no software perf event to count page faults: ") +
			       strerror(errno);
	}
	~ChildFaults()
	{
		if (fd_ >= 0)
			close(fd_);
	}
	ChildFaults(const ChildFaults &) = delete;
	ChildFaults &operator=(const ChildFaults &) = delete;
	bool ok() const { return fd_ >= 0; }
	const std::string &why() const { return why_; }
	long long count() const
	{
		long long n = -1;
		if (read(fd_, &n, sizeof(n)) != sizeof(n))
			return -1;
		return n;
	}

private:
	int fd_ = -1;
	std::string why_;
};

// The faults of one run of rawblock ACTION file SEEK NR_BLOCKS 4096.
long long faults_of(const std::string &dir, const std::string &action, const std::string &seek,
		    long long nr_blocks, std::string &why)
{
	ChildFaults faults;
	if (!faults.ok()) {
		why = faults.why();
		return -1;
	}
	Options opt;
	opt.cwd = dir;
	Result r = run(RAWBLOCK, "rawblock",
		       {action, "file", seek, std::to_string(nr_blocks), size}, opt);
	if (r.status != 0) {
		why = action + " failed: " + r.out + r.err;
		return -1;
	}
	return faults.count();
}

struct FaultCase {
	const char *action;
	const char *seek;       // in blocks
	bool faults_every_page; // a fill of the whole buffer, before a readhole
};

std::ostream &operator<<(std::ostream &os, const FaultCase &c)
{
	return os << c.action;
}

// Faults beyond those of the same action on one block: less than a quarter
// of the pages where the buffer is populated in one call or brought in by
// the direct read (AddressSanitizer's shadow of the buffer, an eighth of
// its size, faults in by itself), nearly one a page where readhole's fill touches a fresh
// mapping (which shows that the count sees the child's faults at all).
const FaultCase fault_cases[] = {
	{"write", "0", false},
	{"read", "0", false},
	{"rdwr", "0", false},
	{"readhole", "8192", true},
};

class BufferFaults : public Buffer, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(BufferFaults, FewerThanOnePerPage)
{
	const FaultCase &c = GetParam();
	if (std::string(c.action) != "read" && !c.faults_every_page && !kernel_populates())
		GTEST_SKIP()
			<< "this kernel has no MADV_POPULATE_WRITE: the fill faults in every page";
	std::string why;
	const long long one = faults_of(dir.path(), c.action, c.seek, 1, why);
	if (one < 0 && why.rfind("no software perf event", 0) == 0)
		GTEST_SKIP() << why;
	ASSERT_GE(one, 0) << why;
	const long long all = faults_of(dir.path(), c.action, c.seek, blocks, why);
	ASSERT_GE(all, 0) << why;
	const long long pages = static_cast<long long>(buffer_pages());
	if (c.faults_every_page)
		EXPECT_GT(all - one, pages - pages / 8) << "faults: " << one << " on one block, "
							<< all << " on " << pages << " pages";
	else
		EXPECT_LT(all - one, pages / 4) << "faults: " << one << " on one block, " << all
						<< " on " << pages << " pages";
}

INSTANTIATE_TEST_SUITE_P(Memory, BufferFaults, ::testing::ValuesIn(fault_cases),
			 [](const auto &p) { return std::string(p.param.action); });

// The buffer at each transfer, as fixtures/failcalls.cpp's report-memory
// finds it.
struct Seen {
	std::string call;
	size_t resident = 0;
	size_t pages = 0;
	int first = 0;
	int nohugepage = 0;
	long anonhuge_kb = -1;
	int private_anon = 0;
};

std::vector<Seen> parse_report(const std::string &text)
{
	std::vector<Seen> seen;
	std::istringstream lines(text);
	std::string line;
	while (std::getline(lines, line)) {
		Seen s;
		char call[16] = "";
		if (sscanf(line.c_str(),
			   "%15s resident=%zu pages=%zu first=%d nohugepage=%d anonhuge_kb=%ld private=%d",
			   call, &s.resident, &s.pages, &s.first, &s.nohugepage,
			   &s.anonhuge_kb, &s.private_anon) != 7)
			continue;
		s.call = call;
		seen.push_back(s);
	}
	return seen;
}

struct AtCase {
	const char *action;
	const char *seek;
	std::vector<std::string> calls; // the transfers, in order
	bool read_sees_first_page_only; // before the read only the first page is in
};

std::ostream &operator<<(std::ostream &os, const AtCase &c)
{
	return os << c.action;
}

const AtCase at_cases[] = {
	{"write", "0", {"write"}, false},
	{"read", "0", {"read"}, true},
	{"rdwr", "0", {"write", "read"}, false},
	{"readhole", "8192", {"read"}, false},
};

class BufferAtTheTransfer : public Buffer, public ::testing::WithParamInterface<AtCase> {};

TEST_P(BufferAtTheTransfer, SmallPagesAndWhatIsPresent)
{
#if PROBES_SANITIZE
	GTEST_SKIP() << "a shim cannot be preloaded before the sanitizer runtime";
#endif
	const AtCase &c = GetParam();
	Options opt;
	opt.cwd = dir.path();
	opt.env = {"LD_PRELOAD=" FAILCALLS, "FAILCALLS=report-memory",
		   "FAILCALLS_REPORT=" + dir / "report"};
	Result r = run(RAWBLOCK, "rawblock",
		       {c.action, "file", c.seek, std::to_string(blocks), size}, opt);
	ASSERT_EQ(r.status, 0) << r.out << r.err;
	const std::string report = read_file(dir / "report");
	const std::vector<Seen> seen = parse_report(report);
	ASSERT_EQ(seen.size(), c.calls.size()) << report;
	const int nohugepage = kernel_has_huge_pages() ? 1 : 0;
	for (size_t i = 0; i < seen.size(); i++) {
		const Seen &s = seen[i];
		EXPECT_EQ(s.call, c.calls[i]) << report;
		EXPECT_EQ(s.pages, buffer_pages()) << report;
		EXPECT_EQ(s.nohugepage, nohugepage) << report;
		EXPECT_EQ(s.anonhuge_kb, 0) << report;
		// A shared anonymous mapping is shmem's, with its own page and
		// huge-page rules.
		EXPECT_EQ(s.private_anon, 1) << report;
		if (s.call == "read" && c.read_sees_first_page_only) {
			EXPECT_EQ(s.first, 1) << report;
			EXPECT_EQ(s.resident, 1u) << report;
		}
	}
}

INSTANTIATE_TEST_SUITE_P(Memory, BufferAtTheTransfer, ::testing::ValuesIn(at_cases),
			 [](const auto &p) { return std::string(p.param.action); });

} // namespace
