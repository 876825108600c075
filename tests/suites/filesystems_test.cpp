// The filesystems' cells: on whatever filesystem holds TMPDIR (the guests
// run this on each filesystem they mount) and, as root, on the filesystems
// mounts.h mounts, tryflags' kernel-dependent opens and rawblock's actions
// at five block sizes.  Each verdict is checked against the kernel: an
// open's answer and a transfer's lines against the same calls made here,
// each PASS by reading the range back through the page cache after a drop.
// What the kernel chose is recorded for the filesystems' table with
// RecordProperty: "filesystem" (statfs's type), "cell" (odirect, ...,
// 512/write) and "class" (ok or the errno's name for an open; direct,
// cache-dropped, cache-kept, or the failure such as "write EINVAL" for a
// transfer), with the transfer's "pages", "dirtied" (folios of the file
// dirtied by the call, counted by its device and inode) and "cached"
// (mincore).  A class that differs from the kept table fails nothing; a
// transfer that is not direct where the README says it is (ext4, xfs)
// fails.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <tuple>

#include "asked.h"

using namespace probes_test;

namespace {

// What statx states of a new file: st_blksize and the direct-I/O
// alignment (memory/offset; "-" where the kernel does not answer it, "none"
// where the filesystem takes no direct I/O).
class FsStatx : public ::testing::TestWithParam<std::tuple<Place>> {
protected:
	ScratchDir scratch;
	At at;
};

TEST_P(FsStatx, Recorded)
{
	ENTER_OR_SKIP(at, scratch, std::get<0>(GetParam()));
	const std::string f = at / "f";
	write_file(f, "");
	struct statx stx;
	ASSERT_EQ(statx(AT_FDCWD, f.c_str(), 0, STATX_BASIC_STATS | STATX_DIOALIGN, &stx), 0)
		<< strerror(errno);
	struct stat st;
	ASSERT_EQ(stat(f.c_str(), &st), 0);
	EXPECT_EQ(static_cast<long long>(stx.stx_blksize), static_cast<long long>(st.st_blksize));
	RecordProperty("cell", "blksize");
	RecordProperty("class", std::to_string(stx.stx_blksize));
	std::string align = "-";
	if ((stx.stx_mask & STATX_DIOALIGN) != 0)
		align = stx.stx_dio_offset_align == 0
				? "none"
				: std::to_string(stx.stx_dio_mem_align) + "/" +
					  std::to_string(stx.stx_dio_offset_align);
	RecordProperty("dioalign", align);
}

// The opens of the table, as the kernel answers them.
class FsOpen : public ::testing::TestWithParam<std::tuple<Place, OpenCall>> {
protected:
	ScratchDir scratch;
	At at;
};

TEST_P(FsOpen, AsTheKernelAnswers)
{
	const auto &[place, call] = GetParam();
	ENTER_OR_SKIP(at, scratch, place);
	RecordProperty("cell", call.name);
	RecordProperty("class", check_open(at.dir(), call));
}

const OpenCall opens[] = {
	{"odirect", "O_RDWR:O_CREAT:O_DIRECT", O_RDWR | O_CREAT | O_DIRECT, "", "d", ""},
	{"dir_direct", "O_RDONLY:O_DIRECT", O_RDONLY | O_DIRECT, "", ".", ""},
	{"tmpfile", std::to_string(O_TMPFILE | O_RDWR), O_TMPFILE | O_RDWR, "", ".", "600"},
	{"noatime", std::to_string(O_NOATIME), O_RDONLY | O_NOATIME, "file", "f", ""},
	{"excl", "O_RDWR:O_CREAT:O_EXCL", O_RDWR | O_CREAT | O_EXCL, "file", "f", ""},
};

// The transfers: each action on a file made for it, its pages dropped
// (checked), at each block size.  write: a new file; overwrite: over zeros
// already there; read: 0xBA bytes written before; rdwr: extends a file
// that ends where the range starts; readhole: a sparse file truncated to
// beyond the range.
struct Size {
	const char *name;
	const char *arg; // rawblock's block size argument ("" for st_blksize)
	long long count; // 0: 256 KiB / st_blksize, at least 2
};

std::ostream &operator<<(std::ostream &os, const Size &s)
{
	return os << s.name;
}

// "same" where the file still holds what prepare made for ACTION.
std::string prepared_holds(const std::string &action, const std::string &file, long long offset,
			   long long end, long long block)
{
	struct stat st;
	if (stat(file.c_str(), &st) != 0)
		return std::string("cannot stat: ") + strerror(errno);
	long long size = 0;
	std::string held = "same";
	if (action == "overwrite") {
		size = end;
		held = range_holds(file, 0, end, 0);
	} else if (action == "read") {
		size = end;
		held = range_holds(file, 0, end, 0xBA);
	} else if (action == "rdwr") {
		size = offset;
		held = range_holds(file, 0, offset, 0);
	} else if (action == "readhole") {
		size = end + block;
		held = range_holds(file, 0, end + block, 0);
	}
	if (static_cast<long long>(st.st_size) != size)
		return "size " + std::to_string(st.st_size) + ", not " + std::to_string(size);
	return held;
}

class FsTransfer : public ::testing::TestWithParam<std::tuple<Place, Size, std::string>> {
protected:
	ScratchDir scratch;
	At at;
	DirtiedFolios &dirtied = shared_dirtied();

	// The file as the action finds it, written back; the pages that stay
	// cached after the drop.
	long prepare(const std::string &action, const std::string &file, long long offset,
		     long long end, long long block)
	{
		write_file(file, "");
		if (at.nocow() && !make_nocow(file))
			ADD_FAILURE() << "FS_IOC_SETFLAGS FS_NOCOW_FL: " << strerror(errno);
		bool done = true;
		if (action == "overwrite")
			done = fill(file, end, 0);
		else if (action == "read")
			done = fill(file, end, 0xBA);
		else if (action == "rdwr")
			done = fill(file, offset, 0);
		else if (action == "readhole")
			done = truncate(file.c_str(), static_cast<off_t>(end + block)) == 0;
		if (!done)
			ADD_FAILURE() << "cannot prepare " << file << ": " << strerror(errno);
		return drop_pages(file);
	}

	void cell(const Size &size, const std::string &action, bool copyup);
};

// Where a copy-up case's files are: made in a directory of the overlay's
// lower layer (PROBES_LOWER: the lower layer's TMPDIR, which the guests'
// /init sets), beside the case's own, and used through the overlay; the
// upper layer's copy is the server's file.  "" where there is no lower
// layer.
struct Layers {
	std::string lower, merged, upper;
	std::string why;
	explicit Layers(bool wanted)
	{
		if (!wanted)
			return;
		const std::string root = At::beside("PROBES_LOWER", std::filesystem::temp_directory_path().string());
		if (root.empty()) {
			why = "not an overlay the guests' /init stacked (no PROBES_LOWER)";
			return;
		}
		std::string tmpl = root + "/copyup.XXXXXX";
		if (mkdtemp(tmpl.data()) == nullptr) {
			why = "cannot make a directory in the lower layer " + root + ": " + strerror(errno);
			return;
		}
		lower = tmpl;
		const std::string name = tmpl.substr(root.size());
		merged = std::filesystem::temp_directory_path().string() + name;
		upper = At::beside("PROBES_SERVED", merged);
	}
	~Layers()
	{
		std::error_code ec;
		if (!merged.empty())
			std::filesystem::remove_all(merged, ec);
	}
};

TEST_P(FsTransfer, Cell)
{
	const auto &[place, size, action] = GetParam();
	ENTER_OR_SKIP(at, scratch, place);
	cell(size, action, false);
}

// A file that is only in the overlay's lower layer: rawblock's O_RDWR open
// copies it up, and the action works on the upper layer's copy; the lower
// file stays as it was.
class FsCopyUp : public FsTransfer {};

TEST_P(FsCopyUp, Cell)
{
	const auto &[place, size, action] = GetParam();
	ENTER_OR_SKIP(at, scratch, place);
	cell(size, action, true);
}

void FsTransfer::cell(const Size &size, const std::string &action, bool copyup)
{
	const std::string word = action == "overwrite" ? "write" : action;
	const std::string cell = std::string(copyup ? "copyup" : size.name) + "/" + action;
	Layers layers(copyup);
	if (copyup && !layers.why.empty())
		GTEST_SKIP() << layers.why;
	RecordProperty("cell", cell);
	// made: where the files are prepared; dir: where rawblock works.
	const std::string dir = copyup ? layers.merged : at.dir();
	const std::string made = copyup ? layers.lower : at.dir();
	const std::string served = copyup ? layers.upper : at.served();
	const std::string x = dir + "/x", y = dir + "/y";
	long long block = strtoll(size.arg, nullptr, 0), count = size.count;
	if (size.arg[0] == '\0') {
		// A file of its own: a copy-up case's x is the lower layer's.
		const std::string probe = dir + "/blksize";
		write_file(probe, "");
		struct stat st;
		ASSERT_EQ(stat(probe.c_str(), &st), 0);
		block = static_cast<long long>(st.st_blksize);
		count = block > 0 ? 262144 / block : 0;
		if (count < 2)
			count = 2;
	}
	const long long offset = block, length = count * block, end = offset + length;
	const long pages = pages_of(offset, length);
	const std::string count_why = can_count(dirtied, at.dir());
	std::string unclassified =
		count_why.empty() ? "" : "cannot count the folios a call dirties: " + count_why;

	// The pages that stay after fsync, close and POSIX_FADV_DONTNEED (an
	// NFS file's until the COMMIT at close): none where the README claims
	// direct transfers; tmpfs's pages are the file.
	const long stayed = prepare(action, made + "/x", offset, end, block);
	RecordProperty("prepared_cached", std::to_string(stayed));
	if (at.claims_direct()) {
		ASSERT_EQ(stayed, 0) << "the file's pages stay cached after the preparation's drop";
	}
	// A copy-up's folios are the upper file's, which the open makes.
	if (copyup && unclassified.empty())
		unclassified = "the folios a copy-up dirties are the upper file's, made by the open";
	const bool counting = unclassified.empty() && dirtied.start(x.c_str());
	if (unclassified.empty() && !counting)
		unclassified = std::string("cannot count the folios a call dirties: ") + dirtied.why();
	std::vector<std::string> args = {word, "x", "1", std::to_string(count)};
	if (size.arg[0] != '\0')
		args.push_back(size.arg);
	Options opt;
	opt.cwd = dir;
	const Result r = run(RAWBLOCK, "rawblock", args, opt);
	const long d = counting ? dirtied.stop() : -1;
	if (counting && d < 0 && unclassified.empty())
		unclassified = dirtied.why();
	long cached = pages_cached(x);
	if (copyup && !served.empty()) {
		const long up = pages_cached(served + "/x");
		cached = up > cached ? up : cached;
	}

	// The verdict: what the kernel answers to the same calls on a twin.
	const int byte = action == "readhole" ? 0 : 0xBA;
	std::string readback, readback_served, lower_kept;
	if (r.status == 0 || r.out.find("Data mismatch") != std::string::npos) {
		RecordProperty("undropped", std::to_string(drop_pages(x)));
		readback = range_holds(x, offset, length, byte);
		// The server's own file, read there after a drop of its pages.
		if (!served.empty()) {
			drop_pages(served + "/x");
			readback_served = range_holds(served + "/x", offset, length, byte);
			RecordProperty("served", readback_served);
		}
	}
	if (copyup)
		lower_kept = prepared_holds(action, layers.lower + "/x", offset, end, block);
	unlink(x.c_str());
	prepare(action, made + "/y", offset, end, block);
	// The twin's way too, counted as rawblock's was: the kernel's own way
	// for the same calls, which rawblock's must match where it is direct.
	const bool twin_counting = counting && dirtied.start(y.c_str());
	const Answer a = kernel_rawblock(y, "x", word, 1, count, size.arg);
	const long twin_d = twin_counting ? dirtied.stop() : -1;
	const long twin_cached = pages_cached(y);
	unlink(y.c_str());
	EXPECT_EQ(r.out, a.out) << describe(args);
	EXPECT_EQ(r.status, a.status) << describe(args);
	if (r.status == 0) {
		EXPECT_EQ(readback, "same") << "PASS, but the range read back differs";
		if (!served.empty()) {
			EXPECT_EQ(readback_served, "same")
				<< "PASS, but the range read back on the server's file "
				<< served << "/x differs";
		}
	} else if (r.out.find("Data mismatch") != std::string::npos) {
		EXPECT_NE(readback, "same") << "Data mismatch, but the range read back is right";
	}
	if (copyup) {
		EXPECT_EQ(lower_kept, "same") << "the lower layer's file changed";
	}
	if (a.status != 0) {
		RecordProperty("class", a.failure());
		return;
	}

	// The way the data took.
	RecordProperty("pages", std::to_string(pages));
	RecordProperty("dirtied", std::to_string(d));
	RecordProperty("cached", std::to_string(cached));
	if (at.claims_direct()) {
		EXPECT_EQ(cached, 0) << "the README claims direct transfers on " << at.type();
		if (unclassified.empty()) {
			EXPECT_EQ(d, 0) << "the README claims direct transfers on " << at.type();
		}
	}
	// A copy-up's way: the pages the call leaves cached (of the merged or
	// the upper file), its dirtied folios uncounted.
	if (copyup) {
		RecordProperty("uncounted", unclassified);
		RecordProperty("class", cached * 2 >= pages ? "cache-kept" : "uncounted");
		return;
	}
	if (!unclassified.empty())
		GTEST_SKIP() << "the verdict is checked; the way the data took is not: "
			     << unclassified;
	const bool writes = word != "read" && word != "readhole";
	const std::string way = path_class(writes, d, cached, pages);
	RecordProperty("class", way);
	// Where the kernel moves the twin's O_DIRECT calls past the cache,
	// rawblock's must go past it too: on NFS and SMB a transfer through
	// the cache still reads back right, on the client and on the server,
	// and only its way tells that the open lost O_DIRECT.
	if (twin_d >= 0) {
		const std::string twin = path_class(writes, twin_d, twin_cached, pages);
		RecordProperty("twin_class", twin);
		if (twin == "direct") {
			EXPECT_EQ(way, "direct")
				<< "the twin's O_DIRECT calls went direct; rawblock's dirtied " << d
				<< " folios and left " << cached << " of " << pages << " pages cached";
		}
	}
}

const Size sizes[] = {
	{"default", "", 0},    {"512", "512", 511},    {"4096", "4096", 64},
	{"1000", "1000", 262}, {"4MiB", "1048576", 4},
};
const std::string actions[] = {"write", "overwrite", "read", "rdwr", "readhole"};

std::string transfer_name(const ::testing::TestParamInfo<FsTransfer::ParamType> &p)
{
	const Place &place = std::get<0>(p.param);
	const std::string size = std::get<1>(p.param).name;
	const std::string name =
		(size[0] >= '0' && size[0] <= '9' ? "b" + size : size) + "_" + std::get<2>(p.param);
	return place.mount == nullptr ? name : std::string(place.name) + "_" + name;
}

std::string copyup_name(const ::testing::TestParamInfo<FsCopyUp::ParamType> &p)
{
	return "copyup_" + std::get<2>(p.param);
}

std::string open_name(const ::testing::TestParamInfo<FsOpen::ParamType> &p)
{
	const Place &place = std::get<0>(p.param);
	const std::string name = std::get<1>(p.param).name;
	return place.mount == nullptr ? name : std::string(place.name) + "_" + name;
}

std::string statx_name(const ::testing::TestParamInfo<FsStatx::ParamType> &p)
{
	const Place &place = std::get<0>(p.param);
	return place.mount == nullptr ? "statx" : std::string(place.name);
}

// On the filesystem that holds TMPDIR.
INSTANTIATE_TEST_SUITE_P(Tmpdir, FsStatx, ::testing::Combine(::testing::Values(tmpdir)),
			 statx_name);
INSTANTIATE_TEST_SUITE_P(Tmpdir, FsOpen,
			 ::testing::Combine(::testing::Values(tmpdir), ::testing::ValuesIn(opens)),
			 open_name);
INSTANTIATE_TEST_SUITE_P(Tmpdir, FsTransfer,
			 ::testing::Combine(::testing::Values(tmpdir), ::testing::ValuesIn(sizes),
					    ::testing::ValuesIn(actions)),
			 transfer_name);
// The copy-up, of the file st_blksize's blocks make (the write of a new
// file makes no copy-up).
const std::string copyup_actions[] = {"overwrite", "read", "rdwr", "readhole"};
INSTANTIATE_TEST_SUITE_P(Tmpdir, FsCopyUp,
			 ::testing::Combine(::testing::Values(tmpdir), ::testing::Values(sizes[0]),
					    ::testing::ValuesIn(copyup_actions)),
			 copyup_name);
// On the filesystems mounts.h mounts (as root, with their mkfs).
INSTANTIATE_TEST_SUITE_P(Mounted, FsStatx, ::testing::Combine(::testing::ValuesIn(mounted)),
			 statx_name);
INSTANTIATE_TEST_SUITE_P(Mounted, FsOpen,
			 ::testing::Combine(::testing::ValuesIn(mounted),
					    ::testing::ValuesIn(opens)),
			 open_name);
INSTANTIATE_TEST_SUITE_P(Mounted, FsTransfer,
			 ::testing::Combine(::testing::ValuesIn(mounted),
					    ::testing::ValuesIn(sizes),
					    ::testing::ValuesIn(actions)),
			 transfer_name);

} // namespace
