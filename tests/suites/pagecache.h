// How many of a file's pages are in the page cache, as the kernel answers
// mincore over a shared mapping of the file (mapping and asking fault
// nothing in); and how many of its folios (runs of pages the page cache
// keeps together, one page or more) a run dirtied, as the kernel's
// writeback tracepoint reports them.  C library only, so that the guests'
// static helper can use it as well as the suites.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string>
#include <vector>

// The number of the file's pages in the page cache, or -1 (errno set) when
// it cannot be told.
inline long cached_pages(const char *path)
{
	int fd = open(path, O_RDONLY);
	struct stat st;
	if (fd < 0 || fstat(fd, &st) != 0) {
		if (fd >= 0)
			close(fd);
		return -1;
	}
	const size_t size = static_cast<size_t>(st.st_size);
	if (size == 0) {
		close(fd);
		return 0;
	}
	void *map = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
	close(fd);
	if (map == MAP_FAILED)
		return -1;
	const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
	std::vector<unsigned char> resident((size + page - 1) / page);
	long count = -1;
	if (mincore(map, size, resident.data()) == 0) {
		count = 0;
		for (unsigned char r : resident)
			count += r & 1;
	}
	munmap(map, size);
	return count;
}

// The folios of one file that the kernel dirties while the count runs: the
// events of the writeback tracepoint that marks a page cache folio dirty
// (writeback_dirty_folio, writeback_dirty_page before Linux 5.17), in a
// tracefs instance of its own, for the file's inode only (and its
// device's, once learn_device has found how the tracepoint names it) and
// only from the calling process and the children it starts while the count
// runs.  So nothing else on the machine adds to it.  A folio is one page, or more
// where the filesystem caches large folios (ext4 and xfs do for a 1 MiB
// buffered write: one folio).  None dirtied means no page dirtied.  As root; tracefs is mounted where it is
// not yet (and unmounted after).
//
//	DirtiedFolios d;
//	if (!d.start(path)) ... d.why() ...
//	... run the program ...
//	long n = d.stop(); // -1 and d.why() when events were lost
class DirtiedFolios {
public:
	DirtiedFolios() = default;
	DirtiedFolios(const DirtiedFolios &) = delete;
	DirtiedFolios &operator=(const DirtiedFolios &) = delete;
	~DirtiedFolios()
	{
		if (instance_[0] != '\0') {
			put("tracing_on", "0");
			put(event_enable_, "0");
			rmdir(instance_);
		}
		if (mounted_[0] != '\0') {
			umount2(mounted_, MNT_DETACH);
			rmdir(mounted_);
		}
	}

	// Starts counting for the file at path; false, with why(), when the
	// kernel cannot count here.
	bool start(const char *path)
	{
		struct stat st;
		if (stat(path, &st) != 0)
			return fail("cannot stat the file: ", strerror(errno));
		if (instance_[0] == '\0' && !make_instance())
			return false;
		char filter[160], pid[32];
		if (bdi_[0] != '\0')
			snprintf(filter, sizeof(filter), "ino == %llu && name == \"%s\"\n",
				 static_cast<unsigned long long>(st.st_ino), bdi_);
		else
			snprintf(filter, sizeof(filter), "ino == %llu\n",
				 static_cast<unsigned long long>(st.st_ino));
		snprintf(pid, sizeof(pid), "%ld\n", static_cast<long>(getpid()));
		// The event stays enabled, for the process and the children it
		// starts, from the first start on: setting it up again for each
		// count costs more than most calls it counts.
		if (!put("tracing_on", "0") || !put(event_filter_, filter))
			return false;
		if (!enabled_ && !(put("set_event_pid", pid) && put("options/event-fork", "1") &&
				   put(event_enable_, "1")))
			return false;
		enabled_ = true;
		return put("trace", "") && put("tracing_on", "1");
	}

	// Stops counting: the folios dirtied since start, or -1 (with why())
	// when the kernel's buffer lost events.
	long stop()
	{
		if (!put("tracing_on", "0"))
			return -1;
		char path[sizeof(instance_) + 64];
		snprintf(path, sizeof(path), "%s/trace", instance_);
		FILE *f = fopen(path, "r");
		if (f == nullptr) {
			fail("cannot read the trace: ", strerror(errno));
			return -1;
		}
		char line[1024];
		long events = 0;
		unsigned long in_buffer = 0, written = 0;
		bool header = false;
		while (fgets(line, sizeof(line), f) != nullptr) {
			if (sscanf(line, "# entries-in-buffer/entries-written: %lu/%lu", &in_buffer,
				   &written) == 2)
				header = true;
			else if (line[0] != '#' && strstr(line, event_) != nullptr) {
				events++;
				// "... bdi NAME: ino=N index=I"
				const char *name = strstr(line, " bdi ");
				const char *end = name != nullptr ? strstr(name, ": ino=") : nullptr;
				if (end != nullptr && end - name - 5 < static_cast<long>(sizeof(seen_bdi_))) {
					memcpy(seen_bdi_, name + 5, static_cast<size_t>(end - name - 5));
					seen_bdi_[end - name - 5] = '\0';
				}
			}
		}
		fclose(f);
		if (!header || in_buffer != written || static_cast<unsigned long>(events) != written) {
			fail("the trace lost events", "");
			return -1;
		}
		return events;
	}

	const char *why() const { return why_; }

	// Finds the name under which the tracepoint reports the device of the
	// filesystem that holds dir (its backing device: "7:0", "btrfs-1"), by
	// writing one page of a file there through the cache; from then on
	// only that device's folios count.  false, with why(), when it cannot
	// be found (a filesystem that dirties no folio, such as tmpfs: then
	// the inode alone filters).
	bool learn_device(const char *dir)
	{
		// A block device's folios are reported under its number for as
		// long as it exists, and a filesystem that dirtied none (tmpfs)
		// dirties none later: both are learnt once for the process.
		struct stat st;
		struct statfs sf;
		const bool known = stat(dir, &st) == 0 && statfs(dir, &sf) == 0;
		if (known && learnt_ && st.st_dev == learnt_dev_ && sf.f_type == learnt_type_) {
			memcpy(bdi_, learnt_bdi_, sizeof(bdi_));
			return bdi_[0] != '\0' || fail(no_folio_, "");
		}
		char probe[512];
		snprintf(probe, sizeof(probe), "%s/.dirtied-probe", dir);
		const int fd = open(probe, O_RDWR | O_CREAT | O_TRUNC, 0600);
		if (fd < 0)
			return fail("cannot make a file to learn the device: ", strerror(errno));
		static char page[4096];
		memset(page, 1, sizeof(page));
		bdi_[0] = seen_bdi_[0] = '\0';
		bool done = start(probe);
		done = done && write(fd, page, sizeof(page)) == static_cast<ssize_t>(sizeof(page));
		const long n = done ? stop() : -1;
		fsync(fd);
		close(fd);
		unlink(probe);
		char number[32] = "";
		if (known)
			snprintf(number, sizeof(number), "%u:%u", major(st.st_dev), minor(st.st_dev));
		learnt_ = known && done && (n == 0 || strcmp(seen_bdi_, number) == 0);
		if (learnt_) {
			learnt_dev_ = st.st_dev;
			learnt_type_ = sf.f_type;
			memcpy(learnt_bdi_, n == 0 ? "" : seen_bdi_, n == 0 ? 1 : sizeof(learnt_bdi_));
		}
		if (n <= 0 || seen_bdi_[0] == '\0')
			return done && fail(no_folio_, "");
		memcpy(bdi_, seen_bdi_, sizeof(bdi_));
		return true;
	}
	const char *device() const { return bdi_; }

private:
	bool fail(const char *what, const char *detail)
	{
		snprintf(why_, sizeof(why_), "%s%s", what, detail);
		return false;
	}
	// Writes text to the instance's file name.
	bool put(const char *name, const char *text)
	{
		char path[sizeof(instance_) + 64];
		snprintf(path, sizeof(path), "%s/%s", instance_, name);
		int fd = open(path, O_WRONLY | O_TRUNC);
		const size_t n = strlen(text);
		const bool done = fd >= 0 && write(fd, text, n) == static_cast<ssize_t>(n);
		const int err = errno;
		if (fd >= 0)
			close(fd);
		if (!done)
			fail(path, err != 0 ? strerror(err) : "");
		return done;
	}
	bool make_instance()
	{
		if (geteuid() != 0)
			return fail("needs root to trace the kernel's writeback", "");
		const char *root = nullptr;
		for (const char *dir : {"/sys/kernel/tracing", "/sys/kernel/debug/tracing"}) {
			char instances[64];
			snprintf(instances, sizeof(instances), "%s/instances", dir);
			if (access(instances, W_OK) == 0) {
				root = dir;
				break;
			}
		}
		if (root == nullptr) {
			const char *tmp = getenv("TMPDIR");
			snprintf(mounted_, sizeof(mounted_), "%s/tracefs.XXXXXX",
				 tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp");
			if (mkdtemp(mounted_) == nullptr) {
				mounted_[0] = '\0';
				return fail("cannot make a directory for tracefs: ", strerror(errno));
			}
			if (mount("nodev", mounted_, "tracefs", 0, nullptr) != 0) {
				const int err = errno;
				rmdir(mounted_);
				mounted_[0] = '\0';
				return fail("cannot mount tracefs: ", strerror(err));
			}
			root = mounted_;
		}
		char events[sizeof(mounted_) + 64];
		const char *names[] = {"writeback_dirty_folio", "writeback_dirty_page"};
		for (const char *name : names) {
			snprintf(events, sizeof(events), "%s/events/writeback/%s", root, name);
			if (access(events, F_OK) == 0) {
				snprintf(event_, sizeof(event_), "%s:", name);
				snprintf(event_enable_, sizeof(event_enable_), "events/writeback/%s/enable", name);
				snprintf(event_filter_, sizeof(event_filter_), "events/writeback/%s/filter", name);
				break;
			}
		}
		if (event_[0] == '\0')
			return fail("the kernel has no writeback_dirty_folio or writeback_dirty_page tracepoint", "");
		snprintf(instance_, sizeof(instance_), "%s/instances/fs-probes-%ld", root,
			 static_cast<long>(getpid()));
		rmdir(instance_); // one left by a process of the same number that died
		if (mkdir(instance_, 0700) != 0) {
			const int err = errno;
			instance_[0] = '\0';
			return fail("cannot make a tracefs instance: ", strerror(err));
		}
		enabled_ = false;
		return put("buffer_size_kb", "256");
	}

	static constexpr const char *no_folio_ = "no folio of a file written through the cache was dirtied";
	bool enabled_ = false;
	bool learnt_ = false;
	dev_t learnt_dev_ = 0;
	__fsword_t learnt_type_ = 0;
	char learnt_bdi_[64] = "";
	char mounted_[256] = "";
	char instance_[384] = "";
	char event_[64] = "";
	char event_enable_[128] = "";
	char event_filter_[128] = "";
	char why_[640] = "";
	char bdi_[64] = "";
	char seen_bdi_[64] = "";
};

// The process's counter: its tracefs instance is made at the first start
// and kept until the process exits, since making one costs more than most
// calls it counts.
inline DirtiedFolios &shared_dirtied()
{
	static DirtiedFolios counter;
	return counter;
}

// Marks the empty file to be written in place, without copy-on-write or
// data checksums (btrfs; chattr +C).
inline bool make_nocow(const std::string &file)
{
	int fd = open(file.c_str(), O_RDONLY);
	int flags = 0;
	bool done = fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
	flags |= FS_NOCOW_FL;
	done = done && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
	flags = 0;
	done = done && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_NOCOW_FL) != 0;
	if (fd >= 0)
		close(fd);
	return done;
}
