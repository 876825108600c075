// What the kernel answers, asked at run time, for the suites whose
// expectations depend on the kernel and the filesystem (kernel_test,
// filesystems_test): where a case's files live (the filesystem that holds
// TMPDIR, or one that mounts.h mounts), which filesystem that is (statfs),
// the same calls the probes make, made here so that their answer is the
// expectation, the file's pages dropped and counted (mincore; the folios
// a run dirtied in that file alone, by its device and inode), and the
// range read back through the cache.
#pragma once

#include <gtest/gtest.h>

#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/vfs.h>

#include <memory>
#include <string>

#include "child.h"
#include "lines.h"
#include "mounts.h"
#include "pagecache.h"

namespace probes_test {

// The filesystem's name by statfs's f_type (the names /proc/filesystems
// uses), or its number in hexadecimal.
inline std::string fs_type(const std::string &dir)
{
	struct statfs sf;
	if (statfs(dir.c_str(), &sf) != 0)
		return "?";
	const struct {
		unsigned long magic;
		const char *name;
	} names[] = {{0xEF53, "ext4"},         {0x58465342, "xfs"},   {0x9123683E, "btrfs"},
		     {0x01021994, "tmpfs"},    {0x858458f6, "ramfs"}, {0xF2F52010, "f2fs"},
		     {0x4d44, "vfat"},         {0x2011BAB0, "exfat"}, {0x5346544e, "ntfs"},
		     {0x3153464a, "jfs"},      {0x3434, "nilfs2"},    {0x15013346, "udf"},
		     {0x52654973, "reiserfs"}, {0x01161970, "gfs2"},  {0x7461636f, "ocfs2"},
		     {0x137F, "minix"},        {0x138F, "minix"},     {0x2468, "minix"},
		     {0x2478, "minix"},        {0x4d5a, "minix"},     {0x01021997, "9p"},
		     {0x6969, "nfs"},          {0x65735546, "fuse"},  {0x794c7630, "overlay"},
		     {0xFF534D42, "cifs"},     {0xFE534D42, "smb2"}};
	const unsigned long magic = static_cast<unsigned long>(sf.f_type) & 0xffffffffUL;
	for (const auto &n : names)
		if (n.magic == magic)
			return n.name;
	char hex[32];
	snprintf(hex, sizeof(hex), "0x%lx", magic);
	return hex;
}

// Where a case runs: the filesystem that holds TMPDIR as it is (mount
// nullptr), or one of mounts.h's types mounted for the case; nocow: the
// case's files are made NOCOW while empty (btrfs writes them in place).
struct Place {
	const char *name;
	const char *mount;
	bool nocow;
};

inline std::ostream &operator<<(std::ostream &os, const Place &p)
{
	return os << p.name;
}

// The places of the host-side runs besides TMPDIR.
inline const Place tmpdir{"tmpdir", nullptr, false};
inline const Place tmpdir_nocow{"tmpdir_nocow", nullptr, true};
inline const Place mounted[] = {{"ext4", "ext4", false},
				{"ext4_4k", "ext4-4k", false},
				{"xfs", "xfs", false},
				{"btrfs", "btrfs", false},
				{"tmpfs", "tmpfs", false}};
inline const Place mounted_nocow{"btrfs_nocow", "btrfs", true};

// A case's directory at its place, and what the README claims of it.
class At {
public:
	// "" when the case can run there, else the reason to skip.
	std::string enter(const ScratchDir &scratch, const Place &place)
	{
		place_ = place;
		if (place.mount == nullptr) {
			dir_ = scratch / "at";
		} else {
			if (std::string why = skip_reason(place.mount); !why.empty())
				return why;
			mount_ = std::make_unique<Mount>(scratch, place.mount);
			if (!mount_->ok())
				return mount_->why();
			dir_ = mount_->dir() + "/at";
		}
		if (mkdir(dir_.c_str(), 0755) != 0)
			return "cannot make " + dir_ + ": " + strerror(errno);
		type_ = fs_type(dir_);
		if (place.nocow && type_ != "btrfs")
			return "NOCOW files are btrfs's, not " + type_ + "'s";
		::testing::Test::RecordProperty("filesystem", type_);
		::testing::Test::RecordProperty("place", place.name);
		return "";
	}
	const std::string &dir() const { return dir_; }
	std::string operator/(const std::string &name) const { return dir_ + "/" + name; }
	const std::string &type() const { return type_; }
	bool nocow() const { return place_.nocow; }
	// The server's own directory of the case's (PROBES_SERVED: the
	// server's directory of TMPDIR, which the guests' /init sets for a
	// served or stacked filesystem: an NFS export's, an SMB share's, an
	// overlay's upper layer), "" where there is none.
	std::string served() const
	{
		return place_.mount == nullptr ? beside("PROBES_SERVED", dir_) : "";
	}
	// The README claims that rawblock's transfers are direct here.
	bool claims_direct() const
	{
		return type_ == "ext4" || type_ == "xfs" || (type_ == "btrfs" && place_.nocow);
	}

	// The directory that DIR, under TMPDIR, is in the tree that the
	// variable VAR names the TMPDIR of; "" where VAR is unset or DIR is
	// not under TMPDIR.
	static std::string beside(const char *var, const std::string &dir)
	{
		const char *root = getenv(var);
		const std::string tmp = std::filesystem::temp_directory_path().string();
		if (root == nullptr || root[0] == '\0' || dir.compare(0, tmp.size(), tmp) != 0)
			return "";
		return root + dir.substr(tmp.size());
	}

private:
	Place place_{};
	std::unique_ptr<Mount> mount_;
	std::string dir_;
	std::string type_;
};

#define ENTER_OR_SKIP(at, scratch, place)                                                          \
	if (std::string why = (at).enter(scratch, place); !why.empty())                            \
	GTEST_SKIP() << why

inline std::string errno_name(int err)
{
	const char *name = strerrorname_np(err);
	return name != nullptr ? name : std::to_string(err);
}

// The file's pages in the page cache (mincore); 0 where the kernel refuses
// to map the file (virtiofs cache=none, FUSE direct I/O: it keeps none), -1
// when the file cannot be opened.
inline long pages_cached(const std::string &path)
{
	const long n = cached_pages(path.c_str());
	if (n >= 0)
		return n;
	struct stat st;
	return stat(path.c_str(), &st) == 0 ? 0 : -1;
}

// Writes the file's pages back and drops them: fsync, close (an NFS file's
// pages stay until the COMMIT at close), then POSIX_FADV_DONTNEED on a
// fresh descriptor.  The pages still cached after it (0 when dropped).
inline long drop_pages(const std::string &path)
{
	int fd = open(path.c_str(), O_RDONLY);
	if (fd < 0)
		return -1;
	fsync(fd);
	close(fd);
	fd = open(path.c_str(), O_RDONLY);
	if (fd < 0)
		return -1;
	posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
	close(fd);
	return pages_cached(path);
}

// Writes the file anew through the cache: length bytes of byte.
inline bool fill(const std::string &path, long long length, int byte)
{
	int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
	if (fd < 0)
		return false;
	static char buf[1 << 16];
	memset(buf, byte, sizeof(buf));
	for (long long done = 0; done < length;) {
		const long long left = length - done;
		const size_t part =
			static_cast<size_t>(left < static_cast<long long>(sizeof(buf))
						    ? left
						    : static_cast<long long>(sizeof(buf)));
		const ssize_t rc = write(fd, buf, part);
		if (rc <= 0) {
			close(fd);
			return false;
		}
		done += rc;
	}
	return close(fd) == 0;
}

// "same", or where the range read through the cache first differs from
// byte ("differs at N", "short at N").
inline std::string range_holds(const std::string &path, long long offset, long long length,
			       int byte)
{
	int fd = open(path.c_str(), O_RDONLY);
	if (fd < 0)
		return std::string("cannot open: ") + strerror(errno);
	static unsigned char buf[1 << 16];
	for (long long done = 0; done < length;) {
		const long long left = length - done;
		const size_t part =
			static_cast<size_t>(left < static_cast<long long>(sizeof(buf))
						    ? left
						    : static_cast<long long>(sizeof(buf)));
		const ssize_t rc = pread(fd, buf, part, static_cast<off_t>(offset + done));
		if (rc <= 0) {
			close(fd);
			return "short at " + std::to_string(offset + done);
		}
		for (ssize_t i = 0; i < rc; i++)
			if (buf[i] != byte) {
				close(fd);
				return "differs at " + std::to_string(offset + done + i);
			}
		done += rc;
	}
	close(fd);
	return "same";
}

// What the kernel answers to the calls rawblock makes: the lines rawblock
// must print for them and its status, and where it failed (the phase and
// errno, "" and 0 for a PASS).
struct Answer {
	int status = 1;
	std::string out;
	std::string phase; // open, stat, mmap, lseek, write, read, mismatch
	int err = 0;       // the errno, 0 for a short transfer
	// The cell's class for a failure: "write EINVAL", "read short",
	// "mismatch".
	std::string failure() const
	{
		if (phase == "mismatch")
			return phase;
		return phase + " " + (err == 0 ? std::string("short") : errno_name(err));
	}
};

// The same open, mapping, seeks and one write and one read as rawblock's
// ACTION FILE SEEK COUNT [BLOCK], on path (shown as name).
inline Answer kernel_rawblock(const std::string &path, const std::string &name,
			      const std::string &action, long long seek, long long count,
			      const std::string &block)
{
	Answer a;
	const int pad = action == "readhole" ? 0 : 0xBA;
	const bool writes = action == "write" || action == "rdwr";
	const auto fail = [&a](const char *phase, const std::string &line, int err) {
		a.phase = phase;
		a.err = err;
		a.out += line;
		return a;
	};
	const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_DIRECT, 0644);
	if (fd < 0)
		return fail("open", "Cannot open " + name + ":  " + strerror(errno) + "\n", errno);
	unsigned long long size = 0;
	if (block.empty()) {
		struct stat st;
		if (fstat(fd, &st) != 0)
			return fail("stat", "Cannot stat " + name + ":  " + strerror(errno) + "\n",
				    errno);
		size = static_cast<unsigned long long>(st.st_blksize);
	} else {
		size = strtoull(block.c_str(), nullptr, 0);
	}
	a.out = rb_progress(name, count, size);
	const long long len = count * static_cast<long long>(size);
	const off_t at = static_cast<off_t>(seek * static_cast<long long>(size));
	void *map = mmap(nullptr, static_cast<size_t>(len), PROT_READ | PROT_WRITE,
			 MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (map == MAP_FAILED) {
		close(fd);
		return fail("mmap", std::string("No memory ") + strerror(errno) + "\n", errno);
	}
	auto *buf = static_cast<unsigned char *>(map);
	const auto done = [&]() {
		munmap(map, static_cast<size_t>(len));
		close(fd);
	};
	memset(buf, pad, static_cast<size_t>(len));
	if (writes) {
		if (lseek(fd, at, SEEK_SET) < 0) {
			const int err = errno;
			done();
			return fail("lseek", std::string("lseek64 failed: ") + strerror(err) + "\n",
				    err);
		}
		errno = 0;
		const int rc = static_cast<int>(write(fd, buf, static_cast<size_t>(len)));
		if (rc != len) {
			const int err = errno;
			done();
			return fail("write",
				    std::string("Write error ") + strerror(err) +
					    " (rc = " + std::to_string(rc) +
					    ", len = " + std::to_string(len) + ")\n",
				    err);
		}
	}
	if (action == "write") {
		done();
		a.status = 0;
		a.out += "PASS\n";
		return a;
	}
	if (lseek(fd, at, SEEK_SET) < 0) {
		const int err = errno;
		done();
		return fail("lseek", std::string("Cannot seek ") + strerror(err) + "\n", err);
	}
	memset(buf, 0x5E, static_cast<size_t>(len));
	errno = 0;
	const int rc = static_cast<int>(read(fd, buf, static_cast<size_t>(len)));
	if (rc != len) {
		const int err = errno;
		done();
		return fail("read",
			    std::string("Read error: ") + strerror(err) +
				    " rc = " + std::to_string(rc) + "\n",
			    err);
	}
	long long same = 0;
	while (same < len && buf[same] == pad)
		same++;
	done();
	if (same != rc)
		return fail("mismatch", "Data mismatch\n", 0);
	a.status = 0;
	a.out += "PASS\n";
	return a;
}

// One open as tryflags makes it: the -f text, the value the platform gives
// those flags (or the number), the path and the mode (-m, "" for none).
struct OpenCall {
	const char *name;
	std::string flags;
	int value;
	const char *setup; // "": nothing; "file": path is a file; "link": path is a link to a file
	const char *path;
	const char *mode;
};

inline std::ostream &operator<<(std::ostream &os, const OpenCall &c)
{
	return os << c.name;
}

inline void set_up_open(const std::string &dir, const OpenCall &c)
{
	mkdir(dir.c_str(), 0755);
	const std::string setup = c.setup;
	if (setup == "file" || setup == "link")
		write_file(dir + "/f", "");
	if (setup == "link") {
		ASSERT_EQ(symlink("f", (dir + "/" + c.path).c_str()), 0) << strerror(errno);
	}
}

// Runs tryflags with the call in dir/probe and the same open here in
// dir/kernel, each on its own copy of the setup; tryflags must print what
// the kernel answered and exit with its errno.  The answer's class: ok or
// the errno's name.
inline std::string check_open(const std::string &dir, const OpenCall &c)
{
	const std::string kernel = dir + "/kernel", probe = dir + "/probe";
	set_up_open(kernel, c);
	set_up_open(probe, c);
	const mode_t mode =
		c.mode[0] != '\0' ? static_cast<mode_t>(strtoul(c.mode, nullptr, 8)) : 0644;
	const int fd = open((kernel + "/" + c.path).c_str(), c.value, mode);
	const int err = errno;
	if (fd >= 0)
		close(fd);
	std::vector<std::string> args = {"-f", c.flags};
	if (c.mode[0] != '\0')
		args.insert(args.end(), {"-m", c.mode});
	args.push_back(c.path);
	Options opt;
	opt.cwd = probe;
	const Result r = run(TRYFLAGS, "tryflags", args, opt);
	const std::string shown = c.flags.substr(0, c.flags.find(':'));
	const std::string m = c.mode[0] != '\0' ? std::string(c.mode).substr(c.mode[0] == '0') : "";
	if (fd >= 0) {
		EXPECT_EQ(r.status, 0) << "the kernel took the open; " << r.err;
		EXPECT_EQ(r.out, tf_ok(c.path, shown, m));
		EXPECT_EQ(r.err, "");
		return "ok";
	}
	EXPECT_EQ(r.status, err % 256)
		<< "the kernel refused the open with " << errno_name(err) << "; " << r.out;
	EXPECT_EQ(r.err, tf_failed(c.path, shown, err, m));
	EXPECT_EQ(r.out, "");
	return errno_name(err);
}

// The page size, as the kernel states it.
inline long page_size()
{
	return sysconf(_SC_PAGESIZE);
}

// The bytes free for an unprivileged user in dir.
inline unsigned long long free_bytes(const std::string &dir)
{
	struct statvfs sv;
	if (statvfs(dir.c_str(), &sv) != 0)
		return 0;
	return static_cast<unsigned long long>(sv.f_bavail) * sv.f_frsize;
}

// Starts a count of the folios dirtied in files of dir's filesystem: ""
// when they can be counted, else why not (no root, no tracefs).  The
// device is learnt where a write through the cache dirties a folio; where
// none is dirtied (tmpfs) the inode alone filters.
inline std::string can_count(DirtiedFolios &d, const std::string &dir)
{
	const std::string probe = dir + "/.count-check";
	write_file(probe, "");
	const bool ok = d.start(probe.c_str());
	std::string why = ok ? "" : d.why();
	if (ok)
		d.stop();
	unlink(probe.c_str());
	if (ok)
		d.learn_device(dir.c_str());
	return why;
}

// The way a transfer took, from what the kernel did to the file's pages:
// cache-kept (at least half the pages moved are cached after), else
// cache-dropped (a write that dirtied folios of the file), else direct.
inline std::string path_class(bool writes, long dirtied, long cached, long pages)
{
	if (cached * 2 >= pages)
		return "cache-kept";
	if (writes && dirtied > 0)
		return "cache-dropped";
	return "direct";
}

// The pages of the file's range [offset, offset + length).
inline long pages_of(long long offset, long long length)
{
	const long long page = page_size();
	return static_cast<long>((offset + length - 1) / page - offset / page + 1);
}

} // namespace probes_test
